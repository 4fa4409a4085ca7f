#pragma once

// What the tests of the run command share: a temporary home with the
// llama.cpp programs to use (the real peer or the stand-ins), chat units
// written on the fly, the run records, and the processes and secret
// folders a run may leave behind.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::agent {

using kelto::testing::CmdResult;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

class RunCmdTest : public ::testing::Test {
 protected:
  // The environment of every run: our home, the given llama.cpp programs, no
  // Ollama, no GPU query tool.
  std::map<std::string, std::string> Env(const std::string& cli, const std::string& server) const {
    return {{"KELTOVAN_HOME", home_},
            {"KELTOVAN_LLAMA_CLI", cli},
            {"KELTOVAN_LLAMA_SERVER", server},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", tmpdir_},
            // One thread keeps the tiny model's speed steady on a busy machine.
            {"LLAMA_ARG_THREADS", "1"}};
  }
  std::map<std::string, std::string> RealEnv() const {
    std::string bin = kelto::testing::PeerLlamaBin();
    return Env(base::JoinPath(bin, "llama-cli"), base::JoinPath(bin, "llama-server"));
  }
  std::map<std::string, std::string> FakeEnv() const {
    std::string fakes = kelto::testing::FakesDir();
    return Env(base::JoinPath(fakes, "llama-cli"), base::JoinPath(fakes, "llama-server"));
  }

  // A chat unit in `dir` whose model is `model`; `extra` is appended.
  std::string Unit(const std::string& name, const std::string& model,
                   const std::string& extra = "") {
    return kelto::testing::WriteUnit(tmp_.Join(name), name, "1.0.0",
                                     kelto::testing::ChatUnitBody(model) + extra);
  }

  std::vector<base::Json> Records() {
    auto r = RunKelto({"logs", "--json"}, {{"KELTOVAN_HOME", home_}});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::ParseJSON(r.out);
    std::vector<base::Json> out;
    if (j && j->is_array())
      for (const auto& e : *j) out.push_back(e);
    return out;
  }

  TempHome tmp_;
  std::string home_ = tmp_.Join("home");
  std::string tmpdir_ = tmp_.Join("tmp");
  void SetUp() override { ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700)); }
};

// The entries a stand-in wrote to its KELTO_FAKE_LOG file, in order.
inline std::vector<base::Json> FakeLogEntries(const std::string& path) {
  std::vector<base::Json> out;
  auto text = base::ReadFileLimited(path, 64 << 20);
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    if (auto j = base::ParseJSON(line)) out.push_back(std::move(*j));
  }
  return out;
}

using kelto::testing::ProcessesWith;

inline std::vector<std::string> SecretFolders(const std::string& tmp) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(tmp);
  EXPECT_TRUE(names) << tmp;
  if (!names) return out;
  for (const auto& n : *names)
    if (n.starts_with("kelto-secrets-")) out.push_back(n);
  return out;
}

}  // namespace kelto::agent
