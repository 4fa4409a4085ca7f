// Comparing two reports.

#include "eval/diff.h"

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

// No runs and no passes, with an error set: the status CaseMarkers calls error.
CaseResult Errored(std::string name) {
  CaseResult c = CaseOf(std::move(name), 0, 0);
  c.error = "boom";
  return c;
}

// The cpu target scores 60%: greet, capital and old name pass, math fails and wobbly (3, 2) does
// not count as a pass, so 3 of 5 cases pass; the gpu target scores 50%, greet passing and math
// failing.
Report Before() {
  Report r;
  r.id = "20250101T000000Z-support";
  r.suite = "support";
  r.unit = "helper:1.0";
  r.unit_digest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
  r.model_digest = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  r.temperature = 0.7;
  r.targets.push_back(Target("llama.cpp", "cpu",
                             {CaseOf("greet", 3, 3), CaseOf("capital", 3, 3), CaseOf("math", 3, 0),
                              CaseOf("old name", 3, 3), CaseOf("wobbly", 3, 2)}));
  r.targets.push_back(Target("llama.cpp", "gpu", {CaseOf("greet", 1, 1), CaseOf("math", 1, 0)}));
  return r;
}

// Against Before nearly everything differs: the unit version, both digests, a temperature off by a
// tiny amount, capital losing a pass, math erroring, old name replaced by new name, wobbly passing
// throughout, and the gpu target replaced by llama.cpp/server on cpu.
Report After() {
  Report r;
  r.id = "20250102T000000Z-support";
  r.suite = "support";
  r.unit = "helper:1.1";
  r.unit_digest = "sha256:2222222222222222222222222222222222222222222222222222222222222222";
  r.model_digest = "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  r.temperature = 0.70000001;
  r.targets.push_back(Target("llama.cpp", "cpu",
                             {CaseOf("greet", 3, 3), CaseOf("capital", 3, 2), Errored("math"),
                              CaseOf("new name", 3, 3), CaseOf("wobbly", 3, 3)}));
  r.targets.push_back(
      Target("llama.cpp/server", "cpu", {CaseOf("greet", 1, 1), CaseOf("math", 1, 0)}));
  return r;
}

TEST(Diff, GoldenText) {
  DiffReport d = Diff(Before(), After());
  EXPECT_FALSE(d.comparable);
  // On llama.cpp/cpu, capital (pass to flaky) and old name (pass to absent) are regressions by the
  // rules CaseMarkers checks.
  EXPECT_EQ(d.Regressions(), 3);
  // The whole text is compared against the stored diff.txt.
  ExpectGolden("diff.txt", d.String());
}

TEST(Diff, CaseMarkers) {
  struct {
    std::string before, after, marker;
    bool regressed;
  } cases[] = {
      {"flaky", "pass", "+", false},  {"pass", "flaky", "-", true},  {"fail", "error", "~", false},
      {"absent", "pass", "+", false}, {"pass", "absent", "-", true}, {"absent", "fail", "~", false},
  };
  for (const auto& c : cases) {
    CaseDelta d{"x", c.before, c.after};
    EXPECT_TRUE(d.Changed());
    EXPECT_EQ(d.Regressed(), c.regressed) << c.before << " " << c.after;
    EXPECT_EQ(d.Fixed(), c.marker == "+") << c.before << " " << c.after;
  }
}

TEST(Diff, ReportWithItselfIsComparableAndUnchanged) {
  Report r = Before();
  DiffReport d = Diff(r, r);
  EXPECT_TRUE(d.comparable);
  EXPECT_EQ(d.Regressions(), 0);
  // Rates count whole cases: 3 of 5 on cpu is 60.0%, 1 of 2 on gpu is 50.0%, and an unchanged
  // target says so on its own line.
  EXPECT_EQ(d.String(),
            "Comparing 20250101T000000Z-support → 20250101T000000Z-support\n"
            "\n"
            "llama.cpp/cpu  60.0% → 60.0% (+0.0 pts)\n"
            "  no case changed status\n"
            "\n"
            "llama.cpp/gpu  50.0% → 50.0% (+0.0 pts)\n"
            "  no case changed status\n");
}

TEST(Diff, MissingDigestsAreNoMismatch) {
  Report a = Before();
  Report b = Before();
  b.id = "later";
  // A digest left blank on either side is no difference, and a target present in only one report
  // does not make the pair incomparable, in either direction.
  b.unit_digest.clear();
  b.model_digest = "";
  a.targets.push_back(Unusable("ollama", "auto", "down"));
  EXPECT_TRUE(Diff(a, b).comparable);
  EXPECT_TRUE(Diff(b, a).comparable);
}

TEST(Diff, ReportsWithoutTargets) {
  Report a;
  a.id = "a";
  a.suite = "one";
  Report b;
  b.id = "b";
  b.suite = "two";
  DiffReport d = Diff(a, b);
  // With the suites differing and no targets, the text holds only the heading and the mismatch
  // list.
  EXPECT_EQ(d.String(),
            "Comparing a → b\n"
            "\n"
            "These runs are not directly comparable:\n"
            "  - different suites: \"one\" vs \"two\"\n");
  base::Json j = base::EncodeJson(d);
  // No targets encode as null, not as an empty array.
  EXPECT_TRUE(j["targets"].is_null());
  EXPECT_EQ(base::ToJSON(j, -1),
            R"({"before_id":"a","after_id":"b","targets":null,"comparable":false,)"
            R"("mismatches":["different suites: \"one\" vs \"two\""]})");
}

TEST(Diff, Json) {
  Report r = Before();
  base::Json j = base::EncodeJson(Diff(r, r));
  // Keys with nothing to say are left out: mismatches for a comparable pair, only_in for a target
  // that both reports have.
  EXPECT_FALSE(j.contains("mismatches"));
  EXPECT_FALSE(j["targets"][0].contains("only_in"));
  // Rates are written as percentages: 50 for 1 of 2.
  EXPECT_EQ(base::ToJSON(j["targets"][1], -1),
            R"({"target":"llama.cpp/gpu","before_rate":50,"after_rate":50,"cases":[)"
            R"({"name":"greet","before":"pass","after":"pass"},)"
            R"({"name":"math","before":"fail","after":"fail"}]})");
}

}  // namespace
}  // namespace kelto::eval
