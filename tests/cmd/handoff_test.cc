#include "cmd/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "httpd/guard.h"
#include "testing/testing.h"

namespace kelto::cmd {
namespace {

using kelto::testing::WriteTestFile;

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::OpenRoot(tmp_.Join("home"));
    ASSERT_TRUE(st);
    store_ = *st;
  }
  std::string Unit(const std::string& name, const std::string& body) {
    return kelto::testing::WriteUnit(tmp_.Join(name), name, "1.0.0", body);
  }

  kelto::testing::TempHome tmp_;
  store::Store store_;
};

TEST_F(HandoffTest, WhichUnitsRunDirectly) {
  const std::string model = "models:\n  - source: ./m.gguf\n";
  struct Case {
    std::string name;
    std::string body;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"plain", model, false},
      {"tools",
       model + "tools:\n  - name: t\n    description: d\n    exec: {type: script, command: [x]}\n",
       true},
      {"mcp", model + "mcp_servers:\n  fs:\n    source: npm:fs\n", true},
      {"docs", model + "capabilities: [documents]\n", true},
      {"second", model + "  - id: other\n    candidates:\n      - source: ./a.gguf\n", true},
      {"script", model + "entrypoint:\n  type: script\n  script: run.sh\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UnitNeedsDirectRun(store_, Unit(c.name, c.body)), c.direct) << c.name;
  // A unit that cannot be read is offered to the daemon first.
  EXPECT_FALSE(UnitNeedsDirectRun(store_, "nothing:1.0"));
  EXPECT_FALSE(UnitNeedsDirectRun(store_, Unit("broken", "models: [oops")));
}

TEST_F(HandoffTest, NoDaemonMeansRunItYourself) {
  auto port = platform::FreeLoopbackPort();
  ASSERT_TRUE(port);
  kelto::testing::ScopedEnv addr("KELTOVAN_ADDR", "127.0.0.1:" + std::to_string(*port));
  const std::string unit = Unit("plain", "models:\n  - source: ./m.gguf\n");
  auto ctx = base::Context::Background();
  // No token file: nothing, at once.
  EXPECT_FALSE(TryDaemon(*ctx, store_, unit, "hi", 8, "", std::nullopt));
  // A token and nobody listening: nothing, within the connection limit.
  ASSERT_TRUE(httpd::NewToken(store_.root));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TryDaemon(*ctx, store_, unit, "hi", 8, "", std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Only a run that may go to a daemon loads the HTTP client, and it starts
// before the command line is parsed; the dynamic loader's own log tells
// which libraries a run loaded. The unit's model is missing, so that every
// run fails before it could need the client for anything else.
TEST_F(HandoffTest, OnlyARunThatMayGoToADaemonLoadsTheHttpClient) {
  auto port = platform::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const std::string unit = Unit("plain", "models:\n  - source: ./missing.gguf\n");
  const std::map<std::string, std::string> env = {
      {"KELTOVAN_HOME", store_.root},
      {"KELTOVAN_ADDR", "127.0.0.1:" + std::to_string(*port)},
      {"LD_DEBUG", "files"}};
  auto loads_client = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"run", unit, "-p", "hi"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = kelto::testing::RunKelto(args, env);
    EXPECT_NE(r.err.find("model not found"), std::string::npos) << r.err;
    return r.err.find("libcurl") != std::string::npos;
  };
  // Without a token file nothing is loaded for a daemon.
  EXPECT_FALSE(loads_client({}));
  ASSERT_TRUE(httpd::NewToken(store_.root));
  EXPECT_TRUE(loads_client({}));
  EXPECT_TRUE(loads_client({"--json"}));
  const std::vector<std::vector<std::string>> kept_here = {
      {"--no-daemon"},    {"--backend", "llama.cpp"}, {"-s", "chat"},
      {"--session=chat"}, {"--restore", "x.ckpt"},
  };
  for (const auto& flags : kept_here) EXPECT_FALSE(loads_client(flags)) << flags[0];
}

TEST(DaemonAddrTest, DefaultAndOverride) {
  {
    kelto::testing::ScopedEnv unset("KELTOVAN_ADDR", "");
    EXPECT_EQ(DaemonAddr(), "127.0.0.1:7717");
  }
  kelto::testing::ScopedEnv set("KELTOVAN_ADDR", "127.0.0.1:9999");
  EXPECT_EQ(DaemonAddr(), "127.0.0.1:9999");
}

TEST_F(HandoffTest, DirectRunRefusals) {
  auto ctx = base::Context::Background();
  const std::string cands = Unit("cands", "models:\n  - candidates:\n      - source: ./a.gguf\n");
  auto refused = RunAgentDirect(*ctx, store_, {.unit = cands, .prompt = "hi"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "unit cands:1.0.0 selects its model from candidates; give the agent an explicit "
            "`model:` in the workflow, or run it with `kelto run " +
                cands + " --auto-model`");
  // With an override the candidates are not looked at: the override is
  // resolved (and is missing here).
  auto overridden = RunAgentDirect(
      *ctx, store_, {.unit = cands, .model = tmp_.Join("missing.gguf"), .prompt = "hi"});
  ASSERT_FALSE(overridden);
  EXPECT_TRUE(overridden.error().message().starts_with("model not found at "))
      << overridden.error().message();

  auto none = RunUnitDirect(
      *ctx, store_, Unit("none", "entrypoint:\n  type: script\n  script: run.sh\n"), "hi", 8);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unit none:1.0.0 declares no models");
}

TEST_F(HandoffTest, AnInterruptedRunReportsTheInterrupt) {
  // The interrupt that ends a run also reaches the engine's check of its
  // options, which then fails: the run says it was interrupted.
  const std::string engine = tmp_.Join("bin/llama-completion");
  WriteTestFile(engine, "#!/bin/sh\nkill -INT $$\nsleep 5\n");
  ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
  WriteTestFile(tmp_.Join("m.gguf"), "GGUF");
  const std::string unit = Unit("unit", "models:\n  - source: " + tmp_.Join("m.gguf") + "\n");
  kelto::testing::ScopedEnv env({{"KELTOVAN_HOME", tmp_.Join("home")},
                                 {"KELTOVAN_LLAMA_CLI", engine},
                                 {"KELTOVAN_LLAMA_SERVER", tmp_.Join("bin/none")},
                                 {"OLLAMA_HOST", "http://127.0.0.1:9"}});
  auto ctx = base::Context::Background()->WithCancel();
  ctx->Cancel();
  auto run = RunAgentDirect(*ctx, store_, {.unit = unit, .prompt = "hi"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "context canceled");
}

}  // namespace
}  // namespace kelto::cmd
