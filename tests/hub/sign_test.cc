/*
 * Checks the hub's catalog signing code: parsing ed25519 public keys written as "ed25519:" plus
 * base64, the key id taken from a key's SHA-256, Verify of a catalog against a JSON signature file
 * and a map of trusted keys, and loading trusted keys from the file an environment variable names.
 * VerifyTest makes two signing keys in a temporary home but trusts only a, so every signature by b
 * must be refused. The tests walk tables of cases and compare message text; an empty text or a key
 * id means success.
 */
#include "hub/sign.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "hub_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::NewKey;
using hubtest::SignatureFile;
using hubtest::SigningKey;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Maps success to the empty string, so a case whose err is empty asserts that the key parses.
std::string MessageOf(const base::Result<std::string>& r) { return r ? "" : r.error().message(); }

TEST(ParsePublicKey, Forms) {
  // 32 bytes is the length of an ed25519 public key; the 31-byte case below must be refused as
  // malformed.
  std::string raw(32, '\x07');
  std::string good = "ed25519:" + base::Base64Encode(raw);
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {good, ""},
      {"  " + good + "\n", ""},
      {base::Base64Encode(raw), "public key must start with ed25519:"},
      {"ed25519:" + base::Base64Encode(std::string(31, 'x')), "malformed ed25519 public key"},
      {"ed25519:not base64!", "malformed ed25519 public key"},
      {"ed25519:", "malformed ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto key = ParsePublicKey(c.text);
    EXPECT_EQ(MessageOf(key), c.err) << c.text;
    // Padding and the trailing newline are dropped, so the second case must decode to the same 32
    // bytes.
    if (key) {
      EXPECT_EQ(*key, raw);
    }
  }
}

TEST(KeyID, FirstEightBytesOfTheDigest) {
  TempHome dir;
  std::string raw(32, '\x01');
  WriteTestFile(dir.Join("raw"), raw);
  // `openssl dgst -r` prints the hex digest first, so its first 16 characters are the first eight
  // bytes, the form KeyID must return.
  std::string digest = hubtest::Openssl({"dgst", "-sha256", "-r", dir.Join("raw")});
  EXPECT_EQ(KeyID(raw), digest.substr(0, 16));
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = NewKey(dir_.path(), "a");
    b_ = NewKey(dir_.path(), "b");
    // Only a is trusted; the map holds a's id against the raw key bytes that ParsePublicKey
    // decodes.
    keys_[a_.id] = *ParsePublicKey(a_.text);
  }
  TempHome dir_;
  SigningKey a_, b_;
  TrustedKeyMap keys_;
  std::string catalog_ = "{\"sequence\": 1}\n";
};

TEST_F(VerifyTest, Outcomes) {
  std::string by_a = SignatureFile(catalog_, {a_});
  std::string by_b = SignatureFile(catalog_, {b_});
  // b's entry comes first, so Verify must pass over an entry it does not trust and go on to a's.
  std::string both = SignatureFile(catalog_, {b_, a_});
  std::string altered = catalog_;
  // Index 2 is the 's' of "sequence"; one changed byte must break a's signature.
  altered[2] = 'S';
  // An entry of another algorithm is skipped like an untrusted key, giving kUntrusted rather than
  // kAltered.
  std::string other_algorithm = base::ReplaceAll(by_a, "\"ed25519\"", "\"ed448\"");
  // "AAAA" decodes to three bytes; a trusted entry with a signature of the wrong length is
  // reported as a mismatch, not as malformed.
  std::string short_value = "{\"signatures\":[{\"keyId\":\"" + a_.id +
                            "\",\"algorithm\":\"ed25519\",\"signature\":\"AAAA\"}]}";
  constexpr char kUntrusted[] = "the catalog is not signed by a key this build trusts";
  constexpr char kAltered[] =
      "the catalog signature does not match its contents; it may have been altered";
  struct Case {
    std::string name;
    std::string catalog;
    std::string sig;
    std::string want;  // key id, or the error
  } cases[] = {
      {"trusted key", catalog_, by_a, a_.id},
      {"first entry unknown, second good", catalog_, both, a_.id},
      {"untrusted key", catalog_, by_b, kUntrusted},
      {"no entries", catalog_, "{\"signatures\": []}", kUntrusted},
      {"another algorithm", catalog_, other_algorithm, kUntrusted},
      {"one byte changed", altered, by_a, kAltered},
      {"signature too short", catalog_, short_value, kAltered},
      {"bytes after the value are not read", catalog_, by_a + "garbage", a_.id},
      {"unknown key", catalog_, "{\"signatures\": [], \"note\": 1}",
       "catalog signature is malformed: unknown key \"note\""},
  };
  for (const auto& c : cases) {
    auto got = Verify(c.catalog, c.sig, keys_);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
  // Only the prefix is fixed; the JSON parser's own detail follows it.
  EXPECT_TRUE(Verify(catalog_, "%%", keys_)
                  .error()
                  .message()
                  .starts_with("catalog signature is malformed: invalid JSON: "));
  // With no trusted keys at all, Verify gives a separate error that IsNoCatalogKey recognises.
  auto none = Verify(catalog_, by_a, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoCatalogKey(none.error()));
  EXPECT_EQ(none.error().message(), kNoCatalogKeyText);
}

TEST_F(VerifyTest, TrustedKeysFile) {
  std::string path = dir_.Join("keys");
  // Comment and blank lines, padding, a CR before the newline, b's key commented out after a tab,
  // and a second a without a final newline must all yield keys_: only a, once.
  WriteTestFile(path,
                "# the publisher's keys\n\n   " + a_.text + "  \r\n\t#" + b_.text + "\n" + a_.text);
  {
    ScopedEnv env(kTrustedKeysEnv, path);
    auto keys = TrustedKeys();
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(*keys, keys_);
  }
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"a short key", "ed25519:" + base::Base64Encode(std::string(31, 'k')) + "\n",
       "KELTOVAN_HUB_TRUSTED_KEYS: malformed ed25519 public key"},
      {"no prefix", a_.text.substr(8) + "\n",
       "KELTOVAN_HUB_TRUSTED_KEYS: public key must start with ed25519:"},
      {"a line of 64 KiB", "#" + std::string(65535, 'x') + "\n" + a_.text,
       "read " + path + ": a line is 64 KiB or longer"},
  };
  for (const auto& c : cases) {
    WriteTestFile(path, c.text);
    ScopedEnv env(kTrustedKeysEnv, path);
    auto keys = TrustedKeys();
    EXPECT_EQ(keys ? std::string() : keys.error().message(), c.err) << c.name;
  }
  // '#' plus 65534 bytes is a 65535-byte line, one under the 64 KiB the case above reaches, so
  // this file loads.
  WriteTestFile(path, "#" + std::string(65534, 'x') + "\n" + a_.text);
  {
    ScopedEnv env(kTrustedKeysEnv, path);
    EXPECT_TRUE(TrustedKeys());
  }
  ScopedEnv missing(kTrustedKeysEnv, dir_.Join("nope"));
  EXPECT_EQ(TrustedKeys().error().message(),
            "KELTOVAN_HUB_TRUSTED_KEYS: open " + dir_.Join("nope") + ": no such file or directory");
  ScopedEnv empty(kTrustedKeysEnv, "");
  EXPECT_TRUE(TrustedKeys()->empty());  // test builds have no built-in key
}

}  // namespace
}  // namespace kelto::hub
