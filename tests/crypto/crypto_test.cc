#include <gtest/gtest.h>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace kelto::crypto {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(IsDigest(DigestOf("abc")));
  EXPECT_FALSE(IsDigest("sha256:ABC"));
}

TEST(Crypto, HmacAndPbkdf2KnownAnswers) {
  // RFC 4231 case 2.
  EXPECT_EQ(base::HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7914 section 11.
  auto k = Pbkdf2Sha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(k);
  EXPECT_EQ(base::HexEncode(*k).substr(0, 32), "55ac046e56e3089fec1691c22544b605");
}

TEST(Crypto, AesGcmRoundTripAndTamper) {
  std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "secret text", "aad");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 11u + 16u);
  EXPECT_EQ(*AesGcmOpen(key, nonce, *sealed, "aad"), "secret text");
  std::string bad = *sealed;
  bad[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, bad, "aad"));
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, "other"));
}

TEST(Crypto, Ed25519) {
  auto kp = Ed25519Generate();
  ASSERT_TRUE(kp);
  auto sig = Ed25519Sign(kp->seed, "message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(kp->public_key, "message", *sig));
  EXPECT_FALSE(Ed25519Verify(kp->public_key, "messagE", *sig));
}

}  // namespace
}  // namespace kelto::crypto
