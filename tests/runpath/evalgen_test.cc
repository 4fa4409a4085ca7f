// Evaluation of documents units: the generation hook over a collection, and
// the hook of a unit and its suite.

#include "runpath/evalgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "docs/build.h"
#include "docs/collection.h"
#include "docs/document.h"
#include "docs/ground.h"
#include "eval/suite.h"
#include "manifest/manifest.h"
#include "testing/testing.h"

namespace kelto::runpath {
namespace {

using docs::BuildCollection;
using docs::CodeOf;
using docs::kAnswerTokens;
using docs::Snapshot;
using docs::SourceFile;
using docs::Store;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A backend that answers with scripted replies in order and records every
// request; each reply reports its own backend, device and tokens.
class ScriptedBackend : public engine::Backend {
 public:
  // Each reply sets the backend, device, tokens and speed that its call reports, so a test can
  // tell which call a merged result came from.
  struct Reply {
    std::string text;
    std::string backend;
    std::string device;
    int64_t tokens = 0;
    double eval_tps = 0;
  };
  explicit ScriptedBackend(std::vector<Reply> replies) : replies_(std::move(replies)) {}

  base::Result<engine::Result> Generate(const base::Context&, const engine::Request& req) override {
    // The request is recorded before the reply is checked, so calls beyond the script are still
    // counted before they fail.
    requests.push_back(req);
    if (requests.size() > replies_.size()) return base::Fail("no reply scripted");
    // The nth call gets the nth reply; for example, the second call reads replies_[1].
    const Reply& r = replies_[requests.size() - 1];
    engine::Result out;
    out.text = r.text;
    out.backend = r.backend;
    out.device = r.device;
    out.tokens_out = r.tokens;
    out.eval_tps = r.eval_tps;
    return out;
  }
  std::string Name() const override { return "scripted"; }
  // An empty capability is enough, because the hooks under test only call Generate and Name.
  engine::Capability Probe() override { return {}; }

  std::vector<engine::Request> requests;

 private:
  std::vector<Reply> replies_;
};

std::string Answered(const std::string& claim, const std::string& quote) {
  // Builds a reply in the grounded JSON shape: one claim citing evidence E1, quoting the text
  // given. The quote may or may not appear in the passages.
  base::Json reply = {{"schemaVersion", 1},
                      {"status", "answered"},
                      {"claims",
                       {{{"text", claim},
                         {"evidenceIds", {"E1"}},
                         {"quotes", {{{"evidenceId", "E1"}, {"text", quote}}}}}}},
                      {"limitations", base::Json::array()}};
  return reply.dump();
}

const std::vector<SourceFile> kGuide = {
    {"guide.md", "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n"},
};

// Indexes the files under tmp's docs folder as the collection "evaluation". A failure fails the
// test and returns an empty snapshot.
Snapshot Build(const testing::TempHome& tmp, const std::vector<SourceFile>& files) {
  Store store(tmp.Join("docs"));
  auto snap = BuildCollection(store, "evaluation", files);
  EXPECT_TRUE(snap) << snap.error().message();
  return snap ? std::move(*snap) : Snapshot();
}

engine::Request EvalRequest() {
  engine::Request req;
  // Each field differs from its default, so the tests can see which fields a hook copies and which
  // it replaces.
  req.model_path = "/models/m.gguf";
  req.model_ref = "/models/m.gguf";
  req.prompt = "What is the lockout code?";
  req.system = "the case's own system text";
  req.max_tokens = 32;
  req.temperature = 0.25;
  req.context = 4096;
  req.device = "cpu";
  return req;
}

TEST(SnapshotGenerator, RetrySumsTokensAndReportsTheLastCall) {
  testing::TempHome tmp;
  eval::GenerateFn hook = SnapshotGenerator(Build(tmp, kGuide), "Answer for field staff.");
  // The first reply quotes "9999 always", which is not in the guide, so the hook asks again. The
  // second quotes the guide word for word and is accepted.
  ScriptedBackend backend({
      {Answered("The code is 9999.", "The lockout code is 9999 always."), "first", "gpu", 7, 3},
      {Answered("The code is 4471.", "The lockout code is 4471."), "second", "cpu", 5, 9.5},
  });
  auto ctx = base::Context::Background();
  auto got = hook(*ctx, backend, EvalRequest());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->text, StartsWith("status: answered\n"));
  EXPECT_THAT(got->text, HasSubstr("The code is 4471."));
  // Tokens add up over both calls (7 + 5 = 12). Backend, device and speed come from the last call
  // only.
  EXPECT_EQ(got->tokens_out, 12);
  EXPECT_EQ(got->backend, "second");
  EXPECT_EQ(got->device, "cpu");
  EXPECT_EQ(got->eval_tps, 9.5);

  // Each model call is a copy of the evaluation request in the grounded
  // format: the rules and the app's guidance as system text, the passages
  // and question as prompt.
  ASSERT_EQ(backend.requests.size(), 2u);
  const engine::Request& req = backend.requests[0];
  EXPECT_EQ(req.model_path, "/models/m.gguf");
  EXPECT_EQ(req.model_ref, "/models/m.gguf");
  EXPECT_EQ(req.temperature, 0.25);
  EXPECT_EQ(req.context, 4096);
  EXPECT_EQ(req.device, "cpu");
  EXPECT_TRUE(req.chat);
  // The case's max_tokens of 32 is replaced by the grounded answer's own budget; the other request
  // fields are copied.
  EXPECT_EQ(req.max_tokens, kAnswerTokens);
  EXPECT_THAT(req.system, HasSubstr("Answer for field staff."));
  EXPECT_THAT(req.prompt, HasSubstr("The lockout code is 4471."));
  EXPECT_THAT(req.prompt, HasSubstr("What is the lockout code?"));
  EXPECT_FALSE(req.json_schema.empty());
}

TEST(SnapshotGenerator, WithoutEvidenceNoModelIsCalled) {
  testing::TempHome tmp;
  eval::GenerateFn hook = SnapshotGenerator(Build(tmp, kGuide), "");
  ScriptedBackend backend({});
  engine::Request req = EvalRequest();
  // A question with no matching passage gets insufficient_evidence without a model call. The
  // backend name comes from Name() and the device from the request.
  req.prompt = "zebra migration";
  auto ctx = base::Context::Background();
  auto got = hook(*ctx, backend, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->text, StartsWith("status: insufficient_evidence\n"));
  EXPECT_EQ(got->backend, "scripted");
  EXPECT_EQ(got->device, "cpu");
  EXPECT_EQ(got->tokens_out, 0);
  EXPECT_TRUE(backend.requests.empty());

  // A model that fails is the hook's failure.
  ScriptedBackend broken({});
  // The lockout question finds evidence, so the model is called, and its error comes back
  // unchanged.
  auto failed = hook(*ctx, broken, EvalRequest());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no reply scripted");
}

TEST(EvalGenerator, TakesTheSuitesDocumentsElseTheUnitsAndCleansUp) {
  testing::TempHome tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path());
  // Counts the per-evaluation index folders the hook creates under TMPDIR.
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& n : base::ReadDirNames(tmp.path()).value_or(std::vector<std::string>{}))
      if (n.starts_with("kelto-docs-eval-")) out.push_back(n);
    return out;
  };
  std::string unit = tmp.Join("unit");
  testing::WriteTestFile(base::JoinPath(unit, "guide.md"), kGuide[0].data);
  testing::WriteTestFile(base::JoinPath(unit, "evals/suite.yaml"),
                         "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: s\ncases:\n"
                         "  - name: c\n    prompt: What is the lockout code?\n"
                         "    expect: {contains: [\"4471\"]}\n");
  auto suite = eval::Load(base::JoinPath(unit, "evals/suite.yaml"));
  ASSERT_TRUE(suite) << suite.error().message();
  manifest::Manifest m;
  m.name = "manual";
  m.version = "1.0.0";

  // Neither the suite nor the unit has documents.
  auto none = EvalGenerator(*suite, m, unit);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "manual:1.0.0 answers from documents, so its eval suite must list documents: to "
            "index, or the unit must ship some (documents.sources)");
  EXPECT_TRUE(leftovers().empty());

  // A shipped document that cannot be indexed: nothing remains either.
  testing::WriteTestFile(base::JoinPath(unit, "big.txt"), std::string(20 << 20, 'a'));
  m.documents = manifest::Documents{};
  m.documents->sources = {"big.txt"};
  auto big = EvalGenerator(*suite, m, unit);
  ASSERT_FALSE(big);
  EXPECT_EQ(CodeOf(big.error()), "TOO_LARGE");
  EXPECT_TRUE(leftovers().empty());

  m.documents->sources = {"guide.md"};
  auto hook = EvalGenerator(*suite, m, unit);
  ASSERT_TRUE(hook) << hook.error().message();
  // A working hook keeps exactly one index folder until cleanup.
  EXPECT_EQ(leftovers().size(), 1u);
  ScriptedBackend backend(
      {{Answered("The code is 4471.", "The lockout code is 4471."), "b", "cpu"}});
  auto ctx = base::Context::Background();
  auto got = hook->generate(*ctx, backend, EvalRequest());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->text, StartsWith("status: answered\n"));
  EXPECT_TRUE(hook->cleanup());
  EXPECT_TRUE(leftovers().empty());
  // Cleanup returns true again once nothing is left.
  EXPECT_TRUE(hook->cleanup());  // a second run has nothing left to do

  // A hook dropped without its cleanup leaves nothing behind either.
  {
    // Leaving this scope destroys the hook, and that removes its folder without calling cleanup.
    auto dropped = EvalGenerator(*suite, m, unit);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(leftovers().size(), 1u);
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kelto::runpath
