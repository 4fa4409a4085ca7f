// fuzz-deps: kelto_secrets kelto_crypto kelto_base
// Imports arbitrary bytes as a secrets backup into a scratch secret store.
// The first byte picks the layer the fuzzer writes:
//   0: the whole backup (header, base64 body, salt, nonce, sealed payload);
//   1: the decrypted payload (the JSON records), sealed here in the
//      passphrase-only form so that it reaches the record checks.
// Raw backups in the passphrase-derived form are left out of mode 0: each
// would spend its time in the deliberately slow key derivation, and what
// precedes it is a length check.
// Nothing may crash, hang or allocate without bound.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "secrets/secrets.h"

namespace {

constexpr std::string_view kPassphrase = "fuzz passphrase";

// A scratch home for the secret store, removed at exit.
const std::string& Home() {
  static const kelto::base::TempDir dir = [] {
    auto d = kelto::base::TempDir::Make("kelto-fuzz-backup-");
    if (!d) abort();
    setenv("KELTO_MASTER_KEY", "fuzz master key", 1);
    return std::move(*d);
  }();
  return dir.path();
}

std::string SealV1(std::string_view payload) {
  auto key = kelto::crypto::Sha256Raw(kPassphrase);
  if (!key) abort();
  std::string nonce(12, '\x07');
  auto sealed = kelto::crypto::AesGcmSeal(*key, nonce, payload, "");
  if (!sealed) abort();
  return "keltovan-secrets-v1\n" + kelto::base::Base64Encode(nonce + *sealed) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& home = Home();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string backup;
  if (data[0] % 2 == 0) {
    if (kelto::base::TrimSpace(rest).starts_with("keltovan-secrets-v2")) return 0;
    backup = std::string(rest);
  } else {
    backup = SealV1(rest);
  }
  // A fresh store per input keeps every run as cheap as the first.
  if (!kelto::base::RemoveAll(home) || !kelto::base::MakeDirs(home, 0700)) abort();
  auto store = kelto::secrets::OpenRoot(home);
  if (!store) abort();
  auto n = store->Import(backup, kPassphrase);
  if (n && *n > 0 && store->List("").empty()) abort();
  return 0;
}
