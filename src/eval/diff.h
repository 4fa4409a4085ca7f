#pragma once

// The comparison of two evaluation reports, an earlier one ("before") and a
// later one ("after"): whether their settings allow a comparison, and per
// target label and case name how the outcome moved. Printed as text or JSON,
// never stored.

#include <string>
#include <vector>

#include "base/fields.h"
#include "eval/report.h"

namespace kelto::eval {

// One case of one target on both sides.
struct CaseDelta {
  std::string name;
  std::string before;  // "pass", "fail", "flaky", "error", or "absent"
  std::string after;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("before", before);
    v("after", after);
  }

  bool Changed() const { return before != after; }
  // Passed before and not after ("absent" included).
  bool Regressed() const { return before == "pass" && after != "pass"; }
  // Passes now and did not before.
  bool Fixed() const { return before != "pass" && after == "pass"; }

  bool operator==(const CaseDelta&) const = default;
};

// One target label on both sides.
struct TargetDelta {
  std::string target;            // "<backend>/<device>"
  double before_rate = 0;        // percent; 0 when only in the after report
  double after_rate = 0;         // percent; 0 when only in the before report
  std::vector<CaseDelta> cases;  // by name; null in JSON when neither side has one
  std::string only_in;           // "before" or "after" when the label is on one side

  template <typename V>
  void Fields(V& v) {
    v("target", target);
    v("before_rate", before_rate);
    v("after_rate", after_rate);
    v("cases", cases, base::kNullIfEmpty);
    v("only_in", only_in, base::kOmitEmpty);
  }

  // Percentage points gained (negative when lost).
  double RateDelta() const { return after_rate - before_rate; }
};

struct DiffReport {
  std::string before_id;
  std::string after_id;
  std::vector<TargetDelta> targets;  // by label; null in JSON when there is none
  bool comparable = false;           // no mismatch of settings
  std::vector<std::string> mismatches;

  template <typename V>
  void Fields(V& v) {
    v("before_id", before_id);
    v("after_id", after_id);
    v("targets", targets, base::kNullIfEmpty);
    v("comparable", comparable);
    v("mismatches", mismatches, base::kOmitEmpty);
  }

  // Cases, over all targets, that stopped passing.
  int Regressions() const;
  // The comparison as the eval commands print it.
  std::string String() const;
};

// Compares two reports. Never fails; mismatched settings are listed and the
// targets and cases compared all the same.
DiffReport Diff(const Report& before, const Report& after);

}  // namespace kelto::eval
