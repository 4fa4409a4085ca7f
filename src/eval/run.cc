// The evaluation runner: choosing the targets, running every case on each,
// and collecting the outcomes into a report.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "attach/text.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/backends.h"
#include "eval/report.h"

namespace kelto::eval {
namespace {

// Quantisation labels in weights file names: "Q4_K_M", "IQ2_XS", "F16"...
// Compiled once, on first use (thread-safe), and only read afterwards;
// commands that never evaluate do not pay for it at start-up.
const RE2& QuantPattern() {
  static const RE2 re("(?i)(?:^|[-_.])(i?q\\d+(?:_[a-z0-9]+)*|bf16|f16|f32)(?:[-_.]|$)");
  return re;
}

// One backend/device pair to evaluate on.
struct Candidate {
  engine::BackendPtr backend;
  std::string device;      // shown and recorded: a class, or "auto"
  std::string req_device;  // put into requests; empty lets the backend choose
  std::string note;
};

// Holds the LogFn by reference, so the function passed in must outlive the Logger; in Run it is
// built from `opts.logf`, which outlives every use.
class Logger {
 public:
  explicit Logger(const LogFn& fn) : fn_(fn) {}
  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(fn_, format, std::forward<Args>(args)...);
  }

 private:
  const LogFn& fn_;
};

bool Holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Backends that take a model path give one candidate per device class they report, but only if the
// host has that class, the class is in any `--device` list, and the "name/class" pair is new.
// Backends that address models by name give one "auto" candidate, and only when the model
// reference carries their prefix and no device is pinned. Refusals are shown only when nothing is
// found. Unless all targets are asked for, the first preferred class found wins; for example,
// prefer {"gpu","cpu"} with found {cpu, gpu} picks gpu. With no preferred class found, the first
// candidate wins.
base::Result<std::vector<Candidate>> SelectCandidates(const hardware::Report& host,
                                                      const Logger& log, const EvalOptions& opts,
                                                      const engine::Backends& backends) {
  std::vector<Candidate> found;
  std::vector<std::string> reasons;
  std::set<std::string> seen;
  for (const engine::BackendPtr& backend : backends) {
    const std::string name = backend->Name();
    engine::Capability cap = backend->Probe();
    if (!cap.available) {
      reasons.push_back(fmt::format("{}: {}", name, cap.detail));
      continue;
    }
    if (cap.accepts_model_path) {
      for (const std::string& cls : cap.devices) {
        if (!host.Has(cls)) {
          // A missing device is logged and not added to `reasons`, so it never appears in the
          // no-target error.
          log("skip {}/{} — backend supports it but no such device detected", name, cls);
          continue;
        }
        if (!opts.devices.empty() && !Holds(opts.devices, cls)) continue;
        if (!seen.insert(name + "/" + cls).second) continue;
        found.push_back({backend, cls, cls, ""});
      }
      continue;
    }
    // The prefix comes from the capability's `backend` field, not from `Name()`; a model "x:foo"
    // fits only a backend whose capability reports "x".
    if (!opts.model.starts_with(cap.backend + ":")) {
      reasons.push_back(fmt::format("{}: addresses models by name, and this unit's source is {}",
                                    name, base::Quote(opts.model)));
    } else if (!opts.devices.empty()) {
      reasons.push_back(
          fmt::format("{}: chooses its own device, cannot be pinned with --device", name));
    } else {
      found.push_back({backend, "auto", "", "backend selects its own device"});
    }
  }

  if (found.empty()) {
    std::string msg = "no usable backend/device pair to evaluate on";
    if (!reasons.empty()) msg += ":\n  " + base::Join(reasons, "\n  ");
    msg += "\nrun `kelto doctor` for details";
    return base::Fail(std::move(msg));
  }
  if (opts.all_targets) return found;
  for (const std::string& cls : opts.prefer) {
    for (const Candidate& c : found) {
      if (c.device == cls) return std::vector<Candidate>{c};
    }
  }
  return std::vector<Candidate>{found.front()};
}

// Takes the values by copy, so sorting leaves the caller's vector alone. An even count gives the
// upper middle value, so {1,2,3,4} gives 3, and an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `text` cut to its first `n` bytes followed by "…" when longer.
std::string Truncate(std::string_view text, size_t n) {
  // Cuts by bytes; for n=3, "abcdef" becomes "abc…".
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

// The form of an answer a report keeps.
std::string Kept(std::string_view answer) {
  return Truncate(attach::TrimSpace(answer), kKeptOutputBytes);
}

// Three outcomes: a fail when the input was never attached, a fail with each mismatching citation
// joined by "; ", or a pass stating how many citations were checked. An answer without any line
// citation fails.
Check CitationCheck(std::string_view answer, const Case& c) {
  Check check{"cites_input", "every line N: quote matches the input", false, ""};
  if (!c.input_resolved) {
    check.detail = "input was not loaded";
    return check;
  }
  attach::CitationCheck found = c.attachment.CheckCitations(answer);
  if (found.checked == 0) {
    check.detail = "no line citations found";
  } else if (!found.failed.empty()) {
    std::vector<std::string> parts;
    for (const attach::Citation& failed : found.failed) parts.push_back(failed.String());
    check.detail = base::Join(parts, "; ");
  } else {
    check.pass = true;
    check.detail = fmt::format("{} citation(s) match", found.checked);
  }
  return check;
}

struct RunSettings {
  int64_t repeats = 1;
  double temperature = 0;
  int64_t max_tokens = kDefaultMaxTokens;
};

// The system prompt comes from the case first, then the suite, then the options, and the case's
// `max_tokens` wins only when positive. Each case is generated `repeats` times, and every answer
// is scored by the case's checks.
TargetResult RunTarget(const base::Context& ctx, const RunSettings& settings, const Logger& log,
                       const Candidate& target, const EvalOptions& opts) {
  const Suite& suite = *opts.suite;
  engine::Backend& backend = *target.backend;
  TargetResult result{.backend = backend.Name(), .device = target.device, .note = target.note};
  std::vector<double> target_speeds;
  const size_t n_cases = suite.cases.size();

  for (size_t i = 0; i < n_cases; ++i) {
    const Case& c = suite.cases[i];
    engine::Request req;
    req.model_path = opts.model_path;
    req.prompt = c.prompt;
    req.system = !c.system.empty() ? c.system : !suite.system.empty() ? suite.system : opts.system;
    req.max_tokens = c.max_tokens > 0 ? c.max_tokens : settings.max_tokens;
    req.temperature = settings.temperature;
    req.context = opts.context;
    req.device = target.req_device;
    req.model_ref = opts.model;
    req.chat = opts.chat;

    CaseResult cr{.name = c.name};
    std::vector<double> speeds;
    for (int64_t r = 0; r < settings.repeats; ++r) {
      auto got = opts.generate ? opts.generate(ctx, backend, req) : backend.Generate(ctx, req);
      if (!got) {
        // Cancellation is charged to the case and stops only its repeats. A failure on the
        // target's very first generation marks the whole target unusable and returns it with no
        // cases. Any later failure is recorded on its case, and the run moves on to the next case.
        if (auto ctx_err = ctx.Err()) {
          cr.error = ctx_err->message();
        } else if (i == 0 && r == 0) {
          result.error = got.error().message();
          return result;
        } else {
          cr.error = got.error().message();
        }
        break;
      }
      ++cr.runs;
      speeds.push_back(got->eval_tps);
      std::vector<Check> checks = c.expect.Check(got->text, suite.Sensitivity());
      if (c.expect.cites_input) checks.push_back(CitationCheck(got->text, c));
      // An answer with no checks at all counts as failing, not passing.
      bool pass = !checks.empty() &&
                  std::all_of(checks.begin(), checks.end(), [](const Check& k) { return k.pass; });
      if (pass) {
        ++cr.passes;
      } else if (cr.failures.empty()) {
        for (Check& k : checks) {
          if (!k.pass) cr.failures.push_back(std::move(k));
        }
        cr.output = Kept(got->text);
      }
      // With no failure yet, the first answer is the one kept.
      if (cr.output.empty()) cr.output = Kept(got->text);
    }
    // Some but not all runs passed: runs 3 with passes 1 is flaky, while passes 0 is a plain
    // "fail".
    cr.flaky = cr.passes >= 1 && cr.passes < cr.runs;
    cr.eval_tps = Median(speeds);
    // A case whose median speed is 0 (no runs, or a backend that reports no speed) stays out of
    // the target's median.
    if (cr.eval_tps > 0) target_speeds.push_back(cr.eval_tps);

    ++result.total;
    if (cr.Passed()) ++result.passed;
    if (cr.flaky) ++result.flaky;
    log("{}{}/{}] {} {}", kCaseLinePrefix, i + 1, n_cases, base::PadRight(cr.name, 40),
        cr.Status());
    result.cases.push_back(std::move(cr));
  }
  result.eval_tps = Median(target_speeds);
  return result;
}

}  // namespace

// Matches on the file name only and upper-cases the label, so "llama-3-8b.q4_k_m.gguf" gives
// "Q4_K_M". With no label the result is "".
std::string QuantHint(std::string_view path) {
  std::string base = base::BasePath(path);
  std::string label;
  if (!RE2::PartialMatch(base, QuantPattern(), &label)) return "";
  return base::ToUpper(label);
}

// Keeps lower-cased letters and digits and turns spaces, hyphens and underscores into "-", then
// trims hyphens at the ends. "My Suite_v2!" becomes "my-suite-v2". Runs of separators are not
// collapsed, and an all-dropped name becomes "suite".
std::string Slug(std::string_view name) {
  std::string out;
  for (char c : base::FoldCase(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      out += '-';
    }
  }
  std::string_view trimmed = base::TrimRight(base::TrimLeft(out, "-"), "-");
  return trimmed.empty() ? "suite" : std::string(trimmed);
}

// A compact UTC timestamp followed by the suite slug, so IDs sort by start time.
std::string ReportID(const base::Time& start, std::string_view suite_name) {
  return base::FormatTime(start.UTC(), "%Y%m%dT%H%M%SZ") + "-" + Slug(suite_name);
}

base::Result<Report> Run(const base::Context& ctx, const EvalOptions& options) {
  return Run(ctx, options, RunEnvironment{});
}

base::Result<Report> Run(const base::Context& ctx, const EvalOptions& opts,
                         const RunEnvironment& env) {
  const Logger log(opts.logf);
  if (opts.suite == nullptr) return base::Fail("no eval suite given");
  const Suite& suite = *opts.suite;
  KELTO_TRY(suite.Validate());
  for (const Case& c : suite.cases) {
    if (!c.input.empty() && !c.input_resolved) {
      return base::Errorf(
          "case {} names input {}, which was not loaded; load the suite from its file", c.name,
          c.input);
    }
  }

  RunSettings settings;
  // Zero or negative repeats run once.
  settings.repeats = std::max<int64_t>(opts.repeats, 1);
  settings.temperature = suite.temperature.value_or(0);
  if (suite.max_tokens > 0) settings.max_tokens = suite.max_tokens;

  hardware::Report host = env.detect ? env.detect() : hardware::Detect();

  // Backends the runner makes itself are its own to shut down.
  engine::Backends own;
  // Only backends made here go to the guard, which shuts them down when Run returns by any path;
  // backends the caller passes in stay the caller's.
  if (opts.backends.empty()) own = engine::All();
  engine::ShutdownGuard own_guard(own);
  const engine::Backends& backends = opts.backends.empty() ? own : opts.backends;
  KELTO_TRY_ASSIGN(std::vector<Candidate> targets, SelectCandidates(host, log, opts, backends));

  // `env.now` and `env.detect` let tests fix the clock and the hardware. The steady clock measures
  // `took_ns`, so wall-clock changes do not skew it.
  const base::Time start = env.now ? env.now() : base::Time::Now();
  const auto start_steady = std::chrono::steady_clock::now();
  Report report;
  report.id = ReportID(start, suite.name);
  report.suite = suite.name;
  report.suite_path = opts.suite_path;
  report.unit = opts.unit;
  report.unit_digest = opts.unit_digest;
  report.model = opts.model;
  report.model_digest = opts.model_digest;
  // An explicit quantisation wins; otherwise the label is guessed from the weights file name.
  report.model_quant = !opts.model_quant.empty() ? opts.model_quant : QuantHint(opts.model_path);
  report.model_params = opts.model_params;
  report.model_size = opts.model_size;
  report.model_override = opts.model_override;
  report.host = std::move(host);
  report.repeats = settings.repeats;
  report.temperature = settings.temperature;
  report.max_tokens = settings.max_tokens;
  report.timestamp = start.Local();

  for (const Candidate& target : targets) {
    const std::string name = target.backend->Name();
    log("evaluating {} cases on {}/{} ({} repeat(s))…", suite.cases.size(), name,
        base::ToUpper(target.device), settings.repeats);
    TargetResult result = RunTarget(ctx, settings, log, target, opts);
    // An unusable target is still recorded in the report, with its error and no cases.
    if (!result.error.empty()) {
      log("  {}/{} unusable: {}", name, target.device, FirstLine(result.error));
    } else {
      log("  {}/{} passed ({:.1f}%)", result.passed, result.total, result.Rate());
    }
    report.targets.push_back(std::move(result));
  }

  // Verdicts are computed only for a suite with an explicit gate, one per target in target order,
  // unusable targets included.
  if (suite.gate) {
    report.gate = suite.gate;
    for (const TargetResult& t : report.targets) report.verdicts.push_back(suite.Judge(t.cases));
  }
  report.took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start_steady)
                       .count();
  return report;
}

}  // namespace kelto::eval
