// Every command that writes a file the user names, run against an output
// path that is not a plain file: a character device stays that device, a
// FIFO's reader gets the bytes, and a symbolic link stays a link whose
// target holds the output. None is ever replaced by a renamed file.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "runtime/package_testing.h"
#include "runtime/runtime.h"
#include "testing/output_targets.h"
#include "testing/testing.h"

namespace kelto {
namespace {

using testing::CmdResult;
using testing::OutputTarget;

// A plain tar (a portable .klv file) of an OCI layout.
bool IsPortableFile(std::string_view b) {
  return b.size() >= 1024 && b.size() % 512 == 0 && b.substr(257, 5) == "ustar" &&
         b.find("oci-layout") != std::string_view::npos;
}
bool IsGzip(std::string_view b) { return b.size() > 18 && b.substr(0, 2) == "\x1f\x8b"; }

struct Row {
  const char* command;
  std::function<std::vector<std::string>(const std::string& out)> args;
  std::function<bool(std::string_view)> output_ok;
};

class NamedOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));
    testing::WriteTestFile(dir_.Join("w/model.gguf"), "GGUF tiny weights");
    testing::WriteUnit(dir_.Join("agent"), "agent", "\"1\"",
                       "models:\n  - source: " + dir_.Join("w/model.gguf") +
                           "\ninstallation:\n  targets:\n    - {os: linux, arch: amd64, device: "
                           "cpu}\n");
    ASSERT_EQ(Kelto({"build", "--seal", dir_.Join("agent")}).status, 0);
    ASSERT_EQ(Kelto({"secret", "set", "agent", "API_KEY", "v"}).status, 0);
    testing::WriteTestFile(dir_.Join("home/sessions/work.json"),
                           R"({"version": "keltovan-spec/session/v1", "name": "work",
                               "unit": "agent:1", "messages": null, "turns": 0})");
    std::string archive = dir_.Join("llama.tar.gz");
    testing::WriteTestFile(archive, runtime::testpkg::Basic().Archive());
    auto ctx = base::Context::Background();
    auto installed = runtime::Import(*ctx, dir_.Join("home"), archive);
    ASSERT_TRUE(installed) << installed.error().message();
    runtime_ = installed->id;
  }

  CmdResult Kelto(const std::vector<std::string>& args) {
    return testing::RunKelto(args,
                             {{"KELTOVAN_HOME", dir_.Join("home")},
                              {"TMPDIR", dir_.Join("tmp")},
                              {"KELTO_MASTER_KEY", "test master key"},
                              {"KELTO_BACKUP_KEY", "backup pass phrase"}},
                             {}, dir_.path());
  }

  std::vector<Row> Rows() {
    return {
        {"export",
         [](const std::string& out) {
           return std::vector<std::string>{"export", "agent:1", out};
         },
         IsPortableFile},
        {"build -o",
         [&](const std::string& out) {
           return std::vector<std::string>{"build", "--seal", dir_.Join("agent"), "-o", out};
         },
         IsPortableFile},
        {"secret export -o",
         [](const std::string& out) {
           return std::vector<std::string>{"secret", "export", "agent", "-o", out};
         },
         [](std::string_view b) { return b.starts_with("keltovan-secrets-v2\n"); }},
        {"checkpoint save -o",
         [](const std::string& out) {
           return std::vector<std::string>{"checkpoint", "save", "work", "-o", out};
         },
         IsGzip},
        {"bundle -o",
         [&](const std::string& out) {
           return std::vector<std::string>{"bundle",    "agent:1", "--target", "linux/amd64",
                                           "--runtime", runtime_,  "-o",       out};
         },
         IsGzip},
    };
  }

  testing::TempHome dir_;
  std::string runtime_;
};

TEST_F(NamedOutputs, DevicesPipesAndLinksAreWrittenThroughNeverReplaced) {
  int n = 0;
  for (const Row& row : Rows()) {
    for (OutputTarget target : testing::kOutputTargets) {
      if (target == OutputTarget::kCharDevice && !testing::CanMakeDevices()) {
        std::cout << "[  SKIPPED ] " << row.command
                  << " into a character device: mknod needs root\n";
        continue;
      }
      std::string dir = dir_.Join("case" + std::to_string(n++));
      EXPECT_TRUE(testing::WritesInto(
          target, dir, [&](const std::string& out) { return Kelto(row.args(out)); }, row.output_ok))
          << row.command << " into " << testing::Name(target);
    }
  }
  // Nothing was left behind in the temporary folder.
  EXPECT_EQ(*base::ReadDirNames(dir_.Join("tmp")), std::vector<std::string>{});
}

// One flipped byte in a blob of the store: export and bundle refuse, naming
// the blob, and write nothing, not even into a stream.
TEST_F(NamedOutputs, DamagedStoreBlobNeverLeavesTheStore) {
  auto digest = crypto::DigestOf("GGUF tiny weights");
  ASSERT_TRUE(digest);
  const std::string blob = dir_.Join("home/units/blobs/sha256/" + std::string(digest->hex()));
  std::string bytes = testing::ReadTestFile(blob);
  bytes[5] ^= 0x01;
  ASSERT_TRUE(base::OverwriteFile(blob, bytes, 0644));
  const std::string message =
      "kelto: blob " + digest->str() +
      " in the local unit store is damaged: its content does not match its digest\n";

  for (const Row& row : Rows()) {
    const std::string command = row.command;
    if (command != "export" && command != "bundle -o") continue;
    CmdResult r = Kelto(row.args(dir_.Join("out.file")));
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, message) << command;
    EXPECT_FALSE(base::Exists(dir_.Join("out.file"))) << command;
    r = Kelto(row.args("/dev/stdout"));
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command << ": a stream got the damaged blob";
    EXPECT_EQ(r.err, message) << command;
  }
  EXPECT_EQ(*base::ReadDirNames(dir_.Join("tmp")), std::vector<std::string>{});
}

// A command whose standard output's reader has gone (`kelto ... | head`)
// stops quietly, cleans up and ends by SIGPIPE, as a Unix tool does, with
// SIGPIPE ignored or not where it was started.
TEST_F(NamedOutputs, ClosedOutputEndsTheCommandQuietly) {
  // Standard output: a pipe whose reader has ended before the command
  // begins, so the command's first write meets no reader.
  const std::string script = R"(exec 5> >(true); wait $!; eval "$TRAP"; exec "$@" >&5 5>&-)";
  const std::vector<std::vector<std::string>> commands = {
      {"help"},
      {"list"},
      {"export", "agent:1", "/dev/stdout"},
      {"checkpoint", "save", "work", "-o", "-"},
  };
  for (const char* trap : {"", "trap '' PIPE"}) {
    for (const auto& args : commands) {
      std::vector<std::string> argv = {"bash", "-c", script, "bash", testing::KeltoBin()};
      argv.insert(argv.end(), args.begin(), args.end());
      CmdResult r = testing::RunProgram(
          argv,
          {{"TRAP", trap}, {"KELTOVAN_HOME", dir_.Join("home")}, {"TMPDIR", dir_.Join("tmp")}}, {},
          dir_.path());
      const std::string what = args[0] + (*trap ? " with SIGPIPE ignored" : "");
      EXPECT_EQ(r.status, 128 + SIGPIPE) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
    }
  }
  EXPECT_EQ(*base::ReadDirNames(dir_.Join("tmp")), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto
