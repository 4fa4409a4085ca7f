#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::crypto {

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // The 32 raw bytes; the hasher may not be used afterwards.
  std::string Final();
  // 64 lower-case hex digits.
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Raw(std::string_view data);
std::string Sha256Hex(std::string_view data);
// Hex digest of a file, read in 1 MiB chunks.
base::Result<std::string> Sha256FileHex(const std::string& path);

// "sha256:" + 64 lower-case hex digits.
inline std::string DigestOf(std::string_view data) { return "sha256:" + Sha256Hex(data); }
bool IsDigest(std::string_view s);
// Whether s is exactly 64 lower-case hex digits.
bool IsHex64(std::string_view s);

std::string HmacSha256(std::string_view key, std::string_view data);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Cryptographically random bytes.
std::string RandomBytes(size_t n);

base::Result<std::string> Pbkdf2Sha256(std::string_view pass, std::string_view salt, int iterations,
                                       size_t key_len);

// AES-256-GCM: `key` 32 bytes, `nonce` 12 bytes; the sealed text is the
// ciphertext followed by the 16-byte tag.
base::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad = {});
// Fails with "message authentication failed" when the tag does not match.
base::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad = {});

// Ed25519 with 32-byte seeds as private keys and 32-byte public keys.
struct Ed25519KeyPair {
  std::string public_key;
  std::string seed;
};
base::Result<Ed25519KeyPair> Ed25519Generate();
base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed);
base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view sig);

}  // namespace kelto::crypto
