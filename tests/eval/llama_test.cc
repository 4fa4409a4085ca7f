// The runner on the real llama.cpp: the one-shot executable and the server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/backends.h"
#include "engine/llamacpp.h"
#include "engine/llamaserver.h"
#include "eval/report.h"
#include "eval_testing.h"
#include "testing/testing.h"

namespace kelto::eval {
namespace {

// The pids of this process's children that run llama-server (a zombie
// waiting to be reaped counts as ended).
std::vector<int> ServerChildren() {
  std::vector<int> out;
  auto names = base::ReadDirNames("/proc");
  if (!names) return out;
  const std::string self = std::to_string(::getpid());
  for (const std::string& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadRegularFile("/proc/" + name + "/stat", 1 << 16);
    if (!stat) continue;
    // "<pid> (<comm>) <state> <ppid> ..."
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size()) {
      continue;
    }
    std::string comm = stat->substr(open + 1, close - open - 1);
    std::vector<std::string> rest = base::Fields(std::string_view(*stat).substr(close + 2));
    if (rest.size() < 2 || rest[0] == "Z" || rest[1] != self) continue;
    if (comm == "llama-server") out.push_back(std::stoi(name));
  }
  return out;
}

TEST(RunOnLlama, BothBackendsWithTheirOwnSpeeds) {
  const std::string bin = ::kelto::testing::PeerLlamaBin();
  const std::string model = ::kelto::testing::PeerTinyModel();
  ASSERT_FALSE(bin.empty() || model.empty());
  ::kelto::testing::ScopedEnv env{{"KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli")},
                                  {"KELTOVAN_LLAMA_SERVER", base::JoinPath(bin, "llama-server")},
                                  // One thread keeps the tiny model steady on a busy machine.
                                  {"LLAMA_ARG_THREADS", "1"}};

  // The random weights say nothing sensible, so the checks are ones any
  // answer of a few tokens meets, and one no answer meets.
  Suite suite = testing::SuiteOf(R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: tiny smoke
max_tokens: 8
cases:
  - name: short
    prompt: Say hello.
    expect: {max_words: 100}
  - name: clean
    prompt: Name a colour.
    expect: {not_contains: ["zq-never-said-qz"]}
  - name: impossible
    prompt: Count to three.
    expect: {equals: "zq-never-said-qz"}
)");
  auto cli = std::make_shared<engine::LlamaCPP>();
  auto server = std::make_shared<engine::LlamaServer>();
  server->set_private(true);
  engine::Backends backends{cli, server};
  testing::LogLines log;

  std::vector<int> before_cleanup;
  base::Result<Report> r = [&] {
    engine::ShutdownGuard cleanup(backends);
    auto report = eval::Run(*base::Context::Background(), {.suite = &suite,
                                                           .model_path = model,
                                                           .model = model,
                                                           .context = 512,
                                                           .repeats = 2,
                                                           .devices = {"cpu"},
                                                           .all_targets = true,
                                                           .backends = backends,
                                                           .logf = log.Hook()});
    before_cleanup = ServerChildren();
    return report;
  }();
  ASSERT_TRUE(r) << r.error().message();
  // The server backend kept its server warm until the owner's clean-up.
  EXPECT_EQ(before_cleanup.size(), 1u);
  EXPECT_TRUE(ServerChildren().empty()) << "a llama-server outlived the clean-up";

  ASSERT_EQ(r->targets.size(), 2u) << base::Join(log.lines, "\n");
  EXPECT_EQ(r->targets[0].Label(), "llama.cpp/cpu");
  EXPECT_EQ(r->targets[1].Label(), "llama.cpp/server/cpu");
  for (const TargetResult& t : r->targets) {
    ASSERT_EQ(t.error, "") << t.Label();
    ASSERT_EQ(t.cases.size(), 3u) << t.Label();
    EXPECT_EQ(t.total, 3);
    EXPECT_EQ(t.passed, 2) << t.Label();
    for (const CaseResult& c : t.cases) {
      EXPECT_EQ(c.error, "") << t.Label() << " " << c.name;
      EXPECT_EQ(c.runs, 2) << t.Label() << " " << c.name;
      // The speed each engine reports of itself.
      EXPECT_GT(c.eval_tps, 0) << t.Label() << " " << c.name;
    }
    EXPECT_EQ(t.cases[2].Status(), "fail");
    EXPECT_EQ(t.cases[2].failures.size(), 1u);
    EXPECT_GT(t.eval_tps, 0) << t.Label();
  }
  EXPECT_EQ(r->model_quant, "");
  std::string text = r->String();
  EXPECT_NE(text.find("\nBest: llama.cpp/cpu at 66.7%\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelto::eval
