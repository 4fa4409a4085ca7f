/*
 * Implements the encrypted checkpoint stream: a key taken from the KELTO_STATE_KEY environment
 * variable, then length-prefixed AES-GCM frames. FrameWriter collects plaintext into 1 MiB frames
 * and seals each one with a fresh random nonce, using the frame's index as its additional data.
 * FrameReader reads the version 2 salt, derives the same key, then reads, bounds-checks and opens
 * one frame at a time, serving bytes from the decrypted buffer. Both sides count the index from 0,
 * so frames open only in the order they were written.
 */
#include "checkpoint/frames.h"

#include <fmt/format.h>

#include <cstring>

#include "base/env.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace kelto::checkpoint {

namespace {

// The largest L a reader accepts: a full frame plus slack for the tag.
constexpr uint64_t kMaxFrameLen = kNonceSize + kFramePlain + 64;

base::UnexpectedError Truncated() {
  return base::Fail("encrypted checkpoint is truncated", base::Code::kIO);
}

}  // namespace

bool StateKeySet() { return !base::TrimSpace(base::Getenv(kStateKeyEnv)).empty(); }

// Only the emptiness test trims white space; the key itself is derived from the pass phrase
// exactly as set.
base::Result<std::string> StateKey(std::optional<std::string_view> salt) {
  std::string pass = base::Getenv(kStateKeyEnv);
  if (base::TrimSpace(pass).empty())
    return base::Errorf(base::Code::kInvalid,
                        "this checkpoint is encrypted, but {} is not set \u2014 export the key it "
                        "was written with",
                        kStateKeyEnv);
  if (!salt) return crypto::Sha256Raw(pass);
  return crypto::StateKeyFromPassphrase(pass, *salt);
}

std::string FrameAAD(uint64_t index) {
  std::string aad(8, '\0');
  // The index is written big-endian into 8 bytes, filled from the last byte backwards: index 258
  // gives six zero bytes followed by 0x01 0x02.
  for (int i = 7; i >= 0; --i, index >>= 8) aad[static_cast<size_t>(i)] = static_cast<char>(index);
  return aad;
}

base::Result<std::unique_ptr<FrameWriter>> FrameWriter::New(base::Sink& out) {
  if (!StateKeySet())
    return base::Errorf(base::Code::kInvalid, "--encrypt needs {} to be set", kStateKeyEnv);
  KELTO_TRY_ASSIGN(std::string salt, crypto::RandomBytes(kSaltSize));
  // A key that cannot be derived (libcrypto missing) fails with its cause.
  KELTO_TRY_ASSIGN(std::string key, StateKey(salt));
  // The salt is written only after the key has been derived, so a failed derivation writes nothing
  // more to `out`.
  KELTO_TRY(out.Write(salt));
  std::unique_ptr<FrameWriter> w(new FrameWriter(out, std::move(key)));
  w->buf_.reserve(kFramePlain);
  return w;
}

base::Status FrameWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // The data is taken in pieces that top the buffer up to a full frame. With 1,048,000 bytes
    // buffered and 1,000 more written, 576 complete the frame and are flushed, and the other 424
    // start the next frame.
    size_t k = std::min(data.size(), kFramePlain - buf_.size());
    buf_.append(data.substr(0, k));
    data.remove_prefix(k);
    if (buf_.size() == kFramePlain) KELTO_TRY(Flush());
  }
  return {};
}

base::Status FrameWriter::Flush() {
  // An empty buffer writes nothing, so Close after an exact multiple of 1 MiB adds no empty frame.
  if (buf_.empty()) return {};
  KELTO_TRY_ASSIGN(std::string nonce, crypto::RandomBytes(kNonceSize));
  KELTO_TRY_ASSIGN(std::string sealed, crypto::AesGcmSeal(key_, nonce, buf_, FrameAAD(index_)));
  // L counts the nonce and the sealed output, which is the ciphertext plus the tag. A full frame
  // gives 12 + 1,048,576 + 16 = 1,048,604.
  uint32_t len = static_cast<uint32_t>(nonce.size() + sealed.size());
  char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                  static_cast<char>(len >> 8), static_cast<char>(len)};
  KELTO_TRY(out_.Write(std::string_view(head, 4)));
  KELTO_TRY(out_.Write(nonce));
  KELTO_TRY(out_.Write(sealed));
  ++index_;
  buf_.clear();
  return {};
}

// Close only seals the last partial frame; `out` itself stays open.
base::Status FrameWriter::Close() { return Flush(); }

base::Result<std::unique_ptr<FrameReader>> FrameReader::New(base::Source& in, bool version1) {
  std::optional<std::string> salt;
  if (!version1) {
    std::string s(kSaltSize, '\0');
    auto got = base::ReadFull(in, s.data(), s.size());
    // A salt shorter than kSaltSize reports the stream as truncated.
    if (!got || *got < kSaltSize) return Truncated();
    salt = std::move(s);
  }
  KELTO_TRY_ASSIGN(std::string key, StateKey(salt));
  return std::unique_ptr<FrameReader>(new FrameReader(in, std::move(key)));
}

base::Status FrameReader::Next() {
  unsigned char head[4];
  auto got = base::ReadFull(in_, reinterpret_cast<char*>(head), 4);
  if (!got) return Truncated();
  // A clean end of input exactly at a frame boundary ends the stream. Between 1 and 3 header bytes
  // means the stream was truncated.
  if (*got == 0) {
    done_ = true;
    return {};
  }
  if (*got < 4) return Truncated();
  uint64_t len = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) |
                 uint64_t{head[3]};
  // L must cover at least a nonce and at most a full frame plus slack. This stops a damaged header
  // from allocating an arbitrary amount of memory.
  if (len < kNonceSize || len > kMaxFrameLen)
    return base::Fail("encrypted checkpoint is corrupt (bad frame length)", base::Code::kInvalid);
  std::string frame(len, '\0');
  auto body = base::ReadFull(in_, frame.data(), frame.size());
  if (!body || *body < len) return Truncated();
  std::string_view nonce = std::string_view(frame).substr(0, kNonceSize);
  std::string_view sealed = std::string_view(frame).substr(kNonceSize);
  // A frame too short for a tag takes the same path as a failed authentication and reports a key
  // mismatch.
  auto plain = sealed.size() < kTagSize ? base::Result<std::string>(base::Fail("short frame"))
                                        : crypto::AesGcmOpen(key_, nonce, sealed, FrameAAD(index_));
  if (!plain)
    return base::Errorf(base::Code::kInvalid,
                        "decrypt failed \u2014 {} does not match the key this checkpoint was "
                        "written with",
                        kStateKeyEnv);
  buf_ = std::move(*plain);
  pos_ = 0;
  ++index_;
  return {};
}

base::Result<size_t> FrameReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // The loop keeps reading frames until one yields bytes or the end is reached. Read returns 0
  // only at the end of the stream.
  while (pos_ == buf_.size()) {
    if (done_) return size_t{0};
    KELTO_TRY(Next());
  }
  size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace kelto::checkpoint
