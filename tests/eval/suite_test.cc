/*
 * Tests how eval suites are parsed from YAML and how an expectation's checks judge an answer. They
 * also cover how a gate turns case results into a verdict, how a case result's status is derived,
 * and the JSON keys results are written with. Parse is driven by data files, each optionally
 * paired with its exact error text. Expect::Check is driven by a table of YAML expectations. Judge
 * combines the suite's effective gate with a list of per-case results.
 */
#include "eval/suite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_fields.h"
#include "strictyaml/strictyaml.h"
#include "testing/testing.h"

namespace kelto::eval {
namespace {

// The data directory comes from the build-time KELTO_TEST_DATA define.
const std::string kData = KELTO_TEST_DATA;

// Each cases/<name>.yaml is parsed; <name>.err, when present, holds the exact
// error text, else the suite must parse.
TEST(SuiteCases, EachCaseGivesItsExpectedOutcome) {
  for (const auto& c : kelto::testing::ReadCaseFiles(kData + "/cases")) {
    SCOPED_TRACE(c.path);
    // Errors are compared as exact text, so any wording change in Parse needs the matching .err
    // file changed too.
    auto suite = Parse(c.text);
    if (c.error) {
      ASSERT_FALSE(suite.has_value());
      EXPECT_EQ(suite.error().message(), *c.error);
    } else {
      EXPECT_TRUE(suite.has_value()) << suite.error().message();
    }
  }
}

// full.yaml sets every key, and each one must land in its field. A temperature of 2.0 is accepted.
TEST(SuiteParse, ReadsEveryKey) {
  auto suite = Parse(kelto::testing::ReadTestFile(kData + "/cases/full.yaml"));
  ASSERT_TRUE(suite) << suite.error().message();
  EXPECT_EQ(suite->name, "support answers");
  EXPECT_EQ(suite->description, "checks the support bot");
  EXPECT_EQ(suite->temperature, 2.0);
  EXPECT_EQ(suite->max_tokens, 128);
  EXPECT_TRUE(suite->case_sensitive);
  EXPECT_EQ(suite->system, "You answer briefly.");
  ASSERT_TRUE(suite->gate);
  EXPECT_EQ(suite->gate->min_passed, 2);
  EXPECT_EQ(suite->gate->required, (std::vector<std::string>{"greets"}));
  EXPECT_EQ(suite->documents, (std::vector<std::string>{"docs/guide.md", "faq.txt"}));
  ASSERT_EQ(suite->cases.size(), 2u);
  const Case& greets = suite->cases[0];
  EXPECT_EQ(greets.system, "Be warm.");
  EXPECT_EQ(greets.max_tokens, 16);
  EXPECT_EQ(greets.expect.equals, "Hello!");
  EXPECT_EQ(greets.expect.one_of, (std::vector<std::string>{"Hello", "Hi"}));
  EXPECT_EQ(greets.expect.max_words, 5);
  const Case& log = suite->cases[1];
  EXPECT_EQ(log.input, "logs/app.log");
  EXPECT_TRUE(log.expect.cites_input);
  EXPECT_TRUE(log.expect.json);
  // Parse alone reads no file.
  EXPECT_FALSE(log.input_resolved);
  // Documents are listed but unresolved, so DocumentFiles stays empty until the suite is loaded
  // from its file.
  EXPECT_TRUE(suite->DocumentFiles().empty());
  EXPECT_FALSE(suite->DocumentsResolved());
}

// An absent temperature leaves the optional empty, while an explicit 0 is kept as a value; both
// validate.
TEST(SuiteParse, AbsentAndZeroTemperatureBothValidate) {
  auto absent = Parse(kelto::testing::ReadTestFile(kData + "/cases/minimal.yaml"));
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->temperature.has_value());
  auto zero = Parse(kelto::testing::ReadTestFile(kData + "/cases/gate-all-cases.yaml"));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->temperature, 0.0);
}

// Expectations written as a suite writes them.
Expect Exp(std::string_view yaml) {
  // Exp decodes a flow-style mapping into an Expect exactly as a suite's expect key would be
  // decoded. A decode failure fails the test but still returns the partly filled Expect.
  Expect e;
  strictyaml::Decoder d;
  auto decoded = strictyaml::DecodeDocument(d, yaml, &e);
  EXPECT_TRUE(decoded) << yaml << ": " << decoded.error().message();
  return e;
}

// The assertions as a table: expectations, the answer, whether comparisons
// heed case, and the checks that must come out.
TEST(ExpectCheck, EveryKind) {
  // Without case sensitivity, case is folded for substrings, regex, equals and one_of, non-ASCII
  // letters included. ÄRGER is found in "kein ärger", and ^Yes matches "yes, indeed".
  const CaseSensitive no = CaseSensitive::kNo;
  const CaseSensitive yes = CaseSensitive::kYes;
  // Fenced JSON passes only when the fence is the whole answer. Prose before the fence fails,
  // while a one-line fence without newlines still passes.
  const std::string fenced = "```json\n{\"ok\": true}\n```";
  const struct {
    const char* expect;
    std::string answer;
    CaseSensitive sensitive;
    // contains, not_contains and regex give one Check per listed item. The others give one each.
    // equals shows the trimmed wanted text. one_of joins its options with " | " and names the
    // first option in list order that is found, so "indeed" wins over "yes" though it comes later
    // in the answer. max_words reports "got N words" even when it passes.
    std::vector<Check> want;
  } rows[] = {
      // Substrings, with and without case.
      {"{contains: [Paris, france]}",
       "PARIS is in France",
       no,
       {{"contains", "Paris", true, ""}, {"contains", "france", true, ""}}},
      {"{contains: [paris]}", "Paris", yes, {{"contains", "paris", false, ""}}},
      {"{contains: [ÄRGER]}", "kein ärger", no, {{"contains", "ÄRGER", true, ""}}},
      {"{contains: ['']}", "anything", yes, {{"contains", "", true, ""}}},
      {"{not_contains: [error, Sorry]}",
       "sorry, no",
       no,
       {{"not_contains", "error", true, ""}, {"not_contains", "Sorry", false, ""}}},
      // Patterns match the answer as produced, anywhere in it.
      {"{regex: [^Yes]}", "yes, indeed", no, {{"regex", "^Yes", true, ""}}},
      {"{regex: [^Yes]}", "yes, indeed", yes, {{"regex", "^Yes", false, ""}}},
      {"{regex: ['\\d{3}']}", "code 404 here", yes, {{"regex", "\\d{3}", true, ""}}},
      {"{regex: ['(open']}",
       "(open",
       yes,
       {{"regex", "(open", false, "invalid pattern: missing ): (open"}}},
      // The whole answer, blanks around it ignored.
      {"{equals: '  Yes '}", "yes\n", no, {{"equals", "Yes", true, ""}}},
      {"{equals: 'Yes'}", "yes", yes, {{"equals", "Yes", false, ""}}},
      {"{equals: 'yes'}", "yes, indeed", no, {{"equals", "yes", false, ""}}},
      // The first option found, in list order.
      {"{one_of: ['no', 'yes']}", "Yes, indeed", no, {{"one_of", "no | yes", true, "matched yes"}}},
      {"{one_of: [indeed, 'yes']}",
       "Yes, indeed",
       no,
       {{"one_of", "indeed | yes", true, "matched indeed"}}},
      {"{one_of: ['no', 'yes']}", "Yes, indeed", yes, {{"one_of", "no | yes", false, ""}}},
      // JSON, bare or in a fence.
      {"{json: true}", fenced, yes, {{"json", "valid JSON", true, ""}}},
      {"{json: true}", " 42 ", yes, {{"json", "valid JSON", true, ""}}},
      {"{json: true}", "[1, \"two\"]", yes, {{"json", "valid JSON", true, ""}}},
      {"{json: true}", "```{\"a\":1}```", yes, {{"json", "valid JSON", true, ""}}},
      {"{json: true}",
       "Here it is:\n" + fenced,
       yes,
       {{"json", "valid JSON", false, "output is not valid JSON"}}},
      {"{json: true}", "{\"a\":", yes, {{"json", "valid JSON", false, "output is not valid JSON"}}},
      // Words are runs of anything but white space.
      {"{max_words: 3}",
       "one two\nthree  four",
       yes,
       {{"max_words", "<= 3", false, "got 4 words"}}},
      {"{max_words: 3}", " one\ttwo\nthree ", yes, {{"max_words", "<= 3", true, "got 3 words"}}},
      {"{}", "anything", yes, {}},
  };
  // Whole check lists are compared, so order, pass flags and details must all match. An empty
  // Expect gives no checks at all.
  for (const auto& row : rows) {
    EXPECT_EQ(Exp(row.expect).Check(row.answer, row.sensitive), row.want)
        << row.expect << " on " << row.answer;
  }
}

// Whatever order the fields are set in, the checks come out in a fixed order of kinds. cites_input
// is set here yet yields no check from Expect::Check.
TEST(ExpectCheck, ChecksComeInAFixedOrderAndCitationsAreLeftToTheRunner) {
  Expect e;
  e.max_words = 10;
  e.json = true;
  e.one_of = {"a"};
  e.equals = "a";
  e.regex = {"a"};
  e.not_contains = {"b"};
  e.contains = {"a"};
  e.cites_input = true;
  std::vector<std::string> kinds;
  for (const Check& c : e.Check("a", CaseSensitive::kYes)) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"contains", "not_contains", "regex", "equals",
                                             "one_of", "json", "max_words"}));
}

// IsEmpty is false once any single assertion is present. cites_input alone counts, and so does an
// equals of one blank, so presence matters rather than content.
TEST(ExpectIsEmpty, AnyOneAssertionCounts) {
  EXPECT_TRUE(Expect{}.IsEmpty());
  Expect cites;
  cites.cites_input = true;
  EXPECT_FALSE(cites.IsEmpty());
  Expect blank_equals;
  blank_equals.equals = " ";
  EXPECT_FALSE(blank_equals.IsEmpty());
}

// A case result with two runs, both passed, used where only the name matters.
CaseResult Passing(std::string name) { return {.name = std::move(name), .runs = 2, .passes = 2}; }

// Judge lists every unmet condition: the shortfall against min_passed, then each required case
// that did not pass, in the gate's order.
TEST(SuiteJudge, ReasonsForEveryUnmetCondition) {
  auto suite = Parse(R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: gated
gate: {min_passed: 2, required: [a, b]}
cases:
  - {name: a, prompt: p, expect: {contains: [x]}}
  - {name: b, prompt: p, expect: {contains: [x]}}
  - {name: c, prompt: p, expect: {contains: [x]}}
)");
  ASSERT_TRUE(suite) << suite.error().message();

  // With no results, 0 of 3 cases are ok, and each required case also adds its own reason.
  Verdict none = suite->Judge({});
  EXPECT_EQ(none,
            (Verdict{.passed = false,
                     .cases = 3,
                     .cases_ok = 0,
                     .min_passed = 2,
                     .required = {"a", "b"},
                     .reasons = {"0 of 3 cases passed; at least 2 must",
                                 "required case a did not pass", "required case b did not pass"}}));

  // A case that failed a run, one with an error, one never run, and a result
  // that is not a case of the suite.
  CaseResult flaky{.name = "b", .runs = 3, .passes = 2, .flaky = true};
  CaseResult errored{.name = "c", .runs = 1, .passes = 1, .error = "context deadline exceeded"};
  // Only a counts as passed. b is flaky; c has an error despite passing its run; and stranger is
  // not a case of the suite. That gives 1 of 3.
  std::vector<CaseResult> mixed = {Passing("a"), flaky, errored, Passing("stranger")};
  Verdict v = suite->Judge(mixed);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.cases_ok, 1);
  EXPECT_EQ(v.reasons, (std::vector<std::string>{"1 of 3 cases passed; at least 2 must",
                                                 "required case b did not pass"}));

  // The order of the results does not matter; all three pass, so there are no reasons.
  std::vector<CaseResult> enough = {Passing("c"), Passing("b"), Passing("a")};
  v = suite->Judge(enough);
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.cases_ok, 3);
  EXPECT_TRUE(v.reasons.empty());

  // Two passing cases, but a required one is missing.
  std::vector<CaseResult> without_b = {Passing("a"), Passing("c")};
  // a and c meet min_passed 2, but required case b is absent, giving just the one reason.
  v = suite->Judge(without_b);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.reasons, (std::vector<std::string>{"required case b did not pass"}));
}

// Without a gate, the effective gate's min_passed equals the suite's case count, here 1, with
// nothing required, so every case must pass.
TEST(SuiteJudge, WithoutAGateEveryCaseMustPass) {
  auto suite = Parse(kelto::testing::ReadTestFile(kData + "/cases/minimal.yaml"));
  ASSERT_TRUE(suite) << suite.error().message();
  Gate g = suite->EffectiveGate();
  EXPECT_EQ(g.min_passed, 1);
  EXPECT_TRUE(g.required.empty());
  std::vector<CaseResult> failed = {{.name = "one", .runs = 1, .passes = 0}};
  Verdict v = suite->Judge(failed);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.reasons, (std::vector<std::string>{"0 of 1 cases passed; at least 1 must"}));
  std::vector<CaseResult> passed = {Passing("one")};
  EXPECT_TRUE(suite->Judge(passed).passed);
}

// An error outranks passes. Flaky means not passed even when some runs passed. Zero runs counts as
// fail.
TEST(CaseResultStatus, FromRunsPassesAndError) {
  struct Row {
    CaseResult r;
    bool passed;
    const char* status;
  } rows[] = {
      {{.runs = 2, .passes = 2}, true, "pass"},
      {{.runs = 2, .passes = 0}, false, "fail"},
      {{.runs = 0, .passes = 0}, false, "fail"},
      {{.runs = 3, .passes = 1, .flaky = true}, false, "flaky"},
      {{.runs = 1, .passes = 1, .error = "boom"}, false, "error"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.r.Passed(), row.passed) << row.status;
    EXPECT_EQ(row.r.Status(), row.status);
  }
}

// Keys are camelCase, and empty or false fields are left out. Verdict writes no required or
// reasons, and Check writes no empty detail. With -1 the output has no whitespace.
TEST(ResultsJson, KeysAsReportsWriteThem) {
  Verdict v{.passed = true, .cases = 2, .cases_ok = 2, .min_passed = 2};
  EXPECT_EQ(base::ToJSON(base::EncodeJson(v), -1),
            R"({"passed":true,"cases":2,"casesPassed":2,"minPassed":2})");
  Gate g{.min_passed = 1, .required = {"a"}};
  EXPECT_EQ(base::ToJSON(base::EncodeJson(g), -1), R"({"minPassed":1,"required":["a"]})");
  Check c{.kind = "json", .want = "valid JSON", .pass = true};
  EXPECT_EQ(base::ToJSON(base::EncodeJson(c), -1),
            R"({"kind":"json","want":"valid JSON","pass":true})");
}

}  // namespace
}  // namespace kelto::eval
