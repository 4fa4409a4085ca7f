#pragma once

// What evaluating answers gives: the outcome of one assertion on one answer
// (Check), of one case over its repeated runs (CaseResult), and of a gate on
// the cases of one backend/device target (Verdict). All three appear inside
// evaluation reports, under the JSON keys their `Fields` name.

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.h"

namespace kelto::eval {

// The outcome of one assertion on one answer.
struct Check {
  // "contains", "not_contains", "regex", "equals", "one_of", "json",
  // "max_words" or "cites_input".
  std::string kind;
  std::string want;    // what was expected, for people
  bool pass = false;   // whether the answer met it
  std::string detail;  // why, where there is something to say

  template <typename V>
  void Fields(V& v) {
    v("kind", kind);
    v("want", want, base::kOmitEmpty);
    v("pass", pass);
    v("detail", detail, base::kOmitEmpty);
  }

  bool operator==(const Check&) const = default;
};

// One case of a suite over its repeated runs on one target.
struct CaseResult {
  std::string name;
  int64_t runs = 0;             // generations that gave an answer
  int64_t passes = 0;           // answers whose checks all passed
  bool flaky = false;           // some but not all answers passed
  double eval_tps = 0;          // median generation speed of the runs
  std::vector<Check> failures;  // the failing checks of the first failing answer
  std::string output;           // an answer kept for display
  std::string error;            // what stopped the case's runs

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("runs", runs);
    v("passes", passes);
    v("flaky", flaky, base::kOmitEmpty);
    v("eval_tokens_per_sec", eval_tps, base::kOmitEmpty);
    v("failures", failures, base::kOmitEmpty);
    v("output", output, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
  }

  // At least one run, every run passed, and no error.
  bool Passed() const { return runs > 0 && runs == passes && error.empty(); }
  // "error", "pass", "fail" (nothing passed) or "flaky".
  std::string Status() const;

  bool operator==(const CaseResult&) const = default;
};

// A gate applied to the case results of one target.
struct Verdict {
  bool passed = false;                // true when there is no reason
  int64_t cases = 0;                  // cases of the suite
  int64_t cases_ok = 0;               // suite cases that passed
  int64_t min_passed = 0;             // the gate's minimum
  std::vector<std::string> required;  // the gate's required case names
  std::vector<std::string> reasons;   // one sentence per unmet condition

  template <typename V>
  void Fields(V& v) {
    v("passed", passed);
    v("cases", cases);
    v("casesPassed", cases_ok);
    v("minPassed", min_passed);
    v("required", required, base::kOmitEmpty);
    v("reasons", reasons, base::kOmitEmpty);
  }

  bool operator==(const Verdict&) const = default;
};

}  // namespace kelto::eval
