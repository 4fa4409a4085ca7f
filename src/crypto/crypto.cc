/*
 * Wraps libcrypto, loaded at run time through ossl::Load, for hashing, HMAC, PBKDF2, AES-256-GCM
 * and Ed25519; random bytes come from the platform instead. HashingSink owns one digest context
 * behind its Impl. BackgroundHashingSink feeds one HashingSink from a BufferPipe, so large streams
 * are hashed on another thread. The one-shot functions load the API and hold libcrypto objects in
 * small owner structs whose destructors free them on every return path.
 */
#include "crypto/crypto.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/buffer_pipe.h"
#include "base/strings.h"
#include "crypto/openssl_api.h"
#include "crypto/state_key.h"
#include "platform/random.h"

namespace kelto::crypto {

namespace {

using ossl::Api;

}  // namespace

// When loading libcrypto fails, failed is set and api and ctx stay null; Write, FinishRaw and
// Restart return that error before touching them.
struct HashingSink::Impl {
  const Api* api = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  std::optional<base::Error> failed;  // libcrypto could not be loaded
  // After finishing, Write and FinishRaw return kInvalid errors; only Restart clears this flag.
  bool finished = false;
};

HashingSink::HashingSink() : impl_(std::make_unique<Impl>()) {
  auto api = ossl::Load();
  if (!api) {
    impl_->failed = api.error();
    return;
  }
  impl_->api = *api;
  impl_->ctx = impl_->api->EVP_MD_CTX_new();
  // The context is started on SHA-256 at once, so the first Write can update it directly.
  impl_->api->EVP_DigestInit_ex(impl_->ctx, impl_->api->EVP_sha256(), nullptr);
}

HashingSink::~HashingSink() {
  // Frees the context only when one was created, which a failed load never does.
  if (impl_->ctx != nullptr) impl_->api->EVP_MD_CTX_free(impl_->ctx);
}

base::Status HashingSink::Write(std::string_view data) {
  if (impl_->failed) return base::Unexpected(*impl_->failed);
  if (impl_->finished) return base::Fail("sha256: write after finish", base::Code::kInvalid);
  impl_->api->EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
  bytes_ += data.size();
  return {};
}

base::Result<std::string> HashingSink::FinishRaw() {
  if (impl_->failed) return base::Unexpected(*impl_->failed);
  if (impl_->finished) return base::Fail("sha256: finished twice", base::Code::kInvalid);
  // Set before finalizing, so a second FinishRaw fails with kInvalid instead of finalizing the
  // context again.
  impl_->finished = true;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  impl_->api->EVP_DigestFinal_ex(impl_->ctx, out, &n);
  // n is the length that libcrypto reports, 32 bytes for SHA-256.
  return std::string(reinterpret_cast<char*>(out), n);
}

base::Status HashingSink::Restart(const HashingSink& other) {
  if (impl_->failed) return base::Unexpected(*impl_->failed);
  if (other.impl_->finished)
    return base::Fail("sha256: copy of a finished sink", base::Code::kInvalid);
  // Copies the other sink's digest state into this sink's own context, after which both can go on
  // independently. For example, hash a shared prefix once, then Restart one sink from it for each
  // text that follows.
  if (impl_->api->EVP_MD_CTX_copy_ex(impl_->ctx, other.impl_->ctx) != 1) {
    return base::Fail("sha256: copy failed");
  }
  impl_->finished = false;
  // The byte count is taken over too, so bytes() reads as if the prefix had been written here.
  bytes_ = other.bytes_;
  return {};
}

base::Result<base::Digest> HashingSink::Finish() {
  KELTO_TRY_ASSIGN(std::string raw, FinishRaw());
  // Hex-encodes the raw bytes behind the digest prefix and parses the result, giving the same form
  // as any other Digest.
  return base::Digest::Parse(std::string(base::Digest::kPrefix) + base::HexEncode(raw));
}

// ---------------------------------------------------------------- background

struct BackgroundHashingSink::Impl {
  // 1 << 20 is 1 MiB, the size a buffer reaches before it is handed to the hashing thread.
  static constexpr size_t kBufferSize = size_t{1} << 20;

  // Declared before pipe, so the pipe and its callback are destroyed before the hash it writes
  // into.
  HashingSink hash;
  bool finished = false;
  // Fails only when libcrypto is missing, which Finish reports.
  base::BufferPipe pipe{[this](std::string_view b) { (void)hash.Write(b); }};
};

BackgroundHashingSink::BackgroundHashingSink() : impl_(std::make_unique<Impl>()) {}

BackgroundHashingSink::~BackgroundHashingSink() = default;

base::Status BackgroundHashingSink::Write(std::string_view data) {
  Impl& m = *impl_;
  if (m.finished) return base::Fail("sha256: write after finish", base::Code::kInvalid);
  // Each pass fills the current buffer up to kBufferSize and hands it off when full. For example,
  // 2.5 MiB written into an empty buffer hands off two full buffers and leaves 0.5 MiB filling.
  while (!data.empty()) {
    std::string& b = m.pipe.filling();
    // Reserving the full size up front keeps append from reallocating as the buffer grows.
    if (b.capacity() < Impl::kBufferSize) b.reserve(Impl::kBufferSize);
    size_t n = std::min(data.size(), Impl::kBufferSize - b.size());
    b.append(data.substr(0, n));
    data.remove_prefix(n);
    // A partly filled buffer stays here until later writes fill it or Finish hashes it.
    if (b.size() == Impl::kBufferSize) m.pipe.Hand();
  }
  return {};
}

base::Result<base::Digest> BackgroundHashingSink::Finish() {
  Impl& m = *impl_;
  if (m.finished) return base::Fail("sha256: finished twice", base::Code::kInvalid);
  m.finished = true;
  // Waits for the handed-off buffers first, so they are hashed before the unfilled remainder that
  // this thread writes next.
  m.pipe.Drain();
  // This is where a missing libcrypto surfaces, because the pipe's callback discards Write's
  // errors.
  KELTO_TRY(m.hash.Write(m.pipe.filling()));
  return m.hash.Finish();
}

base::Result<std::string> Sha256Raw(std::string_view data) {
  HashingSink h;
  KELTO_TRY(h.Write(data));
  return h.FinishRaw();
}

base::Result<base::Digest> DigestOf(std::string_view data) {
  HashingSink h;
  KELTO_TRY(h.Write(data));
  return h.Finish();
}

// Streams the file through base::Copy into the sink, so memory use does not grow with the file.
base::Result<base::Digest> HashFile(const base::Context& ctx, const std::string& path) {
  KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::Open(path));
  HashingSink h;
  KELTO_TRY(base::Copy(ctx, in, h));
  return h.Finish();
}

base::Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // EVP_Q_mac returns null on failure; on success n holds the MAC length, 32 bytes for SHA-256.
  if (api->EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                     sizeof out, &n) == nullptr)
    return base::Fail("hmac-sha256 failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator ORs every byte's difference, so the loop never stops at the first
  // mismatch.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

base::Result<std::string> RandomBytes(size_t n) {
  // The kernel's source, which libcrypto's generator would only draw its
  // seed from: a caller that wants nothing else of libcrypto (a nonce, a
  // run's name) neither loads it nor sets its generator up.
  std::string out(n, '\0');
  KELTO_TRY(platform::FillRandom(out.data(), n));
  return out;
}

base::Result<std::string> Pbkdf2Sha256(std::string_view pass, std::string_view salt, int iterations,
                                       size_t key_len) {
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  std::string out(key_len, '\0');
  // The key is written straight into out's buffer, and libcrypto reports success as 1.
  if (api->PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), iterations, api->EVP_sha256(),
                             static_cast<int>(key_len),
                             reinterpret_cast<unsigned char*>(out.data())) != 1)
    return base::Fail("pbkdf2 failed");
  return out;
}

base::Result<std::string> StateKeyFromPassphrase(std::string_view pass, std::string_view salt) {
  // A passphrase yields a 32-byte key, the size that AesGcmSeal and AesGcmOpen require.
  return Pbkdf2Sha256(pass, salt, kStateKeyIterations, 32);
}

namespace {
struct CipherCtx {
  // Creates the cipher context on construction and frees it when the owner leaves scope.
  explicit CipherCtx(const Api* a) : api(a), p(a->EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { api->EVP_CIPHER_CTX_free(p); }
  const Api* api;
  EVP_CIPHER_CTX* p;
};
// The GCM tag length: appended after the ciphertext when sealing and split off when opening.
constexpr size_t kTag = 16;
}  // namespace

namespace {

enum class Gcm { kSeal, kOpen };

// Checks the key and nonce, starts AES-256-GCM in `c` and feeds it `aad`.
base::Status StartGcm(const Api* api, const CipherCtx& c, Gcm mode, std::string_view key,
                      std::string_view nonce, std::string_view aad) {
  // Sizes are checked before any libcrypto call: the key must be 32 bytes and the nonce 12.
  if (key.size() != 32) return base::Fail("crypto/aes: invalid key size");
  if (nonce.size() != 12) return base::Fail("crypto/cipher: incorrect nonce length given to GCM");
  // Choosing the init and update functions by mode lets sealing and opening share this setup.
  const auto init = mode == Gcm::kSeal ? api->EVP_EncryptInit_ex : api->EVP_DecryptInit_ex;
  const auto update = mode == Gcm::kSeal ? api->EVP_EncryptUpdate : api->EVP_DecryptUpdate;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (init(c.p, api->EVP_aes_256_gcm(), nullptr, k, iv) != 1)
    return base::Fail("aes-gcm: init failed");
  int len = 0;
  // The additional data is passed with a null output buffer, so it is authenticated but not
  // encrypted; an empty aad skips the call.
  if (!aad.empty() && update(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) != 1)
    return base::Fail("aes-gcm: aad failed");
  return {};
}

}  // namespace

base::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  CipherCtx c(api);
  KELTO_TRY(StartGcm(api, c, Gcm::kSeal, key, nonce, aad));
  int len = 0;
  // GCM ciphertext is as long as the plaintext, so out is sized for plaintext plus tag; a 100-byte
  // plaintext gives 116 bytes.
  std::string out(plaintext.size() + kTag, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (api->EVP_EncryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                             static_cast<int>(plaintext.size())) != 1)
    return base::Fail("aes-gcm: encrypt failed");
  int total = len;
  if (api->EVP_EncryptFinal_ex(c.p, o + total, &len) != 1)
    return base::Fail("aes-gcm: final failed");
  total += len;
  // The tag goes right after the ciphertext, then out is trimmed to exactly total plus 16.
  if (api->EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTag, o + total) != 1)
    return base::Fail("aes-gcm: tag failed");
  out.resize(static_cast<size_t>(total) + kTag);
  return out;
}

base::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad) {
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  CipherCtx c(api);
  KELTO_TRY(StartGcm(api, c, Gcm::kOpen, key, nonce, aad));
  // Anything shorter than a tag gets the same authentication error as a wrong tag.
  if (sealed.size() < kTag) return base::Fail("cipher: message authentication failed");
  int len = 0;
  size_t n = sealed.size() - kTag;
  std::string out(n, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (api->EVP_DecryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                             static_cast<int>(n)) != 1)
    return base::Fail("cipher: message authentication failed");
  int total = len;
  std::string tag(sealed.substr(n));
  // The expected tag is set before DecryptFinal, which is the call that checks it.
  api->EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  if (api->EVP_DecryptFinal_ex(c.p, o + total, &len) != 1)
    return base::Fail("cipher: message authentication failed");
  total += len;
  // Trimmed to what decryption produced; the plaintext is returned only after the final check has
  // passed.
  out.resize(static_cast<size_t>(total));
  return out;
}

namespace {
// Frees its key on every return path; p starts null and is set by the caller after construction.
struct PKey {
  explicit PKey(const Api* a) : api(a) {}
  ~PKey() { api->EVP_PKEY_free(p); }
  const Api* api;
  EVP_PKEY* p = nullptr;
};
struct MdCtx {
  explicit MdCtx(const Api* a) : api(a), p(a->EVP_MD_CTX_new()) {}
  ~MdCtx() { api->EVP_MD_CTX_free(p); }
  const Api* api;
  EVP_MD_CTX* p;
};
}  // namespace

base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != 32) return base::Fail("ed25519: bad private key length");
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  PKey k(api);
  // The 32-byte seed is taken as a raw Ed25519 private key, from which libcrypto derives the
  // public key.
  k.p = api->EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!k.p) return base::Fail("ed25519: bad private key");
  std::string pub(32, '\0');
  size_t n = 32;
  if (api->EVP_PKEY_get_raw_public_key(k.p, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1)
    return base::Fail("ed25519: public key failed");
  return pub;
}

base::Result<Ed25519KeyPair> Ed25519Generate() {
  // The seed comes from RandomBytes, so generating keys draws on the platform source, not
  // libcrypto's generator.
  KELTO_TRY_ASSIGN(std::string seed, RandomBytes(32));
  KELTO_TRY_ASSIGN(std::string pub, Ed25519PublicFromSeed(seed));
  return Ed25519KeyPair{pub, seed};
}

base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != 32) return base::Fail("ed25519: bad private key length");
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  PKey k(api);
  k.p = api->EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!k.p) return base::Fail("ed25519: bad private key");
  MdCtx md(api);
  // Ed25519 takes no separate digest, so a null digest is passed and the whole message is signed
  // in one EVP_DigestSign call.
  if (api->EVP_DigestSignInit(md.p, nullptr, nullptr, nullptr, k.p) != 1)
    return base::Fail("ed25519: sign init failed");
  std::string sig(64, '\0');
  size_t n = 64;
  if (api->EVP_DigestSign(md.p, reinterpret_cast<unsigned char*>(sig.data()), &n,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) != 1)
    return base::Fail("ed25519: sign failed");
  return sig;
}

base::Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message,
                                 std::string_view sig) {
  // Wrong sizes count as an invalid signature, not an error; only a failed libcrypto load returns
  // an error.
  if (public_key.size() != 32 || sig.size() != 64) return false;
  KELTO_TRY_ASSIGN(const Api* api, ossl::Load());
  PKey k(api);
  k.p = api->EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!k.p) return false;
  MdCtx md(api);
  if (api->EVP_DigestVerifyInit(md.p, nullptr, nullptr, nullptr, k.p) != 1) return false;
  return api->EVP_DigestVerify(md.p, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
}

}  // namespace kelto::crypto
