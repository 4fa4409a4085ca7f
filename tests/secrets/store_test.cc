// The secret store as its callers use it: keys, records, resolution,
// rotation, backups and the audit log.

#include "store/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "secrets/secrets.h"
#include "secrets_test_util.h"
#include "testing/testing.h"

namespace kelto::secrets {
namespace {

using testing::ReadTestFile;
using testing::WriteTestFile;
using namespace std::chrono_literals;

// Fixture giving each test a fresh temporary home and no KELTO_MASTER_KEY in the environment, so
// Open takes its master key from the key file under that home.
class SecretStoreTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the variable is cleared before the home exists;
  // without it a key set in the test runner's environment would be used and no master.key would be
  // written.
  ScopedEnv no_master_{"KELTO_MASTER_KEY", nullptr};
  testing::TempHome home_;
  // Builds a new store::Store handle over the temporary path on every call, so each Open reads the
  // files as they are now.
  store::Store Home() const { return store::Store{home_.path()}; }
  // Returns the store by value even when Open failed; the check is EXPECT rather than ASSERT
  // because gtest's ASSERT macros only work in functions returning void.
  Store MustOpen() const {
    auto s = Open(Home());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
};

TEST_F(SecretStoreTest, MasterKeyIsCreatedOnceAndPrivate) {
  Store a = MustOpen();
  // Set takes agent, key, value, device and expiry; across these tests an empty device means the
  // global record and std::nullopt means no expiry.
  ASSERT_TRUE(a.Set("agent", "API_KEY", "v1", "", std::nullopt));
  std::string key_text = ReadTestFile(KeyPath(home_.path()));
  // The 44 follows from the key length: 32 bytes are 11 base64 groups of 4 characters, the last
  // group padded with one '='.
  EXPECT_EQ(key_text.size(), 45u);  // 44 base64 characters and a newline
  EXPECT_EQ(key_text.back(), '\n');
  EXPECT_EQ(FileMode(KeyPath(home_.path())), 0600u);
  // The record file gets the same owner-only mode as the key file.
  EXPECT_EQ(FileMode(Path(home_.path())), 0600u);

  // A second open reads the same key and opens the value.
  Store b = MustOpen();
  // Comparing the whole text shows that a second Open reads the existing key and does not write a
  // new one.
  EXPECT_EQ(ReadTestFile(KeyPath(home_.path())), key_text);
  // Env takes agent, device, the keys wanted and a grace period, and returns a found map plus a
  // missing list.
  auto env = b.Env("agent", "", {"API_KEY"}, 0s);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->found.at("API_KEY").value, "v1");
}

TEST_F(SecretStoreTest, MasterKeyFileForms) {
  // The accepted case decodes to exactly 32 bytes, and the 31-byte case is refused, so the decoded
  // length is checked exactly and not only the decoding.
  std::string key32 = std::string(32, 'k');
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {base::Base64Encode(key32) + "   \n\n\n", true},
      {base::Base64Encode(std::string(31, 'k')) + "\n", false},
      {"not base64!\n", false},
  };
  // Each case overwrites the same key file; no record file exists yet, so the result of Open
  // depends on the key file alone.
  for (const auto& c : cases) {
    WriteTestFile(KeyPath(home_.path()), c.content);
    auto s = Open(Home());
    EXPECT_EQ(bool(s), c.ok) << c.content;
    if (!c.ok) {
      ASSERT_FALSE(s);
      // The refusal names the key file's path, so the user knows which file to move aside.
      EXPECT_EQ(s.error().message(),
                KeyPath(home_.path()) +
                    " is not a valid master key; move it aside to generate a new one (every "
                    "stored secret becomes unreadable)");
    }
  }
}

TEST_F(SecretStoreTest, MasterKeyFromEnvironment) {
  {
    // Blank counts as unset: master.key is created.
    ScopedEnv blank("KELTO_MASTER_KEY", "   ");
    // A value of only white space is treated as unset, so the key file is generated as usual.
    MustOpen();
    EXPECT_TRUE(base::Exists(KeyPath(home_.path())));
  }
  // A second home is used because the block above has already created master.key in the fixture's
  // home.
  testing::TempHome other;
  store::Store home{other.path()};
  {
    // The variable is restored when this block ends.
    ScopedEnv key("KELTO_MASTER_KEY", "pass");
    auto s = Open(home);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Set("a", "K", "value", "", std::nullopt));
    // With the key taken from the environment, nothing is written to master.key, even after a Set.
    EXPECT_FALSE(base::Exists(KeyPath(other.path())));
    // A fresh Open under the same passphrase text decrypts the value, so the key is derived the
    // same way from that text each time.
    auto again = Open(home);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Env("a", "", {"K"}, 0s)->found.at("K").value, "value");
  }
  {
    // The untrimmed value is the key: surrounding white space changes it.
    ScopedEnv key("KELTO_MASTER_KEY", " pass ");
    // Open still succeeds with the wrong key; the mismatch only shows when Env decrypts a value.
    auto s = Open(home);
    ASSERT_TRUE(s);
    auto env = s->Env("a", "", {"K"}, 0s);
    ASSERT_FALSE(env);
    // The error names the secret whose decryption failed.
    EXPECT_EQ(env.error().message(),
              "secret K: decrypt failed \u2014 the master key does not match the one these "
              "secrets were written with");
  }
}

TEST_F(SecretStoreTest, SetVersionsScopesAndFileForm) {
  Store s = MustOpen();
  ASSERT_TRUE(s.Set("a", "API_KEY", "one", "", std::nullopt));
  // The first record's created_at is saved to show that a later overwrite keeps it.
  auto first = s.List("a");
  ASSERT_EQ(first.size(), 1u);
  // Setting the same agent, key and scope again replaces the record and raises its version from 1
  // to 2.
  ASSERT_TRUE(s.Set("a", "API_KEY", "two", "", std::nullopt));
  // A device scope is a separate record beside the global one, with its own version.
  ASSERT_TRUE(s.Set("a", "API_KEY", "site", "kiosk-01", std::nullopt));
  ASSERT_TRUE(s.Set("b", "OTHER", "x", "", std::nullopt));

  auto list = s.List("a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device, "");  // the global record sorts first
  EXPECT_EQ(list[0].version, 2);
  // created_at survives the overwrite; only the value and version change.
  EXPECT_EQ(list[0].created_at, first[0].created_at);
  // List gives metadata only and leaves the decrypted value empty.
  EXPECT_EQ(list[0].value, "");
  EXPECT_EQ(list[1].Scope(), "device kiosk-01");
  // An empty agent lists every agent's records: two for a and one for b.
  EXPECT_EQ(s.List("").size(), 3u);

  // The file: an indented array without a final newline, sealed values only.
  std::string text = ReadTestFile(Path(home_.path()));
  // The file starts with the array bracket, a newline and a two-space indent.
  EXPECT_EQ(text.substr(0, 4), "[\n  ");
  EXPECT_NE(text.back(), '\n');
  // Neither plaintext appears in the file, so values are stored only in sealed form.
  EXPECT_FALSE(base::Contains(text, "\"two\""));
  EXPECT_FALSE(base::Contains(text, "site"));
  auto doc = base::ParseJSON(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // Collects the field names of the file's second record, which has a device field, in the order
  // the parsed object yields them.
  for (auto it = (*doc)[1].begin(); it != (*doc)[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "device", "key", "value", "version",
                                            "created_at", "updated_at"}));
}

TEST_F(SecretStoreTest, SetRefusesBadNames) {
  Store s = MustOpen();
  struct Case {
    // want is the exact error message expected from Set.
    std::string agent, key, device, want;
  } cases[] = {
      {" ", "K", "", "agent is required"},
      {"a", "", "", "secret key is required"},
      {"a", "1KEY", "",
       "secret key \"1KEY\" must be a valid environment variable name (letters, "
       "digits, underscore; not starting with a digit) \u2014 it is injected as "
       "one"},
      {"a", "API-KEY", "",
       "secret key \"API-KEY\" must be a valid environment variable name "
       "(letters, digits, underscore; not starting with a digit) \u2014 it is "
       "injected as one"},
      {"a\tb", "K", "", "agent \"a\\tb\" must not contain control characters"},
      {"a", "K", "kiosk\n01", "device \"kiosk\\n01\" must not contain control characters"},
      {"caf\xe9", "K", "", "agent \"caf\\xe9\" must be UTF-8 text"},
      {"a", "K", "kiosk-\xff", "device \"kiosk-\\xff\" must be UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto r = s.Set(c.agent, c.key, "v", c.device, std::nullopt);
    ASSERT_FALSE(r) << c.key;
    // Names in messages are quoted with control bytes and invalid UTF-8 escaped (\t, \n, \xe9,
    // \xff), so the message stays on one line.
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Validation comes before any write, so no record file is ever created.
  EXPECT_FALSE(base::Exists(Path(home_.path())));
}

TEST_F(SecretStoreTest, EnvPrefersTheDeviceRecord) {
  Store s = MustOpen();
  ASSERT_TRUE(s.Set("a", "API_KEY", "global", "", std::nullopt));
  ASSERT_TRUE(s.Set("a", "API_KEY", "kiosk", "kiosk-01", std::nullopt));
  // ONLY_OTHER exists only for kiosk-02, so only that device resolves it.
  ASSERT_TRUE(s.Set("a", "ONLY_OTHER", "x", "kiosk-02", std::nullopt));
  struct Case {
    std::string device, want;
  } cases[] = {{"kiosk-01", "kiosk"}, {"kiosk-02", "global"}, {"", "global"}};
  for (const auto& c : cases) {
    auto env = s.Env("a", c.device, {"API_KEY", "ONLY_OTHER", "NOPE"}, 0s);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->found.at("API_KEY").value, c.want) << c.device;
    // missing keeps the order of the requested keys.
    std::vector<std::string> want_missing = c.device == "kiosk-02"
                                                ? std::vector<std::string>{"NOPE"}
                                                : std::vector<std::string>{"ONLY_OTHER", "NOPE"};
    EXPECT_EQ(env->missing, want_missing) << c.device;
  }
}

TEST_F(SecretStoreTest, ExpiredRecordsCountAsMissing) {
  Store s = MustOpen();
  // One hour in the past, so the record is already expired when Env runs.
  base::Time past = base::Time::Now().Add(-1h);
  ASSERT_TRUE(s.Set("a", "API_KEY", "global", "", std::nullopt));
  ASSERT_TRUE(s.Set("a", "API_KEY", "old", "kiosk-01", past));
  // An expiry in the future does not affect resolution.
  ASSERT_TRUE(s.Set("a", "SOON", "v", "", base::Time::Now().Add(1h)));
  auto env = s.Env("a", "kiosk-01", {"API_KEY", "SOON"}, 0s);
  ASSERT_TRUE(env);
  // The expired device record is not replaced by the global one.
  EXPECT_EQ(env->missing, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(env->found.at("SOON").value, "v");
  auto list = s.List("a");
  EXPECT_EQ(list.size(), 3u);  // expiry deletes nothing
  // In this listing the kiosk-01 API_KEY record is the second entry.
  EXPECT_TRUE(list[1].Expired());
  // Setting again without expiry removes it.
  ASSERT_TRUE(s.Set("a", "API_KEY", "new", "kiosk-01", std::nullopt));
  // After the new Set, Env returns the new device value rather than listing the key as missing.
  EXPECT_EQ(s.Env("a", "kiosk-01", {"API_KEY"}, 0s)->found.at("API_KEY").value, "new");
}

TEST_F(SecretStoreTest, RotateKeepsThePreviousValueForTheGrace) {
  Store s = MustOpen();
  ASSERT_TRUE(s.Set("a", "API_KEY", "old", "", std::nullopt));
  // Rotate takes agent, key, new value and device, and needs an existing record in that scope.
  ASSERT_TRUE(s.Rotate("a", "API_KEY", "new", ""));
  auto env = s.Env("a", "", {"API_KEY"}, 0s);  // zero: the default 5 minutes
  ASSERT_TRUE(env);
  EXPECT_EQ(env->found.at("API_KEY").value, "new");
  // During the grace period, previous holds the value replaced by the rotation.
  EXPECT_EQ(env->found.at("API_KEY").previous, "old");
  // Once the grace has passed the previous value is no longer given.
  EXPECT_EQ(s.Env("a", "", {"API_KEY"}, 1ns)->found.at("API_KEY").previous, "");
  // A rotation raises the version from 1 to 2, as a Set does.
  EXPECT_EQ(s.List("a")[0].version, 2);

  // A reopened store sees the rotation too; a set clears it at once.
  Store again = MustOpen();
  // The rotation time and the previous value are kept in the file, since a separately opened store
  // still sees them.
  EXPECT_EQ(again.Env("a", "", {"API_KEY"}, 0s)->found.at("API_KEY").previous, "old");
  ASSERT_TRUE(again.Set("a", "API_KEY", "third", "", std::nullopt));
  EXPECT_EQ(again.Env("a", "", {"API_KEY"}, 0s)->found.at("API_KEY").previous, "");

  // There is no fallback to the global record: rotating a device scope without its own record
  // fails.
  auto missing = s.Rotate("a", "API_KEY", "x", "kiosk-01");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no secret API_KEY for agent a");
}

TEST_F(SecretStoreTest, RemoveOnlyThatScope) {
  Store s = MustOpen();
  ASSERT_TRUE(s.Set("a", "API_KEY", "g", "", std::nullopt));
  ASSERT_TRUE(s.Set("a", "B", "b", "", std::nullopt));
  // Both files are saved so we can show that a Remove which finds nothing writes neither.
  std::string before = ReadTestFile(Path(home_.path()));
  std::string audit_before = ReadTestFile(AuditPath(home_.path()));

  // Remove succeeds with false when that scope has no record, even though a global API_KEY exists.
  auto none = s.Remove("a", "API_KEY", "kiosk-01");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(ReadTestFile(Path(home_.path())), before);
  // No audit line is written for a Remove that removed nothing.
  EXPECT_EQ(ReadTestFile(AuditPath(home_.path())), audit_before);

  auto removed = s.Remove("a", "API_KEY", "");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Reopening reads the file, which shows that only the global API_KEY was removed and B remains.
  auto list = MustOpen().List("");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, "B");
}

TEST_F(SecretStoreTest, ChangesKeepOtherProcessesRecords) {
  // Two stores opened before either changes anything: each change is
  // applied to the file as it is now, so neither loses the other's record.
  Store one = MustOpen();
  Store two = MustOpen();
  ASSERT_TRUE(one.Set("a", "ONE", "1", "", std::nullopt));
  ASSERT_TRUE(two.Set("a", "TWO", "2", "", std::nullopt));
  // two opened before ONE was written, yet it finds and removes ONE, so each change rereads the
  // file first.
  auto removed = two.Remove("a", "ONE", "");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  ASSERT_TRUE(one.Set("a", "THREE", "3", "", std::nullopt));
  std::vector<std::string> keys;
  for (const auto& s : MustOpen().List("a")) keys.push_back(s.key);
  // THREE comes before TWO even though it was written later, so List orders by key name and not by
  // write order.
  EXPECT_EQ(keys, (std::vector<std::string>{"THREE", "TWO"}));
}

// A top-level object in place of an array, and a version given as a string, both make Open fail.
TEST_F(SecretStoreTest, UnreadableRecordFileFailsOpen) {
  WriteTestFile(Path(home_.path()), "{\"agent\": 1}");
  EXPECT_FALSE(Open(Home()));
  WriteTestFile(Path(home_.path()), "[{\"agent\": \"a\", \"version\": \"x\"}]");
  EXPECT_FALSE(Open(Home()));
}

TEST_F(SecretStoreTest, RecordsOutOfRangeOrNestedTooDeepFailOpen) {
  std::string path = Path(home_.path());
  struct Case {
    std::string text, want;
  } cases[] = {
      // Past 2^63 a version would read as negative.
      {R"([{"agent":"a","key":"K","version":9223372036854775808}])",
       path + ": secret record: \"version\" must be an integer"},
      {R"([{"agent":"a","key":"K","version":18446744073709551615}])",
       path + ": secret record: \"version\" must be an integer"},
      {R"([{"agent":"a","key":"K","version":2.5}])",
       path + ": secret record: \"version\" must be an integer"},
      // An unknown key nested far down.
      {R"([{"agent":"a","key":"K","x":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}]",
       path + ": invalid JSON: nested deeper than 512 levels"},
  };
  // Open parses the record file eagerly, so each bad file fails the Open itself with a message
  // prefixed by the path.
  for (const auto& c : cases) {
    WriteTestFile(path, c.text);
    auto s = Open(Home());
    ASSERT_FALSE(s) << c.text.substr(0, 80);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // 2^63 - 1, the largest value that fits an int64, is the largest version accepted.
  WriteTestFile(path, R"([{"agent":"a","key":"K","version":9223372036854775807}])");
  auto s = Open(Home());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->List("a")[0].version, INT64_MAX);
}

TEST_F(SecretStoreTest, BadStoredValues) {
  Store s = MustOpen();
  ASSERT_TRUE(s.Set("a", "K", "v", "", std::nullopt));
  std::string text = ReadTestFile(Path(home_.path()));
  // The written file is parsed so that the value of its single record can be altered.
  auto doc = *base::ParseJSON(text);
  struct Case {
    std::string value, want;
  } cases[] = {
      {"***", "secret K: stored value is not valid base64"},
      {base::Base64Encode("short"), "secret K: stored value is too short to be encrypted"},
      {base::Base64Encode(std::string(40, 'x')),
       "secret K: decrypt failed \u2014 the master key does not match the one these secrets "
       "were written with"},
  };
  // Each case replaces the stored value; Open still succeeds because values are only decoded when
  // Env asks for them.
  for (const auto& c : cases) {
    doc[0]["value"] = c.value;
    WriteTestFile(Path(home_.path()), base::ToJSON(doc));
    // A new store is opened for each case, so nothing read in an earlier case is reused.
    auto env = MustOpen().Env("a", "", {"K"}, 0s);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), c.want);
  }
}

TEST(Backup, ExportImportAcrossHomes) {
  ScopedEnv no_master("KELTO_MASTER_KEY", nullptr);
  testing::TempHome h1, h2;
  // The two homes generate different master keys, so a value can only cross between them sealed
  // under the backup passphrase.
  auto src = Open(store::Store{h1.path()});
  ASSERT_TRUE(src);
  // An expiry in the future, so the record stays valid for the checks after import.
  base::Time expiry = base::Time::FromUnix(4102444800, 500);  // 2100-01-01
  ASSERT_TRUE(src->Set("a", "API_KEY", "old", "", expiry));
  // After the rotation, current is the value and old is the previous value, which must not go into
  // the backup.
  ASSERT_TRUE(src->Rotate("a", "API_KEY", "current", ""));
  ASSERT_TRUE(src->Set("a", "API_KEY", "site", "kiosk-01", std::nullopt));
  ASSERT_TRUE(src->Set("b", "OTHER", "b-value", "", std::nullopt));

  // An agent with no records yields an error, not an empty backup.
  auto nothing = src->Export("nobody", "pw");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no secrets to export");

  // A value that JSON text cannot carry is refused rather than altered.
  ASSERT_TRUE(src->Set("bin", "RAW",
                       std::string("ab\xff\xfe"
                                   "cd"),
                       "k1", std::nullopt));
  // One value that is not UTF-8 makes the whole export for that agent fail; the message names the
  // agent, key and device.
  auto binary = src->Export("bin", "pw");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(),
            "secret RAW of agent bin (device k1) is not UTF-8 text and cannot go into a backup");

  auto backup = src->Export("a", "pw");
  ASSERT_TRUE(backup) << backup.error().message();
  // The header is "keltovan-secrets-v2" followed by a newline, 20 characters in all.
  EXPECT_EQ(backup->substr(0, 20), "keltovan-secrets-v2\n");
  EXPECT_EQ(backup->back(), '\n');
  // The exported value does not appear in the backup, so its body is encrypted.
  EXPECT_FALSE(base::Contains(*backup, "current"));

  auto dst = Open(store::Store{h2.path()});
  ASSERT_TRUE(dst);
  // KEEP exists before the import, to show that the import merges into the store rather than
  // replacing it.
  ASSERT_TRUE(dst->Set("a", "KEEP", "kept", "", std::nullopt));
  // A wrong passphrase fails before anything is stored.
  auto wrong = dst->Import(*backup, "not-pw");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "decrypt failed \u2014 wrong passphrase for this backup");

  for (int round = 0; round < 2; ++round) {
    auto n = dst->Import(*backup, "pw");
    ASSERT_TRUE(n) << n.error().message();
    // Two records are imported, a's global and kiosk-01 records; agent b was not exported.
    EXPECT_EQ(*n, 2);
  }
  auto list = dst->List("");
  // Three records: the two imported ones plus KEEP, since a repeated import replaces records scope
  // by scope.
  ASSERT_EQ(list.size(), 3u);  // imported twice, still one record per scope
  auto orig = src->List("a");
  EXPECT_EQ(list[0].key, "API_KEY");
  EXPECT_EQ(list[0].version, orig[0].version);
  EXPECT_EQ(list[0].created_at, orig[0].created_at);
  EXPECT_EQ(list[0].updated_at, orig[0].updated_at);
  EXPECT_EQ(list[0].expires_at, expiry);
  // The rotation time is not restored, so the imported record has no grace period.
  EXPECT_FALSE(list[0].rotated_at);
  auto env = dst->Env("a", "kiosk-01", {"API_KEY", "KEEP"}, 0s);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->found.at("API_KEY").value, "site");
  EXPECT_EQ(env->found.at("KEEP").value, "kept");
  auto global = dst->Env("a", "", {"API_KEY"}, 0s);
  EXPECT_EQ(global->found.at("API_KEY").value, "current");
  EXPECT_EQ(global->found.at("API_KEY").previous, "");  // previous values never travel
}

// A v2 backup of `entries` (JSON text) under `pass`, built independently of
// the store's own writer.
std::string SealV2(const std::string& entries, const std::string& pass) {
  // The salt and nonce are fixed so the test is repeatable; the body layout is salt, then nonce,
  // then ciphertext.
  std::string salt(16, 's'), nonce(12, 'n');
  // PBKDF2-SHA256 with 600000 iterations gives a 32-byte key, the size of an AES-256 key.
  auto key = crypto::Pbkdf2Sha256(pass, salt, 600000, 32);
  // The header text is passed as associated data, which ties the ciphertext to the v2 form.
  auto sealed = crypto::AesGcmSeal(*key, nonce, entries, "keltovan-secrets-v2");
  // The body is one base64 line between the header and a final newline.
  return "keltovan-secrets-v2\n" + base::Base64Encode(salt + nonce + *sealed) + "\n";
}

TEST(Backup, ReadsTheOlderForm) {
  ScopedEnv no_master("KELTO_MASTER_KEY", nullptr);
  testing::TempHome h;
  auto s = Open(store::Store{h.path()});
  ASSERT_TRUE(s);
  // v1 entries carry the plaintext in "plain" and leave "value" empty.
  std::string entries =
      R"([{"agent":"a","key":"K","value":"","version":3,"created_at":"2024-01-02T03:04:05Z",)"
      R"("updated_at":"2024-01-02T03:04:05.5Z","plain":"v1-value"}])";
  std::string nonce(12, 'n');
  // The v1 key is a SHA-256 of the passphrase, with no salt and no associated data.
  auto sealed = crypto::AesGcmSeal(*crypto::Sha256Raw("pw"), nonce, entries);
  // A v1 body is the nonce followed by the ciphertext, with no salt in front.
  std::string b64 = base::Base64Encode(nonce + *sealed);
  // Line breaks inside the body are skipped.
  std::string backup = "  keltovan-secrets-v1\r\n" + b64.substr(0, 10) + "\n" + b64.substr(10);
  auto n = s->Import(backup, "pw");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  // The version stored in the backup, 3, is kept rather than restarting at 1.
  EXPECT_EQ(s->List("a")[0].version, 3);
  EXPECT_EQ(s->Env("a", "", {"K"}, 0s)->found.at("K").value, "v1-value");
}

TEST(Backup, RefusedBackups) {
  ScopedEnv no_master("KELTO_MASTER_KEY", nullptr);
  testing::TempHome h;
  auto s = Open(store::Store{h.path()});
  ASSERT_TRUE(s);
  // Builds one entry in a backup's plaintext form; the device field is left out for the global
  // scope.
  auto entry = [](const std::string& agent, const std::string& key, const std::string& device) {
    base::Json j = base::Json::object();
    j["agent"] = agent;
    if (!device.empty()) j["device"] = device;
    j["key"] = key;
    j["value"] = "";
    j["version"] = 1;
    j["plain"] = "p";
    return j;
  };
  auto backup_of = [&](std::vector<base::Json> items) {
    base::Json arr = base::Json::array();
    for (auto& i : items) arr.push_back(i);
    return SealV2(base::ToJSON(arr, -1), "pw");
  };
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"other header", "keltovan-secrets-v3\nAAAA\n", "not a KeltoVan secrets backup"},
      {"header only", "keltovan-secrets-v2\n", "not a KeltoVan secrets backup"},
      {"not base64", "keltovan-secrets-v2\n@@@@\n",
       "backup is corrupt: illegal base64 data at input byte 0"},
      {"short salt", "keltovan-secrets-v2\n" + base::Base64Encode("0123456789") + "\n",
       "backup is truncated"},
      {"short nonce", "keltovan-secrets-v2\n" + base::Base64Encode(std::string(20, 'x')) + "\n",
       "backup is truncated"},
      {"control character in agent",
       backup_of({entry("good", "K", ""), entry("evil\n2024-01-01T00:00:00Z", "K", "")}),
       "backup: agent \"evil\\n2024-01-01T00:00:00Z\" must not contain control characters"},
      {"bad key", backup_of({entry("a", "NOT-A-NAME", "")}),
       "backup: secret key \"NOT-A-NAME\" must be a valid environment variable name (letters, "
       "digits, underscore; not starting with a digit) \u2014 it is injected as one"},
      {"tab in device", backup_of({entry("a", "K", "kiosk\t1")}),
       "backup: device \"kiosk\\t1\" must not contain control characters"},
  };
  // Every case must fail with its exact message; the control-character case shows that entries
  // after a valid first one are checked too.
  for (const auto& c : cases) {
    auto r = s->Import(c.data, "pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // A backup whose plaintext is not valid JSON is refused without quoting it.
  auto garbled =
      s->Import(SealV2("[{\"agent\":\"a\",\"key\":\"K\",\"plain\":\"sk-live-\xff", "pw"), "pw");
  ASSERT_FALSE(garbled);
  // The error must not echo any of the decrypted plaintext.
  EXPECT_FALSE(base::Contains(garbled.error().message(), "sk-live")) << garbled.error().message();
  EXPECT_TRUE(base::Contains(garbled.error().message(), "invalid JSON"))
      << garbled.error().message();

  // Nothing of a refused backup was stored.
  EXPECT_TRUE(s->List("").empty());
  // No record file was created, so validation of a backup finishes before anything is written.
  EXPECT_FALSE(base::Exists(Path(h.path())));
}

TEST(AuditLog, LinesHoldNamesOnly) {
  ScopedEnv no_master("KELTO_MASTER_KEY", nullptr);
  testing::TempHome h;
  store::Store home{h.path()};
  auto s = Open(home);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("a", "API_KEY", "hunter2-value", "kiosk-01", std::nullopt));
  // Resolving a key through Env writes an inject line.
  ASSERT_TRUE(s->Env("a", "kiosk-01", {"API_KEY"}, 0s));
  // An empty agent exports every agent and is logged with "-" as the agent.
  ASSERT_TRUE(s->Export("", "pw"));
  ASSERT_TRUE(s->Import(*s->Export("a", "pw"), "pw"));

  std::string log = ReadTestFile(AuditPath(h.path()));
  EXPECT_EQ(FileMode(AuditPath(h.path())), 0600u);
  EXPECT_FALSE(base::Contains(log, "hunter2"));
  auto lines = base::Split(base::TrimRight(log, "\n"), "\n");
  // Five lines: set, inject, the two exports and the import.
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::vector<std::string>> want = {
      {"set", "a", "kiosk-01", "API_KEY"}, {"inject", "a", "kiosk-01", "API_KEY"},
      {"export", "-", "-", "1 secret(s)"}, {"export", "a", "-", "1 secret(s)"},
      {"import", "-", "-", "1 secret(s)"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    auto f = base::Split(lines[i], "\t");
    // Each line has five tab-separated fields: time, operation, agent, device, and either the key
    // or a count, with "-" for a field that does not apply.
    ASSERT_EQ(f.size(), 5u) << lines[i];
    EXPECT_EQ(f[0].size(), 20u) << lines[i];  // RFC 3339 to the second, "Z"
    EXPECT_EQ(std::vector<std::string>(f.begin() + 1, f.end()), want[i]);
  }

  // Audit takes home, agent filter and limit; an empty agent matches all and 0 means no limit.
  auto all = Audit(home, "", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].op, "import");  // newest first
  EXPECT_EQ((*all)[0].agent, "-");
  // A "-" device is read back as empty, while a "-" agent is kept as it is.
  EXPECT_EQ((*all)[0].device, "");
  // A negative limit also returns every match.
  auto for_a = Audit(home, "a", -1);
  ASSERT_TRUE(for_a);
  EXPECT_EQ(for_a->size(), 3u);  // the import line's agent is "-"
  // A limit of 2 keeps the two newest entries.
  EXPECT_EQ(Audit(home, "", 2)->size(), 2u);
}

TEST(AuditLog, SkipsMalformedLines) {
  testing::TempHome h;
  // The second line has only four fields and the third has a time that does not parse; both are
  // skipped, as are the trailing blank lines.
  WriteTestFile(AuditPath(h.path()),
                "2024-01-01T00:00:00Z\tset\ta\t-\tK\n"
                "2024-01-01T00:00:01Z\tset\ta\tK\n"
                "yesterday\tset\ta\t-\tK\n"
                "2024-01-01T00:00:02Z\tremove\ta\tdev\tK\n\n\n");
  auto entries = Audit(store::Store{h.path()}, "", 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].op, "remove");
  EXPECT_EQ((*entries)[0].device, "dev");
  // The JSON form leaves out an empty device.
  EXPECT_EQ(base::ToJSON(ToJson((*entries)[1]), -1),
            R"({"time":"2024-01-01T00:00:00Z","op":"set","agent":"a","key":"K"})");
  testing::TempHome empty;
  // A home with no log file gives an empty result, not an error.
  auto none = Audit(store::Store{empty.path()}, "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The log is read from its end: lines across block boundaries, a file far
// larger than any read limit (a hole of 300 MB before its last lines), and
// lines no writer makes are all fine.
TEST(AuditLog, ReadFromItsEnd) {
  testing::TempHome h;
  store::Store home{h.path()};
  // The oldest line, which must come back last.
  std::string text = "2024-01-01T00:00:00Z\tset\tfirst\t-\tK\n";
  // A line past the longest one read, then lines of every length around a
  // block of the reader.
  text += std::string(100 << 10, 'x') + "\n";
  // Key lengths run from 0 to 96, so line ends fall at every offset relative to a read block; the
  // lines with an empty key still count.
  for (int i = 0; i < 3000; ++i)
    text += fmt::format("2024-01-01T00:00:01Z\tset\ta{}\t-\t{}\n", i, std::string(i % 97, 'K'));
  WriteTestFile(AuditPath(h.path()), text);
  auto all = Audit(home, "", 0);
  ASSERT_TRUE(all) << all.error().message();
  // 3001 is the 3000 numbered lines plus the first one.
  ASSERT_EQ(all->size(), 3001u);
  EXPECT_EQ((*all)[0].agent, "a2999");
  // 2999 % 97 is 89, so the newest key is 89 K characters.
  EXPECT_EQ((*all)[0].key, std::string(2999 % 97, 'K'));
  // Index 0 is a2999, so index 1500 is a(2999 - 1500), which is a1499.
  EXPECT_EQ((*all)[1500].agent, "a1499");
  EXPECT_EQ((*all)[3000].agent, "first");
  // Only one match, so the agent filter is exact: a70 through a79 do not match a7.
  auto three = Audit(home, "a7", 3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 1u);

  // Far past the size a whole read would allow.
  testing::TempHome big;
  std::string path = AuditPath(big.path());
  WriteTestFile(path, "2024-01-01T00:00:00Z\tset\tearly\t-\tK\n");
  // Extends the file to 300 MiB; everything after the first line becomes a zero-filled hole.
  ASSERT_EQ(::truncate(path.c_str(), int64_t{300} << 20), 0);
  // The leading newline ends the zero run as a line of its own, which is skipped as malformed.
  ASSERT_TRUE(base::AppendFile(path,
                               "\n2024-01-01T00:00:01Z\tset\tlate\t-\tK1\n"
                               "2024-01-01T00:00:02Z\tset\tlate\t-\tK2\n",
                               0600));
  // A limit of 1 returns the newest line, K2.
  auto last = Audit(store::Store{big.path()}, "", 1);
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].key, "K2");
  auto every = Audit(store::Store{big.path()}, "", 0);
  ASSERT_TRUE(every) << every.error().message();
  // Three entries: early and the two late lines; the hole's line is skipped.
  ASSERT_EQ(every->size(), 3u);
  EXPECT_EQ((*every)[2].agent, "early");
}

// A full log is moved aside at the next line, the one before it dropped,
// and the audit reads both, newest first.
TEST(AuditLog, RotatesKeepingOneOlderFile) {
  ScopedEnv no_master("KELTO_MASTER_KEY", nullptr);
  testing::TempHome h;
  store::Store home{h.path()};
  auto s = Open(home);
  ASSERT_TRUE(s);
  const std::string log = AuditPath(h.path());
  const std::string older = log + ".1";
  // Appends one line, then makes the log exactly kAuditRotateBytes long, so the next append finds
  // it full.
  auto fill = [&](const std::string& key) {
    ASSERT_TRUE(s->Set("a", key, "v", "", std::nullopt));
    // Full: a hole up to the rotation size after the line.
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kAuditRotateBytes)), 0);
  };
  fill("FIRST");
  fill("SECOND");  // FIRST's full log becomes the older one
  // The older file keeps its full size, so rotation moves the file rather than trimming it.
  EXPECT_EQ(base::Stat(older)->size, kAuditRotateBytes);
  fill("THIRD");  // SECOND's replaces it
  // THIRD's full log now replaces SECOND's as the older file, and FOURTH starts a fresh log.
  ASSERT_TRUE(s->Set("a", "FOURTH", "v", "", std::nullopt));
  // The fresh log holds a single line.
  EXPECT_LT(base::Stat(log)->size, 100u);
  EXPECT_EQ(FileMode(log), 0600u);
  EXPECT_THAT(*base::ReadDirNames(h.path()), ::testing::IsSupersetOf({"audit.log", "audit.log.1"}));
  // Only one older file is ever kept.
  EXPECT_FALSE(base::Exists(log + ".2"));
  auto entries = Audit(home, "a", 0);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> keys;
  for (const auto& e : *entries) keys.push_back(e.key);
  // FOURTH comes from the current log and THIRD from the older file; FIRST and SECOND went with
  // the dropped logs.
  EXPECT_EQ(keys, (std::vector<std::string>{"FOURTH", "THIRD"}));
}

}  // namespace
}  // namespace kelto::secrets
