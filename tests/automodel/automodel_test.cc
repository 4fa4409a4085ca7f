// Automatic model choice: the strategies over candidate rows, and the choice
// among real candidate files over a scripted backend with the cache.

#include "automodel/automodel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "eval/suite.h"
#include "testing/testing.h"

namespace kelto::automodel {
namespace {

// Builds one candidate row for Pick from a pass count out of a total and a speed in tokens per
// second. Weight defaults to 1 and size to 0 bytes. Size matters only in the smallest_passing
// case, where 2 << 20 bytes is shown as "2 MB".
Considered Row(std::string source, int64_t passed, int64_t total, double tps, double weight = 1,
               int64_t size = 0) {
  return {.source = std::move(source),
          .passed = passed,
          .total = total,
          .tok_per_sec = tps,
          .size_bytes = size,
          .weight = weight};
}

// Each case gives rows in manifest order, the quality bar, the strategy name, and the index and
// reason Pick must return. best_eval_score ranks by pass rate, then weight, then speed, then
// manifest order, so 9/10 at weight 1 beats 8/10 at weight 5. Empty and unknown strategy names
// give the same best-score reason. Rows with a total of 0 are ranked by speed alone.
TEST(PickTest, Strategies) {
  struct Case {
    std::string name;
    std::vector<Considered> rows;
    int64_t min_quality = 0;
    std::string strategy;
    size_t want;
    std::string reason;
  } cases[] = {
      {"equal rates: the weight decides",
       {Row("a", 8, 10, 5, 1), Row("b", 8, 10, 1, 2)},
       0,
       "best_eval_score",
       1,
       "best score of 2 candidate(s): 8/10 at 1.0 tok/s"},
      {"a weight never beats a higher rate",
       {Row("a", 9, 10, 1, 1), Row("b", 8, 10, 9, 5)},
       0,
       "best_eval_score",
       0,
       "best score of 2 candidate(s): 9/10 at 1.0 tok/s"},
      {"equal rate and weight: the faster",
       {Row("a", 8, 10, 2), Row("b", 8, 10, 3)},
       0,
       "",
       1,
       "best score of 2 candidate(s): 8/10 at 3.0 tok/s"},
      {"all equal: manifest order",
       {Row("a", 8, 10, 2), Row("b", 8, 10, 2)},
       0,
       "anything",
       0,
       "best score of 2 candidate(s): 8/10 at 2.0 tok/s"},
      {"no suite",
       {Row("a", 0, 0, 2), Row("b", 0, 0, 7)},
       0,
       "best_eval_score",
       1,
       "fastest of 2 candidate(s); no suite to score against (7.0 tok/s)"},
      {"fastest passing ignores rows under the bar",
       {Row("a", 7, 10, 50), Row("b", 8, 10, 4), Row("c", 9, 10, 6)},
       8,
       "fastest_passing",
       2,
       "fastest of 2 candidate(s) meeting the bar (6.0 tok/s, 9/10)"},
      {"smallest passing, ties in manifest order",
       {Row("a", 9, 10, 1, 1, 3 << 20), Row("b", 8, 10, 1, 1, 2 << 20),
        Row("c", 10, 10, 1, 1, 2 << 20)},
       8,
       "smallest_passing",
       1,
       "smallest of 3 candidate(s) meeting the bar (2 MB, 8/10)"},
  };
  for (auto& c : cases) {
    manifest::Requirements req{.min_quality_score = c.min_quality};
    // Pick gets the rows themselves and may write into them. Its reason counts only the rows that
    // cleared the bar, as the "2 candidate(s)" of the fastest_passing case shows.
    auto got = Pick(c.rows, req, c.strategy);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first, c.want) << c.name;
    EXPECT_EQ(got->second, c.reason) << c.name;
  }
}

TEST(PickTest, QualityBarRejectsAndScoresAreFilled) {
  // A bar of 8 leaves only b, whose 9 of 10 passes, although a is five times faster.
  std::vector<Considered> rows = {Row("a", 7, 10, 5), Row("b", 9, 10, 1, 2)};
  auto got = Pick(rows, manifest::Requirements{.min_quality_score = 8}, "best_eval_score");
  ASSERT_TRUE(got);
  // Pick writes the rejection into the row it rejects, naming both the score and the bar.
  EXPECT_EQ(rows[0].rejected, "scored 7/10, below min_quality_score 8");
  // 180 equals b's 90 percent pass rate times its weight of 2.
  EXPECT_EQ(rows[1].score, 180);

  // One row is below the bar and the other is marked unavailable before Pick runs, so nothing can
  // be chosen.
  std::vector<Considered> low = {Row("a", 7, 10, 5)};
  low.push_back(Row("b", 0, 0, 0));
  low[1].rejected = "unavailable: gone";
  auto none = Pick(low, manifest::Requirements{.min_quality_score = 8}, "");
  ASSERT_FALSE(none);
  // The error lists every row with its reason on one indented line each, in manifest order, and
  // keeps the rejection that was set before the call.
  EXPECT_EQ(none.error().message(),
            "no candidate cleared the requirements:\n"
            "  a — scored 7/10, below min_quality_score 8\n"
            "  b — unavailable: gone");
}

// A backend that generates at a speed given per model file name.
class SpeedBackend : public engine::Backend {
 public:
  // Records the path, then fails for broken.gguf and cancels the shared context for
  // interrupted.gguf. Otherwise it returns four tokens, at 40 tok/s for fast.gguf and 10 tok/s for
  // any other file. fast.gguf answers "ok" only if the last message contains "two", so under the
  // two-case suite it passes "question two" and fails "question three", scoring 1/2.
  base::Result<engine::Result> Generate(const base::Context&, const engine::Request& req) override {
    // The path is recorded before any early return, so failed and interrupted runs are counted
    // too.
    paths.push_back(req.model_path);
    // Only the first line of this error shows in the rejection "could not run: exit status 1".
    if (base::BasePath(req.model_path) == "broken.gguf") return base::Errorf("exit status 1\nlog");
    // The run is interrupted while this one generates; it answers with what
    // it had, as an engine stopped midway does.
    if (base::BasePath(req.model_path) == "interrupted.gguf" && interrupt) interrupt->Cancel();
    double tps = base::BasePath(req.model_path) == "fast.gguf" ? 40 : 10;
    // The fast model only knows the answer to the first question.
    std::string text = base::BasePath(req.model_path) == "fast.gguf" &&
                               req.Conversation().back().content.find("two") == std::string::npos
                           ? "no idea"
                           : "ok";
    return engine::Result{.text = text,
                          .backend = "llama.cpp",
                          .device = req.device,
                          .tokens_out = 4,
                          .eval_tps = tps};
  }
  std::string Name() const override { return "llama.cpp"; }
  // Reports one cpu device and loading by path, and declares nothing about tool calls; the
  // tool-calling refusal case depends on this.
  engine::Capability Probe() override {
    return {
        .backend = "llama.cpp", .available = true, .devices = {"cpu"}, .accepts_model_path = true};
  }
  // Every model path handed to Generate, in call order. Tests clear it to count only the next
  // selection's runs.
  std::vector<std::string> paths;
  // Null unless a test sets it. When set, it is also the context the selection runs under, so
  // cancelling it inside Generate interrupts that same selection.
  base::ContextPtr interrupt;
};

class SelectTest : public ::testing::Test {
 protected:
  // Writes four tiny model files and one 3 MiB file, and puts the store inside the temporary home
  // so the bench cache lives there.
  void SetUp() override {
    for (const char* name : {"slow.gguf", "fast.gguf", "broken.gguf", "interrupted.gguf"}) {
      kelto::testing::WriteTestFile(home_.Join(name), "GGUF-bytes");
    }
    // 3 << 20 is 3145728 bytes, shown as "3 MB", which is over a max_size_mb of 2.
    kelto::testing::WriteTestFile(home_.Join("big.gguf"), std::string(3 << 20, 'x'));
    options_.store = store::Store{home_.Join("home")};
    options_.manifest.name = "helper";
    options_.manifest.version = "1.0.0";
    options_.model.id = "main";
    options_.backends = {backend_};
    options_.logf = [this](std::string_view line) { log_.emplace_back(line); };
  }
  void Candidates(std::vector<manifest::Candidate> cands) {
    options_.model.candidates.assign(cands.begin(), cands.end());
  }
  std::string Path(const char* name) { return home_.Join(name); }

  kelto::testing::TempHome home_;
  std::shared_ptr<SpeedBackend> backend_ = std::make_shared<SpeedBackend>();
  SelectOptions options_;
  std::vector<std::string> log_;
};

// The five candidates are slow; never-read, whose context 512 is below 2048; big, at 3 MB over 2
// MB; fast with weight 3; and broken. Only slow, fast and broken reach the backend. With no suite,
// the two that ran cleanly are ranked by speed, and fast wins at 40 tok/s.
TEST_F(SelectTest, RequirementsMeasureAndCache) {
  Candidates({
      {.source = Path("slow.gguf")},
      {.source = home_.Join("never-read.gguf"), .context = 512},  // rejected before resolving
      {.source = Path("big.gguf")},
      {.source = Path("fast.gguf"), .weight = 3},
      {.source = Path("broken.gguf")},
  });
  // The decision carries this model context of 4096, not a candidate's own context.
  options_.model.context = 4096;
  options_.model.requirements = manifest::Requirements{.min_context = 2048, .max_size_mb = 2};
  auto d = Select(*base::Context::Background(), options_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->source, Path("fast.gguf"));
  EXPECT_EQ(d->path, Path("fast.gguf"));
  EXPECT_EQ(d->context, 4096);
  EXPECT_EQ(d->profile, "default");
  EXPECT_EQ(d->strategy, "best_eval_score");
  EXPECT_EQ(d->reason, "fastest of 2 candidate(s); no suite to score against (40.0 tok/s)");
  ASSERT_EQ(d->considered.size(), 5u);
  EXPECT_EQ(d->considered[1].rejected, "context 512 < required 2048");
  EXPECT_EQ(d->considered[2].rejected, "3 MB > max_size_mb 2");
  EXPECT_EQ(d->considered[4].rejected, "could not run: exit status 1");
  EXPECT_TRUE(d->considered[3].selected);
  EXPECT_EQ(d->considered[3].weight, 3);
  EXPECT_EQ(d->considered[0].weight, 1);
  EXPECT_EQ(backend_->paths.size(), 3u);
  // never-read.gguf does not exist, yet it is skipped for its context rather than as unavailable,
  // so manifest requirements are checked before the file is resolved.
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "skip " + home_.Join("never-read.gguf") + " — context 512 < required 2048"),
            log_.end());
  std::string text = d->String();
  EXPECT_NE(text.find("  → " + Path("fast.gguf")), std::string::npos) << text;
  EXPECT_NE(text.find("rejected: 3 MB > max_size_mb 2"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("\nSelected " + Path("fast.gguf") +
                     " — fastest of 2 candidate(s); no suite to score against (40.0 tok/s)\n"))
      << text;

  // The second choice within the week measures nothing, except the broken
  // candidate, which left no entry behind.
  auto cache = bench::LoadCache(options_.store);
  ASSERT_TRUE(cache);
  // Only slow and fast were stored; the broken run left no entry.
  EXPECT_EQ(cache->entries.size(), 2u);
  // The second run reuses the two cached measurements and calls the backend only for broken.gguf.
  backend_->paths.clear();
  auto again = Select(*base::Context::Background(), options_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, Path("fast.gguf"));
  EXPECT_TRUE(again->considered[0].cached);
  EXPECT_TRUE(again->considered[3].cached);
  EXPECT_EQ(backend_->paths, std::vector<std::string>{Path("broken.gguf")});
  EXPECT_NE(again->String().find("cached"), std::string::npos);

  // Refresh measures again; no-save leaves the file alone.
  ASSERT_TRUE(bench::ClearCache(options_.store));
  // refresh makes the selection measure again, and no_save keeps it from writing the cleared cache
  // file back.
  options_.refresh = true;
  options_.no_save = true;
  backend_->paths.clear();
  ASSERT_TRUE(Select(*base::Context::Background(), options_));
  EXPECT_EQ(backend_->paths.size(), 3u);
  EXPECT_FALSE(base::Exists(bench::CachePath(options_.store)));
}

// An interrupted selection fails with its cause and measures nothing more;
// the cache keeps what was measured whole before the interruption, and
// nothing of the candidate it cut short.
TEST_F(SelectTest, AnInterruptionEndsTheSelectionAndKeepsNoPartialMeasure) {
  // slow runs to completion first, interrupted.gguf cancels the context during its own run, and
  // fast is never reached.
  Candidates({
      {.source = Path("slow.gguf")},
      {.source = Path("interrupted.gguf")},
      {.source = Path("fast.gguf")},
  });
  backend_->interrupt = base::Context::Background()->WithCancel();
  auto d = Select(*backend_->interrupt, options_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "model selection interrupted: context canceled");
  EXPECT_EQ(backend_->paths,
            (std::vector<std::string>{Path("slow.gguf"), Path("interrupted.gguf")}));
  auto cache = bench::LoadCache(options_.store);
  ASSERT_TRUE(cache) << cache.error().message();
  // Only slow's complete measurement was saved; the interrupted candidate left nothing.
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(cache->entries[0].model, Path("slow.gguf"));
}

// Every case fails before any model runs. The fixture sets no suite, so the quality bar cannot be
// met, and its backend cannot carry tool calls. The last case's message is compared only by
// prefix, because the unavailable reason goes on past the compared text.
TEST_F(SelectTest, Refusals) {
  struct Case {
    std::string name;
    std::vector<manifest::Candidate> candidates;
    int64_t min_context;
    std::string tool_calling;
    int64_t min_quality;
    std::string want;
  } cases[] = {
      {"no candidates",
       {},
       0,
       "",
       0,
       "model \"main\" declares no candidates; there is nothing to select between"},
      {"quality without suite",
       {{.source = "x"}},
       0,
       "",
       3,
       "model \"main\" requires min_quality_score 3 but the unit has no eval suite — quality is "
       "measured by running the suite, so add one under evals/"},
      {"tools without a capable backend",
       {{.source = "x"}},
       0,
       "required",
       0,
       "model \"main\" requires tool calling, but no installed backend can carry tool calls — run "
       "`kelto doctor`"},
      {"nothing usable",
       {{.source = "/nonexistent/a.gguf"}, {.source = "b", .context = 100}},
       200,
       "",
       0,
       "no candidate for model \"main\" met the requirements:\n"
       "  /nonexistent/a.gguf — unavailable: "},
  };
  for (auto& c : cases) {
    Candidates(c.candidates);
    manifest::Requirements req;
    req.min_context = c.min_context;
    req.tool_calling = c.tool_calling;
    req.min_quality_score = c.min_quality;
    // Requirements are rebuilt for each case, so no bar from an earlier case carries over.
    options_.model.requirements = req;
    auto d = Select(*base::Context::Background(), options_);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().message().starts_with(c.want)) << c.name << ": " << d.error().message();
  }
  EXPECT_TRUE(backend_->paths.empty());
}

// The pass rate comes from running the suite. fast scores 1/2 and falls under the bar of 2, so
// slow at 2/2 is the only passing candidate, though four times slower.
TEST_F(SelectTest, QualityFromTheSuiteBeatsSpeed) {
  auto suite = eval::Parse(
      "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: s\ncases:\n"
      "  - {name: one, prompt: question two, expect: {contains: [ok]}}\n"
      "  - {name: two, prompt: question three, expect: {contains: [ok]}}\n");
  ASSERT_TRUE(suite) << suite.error().message();
  // options_ points into suite, which must outlive every Select call in this test.
  options_.suite = &*suite;
  options_.suite_path = "evals/suite.yaml";
  options_.unit_digest = "sha256:" + std::string(64, 'a');
  Candidates({{.source = Path("fast.gguf")}, {.source = Path("slow.gguf")}});
  options_.model.requirements = manifest::Requirements{.min_quality_score = 2};
  auto d = Select(*base::Context::Background(), options_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->source, Path("slow.gguf"));
  EXPECT_EQ(d->considered[0].rejected, "scored 1/2, below min_quality_score 2");
  EXPECT_EQ(d->reason, "best score of 1 candidate(s): 2/2 at 10.0 tok/s");
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "evaluating " + Path("slow.gguf") + " against 2 case(s)…"),
            log_.end());
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      Path("slow.gguf") + " — 2/2 at 10.0 tok/s (llama.cpp/cpu)"),
            log_.end());

  // Another build of the unit does not reuse these figures.
  backend_->paths.clear();
  // Under a different unit digest the cached figures are not reused, so the backend runs again.
  options_.unit_digest = "sha256:" + std::string(64, 'b');
  ASSERT_TRUE(Select(*base::Context::Background(), options_));
  EXPECT_FALSE(backend_->paths.empty());
}

}  // namespace
}  // namespace kelto::automodel
