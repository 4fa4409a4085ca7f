#include "crypto/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/openssl_api.h"

namespace kelto::crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = ossl::Get().EVP_MD_CTX_new();
  ossl::Get().EVP_DigestInit_ex(impl_->ctx, ossl::Get().EVP_sha256(), nullptr);
}

Sha256::~Sha256() { ossl::Get().EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) {
  ossl::Get().EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}
void Sha256::Update(const void* data, size_t n) {
  ossl::Get().EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha256::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ossl::Get().EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Sha256::FinalHex() { return base::HexEncode(Final()); }

std::string Sha256Raw(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) { return base::HexEncode(Sha256Raw(data)); }

base::Result<std::string> Sha256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  Sha256 h;
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Unexpected(base::SysError("read", path, e));
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h.FinalHex();
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsDigest(std::string_view s) {
  return s.size() == 71 && s.substr(0, 7) == "sha256:" && IsHex64(s.substr(7));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  ossl::Get().EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                        reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                        sizeof out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return ossl::Get().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && ossl::Get().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                                  static_cast<int>(n)) != 1) {
    // The system's random source is broken: nothing safe can go on.
    std::abort();
  }
  return out;
}

base::Result<std::string> Pbkdf2Sha256(std::string_view pass, std::string_view salt, int iterations,
                                       size_t key_len) {
  std::string out(key_len, '\0');
  if (ossl::Get().PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()),
                                    static_cast<int>(salt.size()), iterations,
                                    ossl::Get().EVP_sha256(), static_cast<int>(key_len),
                                    reinterpret_cast<unsigned char*>(out.data())) != 1)
    return base::Fail("pbkdf2 failed");
  return out;
}

namespace {
struct CipherCtx {
  EVP_CIPHER_CTX* p = ossl::Get().EVP_CIPHER_CTX_new();
  ~CipherCtx() { ossl::Get().EVP_CIPHER_CTX_free(p); }
};
constexpr size_t kTag = 16;
}  // namespace

base::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  if (key.size() != 32) return base::Fail("crypto/aes: invalid key size");
  if (nonce.size() != 12) return base::Fail("crypto/cipher: incorrect nonce length given to GCM");
  CipherCtx c;
  int len = 0;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (ossl::Get().EVP_EncryptInit_ex(c.p, ossl::Get().EVP_aes_256_gcm(), nullptr, k, iv) != 1)
    return base::Fail("aes-gcm: init failed");
  if (!aad.empty() && ossl::Get().EVP_EncryptUpdate(
                          c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1)
    return base::Fail("aes-gcm: aad failed");
  std::string out(plaintext.size() + kTag, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (ossl::Get().EVP_EncryptUpdate(c.p, o, &len,
                                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                                    static_cast<int>(plaintext.size())) != 1)
    return base::Fail("aes-gcm: encrypt failed");
  int total = len;
  if (ossl::Get().EVP_EncryptFinal_ex(c.p, o + total, &len) != 1)
    return base::Fail("aes-gcm: final failed");
  total += len;
  if (ossl::Get().EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTag, o + total) != 1)
    return base::Fail("aes-gcm: tag failed");
  out.resize(static_cast<size_t>(total) + kTag);
  return out;
}

base::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad) {
  if (key.size() != 32) return base::Fail("crypto/aes: invalid key size");
  if (nonce.size() != 12) return base::Fail("crypto/cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTag) return base::Fail("cipher: message authentication failed");
  CipherCtx c;
  int len = 0;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (ossl::Get().EVP_DecryptInit_ex(c.p, ossl::Get().EVP_aes_256_gcm(), nullptr, k, iv) != 1)
    return base::Fail("aes-gcm: init failed");
  if (!aad.empty() && ossl::Get().EVP_DecryptUpdate(
                          c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1)
    return base::Fail("aes-gcm: aad failed");
  size_t n = sealed.size() - kTag;
  std::string out(n, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (ossl::Get().EVP_DecryptUpdate(c.p, o, &len,
                                    reinterpret_cast<const unsigned char*>(sealed.data()),
                                    static_cast<int>(n)) != 1)
    return base::Fail("cipher: message authentication failed");
  int total = len;
  std::string tag(sealed.substr(n));
  ossl::Get().EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  if (ossl::Get().EVP_DecryptFinal_ex(c.p, o + total, &len) != 1)
    return base::Fail("cipher: message authentication failed");
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

namespace {
struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { ossl::Get().EVP_PKEY_free(p); }
};
struct MdCtx {
  EVP_MD_CTX* p = ossl::Get().EVP_MD_CTX_new();
  ~MdCtx() { ossl::Get().EVP_MD_CTX_free(p); }
};
}  // namespace

base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != 32) return base::Fail("ed25519: bad private key length");
  PKey k;
  k.p = ossl::Get().EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!k.p) return base::Fail("ed25519: bad private key");
  std::string pub(32, '\0');
  size_t n = 32;
  if (ossl::Get().EVP_PKEY_get_raw_public_key(k.p, reinterpret_cast<unsigned char*>(pub.data()),
                                              &n) != 1)
    return base::Fail("ed25519: public key failed");
  return pub;
}

base::Result<Ed25519KeyPair> Ed25519Generate() {
  std::string seed = RandomBytes(32);
  KELTO_TRY_ASSIGN(std::string pub, Ed25519PublicFromSeed(seed));
  return Ed25519KeyPair{pub, seed};
}

base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != 32) return base::Fail("ed25519: bad private key length");
  PKey k;
  k.p = ossl::Get().EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!k.p) return base::Fail("ed25519: bad private key");
  MdCtx md;
  if (ossl::Get().EVP_DigestSignInit(md.p, nullptr, nullptr, nullptr, k.p) != 1)
    return base::Fail("ed25519: sign init failed");
  std::string sig(64, '\0');
  size_t n = 64;
  if (ossl::Get().EVP_DigestSign(md.p, reinterpret_cast<unsigned char*>(sig.data()), &n,
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) != 1)
    return base::Fail("ed25519: sign failed");
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view sig) {
  if (public_key.size() != 32 || sig.size() != 64) return false;
  PKey k;
  k.p = ossl::Get().EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!k.p) return false;
  MdCtx md;
  if (ossl::Get().EVP_DigestVerifyInit(md.p, nullptr, nullptr, nullptr, k.p) != 1) return false;
  return ossl::Get().EVP_DigestVerify(
             md.p, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace kelto::crypto
