/*
 * Builds GGUF header bytes for test fixtures. Each typed setter encodes its value little-endian
 * and passes key, type tag and value bytes to Raw, which appends them to body_ and counts one
 * entry. Bytes then puts the magic, version, a zero tensor count and the entry count in front of
 * the body, and Write saves the result, padding it with zeros if asked. ModelHeader fills a writer
 * from a ModelSpec and adds a fixed tokenizer.
 */
#include "gguf_writer.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelto::modelscan::testing {

// Emits the low `width` bytes of v, least significant first, and drops any higher bytes; e.g.
// LE(0x0102, 4) gives 02 01 00 00.
std::string LE(uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The length prefix is always 8 bytes, so "ab" becomes 02 00 00 00 00 00 00 00 'a' 'b'.
std::string Str(std::string_view s) { return LE64(s.size()) + std::string(s); }

namespace {
// Byte size of a scalar type. It throws for kString and kArray, so Uint can only write fixed-width
// scalars.
int Width(Type t) {
  switch (t) {
    case kU8:
    case kI8:
    case kBool:
      return 1;
    case kU16:
    case kI16:
      return 2;
    case kU32:
    case kI32:
    case kF32:
      return 4;
    case kU64:
    case kI64:
    case kF64:
      return 8;
    default:
      throw std::invalid_argument("not a fixed-width type");
  }
}
}  // namespace

GGUFWriter& GGUFWriter::Raw(std::string_view key, uint32_t type, std::string_view value_bytes) {
  body_ += Str(key) + LE32(type) + std::string(value_bytes);
  ++entries_;
  return *this;
}

GGUFWriter& GGUFWriter::String(std::string_view key, std::string_view value) {
  return Raw(key, kString, Str(value));
}

GGUFWriter& GGUFWriter::Uint(std::string_view key, Type type, uint64_t value) {
  return Raw(key, type, LE(value, Width(type)));
}

GGUFWriter& GGUFWriter::StringArray(std::string_view key, const std::vector<std::string>& values) {
  // Array payload: element type tag, 8-byte count, then each element; an empty vector still writes
  // the tag and a zero count.
  std::string v = LE32(kString) + LE64(values.size());
  for (const auto& s : values) v += Str(s);
  return Raw(key, kArray, v);
}

GGUFWriter& GGUFWriter::U32Array(std::string_view key, const std::vector<uint32_t>& values) {
  std::string v = LE32(kU32) + LE64(values.size());
  for (uint32_t x : values) v += LE32(x);
  return Raw(key, kArray, v);
}

// A negative argument means the true count of Raw calls; the tensor count is always written as 0
// because no tensors follow.
std::string GGUFWriter::Bytes(int64_t declared_entries) const {
  uint64_t n = declared_entries >= 0 ? static_cast<uint64_t>(declared_entries) : entries_;
  return "GGUF" + LE32(version_) + LE64(0) + LE64(n) + body_;
}

void GGUFWriter::Write(const std::string& path, uint64_t pad_to) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string bytes = Bytes();
  // Padding only grows the file: a header already longer than pad_to is written whole.
  if (bytes.size() < pad_to) bytes.resize(pad_to, '\0');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked once after the write, so this covers both failing to open the file and failing to
  // write it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

GGUFWriter ModelHeader(const ModelSpec& s) {
  GGUFWriter w;
  w.String("general.architecture", s.arch);
  if (!s.name.empty()) w.String("general.name", s.name);
  if (!s.size_label.empty()) w.String("general.size_label", s.size_label);
  // A negative file_type leaves the key out; a non-negative one is narrowed to 32 bits.
  if (s.file_type >= 0) w.U32("general.file_type", static_cast<uint32_t>(s.file_type));
  w.U32(s.arch + ".context_length", static_cast<uint32_t>(s.context));
  w.U32(s.arch + ".block_count", static_cast<uint32_t>(s.layers));
  w.U32(s.arch + ".embedding_length", static_cast<uint32_t>(s.embedding));
  w.U32(s.arch + ".attention.head_count", static_cast<uint32_t>(s.heads));
  w.U32(s.arch + ".attention.head_count_kv", static_cast<uint32_t>(s.kv_heads));
  if (s.experts > 0) w.U32(s.arch + ".expert_count", static_cast<uint32_t>(s.experts));
  // The same four-token vocabulary is written for every spec, so fixtures differ only in the
  // spec-driven keys.
  w.StringArray("tokenizer.ggml.tokens", {"<s>", "</s>", "hello", "world"});
  w.U32Array("tokenizer.ggml.token_type", {1, 1, 1, 1});
  if (s.chat)
    w.String("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
  return w;
}

}  // namespace kelto::modelscan::testing
