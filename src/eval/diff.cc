// Comparing two evaluation reports case by case.

#include "eval/diff.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "base/digest.h"
#include "base/strings.h"

namespace kelto::eval {
namespace {

// This status stands for a case or target missing from one side. CaseDelta counts pass → absent as
// a regression, so a dropped case is reported as lost.
constexpr std::string_view kAbsent = "absent";

// Targets by label; of two with one label the later counts.
std::map<std::string, const TargetResult*> ByLabel(const Report& r) {
  std::map<std::string, const TargetResult*> out;
  // The map holds pointers into r.targets, which stay valid only while the report lives; Diff uses
  // them within the call. With duplicate labels, the last target wins.
  for (const TargetResult& t : r.targets) out[t.Label()] = &t;
  return out;
}

// Case statuses by name; of two with one name the later counts.
std::map<std::string, std::string> Statuses(const TargetResult* t) {
  std::map<std::string, std::string> out;
  // A null target stands for the side where a label is missing. It gives no statuses, so every
  // case from the other side reads as absent there.
  if (t == nullptr) return out;
  for (const CaseResult& c : t->cases) out[c.name] = c.Status();
  return out;
}

// The keys of both maps, ascending by bytes.
template <typename V>
std::set<std::string> KeysOfBoth(const std::map<std::string, V>& a,
                                 const std::map<std::string, V>& b) {
  // std::set orders the keys and removes duplicates, which sets the output order of targets and
  // cases.
  std::set<std::string> keys;
  for (const auto& [key, value] : a) keys.insert(key);
  for (const auto& [key, value] : b) keys.insert(key);
  return keys;
}

// The value under `key`, or `missing` when there is none.
template <typename V>
V ValueOr(const std::map<std::string, V>& m, const std::string& key, V missing) {
  auto it = m.find(key);
  return it == m.end() ? missing : it->second;
}

}  // namespace

DiffReport Diff(const Report& before, const Report& after) {
  DiffReport d;
  d.before_id = before.id;
  d.after_id = after.id;

  if (before.suite != after.suite) {
    d.mismatches.push_back(fmt::format("different suites: {} vs {}", base::Quote(before.suite),
                                       base::Quote(after.suite)));
  }
  if (before.unit != after.unit) {
    d.mismatches.push_back(fmt::format("different units: {} vs {}", base::Quote(before.unit),
                                       base::Quote(after.unit)));
  }
  // Digests are compared only when both reports carry one; an empty digest on either side is never
  // a mismatch.
  if (!before.unit_digest.empty() && !after.unit_digest.empty() &&
      before.unit_digest != after.unit_digest) {
    d.mismatches.push_back(fmt::format("different unit builds: {} vs {}",
                                       base::Digest::ShortOf(before.unit_digest),
                                       base::Digest::ShortOf(after.unit_digest)));
  }
  if (!before.model_digest.empty() && !after.model_digest.empty() &&
      before.model_digest != after.model_digest) {
    d.mismatches.push_back(fmt::format("different model weights: {} vs {}",
                                       base::Digest::ShortOf(before.model_digest),
                                       base::Digest::ShortOf(after.model_digest)));
  }
  // Not-a-number differs from everything, itself included.
  if (!(before.temperature == after.temperature)) {
    d.mismatches.push_back(fmt::format("different temperature: {:.2f} vs {:.2f}",
                                       before.temperature, after.temperature));
  }
  // This is decided from settings alone; case results never affect it.
  d.comparable = d.mismatches.empty();

  const auto before_targets = ByLabel(before);
  const auto after_targets = ByLabel(after);
  for (const std::string& label : KeysOfBoth(before_targets, after_targets)) {
    const TargetResult* bt = ValueOr<const TargetResult*>(before_targets, label, nullptr);
    const TargetResult* at = ValueOr<const TargetResult*>(after_targets, label, nullptr);
    TargetDelta td{.target = label};
    // The missing side's rate stays 0, and only_in records which side has the label. Because each
    // label came from one of the two maps, at most one pointer is null.
    if (bt != nullptr) td.before_rate = bt->Rate();
    if (at != nullptr) td.after_rate = at->Rate();
    if (bt == nullptr) td.only_in = "after";
    if (at == nullptr) td.only_in = "before";

    const auto bs = Statuses(bt);
    const auto as = Statuses(at);
    const std::string absent(kAbsent);
    for (const std::string& name : KeysOfBoth(bs, as)) {
      // A case passing before and missing after gives {name, "pass", "absent"}, which counts as a
      // regression.
      td.cases.push_back({name, ValueOr(bs, name, absent), ValueOr(as, name, absent)});
    }
    d.targets.push_back(std::move(td));
  }
  return d;
}

int DiffReport::Regressions() const {
  int n = 0;
  for (const TargetDelta& t : targets) {
    // This counts over every target, including one present only in the before report. Three
    // passing cases there make three regressions.
    for (const CaseDelta& c : t.cases) n += c.Regressed() ? 1 : 0;
  }
  return n;
}

std::string DiffReport::String() const {
  std::string out = fmt::format("Comparing {} → {}\n", before_id, after_id);
  if (!comparable) {
    out += "\nThese runs are not directly comparable:\n";
    for (const std::string& m : mismatches) out += "  - " + m + "\n";
  }
  for (const TargetDelta& t : targets) {
    out += "\n" + t.target;
    // One-sided targets print no rate change, and for them the "no case changed status" line is
    // never printed.
    if (t.only_in == "after") {
      out += fmt::format("  (new target, {:.1f}%)\n", t.after_rate);
    } else if (t.only_in == "before") {
      out += fmt::format("  (only in {} — not evaluated in the newer run)\n", before_id);
    } else {
      out += fmt::format("  {:.1f}% → {:.1f}% ({:+.1f} pts)\n", t.before_rate, t.after_rate,
                         t.RateDelta());
    }
    bool any = false;
    for (const CaseDelta& c : t.cases) {
      if (!c.Changed()) continue;
      any = true;
      // "-" marks pass to anything else, "+" anything to pass, and "~" other moves such as fail to
      // flaky or flaky to absent.
      const char* marker = c.Regressed() ? "-" : c.Fixed() ? "+" : "~";
      out +=
          fmt::format("  {} {} {} → {}\n", marker, base::PadRight(c.name, 28), c.before, c.after);
    }
    if (!any && t.only_in.empty()) out += "  no case changed status\n";
  }
  if (int n = Regressions(); n > 0) out += fmt::format("\n{} case(s) stopped passing.\n", n);
  return out;
}

}  // namespace kelto::eval
