#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"

namespace kelto::crypto {

// Every operation that needs libcrypto (loaded on first use) fails with the
// loader's error, "load libcrypto.so.3: <why>", when it cannot be loaded.

// A running SHA-256 of everything written: the one hash-while-copy. Put it
// beside a file in a base::TeeSink to hash what is written there.
class HashingSink : public base::Sink {
 public:
  HashingSink();
  ~HashingSink() override;
  HashingSink(const HashingSink&) = delete;
  HashingSink& operator=(const HashingSink&) = delete;

  base::Status Write(std::string_view data) override;
  // Bytes written so far.
  uint64_t bytes() const { return bytes_; }
  // The digest of what was written; the sink takes nothing afterwards.
  base::Result<base::Digest> Finish();
  // The 32 raw bytes instead.
  base::Result<std::string> FinishRaw();
  // Takes over the state of `other`, unfinished, as if this sink had been
  // written what `other` was: many texts that share a start hash that start
  // once. Costs no new digest context.
  base::Status Restart(const HashingSink& other);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t bytes_ = 0;
};

// A HashingSink that hashes on a thread of its own, so that hashing a large
// stream overlaps with reading and writing it. Write copies the bytes into
// one of a few 1 MiB buffers (a base::BufferPipe) and returns; the thread
// starts only once a buffer fills, so a small stream is hashed in place.
// Finish waits for the thread. Not for use from more than one thread at a
// time.
class BackgroundHashingSink : public base::Sink {
 public:
  BackgroundHashingSink();
  ~BackgroundHashingSink() override;
  BackgroundHashingSink(const BackgroundHashingSink&) = delete;
  BackgroundHashingSink& operator=(const BackgroundHashingSink&) = delete;

  base::Status Write(std::string_view data) override;
  // The digest of what was written; the sink takes nothing afterwards.
  base::Result<base::Digest> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 32 raw bytes of the SHA-256 of `data`.
base::Result<std::string> Sha256Raw(std::string_view data);
// The digest of `data`.
base::Result<base::Digest> DigestOf(std::string_view data);
// The digest of a file, streamed through a 1 MiB buffer; stops with the
// context's error once `ctx` is done. Open and read errors name the path.
base::Result<base::Digest> HashFile(const base::Context& ctx, const std::string& path);

base::Result<std::string> HmacSha256(std::string_view key, std::string_view data);
// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Cryptographically random bytes.
base::Result<std::string> RandomBytes(size_t n);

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
// Whether `sig` is a valid signature of `message` by `public_key`.
base::Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message,
                                 std::string_view sig);

}  // namespace kelto::crypto
