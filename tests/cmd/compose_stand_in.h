#pragma once

// The fixture of compose tests that run the real binary on the llama.cpp
// stand-in: a home, a folder for temporary files, and neither a daemon nor
// Ollama to answer.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto {

class ComposeStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir_.Join("empty"), 0755));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));
    auto port = platform::FreeLoopbackPort();
    ASSERT_TRUE(port);
    dead_addr_ = "127.0.0.1:" + std::to_string(*port);
    auto st = store::OpenRoot(dir_.Join("home"));
    ASSERT_TRUE(st);
    store_ = *st;
  }
  // The stand-in answers by the reply script `replies` and logs each run to
  // fake.jsonl.
  std::map<std::string, std::string> Env(const std::string& replies) const {
    const std::string fakes = testing::FakesDir();
    return {{"KELTOVAN_HOME", dir_.Join("home")},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server")},
            {"KELTOVAN_ADDR", dead_addr_},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", dir_.Join("tmp")},
            {"KELTO_FAKE_REPLIES", replies},
            {"KELTO_FAKE_LOG", dir_.Join("fake.jsonl")}};
  }
  testing::CmdResult Kelto(const std::vector<std::string>& args, const std::string& replies = "",
                           const std::string& where = "") {
    return testing::RunKelto(args, Env(replies), {}, where.empty() ? dir_.path() : where);
  }
  // A chat unit on the tiny model.
  std::string Unit(const std::string& dir, const std::string& name) {
    return testing::WriteUnit(dir, name, "1.0.0", testing::ChatUnitBody(testing::PeerTinyModel()));
  }

  // The project folder `name` with the agents a and b (units of their own
  // in agents/, a → b) of the workflow `name` and the default file bus;
  // `extra_a` adds to a's entry (", restart: 5").
  std::string TwoAgents(const std::string& name, const std::string& extra_a = "") {
    const std::string proj = dir_.Join(name);
    Unit(proj + "/agents/a", "a");
    Unit(proj + "/agents/b", "b");
    testing::WriteTestFile(proj + "/kelto-compose.yaml",
                           "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: " + name +
                               "\nversion: 0.1.0\n"
                               "agents:\n  a: {unit: ./agents/a" +
                               extra_a +
                               "}\n  b: {unit: ./agents/b}\n"
                               "routing:\n  - {from: a, to: b}\n"
                               "shared_state: {backend: file}\n");
    return proj;
  }
  // The prompts the stand-in was given, in order.
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    auto text = base::ReadFileLimited(dir_.Join("fake.jsonl"), 64 << 20);
    for (const auto& line : base::Split(text.value_or(""), "\n")) {
      if (auto j = base::ParseJSON(line); j && j->contains("prompt")) out.push_back((*j)["prompt"]);
    }
    return out;
  }

  testing::TempHome dir_;
  std::string dead_addr_;
  store::Store store_;  // the home the commands use
};

}  // namespace kelto
