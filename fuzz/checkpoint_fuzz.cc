// fuzz-deps: kelto_checkpoint kelto_crypto kelto_archive kelto_base
// Reads arbitrary bytes as a checkpoint file. The first byte picks how much
// of the file the fuzzer writes itself, so that every layer is reached:
//   0: the whole file (magic, encrypted frames, gzip, tar);
//   1: the tar stream, gzip-compressed here;
//   2: the entries' contents, split at "\n--\n" into manifest.json,
//      conversation.jsonl, memory.json, context.json and sealed weights,
//      packed here;
//   3: as 2, then encrypted here into frames under the key's first form,
//      so that decrypted frames reach the readers behind them.
// Whole files in the current encrypted form are left out of mode 0: each
// would spend its time in the deliberately slow key derivation, and what
// precedes it is a length check.
// Nothing may crash, hang or allocate without bound; sealed weights land
// in a scratch folder only when they match the manifest's digest.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/frames.h"
#include "crypto/crypto.h"

namespace {

using kelto::archive::GzipWriter;
using kelto::archive::TarHeader;
using kelto::archive::TarWriter;
using kelto::base::StringSink;
using kelto::base::StringSource;

constexpr char kStateKey[] = "fuzz";

// A scratch folder for sealed weights, removed at exit.
const std::string& Scratch() {
  static const kelto::base::TempDir dir = [] {
    auto d = kelto::base::TempDir::Make("kelto-fuzz-checkpoint-");
    if (!d) abort();
    // Encrypted checkpoints need a key to get past their header.
    setenv("KELTO_STATE_KEY", kStateKey, 1);
    return std::move(*d);
  }();
  return dir.path();
}

std::string Gzip(std::string_view data) {
  StringSink out;
  GzipWriter gz(out);
  if (!gz.Write(data) || !gz.Close()) abort();
  return out.data();
}

std::string Pack(std::string_view data) {
  static const char* const kNames[] = {"manifest.json", "conversation.jsonl", "memory.json",
                                       "context.json", "model/weights.gguf"};
  StringSink tar_bytes;
  TarWriter tar(tar_bytes);
  for (const char* name : kNames) {
    size_t cut = data.find("\n--\n");
    std::string_view part = data.substr(0, cut);
    TarHeader h;
    h.name = name;
    h.mode = 0644;
    if (!tar.WriteFile(h, part)) abort();
    if (cut == std::string_view::npos) break;
    data.remove_prefix(cut + 4);
  }
  if (!tar.Close()) abort();
  return Gzip(tar_bytes.data());
}

// `data` in encrypted frames of at most 4 KiB, the key being the SHA-256 of
// the pass phrase.
std::string Encrypt(std::string_view data) {
  auto key = kelto::crypto::Sha256Raw(kStateKey);
  if (!key) abort();
  std::string out(kelto::checkpoint::kMagicV1);
  for (uint64_t index = 0; !data.empty(); ++index) {
    std::string_view piece = data.substr(0, 4096);
    data.remove_prefix(piece.size());
    std::string nonce(12, static_cast<char>(index));
    auto sealed = kelto::crypto::AesGcmSeal(*key, nonce, piece, kelto::checkpoint::FrameAAD(index));
    if (!sealed) abort();
    uint32_t len = static_cast<uint32_t>(nonce.size() + sealed->size());
    out += static_cast<char>(len >> 24);
    out += static_cast<char>(len >> 16);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len);
    out += nonce + *sealed;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& dir = Scratch();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  switch (data[0] % 4) {
    case 0:
      if (rest.starts_with(kelto::checkpoint::kMagicV2)) return 0;
      file = std::string(rest);
      break;
    case 1:
      file = Gzip(rest);
      break;
    case 2:
      file = Pack(rest);
      break;
    default:
      file = Encrypt(Pack(rest));
      break;
  }
  StringSource in(std::move(file));
  auto r = kelto::checkpoint::Load(*kelto::base::Context::Background(), in, dir,
                                   kelto::checkpoint::ManifestOnly::kNo, nullptr);
  if (r) (void)r->manifest.String();
  (void)kelto::base::RemoveAll(dir);
  return 0;
}
