// The report's derived values, its text and its JSON form.

#include "eval/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "eval_testing.h"

namespace kelto::eval {
namespace {

using testing::CaseOf;
using testing::ExpectGolden;
using testing::Target;
using testing::Unusable;

// A report with every part the text shows: a unit with its digest, a model
// with quantisation and digest, three targets (one unusable), failing,
// flaky and erroring cases, and a gate.
Report FullReport() {
  // Two of three runs pass, with one failed "contains" check recorded.
  CaseResult capital = CaseOf("capital", 3, 2);
  capital.failures = {{"contains", "Paris", false, ""}};
  capital.output = "It is\n\n  Lyon,   I think";
  CaseResult math = CaseOf("math", 3, 0);
  math.failures = {{"equals", "4", false, ""}, {"max_words", "<= 3", false, "got 12 words"}};
  // A 170-character output for the golden text to show.
  math.output = std::string(170, 'x');
  CaseResult summary = CaseOf("summary with a name longer than forty characters", 1, 1);
  // A two-line error on a case that itself passed its one run.
  summary.error = "llama-server: HTTP 500\nmore detail";

  Report r;
  r.id = "20250102T030405Z-support";
  r.suite = "support";
  r.suite_path = "evals/suite.yaml";
  r.unit = "helper:1.2.0";
  r.unit_digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  r.model = "hf:org/repo/model.Q4_K_M.gguf";
  r.model_digest = "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  r.model_quant = "Q4_K_M";
  r.model_params = "7B";
  r.model_size = 4368438272;
  // The CPU name holds "<", ">" and "&" so the golden JSON shows them escaped.
  r.host = hardware::Report{
      .os = "linux",
      .arch = "amd64",
      .cpu_model = "Test CPU <9000> & co",
      .cpu_cores = 8,
      .total_ram_mb = 16384,
      .devices = {{.device_class = "cpu", .vendor = "generic", .name = "Test CPU"}}};
  r.repeats = 3;
  r.temperature = 0.7;
  r.max_tokens = 256;
  r.targets.push_back(
      Target("llama.cpp/server", "gpu", {CaseOf("greet", 3, 3), capital, math, summary}, 42.125));
  r.targets.push_back(Target("llama.cpp", "cpu",
                             {CaseOf("greet", 3, 3), CaseOf("capital", 3, 3), CaseOf("math", 3, 3),
                              CaseOf("summary with a name longer than forty characters", 3, 3)},
                             9.5));
  // The unusable target gets a note as well, so the text shows notes beside errors.
  r.targets.push_back(Unusable("ollama", "auto", "connection refused\nis the daemon running?"));
  r.targets[2].note = "backend selects its own device";
  r.gate = Gate{.min_passed = 3, .required = {"greet", "math"}};
  // Verdicts are set by hand, one per target in order, not worked out from the gate. The first
  // passes 1 of 4 and misses math, the second passes all 4, and the unusable third passes none.
  r.verdicts = {
      {.passed = false,
       .cases = 4,
       .cases_ok = 1,
       .min_passed = 3,
       .required = {"greet", "math"},
       .reasons = {"1 of 4 cases passed; at least 3 must", "required case math did not pass"}},
      {.passed = true, .cases = 4, .cases_ok = 4, .min_passed = 3, .required = {"greet", "math"}},
      {.passed = false,
       .cases = 4,
       .min_passed = 3,
       .required = {"greet", "math"},
       .reasons = {"0 of 4 cases passed; at least 3 must", "required case greet did not pass",
                   "required case math did not pass"}},
  };
  // A +2 hour offset, which the round-trip test expects back as 7200 seconds.
  r.timestamp = base::Time{1735787045, 250000000, 2 * 3600};
  // Read back through Took() as a duration of exactly 1500000123 ns.
  r.took_ns = 1500000123;
  return r;
}

// The whole text is compared with the stored golden file report.txt.
TEST(ReportText, FullReport) { ExpectGolden("report.txt", FullReport().String()); }

TEST(ReportText, SparseReport) {
  // No unit, no quantisation, no host, one target: no "Best:" line.
  Report r;
  r.suite = "tiny";
  r.model = "./m.gguf";
  r.repeats = 1;
  r.max_tokens = 256;
  r.targets.push_back(Target("llama.cpp", "cpu", {CaseOf("only", 1, 1)}, 3));
  // With no unit or host those lines are absent. The missing quantisation reads "quant unknown",
  // and one target prints no "Best:" line.
  EXPECT_EQ(r.String(),
            "Suite:    tiny (1 cases × 1 repeat(s))\n"
            "Model:    ./m.gguf · quant unknown\n"
            "Sampling: temperature 0.00 · max 256 tokens\n"
            "\n"
            "  DEVICE   BACKEND              PASS     RATE   FLAKY       tok/s\n"
            "  ───────────────────────────────────────────────────────────────\n"
            "  CPU      llama.cpp             1/1   100.0%       0        3.00\n");
}

// With every target unusable there are no cases to count, so the header reads 0 cases and Best is
// null.
TEST(ReportText, EveryTargetUnusable) {
  Report r;
  r.suite = "tiny";
  r.repeats = 1;
  r.targets.push_back(Unusable("llama.cpp", "cpu", "boom"));
  r.targets.push_back(Unusable("llama.cpp/server", "cpu", "bang"));
  EXPECT_EQ(r.Best(), nullptr);
  std::string text = r.String();
  EXPECT_TRUE(text.starts_with("Suite:    tiny (0 cases × 1 repeat(s))\n")) << text;
  EXPECT_EQ(text.find("Best:"), std::string::npos) << text;
}

// The unusable target is skipped. The GPU and CPU targets both pass 1 of 2, so the earlier GPU
// target wins the tie.
TEST(ReportBest, EqualRatesKeepTheEarlierTarget) {
  Report r;
  r.targets.push_back(Unusable("ollama", "auto", "down"));
  r.targets.push_back(Target("llama.cpp", "gpu", {CaseOf("a", 1, 1), CaseOf("b", 1, 0)}));
  r.targets.push_back(Target("llama.cpp", "cpu", {CaseOf("a", 1, 0), CaseOf("b", 1, 1)}));
  ASSERT_NE(r.Best(), nullptr);
  EXPECT_EQ(r.Best()->Label(), "llama.cpp/gpu");
  EXPECT_NE(r.String().find("\nBest: llama.cpp/gpu at 50.0%\n"), std::string::npos);
  // A later target at 100% outranks both, since the earlier one wins only on equal rates.
  r.targets.push_back(Target("llama.cpp/server", "cpu", {CaseOf("a", 1, 1), CaseOf("b", 1, 1)}));
  EXPECT_EQ(r.Best()->Label(), "llama.cpp/server/cpu");
}

// Indented by two, and compared with the stored golden file report.json.
TEST(ReportJson, KeysAndForms) {
  // The form a saved report holds: keys in order, empty parts left out,
  // the local offset kept, the duration in integer nanoseconds, and "<",
  // ">", "&" escaped.
  ExpectGolden("report.json", base::ToJSON(base::EncodeJson(FullReport()), 2));
}

// Encoding, decoding and encoding again must give the same JSON.
TEST(ReportJson, ReadsBackWhatItWrites) {
  Report r = FullReport();
  base::Json j = base::EncodeJson(r);
  Report back;
  ASSERT_TRUE(base::DecodeJson(j, &back));
  EXPECT_EQ(base::ToJSON(base::EncodeJson(back)), base::ToJSON(j));
  EXPECT_EQ(back.timestamp.offset_seconds, 7200);
  EXPECT_EQ(back.Took(), base::Duration(1500000123));
}

}  // namespace
}  // namespace kelto::eval
