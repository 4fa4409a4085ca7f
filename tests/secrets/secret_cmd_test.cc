// The secret commands, run as the real kelto binary against a temporary
// home directory.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/process.h"
#include "secrets/secrets.h"
#include "secrets_test_util.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto::secrets {
namespace {

using namespace std::chrono_literals;
using testing::CmdResult;
using testing::ReadTestFile;
using testing::WriteTestFile;

// The exact stderr for set or rotate given no argument, --file or --stdin.
constexpr char kNoValue[] =
    "kelto: no value given \u2014 pass it as an argument, or use --file or --stdin to keep it "
    "out of your shell history\n";

class SecretCmdTest : public ::testing::Test {
 protected:
  CmdResult Run(const std::vector<std::string>& args, std::string_view input = {},
                std::map<std::string, std::string> extra = {}) {
    // Each run clears the master, backup and device variables to empty and sets TZ to UTC so
    // printed times are predictable. extra overrides any of these. The last argument runs the
    // command in the home, so relative paths such as cert.pem and out.bak resolve there.
    std::map<std::string, std::string> env = {{"KELTOVAN_HOME", home_.path()},
                                              {"KELTO_MASTER_KEY", ""},
                                              {"KELTO_BACKUP_KEY", ""},
                                              {"KELTO_DEVICE_ID", ""},
                                              {"TZ", "UTC"}};
    for (auto& [k, v] : extra) env[k] = v;
    return testing::RunKelto(args, env, input, home_.path());
  }
  // The plaintext stored for a key, read through the library.
  std::string Stored(const std::string& agent, const std::string& key,
                     const std::string& device = "") {
    // Reading through Env records an inject in the audit log, which the first test counts.
    // "<missing>" marks a key with no record.
    auto s = Open(store::Store{home_.path()});
    EXPECT_TRUE(s);
    auto env = s->Env(agent, device, {key}, 0s);
    EXPECT_TRUE(env);
    auto it = env->found.find(key);
    return it == env->found.end() ? "<missing>" : it->second.value;
  }
  std::vector<Secret> List() {
    auto s = Open(store::Store{home_.path()});
    EXPECT_TRUE(s);
    // An empty agent lists the records of every agent.
    return s->List("");
  }

  ScopedEnv no_master_{"KELTO_MASTER_KEY", nullptr};
  testing::TempHome home_;
};

// Whether any file under `dir` holds `needle`.
bool AnyFileContains(const std::string& dir, const std::string& needle) {
  // Every regular file under dir is read, up to 64 MiB each (64 << 20), and searched for needle;
  // anything else is skipped.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto text = base::ReadRegularFile(e.path().string(), 64 << 20);
    if (text && base::Contains(*text, needle)) return true;
  }
  return false;
}

TEST_F(SecretCmdTest, SetKeepsTheValueOutOfTheClear) {
  auto r =
      Run({"secret", "set", "my-agent", "OPENAI_API_KEY", "--stdin"}, "sk-test-hunter2-value\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The trailing newline from stdin is dropped. The key file and the store file both get mode
  // 0600, and the plaintext appears in no file under the home.
  EXPECT_EQ(r.out, "Stored OPENAI_API_KEY for my-agent (all devices).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FileMode(KeyPath(home_.path())), 0600u);
  EXPECT_EQ(FileMode(Path(home_.path())), 0600u);
  EXPECT_FALSE(AnyFileContains(home_.path(), "hunter2"));
  EXPECT_EQ(Stored("my-agent", "OPENAI_API_KEY"), "sk-test-hunter2-value");

  r = Run({"secret", "set", "my-agent", "API_KEY", "site-hunter2", "--device", "kiosk-01"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stored API_KEY for my-agent (device kiosk-01).\n");

  std::string audit = ReadTestFile(AuditPath(home_.path()));
  EXPECT_FALSE(base::Contains(audit, "hunter2"));
  // Each audit line starts with a 20-character timestamp, which substr(20) cuts off. Then come
  // tab-separated fields: op, agent, device ("-" for all devices) and key.
  auto lines = base::Split(base::TrimRight(audit, "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20), "\tset\tmy-agent\t-\tOPENAI_API_KEY");
  EXPECT_EQ(lines[1].substr(20), "\tinject\tmy-agent\t-\tOPENAI_API_KEY");  // Stored() above
  EXPECT_EQ(lines[2].substr(20), "\tset\tmy-agent\tkiosk-01\tAPI_KEY");
}

TEST_F(SecretCmdTest, ValueSources) {
  WriteTestFile(home_.Join("cert.pem"), "line1\nline2\n");
  struct Case {
    std::vector<std::string> args;
    std::string input, want;
  } cases[] = {
      {{"--stdin"}, "abc\n\n", "abc"},
      {{"--stdin"}, "one\r\ntwo\r\n", "one\ntwo"},
      {{"--stdin"}, "", ""},
      {{"--stdin"}, std::string(100000, 'x') + "\r\nlast", std::string(100000, 'x') + "\nlast"},
      {{"--file", "cert.pem"}, "", "line1\nline2\n"},
      {{"--file", "cert.pem", "--stdin"}, "from stdin", "line1\nline2\n"},
      {{"--stdin", "argument"}, "from stdin", "from stdin"},
      {{"argument"}, "", "argument"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"secret", "set", "a", "KEY"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args, c.input);
    ASSERT_EQ(r.status, 0) << base::Join(c.args, " ") << ": " << r.err;
    EXPECT_EQ(Stored("a", "KEY"), c.want) << base::Join(c.args, " ");
  }

  for (const char* cmd : {"set", "rotate"}) {
    auto r = Run({"secret", cmd, "a", "KEY"});
    // Neither set nor rotate accepts a missing value: exit 1, the fixed message and nothing on
    // stdout.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNoValue);
    EXPECT_EQ(r.out, "");
  }
  // A line over 4 MiB is refused, and the value stored before stays.
  auto huge = Run({"secret", "set", "a", "KEY", "--stdin"}, std::string((4 << 20) + 1, 'y'));
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err, "kelto: read standard input: line longer than 4 MiB\n");
  EXPECT_EQ(Stored("a", "KEY"), "argument");

  auto bad = Run({"secret", "set", "a", "KEY", "v", "--expires-in", "soon"});
  EXPECT_EQ(bad.status, 1);
  // An unparsable duration is refused with a message that starts with the flag name.
  EXPECT_EQ(bad.err.rfind("kelto: --expires-in: ", 0), 0u) << bad.err;
  auto key = Run({"secret", "set", "a", "BAD-KEY", "v"});
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.err,
            "kelto: secret key \"BAD-KEY\" must be a valid environment variable name (letters, "
            "digits, underscore; not starting with a digit) \u2014 it is injected as one\n");
}

TEST_F(SecretCmdTest, ListShowsScopesVersionsAndExpiry) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"nobody"}}) {
    std::vector<std::string> full = {"secret", "list"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Run(full);
    // An empty store prints the same hint whether or not an agent filter is given, and --json
    // prints null.
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No secrets stored. Add one:\n  kelto secret set <agent> <KEY> --stdin\n");
  }
  EXPECT_EQ(Run({"secret", "ls", "--json"}).out, "null\n");

  // This builds three records. The global my-agent record expires in 720h. b's record is already
  // expired. The kiosk-01 record is set twice and so reaches version 2.
  ASSERT_EQ(Run({"secret", "set", "my-agent", "API_KEY", "v", "--expires-in", "720h"}).status, 0);
  ASSERT_EQ(Run({"secret", "set", "my-agent", "API_KEY", "v2", "--device", "kiosk-01"}).status, 0);
  ASSERT_EQ(Run({"secret", "set", "b", "OLD", "x", "--expires-in", "-1h"}).status, 0);
  ASSERT_EQ(Run({"secret", "set", "my-agent", "API_KEY", "v3", "--device", "kiosk-01"}).status, 0);

  auto records = List();
  // Records come back ordered by agent and then by scope, the global scope before a device.
  ASSERT_EQ(records.size(), 3u);
  auto when = [](const base::Time& t) { return base::FormatTime(t.UTC(), "%Y-%m-%d %H:%M"); };
  std::string expires = base::FormatTime(records[1].expires_at->UTC(), "%Y-%m-%d");
  // The expiry date is compared with the date 720h from now, both formatted in UTC.
  EXPECT_EQ(expires, base::FormatTime(base::Time::Now().Add(720h).UTC(), "%Y-%m-%d"));
  std::string want =
      "  AGENT     KEY      SCOPE            VERSION  UPDATED\n" +
      fmt::format("  b         OLD      all devices            1  {}  (expired)\n",
                  when(records[0].updated_at)) +
      fmt::format("  my-agent  API_KEY  all devices            1  {}  (expires {})\n",
                  when(records[1].updated_at), expires) +
      fmt::format("  my-agent  API_KEY  device kiosk-01        2  {}\n",
                  when(records[2].updated_at));
  auto r = Run({"secret", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);

  r = Run({"secret", "list", "my-agent", "--json"});
  ASSERT_EQ(r.status, 0);
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 2u);
  // The JSON is indented by two spaces. Values are blanked to "" and no previous value is shown.
  EXPECT_EQ(r.out.substr(0, 6), "[\n  {\n");
  for (const auto& item : *doc) {
    EXPECT_EQ(item["value"], "");
    EXPECT_FALSE(item.contains("previous"));
  }
  EXPECT_EQ((*doc)[1]["device"], "kiosk-01");
  EXPECT_EQ((*doc)[1]["version"], 2);
  EXPECT_TRUE((*doc)[0].contains("expires_at"));
}

TEST_F(SecretCmdTest, RotateAndRemove) {
  ASSERT_EQ(Run({"secret", "set", "a", "API_KEY", "old"}).status, 0);
  auto r = Run({"secret", "rotate", "a", "API_KEY", "--stdin"}, "new\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // A rotate reports a 5m0s window for the previous value and stores the new value.
  EXPECT_EQ(r.out, "Rotated API_KEY for a. The previous value stays valid for 5m0s.\n");
  EXPECT_EQ(Stored("a", "API_KEY"), "new");

  r = Run({"secret", "rotate", "a", "API_KEY", "x", "--device", "kiosk-01"});
  EXPECT_EQ(r.status, 1);
  // Rotating or removing in a scope that has no record fails, and the global record is left as it
  // was.
  EXPECT_EQ(r.err, "kelto: no secret API_KEY for agent a\n");

  r = Run({"secret", "remove", "a", "API_KEY", "--device", "kiosk-01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: no secret API_KEY for agent a in that scope\n");
  EXPECT_EQ(List().size(), 1u);

  // rm is accepted in place of remove.
  r = Run({"secret", "rm", "a", "API_KEY"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed API_KEY for a.\n");
  EXPECT_TRUE(List().empty());
}

TEST_F(SecretCmdTest, ExportImportAcrossHomes) {
  auto r = Run({"secret", "export"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: set KELTO_BACKUP_KEY to the passphrase this backup should be encrypted with\n");
  // export without a passphrase is refused before the store is opened, so no key file is created.
  // A passphrase of only spaces counts as none for import.
  EXPECT_FALSE(base::Exists(KeyPath(home_.path())));  // refused before the store was opened
  r = Run({"secret", "import", "x.bak"}, {}, {{"KELTO_BACKUP_KEY", "  "}});
  EXPECT_EQ(r.err,
            "kelto: set KELTO_BACKUP_KEY to the passphrase this backup was encrypted with\n");

  ASSERT_EQ(Run({"secret", "set", "a", "API_KEY", "alpha-value"}).status, 0);
  ASSERT_EQ(Run({"secret", "set", "a", "API_KEY", "kiosk-value", "--device", "k1"}).status, 0);
  ASSERT_EQ(Run({"secret", "set", "b", "OTHER", "beta-value"}).status, 0);

  std::map<std::string, std::string> pass = {{"KELTO_BACKUP_KEY", "correct horse"}};
  r = Run({"secret", "export", "a", "-o", "out.bak"}, {}, pass);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // With -o, the file gets mode 0600 and holds no plaintext. Nothing goes to stdout, and the path
  // is reported on stderr.
  EXPECT_EQ(r.err, "Wrote out.bak\n");
  std::string backup_path = home_.Join("out.bak");
  EXPECT_EQ(FileMode(backup_path), 0600u);
  std::string backup = ReadTestFile(backup_path);
  EXPECT_FALSE(base::Contains(backup, "alpha-value"));

  r = Run({"secret", "export"}, {}, pass);
  ASSERT_EQ(r.status, 0);
  // Export to stdout starts with the 20-byte header line "keltovan-secrets-v2\n".
  EXPECT_EQ(r.out.substr(0, 20), "keltovan-secrets-v2\n");
  EXPECT_EQ(r.err, "");

  // An independent reader opens the backup with Node's own crypto.
  auto node = platform::LookPath("node");
  ASSERT_TRUE(node) << "node is needed to check backups independently";
  platform::SpawnOptions opts;
  // The script gets the passphrase only through its environment and prints the decrypted entries
  // as JSON. Only agent a was exported, so there are two entries, each with value blanked and
  // plain set.
  opts.argv = {*node, std::string(KELTO_TEST_DATA) + "/decrypt_backup.js", backup_path};
  opts.env = std::vector<std::string>{"KELTO_BACKUP_KEY=correct horse"};
  auto dec = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(dec);
  ASSERT_TRUE(dec->status.Success()) << dec->err;
  auto entries = base::ParseJSON(dec->out);
  ASSERT_TRUE(entries) << dec->out;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]["plain"], "alpha-value");
  EXPECT_EQ((*entries)[0]["value"], "");
  EXPECT_EQ((*entries)[1]["device"], "k1");
  EXPECT_EQ((*entries)[1]["plain"], "kiosk-value");

  // Another home, with its own master key, takes the backup.
  testing::TempHome other;
  // Commands run against a second home with a passphrase set, but from the first home's folder, so
  // out.bak resolves there.
  auto in_other = [&](const std::vector<std::string>& args) {
    return testing::RunKelto(args,
                             {{"KELTOVAN_HOME", other.path()},
                              {"KELTO_MASTER_KEY", ""},
                              {"KELTO_BACKUP_KEY", "correct horse"}},
                             {}, home_.path());
  };
  // A record that already exists in the other home is overwritten by the import, and the other
  // home keeps its own master key.
  ASSERT_EQ(in_other({"secret", "set", "a", "API_KEY", "to-be-replaced"}).status, 0);
  r = in_other({"secret", "import", "out.bak"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported 2 secret(s).\n");
  EXPECT_NE(ReadTestFile(KeyPath(other.path())), ReadTestFile(KeyPath(home_.path())));
  auto s = Open(store::Store{other.path()});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->List("").size(), 2u);
  EXPECT_EQ(s->Env("a", "k1", {"API_KEY"}, 0s)->found.at("API_KEY").value, "kiosk-value");
  EXPECT_EQ(s->Env("a", "", {"API_KEY"}, 0s)->found.at("API_KEY").value, "alpha-value");

  // A wrong passphrase fails with exit 1 and a dedicated message.
  r = testing::RunKelto({"secret", "import", "out.bak"},
                        {{"KELTOVAN_HOME", other.path()}, {"KELTO_BACKUP_KEY", "wrong"}}, {},
                        home_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: decrypt failed \u2014 wrong passphrase for this backup\n");
}

// The unit declares a required secret, a required mounted secret, an optional secret renamed to
// BOT_TOKEN, a config value with a default and one without.
constexpr char kUnitYaml[] = R"(apiVersion: keltovan-spec/v1
name: demo
version: "1.0"
entrypoint:
  type: script
  script: main.sh
secrets:
  - name: API_KEY
    required: true
  - name: DB_CERT
    required: true
    mount_path: /etc/app/db.pem
  - name: SLACK_TOKEN
    env: BOT_TOKEN
config:
  - name: MODE
    default: fast
  - name: REGION
)";

// A value that is not UTF-8 is stored, with one warning that backups cannot
// carry it; text values get no warning.
TEST_F(SecretCmdTest, WarnsWhenAValueCannotGoIntoABackup) {
  // key.bin is 10 bytes, and its 0xff and 0xfe bytes make it invalid UTF-8. key.txt is valid UTF-8
  // ending in a newline.
  WriteTestFile(home_.Join("key.bin"), std::string("\x00\xff\xfe binary", 10));
  WriteTestFile(home_.Join("key.txt"), "caf\xc3\xa9\n");
  const std::string warning =
      "warning: BLOB for a is not UTF-8 text: it is stored, but \"kelto secret export\" cannot "
      "carry it into a backup\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"secret", "set", "a", "BLOB", "--file", "key.bin"}, "", warning},
      {{"secret", "set", "a", "BLOB", "--stdin"}, "\xff\xfe\n", warning},
      {{"secret", "rotate", "a", "BLOB", "--file", "key.bin"}, "", warning},
      {{"secret", "set", "a", "BLOB", "--file", "key.txt"}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.args[1] << " " << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.args.back();
  }
  EXPECT_EQ(Stored("a", "BLOB"), "caf\xc3\xa9\n");
}

TEST_F(SecretCmdTest, CheckReportsPresenceOnly) {
  WriteTestFile(home_.Join("unit/kelto.yaml"), kUnitYaml);
  WriteTestFile(home_.Join("unit/main.sh"), "#!/bin/sh\n");
  ASSERT_EQ(Run({"secret", "set", "demo", "DB_CERT", "cert-hunter2"}).status, 0);

  auto r = Run({"secret", "check", "./unit"});
  EXPECT_EQ(r.status, 1);
  // Only presence is reported, never the value. A missing required secret gives exit 1 and a
  // one-line summary on stderr.
  EXPECT_EQ(r.out,
            "demo:1.0\n\nSecrets:\n"
            "  API_KEY                  MISSING (required)   \u2192 env API_KEY\n"
            "  DB_CERT                  present              \u2192 file /etc/app/db.pem\n"
            "  SLACK_TOKEN              missing (optional)   \u2192 env BOT_TOKEN\n"
            "\nConfig:\n"
            "  MODE                     fast                 \u2192 env MODE\n"
            "  REGION                   (no default)         \u2192 env REGION\n");
  EXPECT_EQ(r.err, "kelto: 1 required secret(s) missing: API_KEY\n");
  EXPECT_FALSE(base::Contains(r.out, "hunter2"));

  // The same unit built into the local unit store, named by reference.
  auto built = Run({"build", "./unit"});
  ASSERT_EQ(built.status, 0) << built.err;
  auto by_ref = Run({"secret", "check", "demo:1.0"});
  EXPECT_EQ(by_ref.status, 1);
  // A unit built into the local store and named by reference gives the same report as its folder.
  EXPECT_EQ(by_ref.out, r.out);
  EXPECT_EQ(by_ref.err, r.err);

  // Without --device only global secrets count, whatever KELTO_DEVICE_ID holds.
  ASSERT_EQ(Run({"secret", "set", "demo", "API_KEY", "v", "--device", "kiosk-01"}).status, 0);
  // KELTO_DEVICE_ID alone does not count the device record, but --device does.
  EXPECT_EQ(Run({"secret", "check", "./unit"}, {}, {{"KELTO_DEVICE_ID", "kiosk-01"}}).status, 1);
  r = Run({"secret", "check", "./unit", "--device", "kiosk-01"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::Contains(r.out, "  API_KEY                  present "));

  WriteTestFile(home_.Join("plain/kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: plain\nversion: \"2\"\n"
                "entrypoint:\n  type: script\n  script: main.sh\n");
  // "plain" is an existing folder under the working directory, so it is read as a unit folder.
  r = Run({"secret", "check", "plain"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "plain:2 declares no secrets or config.\n");

  // A path that is not a directory is a unit reference.
  r = Run({"secret", "check", "unit/kelto.yaml"});
  EXPECT_EQ(r.status, 1);
  // A path to a file, not a folder, is taken as a unit reference and looked up in the local store.
  EXPECT_EQ(r.err.rfind("kelto: unit \"unit/kelto.yaml\" not found locally: ", 0), 0u) << r.err;
}

TEST_F(SecretCmdTest, CheckRefusesAManifestWithAnUnclosedQuote) {
  // The open quote would swallow the secrets block: "declares no secrets",
  // exit 0, instead of the missing required secret.
  WriteTestFile(home_.Join("unit/kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: demo\nversion: \"1.0\n"
                "entrypoint:\n  type: script\n  script: main.sh\n"
                "secrets:\n  - name: API_KEY\n    required: true\n");
  // Parsing must fail, with no report on stdout.
  auto r = Run({"secret", "check", "./unit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kelto: parse kelto.yaml: line ")) << r.err;
}

// A manifest that is not a plain file, or is absurdly large, is refused
// with one line and exit 1 (never read without bound or waited on).
TEST_F(SecretCmdTest, CheckRefusesAManifestThatIsNotAPlainFile) {
  ASSERT_TRUE(base::MakeDirs(home_.Join("zero"), 0755));
  // The cases are a symlink to /dev/zero, a FIFO that would block a read, and a sparse file of 1
  // << 30 bytes. The error text states a limit of 16777216 bytes.
  ASSERT_EQ(::symlink("/dev/zero", home_.Join("zero/kelto.yaml").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(home_.Join("fifo"), 0755));
  ASSERT_EQ(::mkfifo(home_.Join("fifo/kelto.yaml").c_str(), 0600), 0);
  WriteTestFile(home_.Join("big/kelto.yaml"), "");
  ASSERT_EQ(::truncate(home_.Join("big/kelto.yaml").c_str(), 1ll << 30), 0);
  struct Case {
    const char* dir;
    std::string err;
  } cases[] = {
      {"zero", "kelto: read zero/kelto.yaml: not a regular file\n"},
      {"fifo", "kelto: read fifo/kelto.yaml: not a regular file\n"},
      {"big", "kelto: big/kelto.yaml: file is larger than 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    auto r = Run({"secret", "check", c.dir});
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(SecretCmdTest, AuditCommand) {
  auto r = Run({"secret", "audit"});
  EXPECT_EQ(r.out, "No secret access recorded.\n");
  EXPECT_EQ(Run({"secret", "audit", "--json"}).out, "null\n");
  // The audit on an empty home prints a message (null with --json) and creates no key file.
  EXPECT_FALSE(base::Exists(KeyPath(home_.path())));  // the audit needs no key

  ASSERT_EQ(Run({"secret", "set", "a", "K", "v", "--device", "d1"}).status, 0);
  ASSERT_EQ(Run({"secret", "set", "a", "K", "v"}).status, 0);
  std::map<std::string, std::string> pass = {{"KELTO_BACKUP_KEY", "pw"}};
  ASSERT_EQ(Run({"secret", "export", "-o", "b.bak"}, {}, pass).status, 0);
  ASSERT_EQ(Run({"secret", "import", "b.bak"}, {}, pass).status, 0);

  r = Run({"secret", "audit"});
  ASSERT_EQ(r.status, 0);
  auto lines = base::Split(base::TrimRight(r.out, "\n"), "\n");
  // That is a header plus four entries, newest first: import, export, set global, set d1.
  // substr(20) drops the timestamp column.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "WHEN                 OP       AGENT                DEVICE         KEY");
  EXPECT_EQ(lines[1].substr(20), " import   -                    \u2014              2 secret(s)");
  EXPECT_EQ(lines[4].substr(20), " set      a                    d1             K");

  // --limit 2 gives the header and two lines.
  EXPECT_EQ(
      base::Split(base::TrimRight(Run({"secret", "audit", "--limit", "2"}).out, "\n"), "\n").size(),
      3u);
  r = Run({"secret", "audit", "a", "--limit", "0", "--json"});
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // With agent a and --limit 0, both sets are returned, the global one first. The global scope has
  // no device field in JSON.
  ASSERT_EQ(doc->size(), 2u);  // the import and export lines belong to no agent
  EXPECT_EQ((*doc)[0]["op"], "set");
  EXPECT_FALSE((*doc)[0].contains("device"));
  EXPECT_EQ((*doc)[1]["device"], "d1");

  // Printed as it is read, in the one JSON form of every listing.
  auto entries = Audit(store::Store{home_.path()}, "", 0);
  ASSERT_TRUE(entries);
  base::Json all = base::Json::array();
  for (const auto& e : *entries) all.push_back(ToJson(e));
  // The JSON output must equal the library's entries formatted through ToJson with two-space
  // indent, plus a newline.
  EXPECT_EQ(Run({"secret", "audit", "--json"}).out, base::ToJSON(all, 2) + "\n");
}

TEST_F(SecretCmdTest, ParallelSetsShareOneKeyAndLoseNothing) {
  // Twenty processes run at once, each setting its own key. The environment holds only the home
  // and TZ, so each must find or create the master key itself.
  constexpr int kProcs = 20;
  std::vector<platform::Child> children;
  for (int i = 0; i < kProcs; ++i) {
    platform::SpawnOptions opts;
    opts.argv = {testing::KeltoBin(),       "secret", "set", "agent", fmt::format("KEY_{}", i),
                 fmt::format("value-{}", i)};
    opts.env = std::vector<std::string>{"KELTOVAN_HOME=" + home_.path(), "TZ=UTC"};
    opts.out = platform::Stdio::kNull;
    opts.err = platform::Stdio::kNull;
    auto child = platform::Spawn(opts);
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  for (auto& c : children) {
    auto st = c.Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->Text();
  }

  auto names = base::ReadDirNames(home_.path());
  ASSERT_TRUE(names);
  int keys = 0;
  for (const auto& n : *names) {
    // Exactly one master key file results, and no file with "tmp" in its name is left.
    if (base::Contains(n, "master.key")) ++keys;
    EXPECT_FALSE(base::Contains(n, "tmp")) << n;  // no temporary left behind
  }
  EXPECT_EQ(keys, 1);
  auto s = Open(store::Store{home_.path()});
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> wanted;
  for (int i = 0; i < kProcs; ++i) wanted.push_back(fmt::format("KEY_{}", i));
  auto env = s->Env("agent", "", wanted, 0s);
  ASSERT_TRUE(env) << env.error().message();  // every record opens under the one key
  EXPECT_TRUE(env->missing.empty());
  for (int i = 0; i < kProcs; ++i)
    EXPECT_EQ(env->found[fmt::format("KEY_{}", i)].value, fmt::format("value-{}", i));
}

}  // namespace
}  // namespace kelto::secrets
