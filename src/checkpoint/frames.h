#pragma once

// The encrypted form of a checkpoint: after the 12-byte magic (and, in
// version 2, a 16-byte salt) come frames of
//   L (4 bytes, big-endian) | nonce (12) | ciphertext | GCM tag (16)
// where L counts nonce, ciphertext and tag. Each frame seals up to 1 MiB of
// plaintext with AES-256-GCM; frame i's additional data is i as 8 bytes
// big-endian, so swapped, repeated or dropped frames do not open.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "crypto/state_key.h"

namespace kelto::checkpoint {

inline constexpr std::string_view kMagicV2 = "KELTOSTATE2\n";
inline constexpr std::string_view kMagicV1 = "KELTOSTATE1\n";
inline constexpr const char* kStateKeyEnv = crypto::kStateKeyEnv;
inline constexpr size_t kFramePlain = 1 << 20;  // plaintext bytes per full frame
inline constexpr size_t kSaltSize = crypto::kStateSaltSize;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Whether KELTO_STATE_KEY holds something other than white space.
bool StateKeySet();

// The key of an encrypted checkpoint: PBKDF2-HMAC-SHA256 of KELTO_STATE_KEY
// (exactly as set) over `salt`, 600,000 rounds; without a salt (version 1)
// the SHA-256 of the pass phrase. Fails with "this checkpoint is encrypted,
// but KELTO_STATE_KEY is not set — export the key it was written with".
base::Result<std::string> StateKey(std::optional<std::string_view> salt);

// frame i's additional authenticated data.
std::string FrameAAD(uint64_t index);

// Encrypts what is written into frames on `out` (not owned). Close seals
// the last, partial frame; an empty frame is never written.
class FrameWriter : public base::Sink {
 public:
  // Draws a salt, derives the key and writes the salt to `out`. Fails with
  // "--encrypt needs KELTO_STATE_KEY to be set" without a pass phrase.
  static base::Result<std::unique_ptr<FrameWriter>> New(base::Sink& out);

  base::Status Write(std::string_view data) override;
  base::Status Close() override;

 private:
  FrameWriter(base::Sink& out, std::string key) : out_(out), key_(std::move(key)) {}
  base::Status Flush();
  base::Sink& out_;
  std::string key_;
  std::string buf_;
  uint64_t index_ = 0;
};

// Decrypts frames from `in` (not owned), positioned after the magic. Errors:
// "encrypted checkpoint is truncated", "encrypted checkpoint is corrupt (bad
// frame length)", "decrypt failed — KELTO_STATE_KEY does not match the key
// this checkpoint was written with".
class FrameReader : public base::Source {
 public:
  // Version 2 reads the salt first; version 1 has none.
  static base::Result<std::unique_ptr<FrameReader>> New(base::Source& in, bool version1);

  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  FrameReader(base::Source& in, std::string key) : in_(in), key_(std::move(key)) {}
  base::Status Next();
  base::Source& in_;
  std::string key_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t index_ = 0;
  bool done_ = false;
};

}  // namespace kelto::checkpoint
