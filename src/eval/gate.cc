// The pass rule of a suite, applied to the cases of one target.

#include <fmt/format.h>

#include <set>
#include <string>

#include "eval/suite.h"

namespace kelto::eval {

// Without a stated gate, every case must pass: min_passed is the number of cases and no case is
// named as required.
Gate Suite::EffectiveGate() const {
  if (gate) return *gate;
  Gate all;
  all.min_passed = static_cast<int64_t>(cases.size());
  return all;
}

Verdict Suite::Judge(std::span<const CaseResult> results) const {
  Gate g = EffectiveGate();
  Verdict v;
  v.cases = static_cast<int64_t>(cases.size());
  v.min_passed = g.min_passed;
  v.required.assign(g.required.begin(), g.required.end());

  // A name counts as passed if any of its results passed, so several results under one name become
  // one entry.
  std::set<std::string, std::less<>> passed;
  for (const CaseResult& r : results) {
    if (r.Passed()) passed.insert(r.name);
  }
  // Counting walks the suite's cases, not the results, so a passing result that matches no case
  // adds nothing. With three cases and passing results for two, cases_ok is 2, and the default
  // gate (minimum 3) gives one reason.
  for (const Case& c : cases) {
    if (passed.contains(c.name)) ++v.cases_ok;
  }
  if (v.cases_ok < v.min_passed) {
    v.reasons.push_back(
        fmt::format("{} of {} cases passed; at least {} must", v.cases_ok, v.cases, v.min_passed));
  }
  for (const std::string& name : v.required) {
    if (!passed.contains(name))
      v.reasons.push_back(fmt::format("required case {} did not pass", name));
  }
  // The verdict passes only when neither the count nor any required case gave a reason.
  v.passed = v.reasons.empty();
  return v;
}

}  // namespace kelto::eval
