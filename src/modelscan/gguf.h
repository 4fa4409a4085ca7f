#pragma once

// Reads the key-value header at the front of a GGUF weights file: what the
// model is (architecture, name, size label, quantisation, context length,
// layer and head counts, chat template, mixture of experts), without ever
// touching the tensor data.
//
// The files come from anyone's disk, so the reader is bounded: it reads at
// most 256 MiB of a file through one 64 KiB buffer, keeps keys up to 1,024
// bytes and kept strings up to 16 MiB, skips fields up to 256 MiB by count
// (never holding them), accepts at most 65,536 entries, arrays of at most
// 67,108,864 elements and one level of nested arrays.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::modelscan {

// The facts read from one GGUF header.
struct Header {
  uint32_t version = 0;        // 2 or 3
  std::string architecture;    // "general.architecture"
  std::string name;            // "general.name"
  std::string size_label;      // "general.size_label", e.g. "7B"
  uint32_t file_type = 0;      // "general.file_type"
  bool has_file_type = false;  // "general.file_type" was present as a number
  bool has_chat = false;       // "tokenizer.chat_template" was present as a string
  // "<architecture>.context_length", ".block_count", ".embedding_length",
  // ".attention.head_count", ".attention.head_count_kv", ".expert_count";
  // 0 when absent.
  uint64_t context = 0;
  uint64_t layers = 0;
  uint64_t embedding = 0;
  uint64_t heads = 0;
  uint64_t kv_heads = 0;
  uint64_t experts = 0;

  // The quantisation name of `file_type` ("Q4_K_M", "F16", ...): empty when
  // the header has no file type, "type N" for a number without a name.
  std::string Quantization() const;
};

// Reads the header of the GGUF file at `path`, which must be a plain file
// ("read <path>: not a regular file" otherwise). The open error comes back
// unchanged ("open <path>: no such file or directory"); a file that ends
// inside the header, or whose header runs past the 256 MiB read cap, fails
// with "unexpected end of file"; a header outside the format's limits fails
// with one of: "not a GGUF file", "unsupported GGUF version N",
// "header declares N entries", "string of N bytes exceeds the limit",
// "a field of N bytes exceeds the header limit", "array of N elements
// exceeds the limit", "arrays nested too deeply", "unknown value type N",
// "file does not name an architecture".
base::Result<Header> ReadHeader(const std::string& path);

// The same reading over bytes already in memory (the start of a file).
base::Result<Header> ParseHeader(std::string_view data);

}  // namespace kelto::modelscan
