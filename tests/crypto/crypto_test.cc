/*
 * These tests cover the crypto helpers: SHA-256 done in one call, streamed through HashingSink or
 * BackgroundHashingSink, and read from a file; HMAC and PBKDF2 against fixed known answers;
 * AES-GCM sealing and opening with its error texts; and Ed25519 signing and verifying. The sinks
 * are used in order: Write any number of times, then Finish or FinishRaw, after which Write and
 * Restart fail. The streamed, background and file digests are each checked against DigestOf of the
 * same bytes.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::crypto {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  // The empty string and "abc" are the usual SHA-256 check inputs. str() includes the "sha256:"
  // prefix and hex() gives only the digits.
  EXPECT_EQ(DigestOf("")->str(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DigestOf("abc")->hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexEncode(*Sha256Raw("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HashingSinkAndHashFileAgree) {
  testing::TempHome home;
  std::string data(3 << 20, 'x');  // three 1 MiB pieces
  // The tail makes the file end in a short piece after the full ones.
  data += "tail";
  std::string path = home.Join("w.bin");
  testing::WriteTestFile(path, data);

  HashingSink h;
  // Splitting the writes at byte 5 checks that the digest does not depend on where the writes are
  // cut.
  ASSERT_TRUE(h.Write(std::string_view(data).substr(0, 5)));
  ASSERT_TRUE(h.Write(std::string_view(data).substr(5)));
  EXPECT_EQ(h.bytes(), data.size());
  auto streamed = h.Finish();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, *DigestOf(data));
  EXPECT_FALSE(h.Write("more")) << "a finished hash takes nothing more";

  base::Context ctx;
  auto file = HashFile(ctx, path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, *streamed);

  // With the context already cancelled, HashFile fails with kCancelled instead of returning a
  // digest.
  ctx.Cancel();
  auto cancelled = HashFile(ctx, path);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::Code::kCancelled));
  auto missing = HashFile(base::Context(), home.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + home.Join("nope") + ": no such file or directory");
}

// Restart takes over the prefix sink's state, so each tail is hashed as start+tail without hashing
// start again. The 100-byte start leaves one full 64-byte block done and 36 bytes still buffered,
// and both have to carry over.
TEST(Crypto, HashingSinkRestartsFromASharedStart) {
  const std::string start(100, 's');  // more than one 64-byte block
  HashingSink prefix;
  ASSERT_TRUE(prefix.Write(start));
  HashingSink h;
  // The empty tail checks that a restarted sink finished at once gives the digest of the prefix
  // alone.
  for (std::string tail : {"one", "", "a longer tail than the others"}) {
    ASSERT_TRUE(h.Restart(prefix));
    ASSERT_TRUE(h.Write(tail));
    EXPECT_EQ(h.bytes(), start.size() + tail.size());
    EXPECT_EQ(*h.FinishRaw(), *Sha256Raw(start + tail)) << tail;
  }
  ASSERT_TRUE(prefix.Finish());
  EXPECT_FALSE(h.Restart(prefix)) << "a finished hash has no state to take over";
}

TEST(Crypto, BackgroundHashingSinkMatchesDigestOf) {
  // Around the 1 MiB buffers, and past the four of them, in odd pieces.
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t size;
    size_t piece;
  } cases[] = {{0, 1}, {5, 1}, {kMiB - 1, 4096}, {kMiB, kMiB}, {kMiB + 1, 7777},
               {6 * kMiB + 3, 3 * kMiB}, {9 * kMiB, 65536}};
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    // The byte values depend on their position, so a piece that is dropped, repeated or put out of
    // order would change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
    BackgroundHashingSink h;
    for (size_t at = 0; at < data.size(); at += c.piece)
      ASSERT_TRUE(h.Write(std::string_view(data).substr(at, c.piece)));
    auto got = h.Finish();
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(got->str(), DigestOf(data)->str()) << c.size;
    EXPECT_FALSE(h.Write("x"));
  }
  // Dropped half-way: the thread stops with it.
  BackgroundHashingSink dropped;
  // This sink is destroyed without Finish while holding 3 MiB; the test completes only if
  // destroying it does not block.
  ASSERT_TRUE(dropped.Write(std::string(3 * kMiB, 'a')));
}

TEST(Crypto, HmacAndPbkdf2KnownAnswers) {
  // RFC 4231 case 2.
  EXPECT_EQ(base::HexEncode(*HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7914 section 11.
  auto k = Pbkdf2Sha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(k);
  // Only the first 16 bytes of the 64-byte derived key are compared.
  EXPECT_EQ(base::HexEncode(*k).substr(0, 32), "55ac046e56e3089fec1691c22544b605");
}

TEST(Crypto, AesGcmRoundTripAndTamper) {
  std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "secret text", "aad");
  ASSERT_TRUE(sealed);
  // The sealed output is the plaintext length plus a 16-byte tag: 11 + 16 = 27.
  EXPECT_EQ(sealed->size(), 11u + 16u);
  EXPECT_EQ(*AesGcmOpen(key, nonce, *sealed, "aad"), "secret text");
  std::string bad = *sealed;
  // Flipping one bit of the ciphertext, or opening with other associated data, makes
  // authentication fail.
  bad[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, bad, "aad"));
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, "other"));
}

// Each case makes open fail with its own text: a 16-byte key, an 8-byte nonce, or input shorter
// than the 16-byte tag.
TEST(Crypto, AesGcmRefusesBadKeysNoncesAndShortInput) {
  const std::string key(32, 'k'), nonce(12, 'n');
  struct Case {
    std::string key, nonce, sealed, want;
  } cases[] = {
      {std::string(16, 'k'), nonce, std::string(32, 's'), "crypto/aes: invalid key size"},
      {key, std::string(8, 'n'), std::string(32, 's'),
       "crypto/cipher: incorrect nonce length given to GCM"},
      {key, nonce, std::string(15, 's'), "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    auto opened = AesGcmOpen(c.key, c.nonce, c.sealed, "");
    ASSERT_FALSE(opened) << c.want;
    EXPECT_EQ(opened.error().message(), c.want);
    // Seal takes no sealed input, so the short-input case is checked only against open.
    if (c.sealed.size() < 16) continue;
    auto sealed = AesGcmSeal(c.key, c.nonce, "text", "");
    ASSERT_FALSE(sealed) << c.want;
    EXPECT_EQ(sealed.error().message(), c.want);
  }
}

// The signature is made from the seed and checked with the public key. A one-letter change still
// verifies without error, but the result is false.
TEST(Crypto, Ed25519) {
  auto kp = Ed25519Generate();
  ASSERT_TRUE(kp);
  auto sig = Ed25519Sign(kp->seed, "message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(*Ed25519Verify(kp->public_key, "message", *sig));
  EXPECT_FALSE(*Ed25519Verify(kp->public_key, "messagE", *sig));
}

}  // namespace
}  // namespace kelto::crypto
