#pragma once

// A small GGUF writer for test fixtures: a header with the key-value
// entries a test asks for, no tensors. Raw helpers build broken and hostile
// headers byte by byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::modelscan::testing {

// GGUF value types.
enum Type : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

// Little-endian encodings.
std::string LE(uint64_t v, int width);
inline std::string LE32(uint32_t v) { return LE(v, 4); }
inline std::string LE64(uint64_t v) { return LE(v, 8); }
// A length-prefixed GGUF string.
std::string Str(std::string_view s);

class GGUFWriter {
 public:
  explicit GGUFWriter(uint32_t version = 3) : version_(version) {}

  GGUFWriter& String(std::string_view key, std::string_view value);
  GGUFWriter& Uint(std::string_view key, Type type, uint64_t value);  // any fixed-width type
  GGUFWriter& U32(std::string_view key, uint32_t value) { return Uint(key, kU32, value); }
  GGUFWriter& U64(std::string_view key, uint64_t value) { return Uint(key, kU64, value); }
  GGUFWriter& StringArray(std::string_view key, const std::vector<std::string>& values);
  GGUFWriter& U32Array(std::string_view key, const std::vector<uint32_t>& values);
  // An entry whose value bytes are given as they are.
  GGUFWriter& Raw(std::string_view key, uint32_t type, std::string_view value_bytes);

  // The header as bytes. `declared_entries` replaces the true entry count
  // when set (for hostile headers).
  std::string Bytes(int64_t declared_entries = -1) const;
  // Writes the header to `path` (creating folders); `pad_to` appends zeros
  // up to that size, standing in for tensor data.
  void Write(const std::string& path, uint64_t pad_to = 0) const;

 private:
  uint32_t version_;
  uint64_t entries_ = 0;
  std::string body_;
};

// A typical model header: architecture, name, size label, file type,
// chat template and the dimension keys under the architecture's name.
struct ModelSpec {
  std::string arch = "llama";
  std::string name = "Tiny Llama";
  std::string size_label = "1B";
  int64_t file_type = 15;  // Q4_K_M; -1 leaves the key out
  uint64_t context = 4096;
  uint64_t layers = 16;
  uint64_t embedding = 2048;
  uint64_t heads = 32;
  uint64_t kv_heads = 8;
  uint64_t experts = 0;
  bool chat = true;
};
GGUFWriter ModelHeader(const ModelSpec& spec);

}  // namespace kelto::modelscan::testing
