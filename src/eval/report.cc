// What a report derives from its records, and its text.

#include "eval/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attach/text.h"
#include "base/digest.h"
#include "base/strings.h"

namespace kelto::eval {
namespace {

// The rule under the table head: 63 box-drawing characters.
std::string Rule(size_t n) {
  std::string out;
  // Each "─" is a multi-byte UTF-8 character, so the string is longer in bytes than n.
  for (size_t i = 0; i < n; ++i) out += "─";
  return out;
}

// Every run of white space made one space, the ends trimmed.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    // A byte that does not decode (n is 0) is copied on its own and counts as non-space, so the
    // loop always moves forward.
    size_t n = base::DecodeRune(text, i, &r);
    if (n != 0 && attach::IsSpace(r)) {
      space = true;
    } else {
      // A space is written only between kept characters, so leading and trailing runs vanish: "  a
      // \n\t b " becomes "a b".
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(text.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

// The kept answer as one line of at most 160 bytes and "…".
std::string Shown(std::string_view output) {
  std::string_view trimmed = attach::TrimSpace(output);
  // The 160-byte cut is taken from the trimmed answer before white space is collapsed, so the
  // shown line can be shorter than 160 bytes.
  std::string cut(trimmed.substr(0, 160));
  if (trimmed.size() > 160) cut += "…";
  return OneLine(cut);
}

}  // namespace

double TargetResult::Rate() const {
  // With passed 7 and total 8 the rate is 87.5.
  if (total == 0) return 0;
  return static_cast<double>(passed) * 100 / static_cast<double>(total);
}

std::string TargetResult::Label() const { return backend + "/" + device; }

const TargetResult* Report::Best() const {
  const TargetResult* best = nullptr;
  for (const TargetResult& t : targets) {
    if (!t.error.empty()) continue;
    // The comparison is strict, so among equal rates the earliest usable target stays best.
    if (best == nullptr || t.Rate() > best->Rate()) best = &t;
  }
  return best;
}

// Without a line feed, find returns npos and substr keeps the whole text.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string Report::String() const {
  int64_t case_count = 0;
  // The case count shown is the largest total of any target.
  for (const TargetResult& t : targets) case_count = std::max(case_count, t.total);

  std::string out =
      fmt::format("Suite:    {} ({} cases × {} repeat(s))\n", suite, case_count, repeats);
  if (!unit.empty()) {
    out += "Unit:     " + unit;
    if (!unit_digest.empty()) out += " (" + base::Digest::ShortOf(unit_digest) + ")";
    out += "\n";
  }
  if (!model.empty()) {
    out += "Model:    " + model;
    out += model_quant.empty() ? " · quant unknown" : " · " + model_quant;
    if (!model_digest.empty()) out += " · " + base::Digest::ShortOf(model_digest);
    out += "\n";
  }
  if (host) out += fmt::format("Host:     {}/{} · {}\n", host->os, host->arch, host->cpu_model);
  out += fmt::format("Sampling: temperature {:.2f} · max {} tokens\n\n", temperature, max_tokens);

  out +=
      fmt::format("  {} {} {} {} {} {}\n", base::PadRight("DEVICE", 8),
                  base::PadRight("BACKEND", 16), base::PadLeft("PASS", 8), base::PadLeft("RATE", 8),
                  base::PadLeft("FLAKY", 7), base::PadLeft("tok/s", 11));
  out += "  " + Rule(63) + "\n";
  for (const TargetResult& t : targets) {
    std::string device = base::PadRight(base::ToUpper(t.device), 8);
    std::string backend_col = base::PadRight(t.backend, 16);
    if (!t.error.empty()) {
      out += fmt::format("  {} {} unusable: {}\n", device, backend_col, FirstLine(t.error));
      continue;
    }
    // The pass count is padded as one string so it lines up with the PASS heading.
    out += fmt::format("  {} {} {} {:7.1f}% {:7d} {:11.2f}\n", device, backend_col,
                       base::PadLeft(fmt::format("{}/{}", t.passed, t.total), 8), t.Rate(), t.flaky,
                       t.eval_tps);
  }

  for (const TargetResult& t : targets) {
    if (!t.error.empty()) continue;
    // Only usable targets list their non-passing cases. Flaky cases also show how many of their
    // repeats passed.
    std::vector<const CaseResult*> failing;
    for (const CaseResult& c : t.cases) {
      if (!c.Passed()) failing.push_back(&c);
    }
    if (failing.empty()) continue;
    out += fmt::format("\n{} — {} not passing:\n", t.Label(), failing.size());
    for (const CaseResult* c : failing) {
      out += fmt::format("  {}  {}", c->Status(), c->name);
      if (c->flaky) out += fmt::format(" ({}/{} repeats passed)", c->passes, c->runs);
      out += "\n";
      if (!c->error.empty()) out += fmt::format("      error: {}\n", FirstLine(c->error));
      for (const Check& f : c->failures) {
        out += fmt::format("      expected {} {}", f.kind, base::Quote(f.want));
        if (!f.detail.empty()) out += " — " + f.detail;
        out += "\n";
      }
      if (!c->output.empty()) out += fmt::format("      got: {}\n", Shown(c->output));
    }
  }

  // Verdicts are indexed like targets, so the gate section is printed only when there is one
  // verdict per target. Unusable targets get no line.
  if (gate && verdicts.size() == targets.size()) {
    out += fmt::format("\nGate: at least {} of {}", gate->min_passed, case_count);
    if (!gate->required.empty()) out += ", including " + base::Join(gate->required, ", ");
    out += " must pass\n";
    for (size_t i = 0; i < targets.size(); ++i) {
      const TargetResult& t = targets[i];
      if (!t.error.empty()) continue;
      if (verdicts[i].passed) {
        out += fmt::format("  {}: passed\n", t.Label());
      } else {
        out += fmt::format("  {}: not passed — {}\n", t.Label(),
                           base::Join(verdicts[i].reasons, "; "));
      }
    }
  }

  // A best line is added only when there are several targets to choose from.
  if (targets.size() > 1) {
    if (const TargetResult* best = Best()) {
      out += fmt::format("\nBest: {} at {:.1f}%\n", best->Label(), best->Rate());
    }
  }
  return out;
}

}  // namespace kelto::eval
