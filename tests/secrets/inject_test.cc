// Injection of a unit's configuration and secrets: environment entries,
// mounted files and their removal.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "manifest/manifest.h"
#include "secrets/secrets.h"
#include "secrets_test_util.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto::secrets {
namespace {

using namespace std::chrono_literals;
using testing::ReadTestFile;

// With env and mount left empty, the secret is injected under its own name, as the tests expect
// "API_KEY=...".
manifest::SecretRef Ref(std::string name, bool required, std::string env = "",
                        std::string mount = "") {
  manifest::SecretRef r;
  r.name = std::move(name);
  r.required = required;
  r.env = std::move(env);
  r.mount_path = std::move(mount);
  return r;
}

// When env is given, it replaces the config name in the environment, so "level" with env LEVEL
// gives "LEVEL=3".
manifest::ConfigRef Config(std::string name, std::string def, std::string env = "") {
  manifest::ConfigRef c;
  c.name = std::move(name);
  c.default_value = std::move(def);
  c.env = std::move(env);
  return c;
}

class InjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened on a fresh temporary home and kept in an optional, so it can be placed
    // after the fallible Open succeeds. The manifest's name and version, demo:1.0, appear in error
    // text later.
    auto s = Open(store::Store{home_.path()});
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
    m_.name = "demo";
    m_.version = "1.0";
  }
  // KELTO_MASTER_KEY is set from nullptr for the whole test, so the caller's environment cannot
  // decide how the store gets its key.
  ScopedEnv no_master_{"KELTO_MASTER_KEY", nullptr};
  testing::TempHome home_;
  std::optional<Store> store_;
  manifest::Manifest m_;
};

TEST_F(InjectTest, ConfigOnlyNeedsNoSecrets) {
  m_.config = {Config("MODE", "fast"), Config("EMPTY", ""), Config("level", "3", "LEVEL")};
  // Arguments after the manifest are the device (empty for global), the previous-value window and
  // the mount folder (empty for a fresh one).
  auto inj = store_->Inject(m_, "", 0s, "");
  ASSERT_TRUE(inj);
  // Config comes out in manifest order, and an empty default still yields "EMPTY=". Reading no
  // secret writes no audit file.
  EXPECT_EQ(inj->env, (std::vector<std::string>{"MODE=fast", "EMPTY=", "LEVEL=3"}));
  EXPECT_TRUE(inj->files.empty());
  EXPECT_FALSE(base::Exists(AuditPath(home_.path())));
}

TEST_F(InjectTest, ConfigFirstThenSecretsInManifestOrder) {
  ASSERT_TRUE(store_->Set("demo", "API_KEY", "k-value", "", std::nullopt));
  ASSERT_TRUE(store_->Set("demo", "TOKEN", "t-value", "", std::nullopt));
  m_.config = {Config("MODE", "fast")};
  m_.secrets = {Ref("TOKEN", true, "BOT_TOKEN"), Ref("OPTIONAL", false), Ref("API_KEY", true)};
  auto inj = store_->Inject(m_, "", 0s, "");
  ASSERT_TRUE(inj) << inj.error().message();
  // Config comes first, then secrets in manifest order (TOKEN before API_KEY). An optional secret
  // that is not stored goes to missing instead of failing.
  EXPECT_EQ(inj->env,
            (std::vector<std::string>{"MODE=fast", "BOT_TOKEN=t-value", "API_KEY=k-value"}));
  EXPECT_EQ(inj->missing, std::vector<std::string>{"OPTIONAL"});
}

TEST_F(InjectTest, PreviousValueOnlyDuringTheGrace) {
  ASSERT_TRUE(store_->Set("demo", "API_KEY", "old", "", std::nullopt));
  ASSERT_TRUE(store_->Set("demo", "CERT", "old-cert", "", std::nullopt));
  ASSERT_TRUE(store_->Rotate("demo", "API_KEY", "new", ""));
  ASSERT_TRUE(store_->Rotate("demo", "CERT", "new-cert", ""));
  m_.secrets = {Ref("API_KEY", true), Ref("CERT", true, "", "/etc/app/cert.pem")};

  // With 0s the previous value is still offered as API_KEY_PREVIOUS, right after the current one.
  auto during = store_->Inject(m_, "", 0s, "");
  ASSERT_TRUE(during);
  ASSERT_EQ(during->env.size(), 3u);
  EXPECT_EQ(during->env[0], "API_KEY=new");
  EXPECT_EQ(during->env[1], "API_KEY_PREVIOUS=old");
  EXPECT_EQ(during->env[2], "CERT=" + during->files[0]);  // a mounted secret gets no previous
  EXPECT_EQ(ReadTestFile(during->files[0]), "new-cert");

  // With 1ns the window has passed, and only the current value remains.
  auto after = store_->Inject(m_, "", 1ns, "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->env[0], "API_KEY=new");
  EXPECT_EQ(after->env.size(), 2u);
}

// What the environment cannot carry whole is refused, never cut: a config
// value with a NUL byte; a previous value that cannot be carried is simply
// not offered, and a value at the kernel's limit still goes.
TEST_F(InjectTest, EnvironmentValuesGoWholeOrNotAtAll) {
  // Three bytes with a NUL in the middle; the explicit length keeps the string from stopping at
  // the NUL.
  m_.config = {Config("MODE", std::string("a\0b", 3))};
  auto nul = store_->Inject(m_, "", 0s, "");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            "config MODE holds a NUL byte, which an environment variable cannot carry");

  m_.config.clear();
  // The name plus "=" is 8 bytes, so the value is 131071 - 8 = 131063 bytes and the whole entry is
  // exactly 131071 bytes.
  const std::string longest(131071 - std::string("API_KEY=").size(), 'k');
  // The old value holds a NUL. After the rotate it becomes the previous value, which cannot be
  // carried, so it is dropped without an error and only one entry is returned.
  ASSERT_TRUE(store_->Set("demo", "API_KEY", std::string("old\0", 4), "", std::nullopt));
  ASSERT_TRUE(store_->Rotate("demo", "API_KEY", longest, ""));
  m_.secrets = {Ref("API_KEY", true)};
  auto inj = store_->Inject(m_, "", 0s, "");
  ASSERT_TRUE(inj) << inj.error().message();
  EXPECT_EQ(inj->env, std::vector<std::string>{"API_KEY=" + longest});
  // Set, not Rotate, makes the value 131064 bytes. That is one over the limit, so the inject is
  // refused.
  ASSERT_TRUE(store_->Set("demo", "API_KEY", longest + "k", "", std::nullopt));
  auto over = store_->Inject(m_, "", 0s, "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "secret API_KEY holds 131064 bytes, more than an environment variable can carry "
            "(131071 with its name); give it a mount_path to have it as a file");
}

TEST_F(InjectTest, MountedFilesArePrivateAndRemovedByClose) {
  ASSERT_TRUE(store_->Set("demo", "DB_CERT", "cert-bytes\n", "", std::nullopt));
  ASSERT_TRUE(store_->Set("demo", "SSH_KEY", "key-bytes", "", std::nullopt));
  m_.secrets = {Ref("DB_CERT", true, "", "/etc/app/tls/db.pem"),
                Ref("SSH_KEY", true, "KEY_FILE", "/home/u/.ssh/id")};
  auto inj = store_->Inject(m_, "", 0s, "");
  ASSERT_TRUE(inj) << inj.error().message();
  ASSERT_EQ(inj->files.size(), 2u);
  std::string dir = base::DirPath(inj->files[0]);
  // Both files share one folder prefixed "kelto-secrets-" with mode 0700. Each file is named after
  // the last part of its mount path, has mode 0600 and holds the stored bytes unchanged.
  EXPECT_EQ(base::DirPath(inj->files[1]), dir);  // one owned folder for both
  EXPECT_EQ(base::BasePath(dir).substr(0, 14), "kelto-secrets-");
  EXPECT_EQ(FileMode(dir), 0700u);
  EXPECT_EQ(base::BasePath(inj->files[0]), "db.pem");
  EXPECT_EQ(FileMode(inj->files[0]), 0600u);
  EXPECT_EQ(ReadTestFile(inj->files[0]), "cert-bytes\n");  // as stored, nothing added
  // A mounted secret's env entry holds the file's path, named by env if given, else by the secret
  // name.
  EXPECT_EQ(inj->env,
            (std::vector<std::string>{"DB_CERT=" + inj->files[0], "KEY_FILE=" + inj->files[1]}));

  // Close removes the files and their folder but leaves env and files in the result readable.
  inj->Close();
  EXPECT_FALSE(base::Exists(inj->files[0]));
  EXPECT_FALSE(base::Exists(dir));
  EXPECT_EQ(inj->env.size(), 2u);  // what was handed out stays readable
  inj->Close();                    // a second close removes nothing and is harmless
}

TEST_F(InjectTest, FailedMountLeavesNothingBehind) {
  std::string tmp = home_.Join("tmp");
  ASSERT_TRUE(base::MakeDirs(tmp, 0700));
  // TMPDIR is redirected into the home, so anything the failed inject leaves behind would show up
  // in tmp.
  ScopedEnv tmpdir("TMPDIR", tmp);
  ASSERT_TRUE(store_->Set("demo", "DB_CERT", "cert", "", std::nullopt));
  ASSERT_TRUE(store_->Set("demo", "BROKEN", "v", "", std::nullopt));
  // The first file is written before the second mount path fails.
  m_.secrets = {Ref("DB_CERT", true, "", "/etc/app/db.pem"), Ref("BROKEN", true, "", "/")};
  auto inj = store_->Inject(m_, "", 0s, "");
  ASSERT_FALSE(inj);
  auto left = base::ReadDirNames(tmp);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << base::Join(*left, ", ");
}

TEST_F(InjectTest, GivenMountFolderKeepsItsOtherFiles) {
  ASSERT_TRUE(store_->Set("demo", "DB_CERT", "cert", "", std::nullopt));
  m_.secrets = {Ref("DB_CERT", true, "", "/etc/app/tls/db.pem")};
  std::string dir = home_.Join("mounts/run1");
  testing::WriteTestFile(home_.Join("mounts/run1/other.txt"), "mine");
  {
    // With a given mount folder, only the files written for the secrets are removed; other.txt
    // stays.
    auto inj = store_->Inject(m_, "", 0s, dir);
    ASSERT_TRUE(inj);
    EXPECT_EQ(inj->files, std::vector<std::string>{base::JoinPath(dir, "db.pem")});
  }  // the destructor closes too
  EXPECT_FALSE(base::Exists(base::JoinPath(dir, "db.pem")));
  EXPECT_EQ(ReadTestFile(base::JoinPath(dir, "other.txt")), "mine");

  std::string fresh = home_.Join("new/mounts");
  // A mount folder that does not yet exist is created with mode 0700.
  auto inj = store_->Inject(m_, "", 0s, fresh);
  ASSERT_TRUE(inj);
  EXPECT_EQ(FileMode(fresh), 0700u);
}

TEST_F(InjectTest, MissingRequiredSecretsFailWithInstructions) {
  ASSERT_TRUE(store_->Set("demo", "EXPIRED", "v", "", base::Time::Now().Add(-1min)));
  ASSERT_TRUE(store_->Set("demo", "MOUNTED", "v", "", std::nullopt));
  // ZETA is not stored and EXPIRED has passed its expiry, so both count as missing. The list is
  // sorted by name, so EXPIRED comes before ZETA even though the manifest lists ZETA first.
  // OPTIONAL and the stored mounted secret are not listed.
  m_.secrets = {Ref("ZETA", true), Ref("OPTIONAL", false), Ref("EXPIRED", true),
                Ref("MOUNTED", true, "", "/x/file")};
  auto inj = store_->Inject(m_, "", 0s, "");
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().message(),
            "demo:1.0 requires 2 secret(s) that are not stored: EXPIRED, ZETA\n"
            "  set them with: kelto secret set demo EXPIRED --stdin\n"
            "                     kelto secret set demo ZETA --stdin");
}

TEST_F(InjectTest, DeviceRecordWinsAndIsAudited) {
  ASSERT_TRUE(store_->Set("demo", "API_KEY", "global", "", std::nullopt));
  ASSERT_TRUE(store_->Set("demo", "API_KEY", "kiosk", "kiosk-01", std::nullopt));
  m_.secrets = {Ref("API_KEY", true)};
  // The device record wins for kiosk-01, and the global record is used when no device is given.
  EXPECT_EQ(store_->Inject(m_, "kiosk-01", 0s, "")->env, std::vector<std::string>{"API_KEY=kiosk"});
  EXPECT_EQ(store_->Inject(m_, "", 0s, "")->env, std::vector<std::string>{"API_KEY=global"});
  // Each inject is audited, newest first: entry 0 is the later global inject with an empty device.
  auto log = Audit(store::Store{home_.path()}, "demo", 2);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].op, "inject");
  EXPECT_EQ((*log)[0].device, "");
  EXPECT_EQ((*log)[1].device, "kiosk-01");
}

}  // namespace
}  // namespace kelto::secrets
