#pragma once

// The evaluation runner and its report. Run sends every case of a suite to
// the backend/device targets of this host a set number of times, checks each
// answer against the case's expectations and gives a Report: per target the
// case outcomes, pass counts, flaky cases and generation speeds, and the
// gate's verdicts. The Report's JSON form (keys as its Fields name them) is
// what saved reports hold; String renders it for people.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/log.h"
#include "base/time.h"
#include "engine/backend.h"
#include "eval/results.h"
#include "eval/suite.h"
#include "hardware/hardware.h"

namespace kelto::eval {

// The token limit of cases when neither the case nor the suite gives one.
inline constexpr int64_t kDefaultMaxTokens = 256;
// How many bytes of an answer a report keeps.
inline constexpr size_t kKeptOutputBytes = 400;
// The fixed beginning of the per-case progress lines ("  [3/12] name ..."),
// so that a caller can tell those lines from the others.
inline constexpr std::string_view kCaseLinePrefix = "  [";

// Receives whole progress lines, without the line end.
using LogFn = base::LogFn;
// Formats one progress line and hands it to `fn`; nothing when `fn` is empty.
template <typename... Args>
void Logf(const LogFn& fn, fmt::format_string<Args...> format, Args&&... args) {
  if (fn) fn(fmt::format(format, std::forward<Args>(args)...));
}

// Generates in place of a backend's own Generate, given the target's backend.
using GenerateFn = std::function<base::Result<engine::Result>(
    const base::Context& ctx, engine::Backend& backend, const engine::Request& req)>;

// One backend/device target of a report.
struct TargetResult {
  std::string backend;           // the backend's name
  std::string device;            // the device class, or "auto"
  std::string note;              // why the target is as it is, when it says
  base::List<CaseResult> cases;  // suite order; null in JSON for an unusable target
  int64_t passed = 0;            // cases that passed
  int64_t total = 0;             // case results recorded
  int64_t flaky = 0;             // flaky cases
  double eval_tps = 0;           // median of the cases' generation speeds
  std::string error;             // set when the target is unusable

  template <typename V>
  void Fields(V& v) {
    v("backend", backend);
    v("device", device);
    v("note", note, base::kOmitEmpty);
    v("cases", cases);
    v("passed", passed);
    v("total", total);
    v("flaky", flaky);
    v("eval_tokens_per_sec", eval_tps, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
  }

  // passed × 100 ÷ total, 0 when nothing was recorded.
  double Rate() const;
  // "<backend>/<device>".
  std::string Label() const;
};

// The outcome of one evaluation: one suite, one unit, one model, this host.
struct Report {
  std::string id;  // "<UTC start as 20250102T030405Z>-<suite slug>"
  std::string suite;
  std::string suite_path;
  std::string unit;
  std::string unit_digest;
  std::string model;
  std::string model_digest;
  std::string model_quant;
  std::string model_params;
  int64_t model_size = 0;  // bytes
  bool model_override = false;
  std::optional<hardware::Report> host;
  int64_t repeats = 0;
  double temperature = 0;
  int64_t max_tokens = 0;
  base::List<TargetResult> targets;
  std::optional<eval::Gate> gate;  // only when the suite states one
  std::vector<Verdict> verdicts;   // with a gate: one per target
  base::Time timestamp;            // local time the targets' evaluation started
  int64_t took_ns = 0;             // from the first target's start to the end

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("suite", suite);
    v("suite_path", suite_path, base::kOmitEmpty);
    v("unit", unit, base::kOmitEmpty);
    v("unit_digest", unit_digest, base::kOmitEmpty);
    v("model", model, base::kOmitEmpty);
    v("model_digest", model_digest, base::kOmitEmpty);
    v("model_quant", model_quant, base::kOmitEmpty);
    v("model_params", model_params, base::kOmitEmpty);
    v("model_size_bytes", model_size, base::kOmitEmpty);
    v("model_override", model_override, base::kOmitEmpty);
    v("host", host);
    v("repeats", repeats);
    v("temperature", temperature);
    v("max_tokens", max_tokens);
    v("targets", targets);
    v("gate", gate, base::kOmitEmpty);
    v("verdicts", verdicts, base::kOmitEmpty);
    v("timestamp", timestamp);
    v("took", took_ns);
  }

  base::Duration Took() const { return base::Duration(took_ns); }

  // Among the usable targets, in order, the first with the highest rate;
  // nullptr when every target is unusable.
  const TargetResult* Best() const;

  // The report as the eval command prints it: heading lines, one row per
  // target, the cases that did not pass, the gate's verdicts and the best
  // target. Ends with a line feed.
  std::string String() const;
};

// What Run is given.
struct EvalOptions {
  const Suite* suite = nullptr;  // required; Run does not change it
  std::string suite_path;        // recorded
  std::string unit;              // "name:version"; recorded
  std::string unit_digest;       // recorded
  // The weights handed to backends that take a path; its file name also
  // hints at the quantisation when `model_quant` is empty.
  std::string model_path;
  // The model source: the model reference of every request; decides whether
  // a backend that addresses models by name takes part. Recorded.
  std::string model;
  std::string model_digest;  // recorded
  std::string model_quant;   // recorded
  std::string model_params;  // recorded
  int64_t model_size = 0;    // bytes; recorded
  bool model_override = false;
  std::string system;  // for cases for which neither case nor suite gives one
  int64_t context = 0;
  bool chat = false;
  int64_t repeats = 0;               // runs per case; below 1 counts as 1
  std::vector<std::string> devices;  // only these classes; empty: any
  bool all_targets = false;          // every usable target instead of one
  std::vector<std::string> prefer;   // order of preference for one target
  engine::Backends backends;         // empty: engine::All()
  GenerateFn generate;               // replaces each backend's own Generate
  LogFn logf;                        // progress lines; none drops them
};

// What Run takes from its surroundings; tests fix them.
struct RunEnvironment {
  std::function<hardware::Report()> detect;  // the host; default hardware::Detect
  std::function<base::Time()> now;           // the wall clock; default base::Time::Now
};

// Evaluates the suite on this host's targets. Fails, before any generation,
// with "no eval suite given", the suite's validation error, "case <name>
// names input <path>, which was not loaded; load the suite from its file",
// or "no usable backend/device pair to evaluate on" with the reasons. Once
// targets are chosen every generation failure is recorded in the report. A
// cancelled `ctx` makes every remaining run record the context's error.
// Works on the caller's thread; backends it makes itself are shut down
// before it returns.
base::Result<Report> Run(const base::Context& ctx, const EvalOptions& options);
base::Result<Report> Run(const base::Context& ctx, const EvalOptions& options,
                         const RunEnvironment& env);

// The quantisation label in a weights file name ("x.Q4_K_M.gguf" gives
// "Q4_K_M", "m-f16.gguf" gives "F16"); empty when there is none.
std::string QuantHint(std::string_view path);
// The suite name as an ID part: lower-cased, a-z and 0-9 kept, blanks, "-"
// and "_" as "-", everything else dropped, hyphens trimmed; "suite" when
// nothing is left.
std::string Slug(std::string_view name);
// The report ID for a start time and suite name.
std::string ReportID(const base::Time& start, std::string_view suite_name);

// The text up to its first line feed.
std::string_view FirstLine(std::string_view text);

}  // namespace kelto::eval
