/*
 * Tests the GGUF header reader in two forms: ParseHeader on bytes in memory and ReadHeader on a
 * file on disk. Inputs are built with GGUFWriter, ModelSpec/ModelHeader and the LE, LE32, LE64 and
 * Str helpers, so each test controls the exact entry count, key, type tag and value bytes. The
 * tests pin down which keys fill which Header fields, how numeric types and file types are read,
 * and the limits and error texts for broken or oversized headers. The file tests write sparse
 * files, so runs of hundreds of MiB can be skipped without writing that much data.
 */
#include "modelscan/gguf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "gguf_writer.h"
#include "testing/testing.h"

namespace kelto::modelscan {
namespace {

using namespace kelto::modelscan::testing;  // NOLINT

// No file type or chat template is set on the spec, yet Quantization gives Q4_K_M and has_chat is
// true. ModelSpec must therefore write both by default, with the file type 15 that the
// Quantization table maps to Q4_K_M.
TEST(ReadHeader, ReadsTheFactsOfAModelFile) {
  kelto::testing::TempHome dir;
  ModelSpec spec;
  spec.arch = "qwen2";
  spec.name = "Qwen2.5 7B Instruct";
  spec.size_label = "7.6B";
  spec.context = 32768;
  spec.layers = 28;
  spec.embedding = 3584;
  spec.heads = 28;
  spec.kv_heads = 4;
  spec.experts = 8;
  const std::string path = dir.Join("q.gguf");
  ModelHeader(spec).Write(path, 1 << 20);

  auto h = ReadHeader(path);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->version, 3u);
  EXPECT_EQ(h->architecture, "qwen2");
  EXPECT_EQ(h->name, "Qwen2.5 7B Instruct");
  EXPECT_EQ(h->size_label, "7.6B");
  EXPECT_TRUE(h->has_file_type);
  EXPECT_EQ(h->Quantization(), "Q4_K_M");
  EXPECT_TRUE(h->has_chat);
  EXPECT_EQ(h->context, 32768u);
  EXPECT_EQ(h->layers, 28u);
  EXPECT_EQ(h->embedding, 3584u);
  EXPECT_EQ(h->heads, 28u);
  EXPECT_EQ(h->kv_heads, 4u);
  EXPECT_EQ(h->experts, 8u);
}

// The message is "open", the path, then the system's error text, so the failure comes from opening
// the file and not from parsing it.
TEST(ReadHeader, MissingFileGivesTheOpenError) {
  auto h = ReadHeader("/nonexistent/x.gguf");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "open /nonexistent/x.gguf: no such file or directory");
}

// Codes with no known name, such as 4, 6, 33 or 1000, fall back to "type N". A file_type of -1
// makes the spec write no general.file_type key, which gives an empty string.
TEST(Header, Quantization) {
  struct Case {
    int64_t file_type;  // -1: absent
    std::string want;
  } cases[] = {{15, "Q4_K_M"}, {0, "F32"},      {1, "F16"},          {7, "Q8_0"},
               {18, "Q6_K"},   {31, "IQ1_M"},   {32, "BF16"},        {4, "type 4"},
               {6, "type 6"},  {33, "type 33"}, {1000, "type 1000"}, {-1, ""}};
  for (const auto& c : cases) {
    ModelSpec spec;
    spec.file_type = c.file_type;
    auto h = ParseHeader(ModelHeader(spec).Bytes());
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->Quantization(), c.want) << c.file_type;
  }
}

// Every integer type and bool is taken as a number without sign extension;
// floats and texts under a numeric key are not.
TEST(ParseHeader, NumericValueTypes) {
  // Each case encodes one value at its type's width; want is what context must hold afterwards,
  // and 0 is the default when the value is not taken.
  struct Case {
    Type type;
    std::string bytes;
    bool taken;
    uint64_t want;
  } cases[] = {
      {kU8, LE(200, 1), true, 200},
      {kI8, LE(0xff, 1), true, 255},
      {kU16, LE(4096, 2), true, 4096},
      {kI16, LE(0xffff, 2), true, 65535},
      {kU32, LE32(131072), true, 131072},
      {kI32, LE32(0xffffffff), true, 4294967295u},
      {kBool, LE(1, 1), true, 1},
      {kU64, LE64(1ull << 40), true, 1ull << 40},
      {kI64, LE64(~0ull), true, ~0ull},
      {kF32, LE32(0x45800000), false, 0},  // 4096.0f
      {kF64, LE64(0x40b0000000000000), false, 0},
      {kString, Str("4096"), false, 0},
  };
  for (const auto& c : cases) {
    GGUFWriter w;
    // Raw writes the key with an explicit type tag and bytes that are already encoded. A signed
    // 0xff therefore reads as 255 and not as 2^64-1, and 4096.0f leaves context at 0.
    w.String("general.architecture", "llama").Raw("llama.context_length", c.type, c.bytes);
    auto h = ParseHeader(w.Bytes());
    ASSERT_TRUE(h) << c.type << ": " << h.error().message();
    EXPECT_EQ(h->context, c.want) << "type " << c.type;
  }
}

TEST(ParseHeader, KeyRules) {
  // The later value wins; a dimension under another architecture's name is
  // never used; a name stored as a number is ignored; a chat template that
  // is not a string does not count; a file type may be any integer type.
  GGUFWriter w;
  // general.architecture is written first as mistral and last as llama, and the last one wins. The
  // dimensions are matched against that final name, so llama's 999 applies even though it came
  // before the switch, and both mistral values are dropped. A file type of 2 stored as U8 names
  // Q4_0.
  w.String("general.architecture", "mistral")
      .U32("llama.context_length", 999)
      .U32("mistral.context_length", 1024)
      .U32("mistral.context_length", 8192)
      .U32("general.name", 7)
      .U32("tokenizer.chat_template", 1)
      .Uint("general.file_type", kU8, 2)
      .String("general.architecture", "llama")
      .StringArray("general.tags", {"a", "b"});
  auto h = ParseHeader(w.Bytes());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->architecture, "llama");
  EXPECT_EQ(h->context, 999u);
  EXPECT_EQ(h->name, "");
  EXPECT_FALSE(h->has_chat);
  EXPECT_EQ(h->Quantization(), "Q4_0");

  // Version 2 is accepted. A file type stored as a string does not set has_file_type, so
  // Quantization is empty.
  GGUFWriter v2(2);
  v2.String("general.architecture", "phi3").Raw("general.file_type", kString, Str("15"));
  h = ParseHeader(v2.Bytes());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->version, 2u);
  EXPECT_FALSE(h->has_file_type);
  EXPECT_EQ(h->Quantization(), "");
}

TEST(ParseHeader, NestedArraysOneLevelDeep) {
  // An array of arrays of strings is skipped; one level deeper is refused.
  std::string inner = LE32(kString) + LE64(2) + Str("x") + Str("yz");
  // outer is an array of two arrays of two strings each, which is the single level of nesting
  // allowed.
  std::string outer = LE32(kArray) + LE64(2) + inner + inner;
  GGUFWriter ok;
  ok.Raw("merges", kArray, outer).String("general.architecture", "gpt2");
  auto h = ParseHeader(ok.Bytes());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->architecture, "gpt2");

  // deep wraps the array of strings in two array layers, one level beyond what is allowed.
  std::string deep = LE32(kArray) + LE64(1) + (LE32(kArray) + LE64(1) + inner);
  GGUFWriter bad;
  bad.Raw("deep", kArray, deep).String("general.architecture", "gpt2");
  h = ParseHeader(bad.Bytes());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "arrays nested too deeply");
}

TEST(ParseHeader, EntryCountLimit) {
  // 65,536 entries are read; one more is refused before any is read.
  GGUFWriter w;
  w.String("general.architecture", "llama");
  // 65,535 more entries plus the architecture make exactly 65,536, the most that is read.
  for (int i = 1; i < 65536; ++i) w.Uint("k", kU8, 1);
  auto h = ParseHeader(w.Bytes());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->architecture, "llama");
  // Bytes(65537) declares the count with no entries behind it, so the refusal comes from the count
  // alone.
  h = ParseHeader(GGUFWriter().Bytes(65537));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "header declares 65537 entries");
}

// Broken and hostile headers fail with their own message, quickly and
// without allocating what they declare.
TEST(ParseHeader, BrokenAndHostileHeaders) {
  // with lets a case build valid entries through the writer, which keeps the header's entry count
  // correct.
  auto with = [](auto&& build) {
    GGUFWriter w;
    build(w);
    return w.Bytes();
  };
  // arch is one complete key, type and value entry. It is cut short to end a file mid-entry, or
  // placed after a skipped value to show where reading resumes.
  const std::string arch = Str("general.architecture") + LE32(kString) + Str("llama");
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"three bytes", "GGU", "not a GGUF file"},
      {"empty", "", "not a GGUF file"},
      {"other magic", "GGML" + LE32(3) + LE64(0) + LE64(0), "not a GGUF file"},
      {"version 1", GGUFWriter(1).Bytes(), "unsupported GGUF version 1"},
      {"version 4", GGUFWriter(4).Bytes(), "unsupported GGUF version 4"},
      {"huge entry count", GGUFWriter().Bytes(~0ull >> 1),
       "header declares 9223372036854775807 entries"},
      {"ends inside the counts", GGUFWriter().Bytes().substr(0, 12), "unexpected end of file"},
      {"ends inside an entry", GGUFWriter().Bytes(3) + arch.substr(0, 20),
       "unexpected end of file"},
      {"no architecture", with([](GGUFWriter& w) {
         // These keys are valid and carry a context and a file type, but without
         // general.architecture the parse still fails.
         w.String("general.name", "x")
             .U32("llama.context_length", 4096)
             .U32("general.file_type", 15);
       }),
       "file does not name an architecture"},
      {"long key", GGUFWriter().Bytes(1) + Str(std::string(1025, 'k')) + LE32(kU8) + "x",
       "string of 1025 bytes exceeds the limit"},
      {"huge key length", GGUFWriter().Bytes(1) + LE64(~0ull),
       "string of 18446744073709551615 bytes exceeds the limit"},
      {"huge kept string",
       GGUFWriter().Bytes(1) + Str("general.name") + LE32(kString) + LE64(16777217),
       "string of 16777217 bytes exceeds the limit"},
      {"kept string longer than the file",
       GGUFWriter().Bytes(1) + Str("general.name") + LE32(kString) + LE64(16777216) + "abc",
       "unexpected end of file"},
      {"huge skipped string",
       GGUFWriter().Bytes(1) + Str("tokenizer.chat_template") + LE32(kString) + LE64(268435457),
       "a field of 268435457 bytes exceeds the header limit"},
      {"skipped string longer than the file",
       GGUFWriter().Bytes(2) + Str("x") + LE32(kString) + LE64(268435456) + arch,
       "unexpected end of file"},
      {"huge array count",
       GGUFWriter().Bytes(1) + Str("a") + LE32(kArray) + LE32(kU8) + LE64(~0ull),
       "array of 18446744073709551615 elements exceeds the limit"},
      {"array over the element limit",
       GGUFWriter().Bytes(1) + Str("a") + LE32(kArray) + LE32(kString) + LE64(67108865),
       "array of 67108865 elements exceeds the limit"},
      {"fixed-width array over the field limit",
       GGUFWriter().Bytes(1) + Str("a") + LE32(kArray) + LE32(kU64) + LE64(67108864),
       "a field of 536870912 bytes exceeds the header limit"},
      {"array of strings longer than the file",
       GGUFWriter().Bytes(1) + Str("a") + LE32(kArray) + LE32(kString) + LE64(67108864),
       "unexpected end of file"},
      {"array of empty arrays longer than the file",
       GGUFWriter().Bytes(1) + Str("a") + LE32(kArray) + LE32(kArray) + LE64(67108864) + LE32(kU8) +
           LE64(0),
       "unexpected end of file"},
      {"unknown value type", GGUFWriter().Bytes(1) + Str("a") + LE32(13) + LE64(0),
       "unknown value type 13"},
      {"unknown element type",
       GGUFWriter().Bytes(1) + Str("a") + LE32(kArray) + LE32(4242) + LE64(1),
       "unknown value type 4242"},
  };
  // The limits these cases bound: keys up to 1024 bytes; kept strings up to 16,777,216 bytes;
  // skipped fields up to 268,435,456 bytes; arrays up to 67,108,864 elements. A U64 array of that
  // many elements is 67,108,864 × 8 = 536,870,912 bytes, so it fails on the field limit, not the
  // element limit.
  for (const auto& c : cases) {
    auto h = ParseHeader(c.bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), c.want) << c.name;
  }
}

// Writes the parts one after another, each followed by a hole of zeros
// (sparse on disk) of the given size.
void WriteWithHoles(const std::string& path,
                    const std::vector<std::pair<std::string, uint64_t>>& parts) {
  // Data is written with holes between the parts, so a hole stands for bytes the reader skips
  // without their being written out.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& [bytes, hole] : parts) {
    out << bytes;
    // Seeking past the end leaves a gap that reads back as zeros once something is written after
    // it.
    out.seekp(static_cast<std::streamoff>(hole), std::ios::cur);
  }
  out.close();
  uint64_t size = 0;
  for (const auto& [bytes, hole] : parts) size += bytes.size() + hole;
  // A hole after the last part is not kept by seeking alone, so the size is set explicitly to
  // include it.
  std::filesystem::resize_file(path, size);
}

TEST(ReadHeader, SkipsByCountAndStopsAtTheReadCap) {
  kelto::testing::TempHome dir;
  const std::string arch = Str("general.architecture") + LE32(kString) + Str("llama");
  // run declares a U64 array of bytes/8 elements, so its payload is exactly bytes long. For 200
  // MiB that is 26,214,400 elements, which is under the element limit, and 200 MiB is under the
  // 256 MiB field limit.
  auto run = [](uint64_t bytes) {
    return Str("pad") + LE32(kArray) + LE32(kU64) + LE64(bytes / 8);
  };
  constexpr uint64_t kRun = 200ull << 20;

  // One 200 MiB run is passed over and the entry after it is read.
  const std::string one = dir.Join("one.gguf");
  WriteWithHoles(one, {{GGUFWriter().Bytes(2) + run(kRun), kRun}, {arch, 0}});
  auto h = ReadHeader(one);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->architecture, "llama");

  // Two of them run past the 256 MiB cap: the reader stops there.
  const std::string two = dir.Join("two.gguf");
  // The two runs make about 400 MiB. The file holds all of it, but reading stops at the 256 MiB
  // cap before it reaches arch.
  WriteWithHoles(two, {{GGUFWriter().Bytes(3) + run(kRun), kRun}, {run(kRun), kRun}, {arch, 0}});
  h = ReadHeader(two);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "unexpected end of file");

  // A run declared past the end of the file ends the same way.
  const std::string short_file = dir.Join("short.gguf");
  // The hole is only 1000 bytes, so the 200 MiB run reaches past the end of the file, and the arch
  // bytes are taken as array data.
  WriteWithHoles(short_file, {{GGUFWriter().Bytes(2) + run(kRun), 1000}, {arch, 0}});
  h = ReadHeader(short_file);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "unexpected end of file");
}

}  // namespace
}  // namespace kelto::modelscan
