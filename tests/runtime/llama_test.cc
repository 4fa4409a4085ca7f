// The real llama.cpp build made into a runtime package by a script,
// imported and activated with the kelto binary, and then found by doctor,
// by the backends' lookup of their executables and by runs of a unit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/llamacpp.h"
#include "engine/llamaserver.h"
#include "platform/process.h"
#include "runtime/package_testing.h"
#include "runtime/runtime.h"
#include "testing/testing.h"

namespace kelto::runtime {
namespace {

using testing::CmdResult;
using ::testing::ElementsAre;
using testing::RunKelto;

class RealLlamaPackage : public ::testing::Test {
 protected:
  // The package is made once for the tests here, by the script a user
  // could run.
  static void SetUpTestSuite() {
    std::string bin = kelto::testing::PeerLlamaBin();
    if (bin.empty()) return;
    auto dir = base::TempDir::Make("kelto-llama-package-");
    ASSERT_TRUE(dir) << dir.error().message();
    package_dir_ = new base::TempDir(std::move(*dir));
    archive_ = base::JoinPath(package_dir_->path(), "llama.tar.gz");
    platform::SpawnOptions opts;
    opts.argv = {std::string(KELTO_TEST_DATA) + "/make-llama-package", bin, archive_};
    auto r = kelto::testing::RunCaptured(opts);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->status.Success()) << r->err;
    id_ = std::string(base::TrimSpace(r->out));
  }
  static void TearDownTestSuite() {
    delete package_dir_;
    package_dir_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(id_.empty()) << "no llama.cpp runtime package was made"; }

  // Nothing but the home directory can point at llama.cpp: no search path
  // holding it, no variables naming it, no user folder with it.
  std::map<std::string, std::string> env() const {
    return {{"KELTOVAN_HOME", home()},     {"HOME", dir_.Join("user")},
            {"PATH", "/usr/bin:/bin"},     {"KELTOVAN_LLAMA_CLI", ""},
            {"KELTOVAN_LLAMA_SERVER", ""}, {"OLLAMA_HOST", "127.0.0.1:1"}};
  }
  std::string home() const { return dir_.Join("home"); }

  static base::TempDir* package_dir_;
  static std::string archive_;
  static std::string id_;
  testing::TempHome dir_;
};

base::TempDir* RealLlamaPackage::package_dir_ = nullptr;
std::string RealLlamaPackage::archive_;
std::string RealLlamaPackage::id_;

TEST_F(RealLlamaPackage, ImportActivateAndFindTheExecutables) {
  CmdResult r = RunKelto({"runtime", "import", archive_, "--activate"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported " + id_ + "\n");

  std::string current = CurrentPath(home(), "llama.cpp");
  std::string text = testing::ReadTestFile(current);
  EXPECT_FALSE(text.ends_with("\n"));
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ElementsAre("activated_at", "cli", "id", "library_paths", "name", "server", "version"));
  auto resolved = Resolve(home(), id_);
  ASSERT_TRUE(resolved) << resolved.error().message();
  std::string install = base::AbsPath(resolved->path);
  EXPECT_EQ((*j)["id"], id_);
  EXPECT_EQ((*j)["cli"], install + "/bin/llama-cli");
  EXPECT_EQ((*j)["server"], install + "/bin/llama-server");
  EXPECT_EQ((*j)["library_paths"], base::Json::array({install + "/lib"}));
  auto info = base::Stat(current);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);

  // doctor finds both executables of the package and runs them.
  r = RunKelto({"doctor", "--json"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  std::map<std::string, base::Json> backends;
  for (const auto& b : (*doc)["backends"]) backends[b["backend"].get<std::string>()] = b;
  for (const char* name : {"llama.cpp", "llama.cpp/server"}) {
    EXPECT_EQ(backends[name]["available"], true) << name << ": " << backends[name].dump();
    EXPECT_THAT(backends[name]["version"].get<std::string>(), ::testing::HasSubstr("10587"))
        << name;
  }

  // The backends' own lookup resolves to the package's files.
  {
    testing::ScopedEnv scoped({{"KELTOVAN_HOME", home()},
                               {"HOME", dir_.Join("user")},
                               {"PATH", "/usr/bin:/bin"},
                               {"KELTOVAN_LLAMA_CLI", std::nullopt},
                               {"KELTOVAN_LLAMA_SERVER", std::nullopt}});
    EXPECT_EQ(engine::FindLlamaCLI(), install + "/bin/llama-cli");
    EXPECT_EQ(engine::LlamaCPP().Binary(), install + "/bin/llama-completion");
    EXPECT_EQ(engine::LlamaServer().Binary(), install + "/bin/llama-server");
  }

  // Without current.json, nothing else offers llama.cpp here.
  ASSERT_TRUE(base::RemoveFile(current));
  r = RunKelto({"doctor", "--json"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc);
  for (const auto& b : (*doc)["backends"]) {
    std::string name = b["backend"].get<std::string>();
    if (name == "llama.cpp" || name == "llama.cpp/server") {
      EXPECT_EQ(b["available"], false) << b.dump();
    }
  }
}

TEST_F(RealLlamaPackage, RunUsesTheActivatedRuntime) {
  ASSERT_EQ(RunKelto({"runtime", "import", archive_, "--activate"}, env()).status, 0);
  // The package's files lead nowhere but into the package: no run path
  // names the build folder, and its executables load only with the
  // package's library folder on the loader path.
  auto resolved = Resolve(home(), id_);
  ASSERT_TRUE(resolved) << resolved.error().message();
  for (const File& f : resolved->metadata.files) {
    platform::SpawnOptions readelf;
    readelf.argv = {"readelf", "-d", base::JoinPath(resolved->path, f.path)};
    auto dyn = kelto::testing::RunCaptured(readelf);
    ASSERT_TRUE(dyn) << dyn.error().message();
    EXPECT_EQ(dyn->out.find(kelto::testing::PeerLlamaBin()), std::string::npos) << f.path;
  }
  platform::SpawnOptions bare;
  bare.argv = {base::JoinPath(resolved->path, "bin/llama-completion"), "--version"};
  bare.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto alone = kelto::testing::RunCaptured(bare);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_FALSE(alone->status.Success()) << "loaded its libraries without the package's lib/";

  std::string model = kelto::testing::PeerTinyModel();
  ASSERT_FALSE(model.empty());
  std::string unit = dir_.Join("tiny");
  testing::WriteTestFile(base::JoinPath(unit, "kelto.yaml"),
                         "apiVersion: keltovan-spec/v1\nname: tiny\nversion: 1.0.0\nmodels:\n"
                         "  - source: " +
                             model +
                             "\n    temperature: 0\nentrypoint:\n  system_prompt: Be brief.\n"
                             "hardware:\n  prefer: [cpu]\n");
  std::map<std::string, std::string> vars = env();
  // One thread keeps the tiny model quick on a busy machine.
  vars["LLAMA_ARG_THREADS"] = "1";

  for (std::string backend : {"llama.cpp", "llama.cpp/server"}) {
    // Random weights may end a reply inside a multi-byte character, which
    // the server refuses as its own error; another prompt then answers.
    CmdResult r;
    for (const char* prompt : {"hi", "hello", "Say hi"}) {
      r = RunKelto({"run", unit, "-n", "4", "--backend", backend, "-p", prompt}, vars);
      if (r.status == 0) break;
    }
    ASSERT_EQ(r.status, 0) << backend << ": " << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("running tiny:1.0.0 on CPU via " + backend + "\n"));
    EXPECT_THAT(r.out, ::testing::HasSubstr(" \u00b7 " + backend + " on CPU\n"));
  }

  // The package was the only llama.cpp the runs could find.
  ASSERT_TRUE(base::RemoveFile(CurrentPath(home(), "llama.cpp")));
  CmdResult r = RunKelto({"run", unit, "-n", "4", "--backend", "llama.cpp", "-p", "hi"}, vars);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, ::testing::HasSubstr("llama.cpp: llama-cli not found"));
}

TEST_F(RealLlamaPackage, AlteredByteFailsVerifyButNotInspect) {
  ASSERT_EQ(RunKelto({"runtime", "import", archive_}, env()).status, 0);
  auto resolved = Resolve(home(), id_);
  ASSERT_TRUE(resolved) << resolved.error().message();
  std::string server = base::JoinPath(resolved->path, "bin/llama-server");
  std::string bytes = testing::ReadTestFile(server);
  bytes[bytes.size() / 2] ^= 0x20;
  testing::WriteTestFile(server, bytes);

  CmdResult r = RunKelto({"runtime", "verify", id_}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: file bin/llama-server digest mismatch\n");
  r = RunKelto({"runtime", "inspect", id_}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, FormatMetadata(resolved->metadata) + "\n");
  r = RunKelto({"runtime", "import", archive_}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: installed runtime is corrupt: file bin/llama-server digest mismatch\n");
}

// A library slipped in beside the declared ones would be loaded by every
// run: verification refuses the folder.
TEST_F(RealLlamaPackage, UndeclaredFileFailsVerify) {
  ASSERT_EQ(RunKelto({"runtime", "import", archive_}, env()).status, 0);
  auto resolved = Resolve(home(), id_);
  ASSERT_TRUE(resolved) << resolved.error().message();
  testing::WriteTestFile(base::JoinPath(resolved->path, "lib/libggml-extra.so"), "not declared");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runtime", "verify", id_},
        std::vector<std::string>{"runtime", "verify-dir", resolved->path}}) {
    CmdResult r = RunKelto(args, env());
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "kelto: file lib/libggml-extra.so is not declared in runtime.json\n")
        << args[1];
  }
}

}  // namespace
}  // namespace kelto::runtime
