#pragma once

// libcrypto is loaded the first time a digest, cipher or key is needed, not
// at start-up: loading it costs every command a few milliseconds, and many
// commands never hash anything. api->EVP_sha256() and the rest, with `api`
// from Load(), call libcrypto's functions of the same names.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/error.h"

namespace kelto::crypto::ossl {

// clang-format off
#define KELTO_OPENSSL_FUNCTIONS(X)                                                     \
  X(CRYPTO_memcmp)                                                                    \
  X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new)                 \
  X(EVP_DecryptFinal_ex) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate)                   \
  X(EVP_EncryptFinal_ex) X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate)                   \
  X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate)                      \
  X(EVP_DigestSign) X(EVP_DigestSignInit) X(EVP_DigestVerify) X(EVP_DigestVerifyInit) \
  X(EVP_MD_CTX_copy_ex) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)                          \
  X(EVP_PKEY_free) X(EVP_PKEY_get_raw_public_key) X(EVP_PKEY_new_raw_private_key)     \
  X(EVP_PKEY_new_raw_public_key)                                                      \
  X(EVP_Q_mac) X(EVP_aes_256_gcm) X(EVP_sha256) X(PKCS5_PBKDF2_HMAC)
// clang-format on

struct Api {
#define KELTO_OPENSSL_FIELD(name) decltype(&::name) name = nullptr;
  KELTO_OPENSSL_FUNCTIONS(KELTO_OPENSSL_FIELD)
#undef KELTO_OPENSSL_FIELD
};

// The loaded functions, loaded once. Without a usable libcrypto nothing can
// be hashed or sealed: every call then fails with the loader's error
// ("load libcrypto.so.3: <why>"), which the operations pass up.
base::Result<const Api*> Load();

}  // namespace kelto::crypto::ossl
