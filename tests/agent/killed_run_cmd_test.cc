// A run killed outright cannot remove the private folders it keeps in the
// temporary folder (mounted secrets, the one-shot engine's prompt); the
// next command that opens the home directory removes them, whatever it is.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "platform/process.h"
#include "run_cmd_testing.h"
#include "testing/testing.h"

namespace kelto::agent {
namespace {

// The first entry of `dir` named `prefix`* that holds `file`, or "".
std::string FolderHolding(const std::string& dir, const std::string& prefix,
                          const std::string& file) {
  for (const auto& name : base::ReadDirNames(dir).value_or(std::vector<std::string>{})) {
    std::string path = base::JoinPath(dir, name);
    if (name.starts_with(prefix) && base::Exists(base::JoinPath(path, file))) return path;
  }
  return "";
}

TEST_F(RunCmdTest, FoldersOfAKilledRunGoWithTheNextCommand) {
  struct Case {
    std::string what;
    std::function<std::string()> unit;  // writes the unit, gives its folder
    std::string prefix;                 // of the folder the run keeps
    std::string file;                   // in it, once the run holds it
  } cases[] = {
      {"mounted secrets of a script unit",
       [&] {
         std::string dir = tmp_.Join("script");
         WriteTestFile(base::JoinPath(dir, "main.sh"), "cat \"$CERT\" >/dev/null\nexec sleep 60\n");
         return kelto::testing::WriteUnit(
             dir, "holder", "1.0.0",
             "entrypoint:\n  type: script\n  script: main.sh\n"
             "secrets:\n  - name: CERT\n    mount_path: /etc/unit/cert.pem\n");
       },
       "kelto-secrets-", "cert.pem"},
      // The stand-in waits a minute before its reply, and the prompt stays
      // until the reply begins.
      {"the prompt of a one-shot run",
       [&] { return Unit("slow", kelto::testing::PeerTinyModel()); }, "kelto-prompt-",
       "prompt.txt"},
  };
  auto env = FakeEnv();
  env["KELTO_MASTER_KEY"] = "test master key";
  env["KELTO_FAKE_REPLIES"] = R"({"replies": [{"text": "late", "delay_ms": 60000}]})";
  ASSERT_EQ(RunKelto({"secret", "set", "holder", "CERT", "pem-bytes"}, env).status, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string unit = c.unit();
    auto run = kelto::testing::StartKelto({"run", unit, "-p", "a private prompt"}, env,
                                          tmp_.Join("out"), tmp_.Join("err"));
    ASSERT_TRUE(run) << run.error().message();
    std::string folder;
    kelto::testing::WaitUntil([&] {
      folder = FolderHolding(tmpdir_, c.prefix, c.file);
      return !folder.empty();
    });
    ASSERT_FALSE(folder.empty()) << "no folder appeared: "
                                 << kelto::testing::ReadTestFile(tmp_.Join("err"));

    ASSERT_TRUE(platform::SignalProcess(run->pid(), SIGKILL));
    ASSERT_TRUE(run->Wait());
    EXPECT_TRUE(base::Exists(folder)) << "the kill left it";

    auto r = RunKelto({"list"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(base::Exists(folder)) << folder;
  }
}

}  // namespace
}  // namespace kelto::agent
