// Grounded answering on the real llama.cpp server with the tiny
// random-weights model: the reply schema constrains what the engine
// generates, and the random quotes are refused cleanly.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "docs/ground.h"
#include "engine/backends.h"
#include "engine/llamaserver.h"
#include "evidence_fixtures.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

using fixtures::FixtureDoc;
using fixtures::Lines;
using fixtures::MakeSnapshot;

TEST(AskOnLlama, RandomRepliesFollowTheSchemaAndFailVerification) {
  const std::string bin = ::kelto::testing::PeerLlamaBin();
  const std::string model = ::kelto::testing::PeerTinyModel();
  ASSERT_FALSE(bin.empty() || model.empty());
  ::kelto::testing::ScopedEnv env{{"KELTOVAN_LLAMA_SERVER", base::JoinPath(bin, "llama-server")},
                                  {"LLAMA_ARG_THREADS", "1"}};

  FixtureDoc guide{"doc_guide",
                   "guide.md",
                   "Router Guide",
                   {{"Press the reset button for ten seconds.\nThe lockout code is 4711.",
                     Lines(1, 2), 0, 0, 0}}};
  Snapshot snap = MakeSnapshot({guide});

  auto server = std::make_shared<engine::LlamaServer>();
  server->set_private(true);
  engine::ShutdownGuard cleanup({server});
  constexpr int64_t kContext = 4096;
  double temperature = 0;
  std::vector<std::string> replies;
  GenerateFunc generate = [&](const base::Context& ctx, const std::string& system,
                              const std::string& user, int max_tokens,
                              const std::string& schema) -> base::Result<std::string> {
    engine::Request req;
    req.model_path = model;
    req.system = system;
    req.prompt = user;
    req.max_tokens = max_tokens;
    req.json_schema = schema;
    req.chat = true;
    req.context = kContext;
    req.device = "cpu";
    req.temperature = temperature;
    KELTO_TRY_ASSIGN(engine::Result r, server->Generate(ctx, req));
    replies.push_back(r.text);
    return r.text;
  };
  auto ctx = base::Context::Background()->WithTimeout(std::chrono::minutes(5));
  const std::string question = "What is the lockout code?";

  // Greedy: the same complete reply every time, and it is the schema's
  // object (the strict reader finds nothing wrong with its shape), so the
  // schema reached the engine.
  auto greedy = Ask(*ctx, snap, question, generate, {}, kContext, "");
  ASSERT_TRUE(greedy) << greedy.error().message();
  ASSERT_EQ(greedy->model_calls, static_cast<int>(replies.size()));
  for (const std::string& reply : replies) {
    Validated v = Validate(reply, greedy->evidence);
    for (const std::string& p : v.problems) {
      EXPECT_FALSE(p.starts_with("the reply")) << p << "\nreply: " << reply;
    }
  }
  EXPECT_TRUE(greedy->claims.empty());
  EXPECT_TRUE(greedy->status == kUnverified || greedy->status == kInsufficientEvidence)
      << RenderAnswer(*greedy);

  // Sampled: random claims with random quotes, never verified. A reply may
  // run into the token limit and be cut off, or hold escapes that are no
  // characters (a lone surrogate), and the server may refuse its own
  // half-characters or its own output with an error of the engine, which
  // must then be the server's answer and not a failure of ours. Whether a
  // sampled reply holds quotes is chance, so it is logged, not required.
  temperature = 1.0;
  int quote_problems = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    replies.clear();
    auto a = Ask(*ctx, snap, question, generate, {}, kContext, "");
    if (!a) {
      EXPECT_TRUE(base::Contains(a.error().message(), "llama-server")) << a.error().message();
      continue;
    }
    std::string seen = RenderAnswer(*a) + base::Join(replies, "\n---\n");
    EXPECT_TRUE(a->claims.empty()) << seen;
    EXPECT_TRUE(a->status == kUnverified || a->status == kInsufficientEvidence) << seen;
    EXPECT_EQ(a->model_calls, static_cast<int>(replies.size()));
    if (a->status == kUnverified) {
      EXPECT_FALSE(a->problems.empty()) << seen;
    }
    for (const std::string& reply : replies) {
      for (const std::string& p : Validate(reply, a->evidence).problems) {
        if (base::Contains(p, " quote")) ++quote_problems;
      }
    }
  }
  GTEST_LOG_(INFO) << quote_problems << " random quotes refused by the quote checks";
}

}  // namespace
}  // namespace kelto::docs
