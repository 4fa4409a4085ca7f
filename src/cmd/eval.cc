// The eval command family: a unit scored against its evaluation suite on
// this host (side by side with further models, compared with a saved run),
// the saved reports, and the comparison of two of them.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "eval/diff.h"
#include "eval/matrix.h"
#include "eval/record.h"
#include "eval/report.h"
#include "runpath/evaluate.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

constexpr StringFlag kSuiteFlag{"--suite", "suite file (default: the unit's evals/ directory)"};
constexpr StringsFlag kEvalModelFlag{
    "--model",
    "also score the suite against this model (repeatable) — answers whether a cheaper model "
    "would do"};
constexpr StringFlag kEvalDeviceFlag{"--device", "restrict to one device: npu, gpu, or cpu"};
constexpr StringFlag kEvalBackendFlag{"--backend", "restrict to one backend"};
// The default of "1" means one run per case, so no case can be reported flaky.
constexpr IntFlag kRepeatsFlag{
    "--repeats", "runs per case; above 1, cases that don't pass every run are reported flaky", "1"};
constexpr BoolFlag kAllDevicesFlag{
    "--all-devices",
    "evaluate on every usable backend/device pair, not just the one the unit would pick"};
// The default 0 turns the check off, because Eval compares only when the threshold is above 0.
constexpr PercentFlag kFailUnderFlag{
    "--fail-under", "exit non-zero if the best pass rate is below this percentage", "0"};
// As a bare flag with runpath::kLatest as its value, --compare given without an ID stands for the
// unit's latest saved evaluation.
constexpr BareFlag kCompareFlag{
    "--compare", "diff against a saved evaluation ID (bare flag: the latest for this unit)",
    runpath::kLatest};
constexpr BoolFlag kNoSaveFlag{"--no-save", "do not save the report"};

base::Status Eval(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Every flag passes through one options struct to runpath::Evaluate, which returns the reports
  // and an optional diff. save is the negation of --no-save. After this call, the function only
  // prints and applies the threshold.
  KELTO_TRY_ASSIGN(runpath::Evaluation evaluation,
                   runpath::Evaluate(inv.ctx(), st,
                                     {.unit = inv.arg(0),
                                      .suite = inv.Get(kSuiteFlag),
                                      .models = inv.Get(kEvalModelFlag),
                                      .backend = inv.Get(kEvalBackendFlag),
                                      .device = inv.Get(kEvalDeviceFlag),
                                      .repeats = inv.Get(kRepeatsFlag),
                                      .all_devices = inv.Get(kAllDevicesFlag),
                                      .compare = inv.Get(kCompareFlag),
                                      .save = !inv.Get(kNoSaveFlag),
                                      .logf = LogLine}));
  const std::vector<eval::Report>& reports = evaluation.reports;
  const std::optional<eval::DiffReport>& diff = evaluation.diff;

  // The matrix is built even for a single report, but it is printed or encoded only when there are
  // two or more.
  eval::Matrix matrix = eval::NewMatrix(reports);
  if (inv.Json()) {
    base::Json out = base::Json::object();
    if (diff) out["diff"] = base::EncodeJson(*diff);
    if (reports.size() > 1) out["matrix"] = base::EncodeJson(matrix);
    // The first report appears alone under "report" and again at the head of "reports".
    out["report"] = base::EncodeJson(reports.front());
    base::Json all = base::Json::array();
    for (const eval::Report& r : reports) all.push_back(base::EncodeJson(r));
    out["reports"] = std::move(all);
    KELTO_TRY(inv.PrintJSON(out));
  } else if (reports.size() == 1) {
    // Case names, the model's answers and the suite's own words, none
    // kelto's.
    std::string text = "\n" + reports.front().String();
    // The diff is appended only in the single-report text. When several reports produce a matrix,
    // the text shows no diff, though the JSON form still carries it.
    if (diff) text += "\n" + diff->String();
    KELTO_TRY(inv.Write(inv.Shown(text)));
  } else {
    KELTO_TRY(inv.Write(inv.Shown("\n" + matrix.String())));
  }

  // best is the highest best-target rate over all reports, and a report whose Best() is null is
  // skipped. On the first hit, value_or makes the max compare the rate with itself. For example,
  // rates 80.0 and 92.5 give 92.5.
  std::optional<double> best;
  for (const eval::Report& r : reports) {
    if (const eval::TargetResult* t = r.Best(); t != nullptr)
      best = std::max(best.value_or(t->Rate()), t->Rate());
  }
  // This runs after the output is written, so a suite that no target could run still prints its
  // reports before failing.
  if (!best) return base::Fail("no target could execute the suite");
  const double threshold = inv.Get(kFailUnderFlag);
  // Both values are percentages. For example, best 72.4 with --fail-under 75 fails with "pass rate
  // 72.4% is below --fail-under 75.0%". The report has already been printed by then.
  if (threshold > 0 && *best < threshold) {
    return base::Errorf("pass rate {:.1f}% is below --fail-under {:.1f}%", *best, threshold);
  }
  return {};
}

base::Status EvalList(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(std::vector<eval::Report> reports, eval::List(st));
  if (inv.Json()) {
    return inv.PrintJSONList(reports, [](const eval::Report& r) { return base::EncodeJson(r); });
  }
  if (reports.empty()) {
    return inv.Write(
        fmt::format("No evaluations yet. Run `{} eval <unit>` to create one.\n", kCommandWord));
  }
  auto model_text = [](const eval::Report& r) {
    // A model chosen with --model is marked, so it can be told apart from the unit's own model.
    return r.model_override ? r.model + " (--model)" : r.model;
  };
  // The starting widths are the header lengths ("ID" 2, "UNIT" 4, "MODEL" 5), so a column is never
  // narrower than its heading.
  size_t id_w = 2;
  size_t unit_w = 4;
  size_t model_w = 5;
  for (const eval::Report& r : reports) {
    id_w = std::max(id_w, r.id.size());
    unit_w = std::max(unit_w, r.unit.size());
    model_w = std::max(model_w, model_text(r).size());
  }
  auto line = [&](std::string_view id, std::string_view unit, std::string_view model,
                  std::string_view best, std::string_view target) {
    // Byte widths; the best rate right-aligned in 7 bytes.
    return fmt::format("  {}  {}  {}  {}  {}\n", base::PadRight(id, id_w),
                       base::PadRight(unit, unit_w), base::PadRight(model, model_w),
                       std::string(best.size() < 7 ? 7 - best.size() : 0, ' ') + std::string(best),
                       target);
  };
  // The header goes through the same line builder, which keeps it aligned with the rows.
  std::string out = line("ID", "UNIT", "MODEL", "BEST", "TARGET");
  for (const eval::Report& r : reports) {
    const eval::TargetResult* t = r.Best();
    // For example, "92.5%" is 5 bytes and gets 2 leading spaces. The "—" shown for a report with
    // no best target is 3 bytes in UTF-8, so it gets 4.
    std::string rate = t != nullptr ? fmt::format("{:.1f}%", t->Rate()) : "—";
    std::string target = t != nullptr ? t->Label() : "—";
    out += line(r.id, r.unit, model_text(r), rate, target);
  }
  return inv.Write(inv.Shown(out));
}

base::Status EvalDiff(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Both IDs are loaded before comparing, and either failing to load ends the command. The order
  // of the arguments fixes the diff's direction, from the first to the second.
  KELTO_TRY_ASSIGN(eval::Report before, eval::LoadRecord(st, inv.arg(0)));
  KELTO_TRY_ASSIGN(eval::Report after, eval::LoadRecord(st, inv.arg(1)));
  eval::DiffReport diff = eval::Diff(before, after);
  if (inv.Json()) return inv.PrintJSON(base::EncodeJson(diff));
  return inv.Write(inv.Shown(diff.String()));
}

// The flags of eval itself; its list and diff children take only the JSON flag.
constexpr Flag kEvalFlags[] = {
    kSuiteFlag,      kEvalModelFlag, kEvalDeviceFlag, kEvalBackendFlag, kRepeatsFlag,
    kAllDevicesFlag, kFailUnderFlag, kCompareFlag,    JsonFlag(),       kNoSaveFlag,
};

constexpr Command kEvalChildren[] = {
    {
        .use = "list",
        .short_help = "List saved evaluations, newest first",
        .args = Args::None(),
        .flags = kJsonOnlyFlags,
        .run = EvalList,
    },
    {
        .use = "diff <before-id> <after-id>",
        .short_help = "Compare two saved evaluations case by case",
        .args = Args::Exact(2),
        .flags = kJsonOnlyFlags,
        .run = EvalDiff,
    },
};

}  // namespace

// The root eval takes exactly one unit reference or directory. Its list and diff children are
// separate commands with their own arguments.
extern const Command kEvalCmd{
    .use = "eval <ref|dir>",
    .short_help = "Score a unit against an eval suite on this hardware",
    .long_help =
        "Eval runs a suite of cases against a unit and reports a pass rate keyed to\n"
        "the exact conditions that produced it: unit digest, model weights, backend,\n"
        "device, and host.\n"
        "\n"
        "That keying is the point. A local agent's answers change with the\n"
        "quantization of its weights and the device it runs on, not just with its\n"
        "prompt — a unit that passes at q8 on a workstation can fail at q3 on a Pi.\n"
        "A bare percentage hides that; `--all-devices` exposes it.\n"
        "\n"
        "Suites live in evals/ inside the unit, so they are packed into the artifact\n"
        "and travel with it: whoever pulls the unit can rerun the evaluation instead\n"
        "of trusting a published number.\n",
    .args = Args::Exact(1),
    .flags = kEvalFlags,
    .run = Eval,
    .children = kEvalChildren,
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
