/*
 * Reads the metadata header of a GGUF model file into a Header: the "GGUF" magic, a version of 2
 * or 3, the entry count, then each key/value entry in turn. Reader wraps a base::Source with one
 * 64 KiB buffer and a total read budget. Every length or count the file declares is checked
 * against a fixed limit before use, so a damaged or oversized header ends in an error rather than
 * a huge allocation. Parse keeps a few named strings, the file type and dimension numbers, and
 * skips every other value. It matches dimensions to the architecture only after all entries are
 * read.
 */
#include "modelscan/gguf.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/io.h"

namespace kelto::modelscan {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Once 256 MiB have been pulled from the source, Fill returns nothing more, so a longer header
// ends in "unexpected end of file".
constexpr uint64_t kReadCap = 256ull * 1024 * 1024;  // bytes read from one file, at most
// The largest single skip; a longer string, or a longer array of fixed-width values, is refused.
constexpr uint64_t kFieldLimit = 256ull * 1024 * 1024;
constexpr uint64_t kKeyLimit = 1024;
constexpr uint64_t kKeptStringLimit = 16ull * 1024 * 1024;
// Upper bounds on declared counts: entries per header and elements per array.
constexpr uint64_t kMaxEntries = 65536;
constexpr uint64_t kMaxArrayElements = 67108864;

constexpr uint32_t kTypeString = 8;
constexpr uint32_t kTypeArray = 9;

// Byte width of each fixed-width value type; 0 for the others.
constexpr std::array<uint8_t, 13> kValueSize = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

// Types past the table's end, and the zero entries, which include kTypeString and kTypeArray, give
// 0 and send SkipValue down its other paths.
uint8_t FixedWidth(uint32_t type) { return type < kValueSize.size() ? kValueSize[type] : 0; }

// Types whose value is taken as a number: the integers and bool.
bool IsNumber(uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 10:
    case 11:
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 6> kDimensionSuffixes = {
    ".context_length",          ".block_count", ".embedding_length", ".attention.head_count",
    ".attention.head_count_kv", ".expert_count"};

// Matches on the suffix alone, so keys for any architecture are collected, and the right one is
// picked after parsing.
bool HasDimensionSuffix(std::string_view key) {
  return std::any_of(kDimensionSuffixes.begin(), kDimensionSuffixes.end(),
                     [&](std::string_view s) { return key.ends_with(s); });
}

// GGUF file type to quantisation name; empty where the type has none.
constexpr std::array<std::string_view, 33> kFileTypes = {
    "F32",   "F16",     "Q4_0",   "Q4_1",   "",       "",        "",       "Q8_0",   "Q5_0",
    "Q5_1",  "Q2_K",    "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_K_S",  "Q4_K_M", "Q5_K_S", "Q5_K_M",
    "Q6_K",  "IQ2_XXS", "IQ2_XS", "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ1_S",  "IQ4_NL", "IQ3_S",
    "IQ3_M", "IQ2_S",   "IQ2_M",  "IQ4_XS", "IQ1_M",  "BF16"};

base::UnexpectedError EndOfData() { return base::Fail("unexpected end of file", base::Code::kIO); }

// Little-endian reads over a Source through one buffer, never pulling more
// than the read cap from the source.
class Reader {
 public:
  // The buffer starts uninitialized; only bytes below len_ are ever read from it.
  explicit Reader(base::Source& src)
      : src_(src), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

  // Up to `n` bytes, fewer only at the end of the data.
  base::Result<size_t> ReadUpTo(char* dst, size_t n) {
    // Refills whenever the buffer is drained, and stops early only when Fill brings back nothing,
    // either at the source's end or once the read budget is spent.
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        KELTO_TRY(Fill());
        if (len_ == 0) break;
      }
      size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(dst + done, buf_.get() + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }

  // Exactly `n` bytes, or the end-of-data error.
  base::Status ReadExact(char* dst, size_t n) {
    KELTO_TRY_ASSIGN(size_t got, ReadUpTo(dst, n));
    if (got < n) return EndOfData();
    return {};
  }

  base::Result<uint64_t> Uint(size_t width) {
    unsigned char b[8];
    KELTO_TRY(ReadExact(reinterpret_cast<char*>(b), width));
    uint64_t v = 0;
    // Bytes are folded from last to first, so width 2 with bytes 01 02 gives 0x0201, which is 513.
    // Width never exceeds 8, the size of b.
    for (size_t i = width; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }
  base::Result<uint32_t> U32() {
    KELTO_TRY_ASSIGN(uint64_t v, Uint(4));
    return static_cast<uint32_t>(v);
  }
  base::Result<uint64_t> U64() { return Uint(8); }

  // Discards `count` bytes.
  base::Status Skip(uint64_t count) {
    // Checked before anything moves, so an oversized count leaves the position untouched.
    if (count > kFieldLimit) {
      return base::Errorf(base::Code::kInvalid, "a field of {} bytes exceeds the header limit",
                          count);
    }
    // Buffered bytes are consumed first; they were charged to the budget when Fill read them.
    uint64_t in_buf = std::min<uint64_t>(count, len_ - pos_);
    pos_ += static_cast<size_t>(in_buf);
    count -= in_buf;
    if (count == 0) return {};
    // The rest goes to the source's own Skip and is charged to the same budget. Asking for more
    // than is left counts as end of data.
    if (count > cap_left_) return EndOfData();
    KELTO_TRY_ASSIGN(uint64_t done, src_.Skip(count));
    cap_left_ -= done;
    if (done < count) return EndOfData();
    return {};
  }

  // A length-prefixed text of at most `limit` bytes. Memory grows with the
  // bytes actually read, never with the declared length alone.
  base::Result<std::string> Str(uint64_t limit) {
    KELTO_TRY_ASSIGN(uint64_t n, U64());
    // A declared length of 2^40 against a 1024 limit is refused here. A smaller but false length
    // fails with end of data after at most the bytes actually present.
    if (n > limit) {
      return base::Errorf(base::Code::kInvalid, "string of {} bytes exceeds the limit", n);
    }
    std::string out;
    while (out.size() < n) {
      if (pos_ == len_) {
        KELTO_TRY(Fill());
        if (len_ == 0) return EndOfData();
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n - out.size(), len_ - pos_));
      out.append(buf_.get() + pos_, take);
      pos_ += take;
    }
    return out;
  }

  // A value of a type taken as a number, zero-extended.
  base::Result<uint64_t> Number(uint32_t type) { return Uint(FixedWidth(type)); }

  base::Status SkipValue(uint32_t type, int depth) {
    if (uint8_t w = FixedWidth(type); w > 0) return Skip(w);
    if (type == kTypeString) {
      KELTO_TRY_ASSIGN(uint64_t n, U64());
      return Skip(n);
    }
    if (type != kTypeArray) {
      return base::Errorf(base::Code::kInvalid, "unknown value type {}", type);
    }
    // Depth is 0 for an entry's value and rises by one per array level, so an array of arrays is
    // accepted but a third level is not.
    if (depth > 1) return base::Fail("arrays nested too deeply", base::Code::kInvalid);
    KELTO_TRY_ASSIGN(uint32_t elem, U32());
    KELTO_TRY_ASSIGN(uint64_t count, U64());
    if (count > kMaxArrayElements) {
      return base::Errorf(base::Code::kInvalid, "array of {} elements exceeds the limit", count);
    }
    // count is at most 67108864 and the width at most 8, so the product stays at or below
    // 536870912 without overflow, and Skip refuses anything above its 256 MiB limit.
    if (uint8_t w = FixedWidth(elem); w > 0) return Skip(count * w);
    // Elements without a fixed width, strings or arrays, are skipped one by one.
    for (uint64_t i = 0; i < count; ++i) KELTO_TRY(SkipValue(elem, depth + 1));
    return {};
  }

 private:
  base::Status Fill() {
    pos_ = len_ = 0;
    // A want of 0 leaves len_ at 0, which callers read as end of data.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, cap_left_));
    if (want == 0) return {};
    KELTO_TRY_ASSIGN(size_t got, src_.Read(buf_.get(), want));
    len_ = got;
    cap_left_ -= got;
    return {};
  }

  base::Source& src_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t cap_left_ = kReadCap;
};

base::Result<Header> Parse(base::Source& src) {
  Reader r(src);
  char magic[4];
  // ReadUpTo rather than ReadExact, so a file shorter than four bytes gets "not a GGUF file"
  // instead of an end-of-data error.
  KELTO_TRY_ASSIGN(size_t got, r.ReadUpTo(magic, sizeof magic));
  if (got < sizeof magic || std::memcmp(magic, "GGUF", 4) != 0) {
    return base::Fail("not a GGUF file", base::Code::kInvalid);
  }

  Header h;
  KELTO_TRY_ASSIGN(h.version, r.U32());
  if (h.version != 2 && h.version != 3) {
    return base::Errorf(base::Code::kInvalid, "unsupported GGUF version {}", h.version);
  }
  KELTO_TRY(r.U64());  // tensor count: not used
  KELTO_TRY_ASSIGN(uint64_t entries, r.U64());
  if (entries > kMaxEntries) {
    return base::Errorf(base::Code::kInvalid, "header declares {} entries", entries);
  }

  // Dimension values are kept under their full key because general.architecture may come after
  // them in the header. A repeated key keeps the last value.
  std::map<std::string, uint64_t, std::less<>> dims;
  for (uint64_t i = 0; i < entries; ++i) {
    KELTO_TRY_ASSIGN(std::string key, r.Str(kKeyLimit));
    KELTO_TRY_ASSIGN(uint32_t type, r.U32());
    if (type == kTypeString) {
      std::string* field = nullptr;
      // Only these three strings are stored, each up to 16 MiB; a repeated key overwrites the
      // earlier value.
      if (key == "general.name")
        field = &h.name;
      else if (key == "general.size_label")
        field = &h.size_label;
      else if (key == "general.architecture")
        field = &h.architecture;
      if (field != nullptr) {
        KELTO_TRY_ASSIGN(*field, r.Str(kKeptStringLimit));
      } else {
        // The chat template is only noted as present; its text is skipped, not read.
        if (key == "tokenizer.chat_template") h.has_chat = true;
        KELTO_TRY(r.SkipValue(type, 0));
      }
      continue;
    }
    if (!IsNumber(type)) {
      KELTO_TRY(r.SkipValue(type, 0));
      continue;
    }
    // Read zero-extended, signed types included.
    KELTO_TRY_ASSIGN(uint64_t value, r.Number(type));
    if (key == "general.file_type") {
      h.file_type = static_cast<uint32_t>(value);
      h.has_file_type = true;
    } else if (HasDimensionSuffix(key)) {
      dims[std::move(key)] = value;
    }
  }

  // Required because it is the prefix of every dimension key.
  if (h.architecture.empty()) {
    return base::Fail("file does not name an architecture", base::Code::kInvalid);
  }
  auto dim = [&](std::string_view suffix) -> uint64_t {
    // With architecture "llama", the layer count comes from "llama.block_count". Keys for another
    // architecture are ignored, and a missing key gives 0.
    auto it = dims.find(h.architecture + std::string(suffix));
    return it == dims.end() ? 0 : it->second;
  };
  h.context = dim(kDimensionSuffixes[0]);
  h.layers = dim(kDimensionSuffixes[1]);
  h.embedding = dim(kDimensionSuffixes[2]);
  h.heads = dim(kDimensionSuffixes[3]);
  h.kv_heads = dim(kDimensionSuffixes[4]);
  h.experts = dim(kDimensionSuffixes[5]);
  return h;
}

}  // namespace

std::string Header::Quantization() const {
  if (!has_file_type) return "";
  // An unnamed or out-of-range type gives its number instead, e.g. 40 gives "type 40".
  if (file_type < kFileTypes.size() && !kFileTypes[file_type].empty()) {
    return std::string(kFileTypes[file_type]);
  }
  return fmt::format("type {}", file_type);
}

base::Result<Header> ReadHeader(const std::string& path) {
  // Skipped fields of a plain file cost a seek, not a read.
  KELTO_TRY_ASSIGN(base::FileSource src, base::FileSource::OpenRegular(path));
  return Parse(src);
}

base::Result<Header> ParseHeader(std::string_view data) {
  // Parses an in-memory copy of the bytes under the same limits as a file.
  base::StringSource src{std::string(data)};
  return Parse(src);
}

}  // namespace kelto::modelscan
