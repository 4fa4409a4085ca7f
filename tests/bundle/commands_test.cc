// `kelto bundle` end to end: the real llama.cpp build as a runtime package
// and a unit sealed with the tiny model are bundled, unpacked with tar in a
// fresh folder and run with an empty environment, as on a machine without
// kelto.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::bundle {
namespace {

using kelto::testing::CmdResult;
using kelto::testing::ReadTestFile;
using kelto::testing::RunKelto;
using kelto::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a program in `dir` with exactly `env` (the launcher through the
// shell, so that it starts as ./run).
CmdResult RunIn(const std::vector<std::string>& argv, const std::string& dir,
                const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
  platform::SpawnOptions opts;
  opts.argv = argv;
  opts.dir = dir;
  opts.env = env;
  auto r = kelto::testing::RunCaptured(opts);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  // A death by signal follows the shell convention of 128 plus the signal number, so signal 9
  // reads as 137. A failed spawn records the error and returns an empty result.
  return {r->out, r->err, r->status.signal == 0 ? r->status.code : 128 + r->status.signal};
}

TEST(BundleCommand, FlagsAndTargets) {
  kelto::testing::TempHome dir;
  std::map<std::string, std::string> env = {{"KELTOVAN_HOME", dir.Join("home")}};
  // With no flags, all three required ones are reported in one message.
  CmdResult r = RunKelto({"bundle", "agent:1"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: required flag(s) \"output\", \"runtime\", \"target\" not set\n");
  // A target other than the one this kelto runs on needs --kelto, because the running binary
  // cannot be packed.
  r = RunKelto({"bundle", "agent:1", "--target", "linux/arm64", "--runtime", "x", "-o", "b.tgz"},
               env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: --kelto is required when bundling for a different target\n");
  // Even with --kelto given, a windows target is refused, and no output file is created.
  r = RunKelto({"bundle", "agent:1", "--target", "windows/amd64", "--runtime", "x", "-o", "b.tgz",
                "--kelto", kelto::testing::KeltoBin()},
               env);
  EXPECT_EQ(r.err, "kelto: deployment bundles currently support linux targets, got windows\n");
  EXPECT_FALSE(base::Exists(dir.Join("b.tgz")));
}

class RealBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = kelto::testing::PeerLlamaBin();
    std::string model = kelto::testing::PeerTinyModel();
    // The fixture fails rather than skips when the real llama.cpp build or the tiny model is
    // missing.
    ASSERT_FALSE(bin.empty() || model.empty()) << "the real llama.cpp peer is needed";
    // The packaging script prints the new runtime's identity on stdout. That output is trimmed and
    // kept as id_.
    CmdResult made = RunIn({std::string(KELTO_SOURCE_DIR) + "/tests/runtime/make-llama-package",
                            bin, dir_.Join("llama.tar.gz")},
                           dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    id_ = std::string(base::TrimSpace(made.out));
    ASSERT_EQ(Kelto({"runtime", "import", dir_.Join("llama.tar.gz")}).status, 0);
    WriteTestFile(dir_.Join("my-agent/kelto.yaml"),
                  "apiVersion: keltovan-spec/v1\nname: my-agent\nversion: 0.1.0\nmodels:\n"
                  "  - source: " +
                      model +
                      "\n    temperature: 0\nentrypoint:\n  system_prompt: Be brief.\n"
                      "installation:\n  targets:\n    - {os: linux, arch: amd64, device: cpu}\n");
    CmdResult built = Kelto({"build", "--seal", dir_.Join("my-agent")});
    ASSERT_EQ(built.status, 0) << built.err;
    // The digest is cut from build's output as "sha256:" plus 64 hex digits, which is 7 + 64 = 71
    // characters from the first "sha256:".
    digest_ = built.out.substr(built.out.find("sha256:"), 71);
  }

  CmdResult Kelto(const std::vector<std::string>& args) {
    // Every kelto run uses the fixture's home and runs in dir_, so relative -o paths land there.
    return RunKelto(args, {{"KELTOVAN_HOME", dir_.Join("home")}}, {}, dir_.path());
  }

  // Unpacks `archive` into a new folder `name` with tar.
  std::string Unpack(const std::string& archive, const std::string& name) {
    // Each unpack goes to a new folder, so the altered copies share nothing with the clean one.
    std::string to = dir_.Join(name);
    EXPECT_TRUE(base::MakeDirs(to, 0755));
    CmdResult r = RunIn({"tar", "xzf", dir_.Join(archive)}, to);
    EXPECT_EQ(r.status, 0) << r.err;
    return to;
  }

  // The launcher with an empty environment but `env`; random weights may
  // end a reply inside a multi-byte character, which the server refuses, so
  // another prompt is tried then.
  CmdResult Launch(const std::string& dir, std::vector<std::string> env = {}) {
    // env is taken by value, so these additions never reach the caller's list.
    env.push_back("PATH=/usr/bin:/bin");
    // One thread keeps the tiny model quick on a busy machine.
    env.push_back("LLAMA_ARG_THREADS=1");
    CmdResult r;
    // Up to three prompts are tried, with -n 4 keeping each reply short. The last result is
    // returned even if all three fail, so the caller's status check reports it.
    for (const char* prompt : {"hello", "hi", "Say hi"}) {
      // sh starts the launcher as ./run, with "run" as $0 and the remaining arguments passed on
      // through "$@".
      r = RunIn({"/bin/sh", "-c", "exec ./run \"$@\"", "run", "-p", prompt, "-n", "4"}, dir, env);
      if (r.status == 0) break;
    }
    return r;
  }

  kelto::testing::TempHome dir_;
  std::string id_;
  std::string digest_;
};

TEST_F(RealBundle, RunsOnTheTarget) {
  CmdResult r = Kelto(
      {"bundle", "my-agent:0.1.0", "--target", "linux/amd64", "--runtime", id_, "-o", "b.tar.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reported runtime digest is "sha256:" plus whatever follows the last '/' in the identity.
  std::string payload = "sha256:" + id_.substr(id_.rfind('/') + 1);
  EXPECT_EQ(r.out, "Bundled my-agent:0.1.0 for linux/amd64 \u2192 b.tar.gz\n  unit: " + digest_ +
                       "\n  runtime: " + payload + "\n");

  // What tar lists: each entry's mode and name.
  CmdResult listed = RunIn({"tar", "-tzvf", "b.tar.gz"}, dir_.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, std::string> modes;
  for (const std::string& line : base::Split(base::TrimSpace(listed.out), "\n")) {
    std::vector<std::string> cols = base::Fields(line);
    ASSERT_GE(cols.size(), 6u) << line;
    modes[cols.back()] = cols.front();
  }
  const std::map<std::string, std::string> want = {
      {"agent/", "drwxr-xr-x"},
      {"agent/my-agent.klv", "-rw-r--r--"},
      {"bin/", "drwxr-xr-x"},
      {"bin/kelto", "-rwxr-xr-x"},
      {"bundle.json", "-rw-r--r--"},
      {"licenses/", "drwxr-xr-x"},
      {"licenses/LICENSE", "-rw-r--r--"},
      {"run", "-rwxr-xr-x"},
      {"runtime/", "drwxr-xr-x"},
      {"runtime/bin/", "drwxr-xr-x"},
      {"runtime/bin/llama-server", "-rwxr-xr-x"},
      {"runtime/lib/", "drwxr-xr-x"},
      {"runtime/runtime.json", "-rw-r--r--"},
  };
  for (const auto& [name, mode] : want) EXPECT_EQ(modes[name], mode) << name;
  // Entries beyond the list are allowed only under runtime/, where the real package holds more
  // files.
  for (const auto& [name, mode] : modes)
    EXPECT_TRUE(want.contains(name) || name.starts_with("runtime/")) << name;

  std::string target = Unpack("b.tar.gz", "target");
  std::string json = ReadTestFile(base::JoinPath(target, "bundle.json"));
  auto doc = base::ParseJSON(json);
  ASSERT_TRUE(doc) << json;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("schema", "unit", "unit_digest", "runtime_id", "runtime_digest",
                                "target", "kelto_sha256", "created"));
  CmdResult sum = RunIn({"sha256sum", "bin/kelto"}, target);
  // sha256sum prints the hex digest, two spaces and the path, so kelto_sha256 must be the hash of
  // the unpacked binary.
  EXPECT_EQ((*doc)["kelto_sha256"].get<std::string>() + "  bin/kelto\n", sum.out);
  EXPECT_EQ((*doc)["unit_digest"], digest_);
  EXPECT_EQ((*doc)["runtime_id"], id_);

  r = Launch(target);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("running my-agent:0.1.0 on CPU via llama.cpp/server\n"));
  EXPECT_THAT(r.out, HasSubstr(" \u00b7 llama.cpp/server on CPU\n"));
  // No KELTOVAN_HOME is given, so the launcher keeps its state inside the bundle, which
  // state/units shows.
  EXPECT_TRUE(base::IsDir(base::JoinPath(target, "state/units")));

  // A tampered runtime stops the launcher before anything runs.
  std::string tampered = Unpack("b.tar.gz", "tampered");
  std::string server = base::JoinPath(tampered, "runtime/bin/llama-server");
  std::string bytes = ReadTestFile(server);
  // XOR with 0x20 flips one bit of the middle byte, which changes the file's digest but not its
  // size.
  bytes[bytes.size() / 2] ^= 0x20;
  WriteTestFile(server, bytes);
  // One attempt is enough here, because the launcher must fail before any prompt is used, and it
  // prints nothing on stdout.
  r = RunIn({"/bin/sh", "-c", "exec ./run -p hello"}, tampered);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "kelto: file bin/llama-server digest mismatch\n");
  EXPECT_EQ(r.out, "");
  // The absence of a state folder shows that the check ran before the unit was imported.
  EXPECT_FALSE(base::Exists(base::JoinPath(tampered, "state/units")));

  // So does a library the runtime does not declare, which its loader path
  // would reach.
  std::string extra = Unpack("b.tar.gz", "extra");
  // An undeclared library under runtime/lib is refused, even though the loader path would reach
  // it.
  WriteTestFile(base::JoinPath(extra, "runtime/lib/libggml-extra.so"), "not declared");
  r = RunIn({"/bin/sh", "-c", "exec ./run -p hello"}, extra);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "kelto: file lib/libggml-extra.so is not declared in runtime.json\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(base::Exists(base::JoinPath(extra, "state/units")));
}

TEST_F(RealBundle, ByDigestIntoAnotherHome) {
  CmdResult r = Kelto(
      {"bundle", digest_, "--target", "linux/amd64", "--runtime", id_, "-o", "by-digest.tar.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Bundled by digest, the output still names the unit by the name and version in its manifest.
  EXPECT_THAT(r.out, HasSubstr("Bundled my-agent:0.1.0 for linux/amd64"));
  std::string target = Unpack("by-digest.tar.gz", "target");
  // A home given by the caller is used instead of the bundle's own.
  r = Launch(target, {"KELTOVAN_HOME=" + dir_.Join("elsewhere")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("running my-agent:0.1.0 on CPU via llama.cpp/server\n"));
  EXPECT_FALSE(base::Exists(base::JoinPath(target, "state")));
  EXPECT_TRUE(base::IsDir(dir_.Join("elsewhere/units")));
}

}  // namespace
}  // namespace kelto::bundle
