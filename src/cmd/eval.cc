// The eval command family: a unit scored against its evaluation suite on
// this host (side by side with further models, compared with a saved run),
// the saved reports, and the comparison of two of them.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "automodel/automodel.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "cmd/prepare.h"
#include "docs/evalgen.h"
#include "engine/backends.h"
#include "eval/diff.h"
#include "eval/matrix.h"
#include "eval/record.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "manifest/manifest.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

constexpr std::string_view kCommandWord = "kelto";
constexpr std::string_view kLatest = "latest";

// One model to score.
struct CandidateModel {
  std::string source;  // as the manifest or --model wrote it
  std::string digest;
  std::string path;  // the local weights
  std::string quant;
  std::string params;
  int64_t size = 0;
  bool override = false;  // a --model model
};

CandidateModel FromResolved(const std::string& source, const store::ResolvedModel& r,
                            bool override) {
  return {.source = source,
          .digest = r.digest ? r.digest->str() : std::string(),
          .path = r.path,
          .quant = r.quant,
          .params = r.params,
          .size = r.size,
          .override = override};
}

base::Status Eval(Invocation& inv) {
  // Released in this order: the backends' server processes, the documents
  // collection, the unpack folder of a built unit.
  Cleanups cleanups;
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(LoadedUnit u, LoadUnit(inv.ctx(), st, inv.arg(0), "kelto-eval-", cleanups));
  const manifest::Manifest& m = u.manifest;
  if (u.digest.empty()) {
    inv.Log(fmt::format(
        "evaluating unbuilt directory {} — the score is not pinned to a unit digest", u.dir));
  }
  if (m.entrypoint.type != "chat") {
    return base::Errorf(
        "eval supports chat units; {} has entrypoint.type {}, which runs its own program rather "
        "than generating from a prompt",
        m.Ref(), base::Quote(m.entrypoint.type));
  }
  if (m.models.empty()) return base::Errorf("unit {} declares no models", m.Ref());
  const manifest::Model& own = m.models.front();
  // An entry with candidates has no source of its own: resolving it would
  // take the working folder for a model.
  if (own.Auto()) {
    return base::Errorf(
        "{} chooses its model among {} candidates, so it has no one model to score — `{} bench {}` "
        "scores the candidates against its suite, and `--model <source>` scores a model of your "
        "choice with a unit that names one",
        m.Ref(), own.candidates.size(), kCommandWord, inv.arg(0));
  }

  std::string suite_file = inv.String("suite");
  if (suite_file.empty()) {
    KELTO_TRY_ASSIGN(suite_file, eval::Discover(u.dir));
  }
  KELTO_TRY_ASSIGN(eval::Suite suite, eval::Load(suite_file));
  const std::string suite_path = eval::SuitePath(suite_file, u.dir);

  eval::GenerateFn generate;
  if (m.Declares("documents")) {
    KELTO_TRY_ASSIGN(docs::EvalHook hook, docs::EvalGenerator(suite, m, u.dir));
    cleanups.Add([cleanup = std::move(hook.cleanup)] { (void)cleanup(); });
    generate = std::move(hook.generate);
  }

  std::vector<CandidateModel> candidates;
  if (auto it = u.unpacked.find(own.id); it != u.unpacked.end()) {
    candidates.push_back({.source = own.source, .path = it->second});
  } else {
    KELTO_TRY_ASSIGN(store::ResolvedModel r, store::Resolve(st, own.source, own.sha256));
    candidates.push_back(FromResolved(own.source, r, false));
  }
  for (const std::string& source : inv.Strings("model")) {
    if (source == own.source) continue;
    auto r = store::ResolveContext(st, inv.ctx(), source, "", [](int64_t, int64_t) {});
    if (!r) return base::Wrap(r.error(), "--model " + source);
    candidates.push_back(FromResolved(source, *r, true));
  }

  engine::Backends backends = automodel::EvalBackends();
  cleanups.Add([backends] { engine::ShutdownAll(backends); });
  if (const std::string& only = inv.String("backend"); !only.empty()) {
    std::vector<std::string> names;
    for (const auto& b : backends) names.push_back(b->Name());
    std::erase_if(backends, [&](const engine::BackendPtr& b) { return b->Name() != only; });
    if (backends.empty()) {
      return base::Errorf("backend {} is not available here; usable backends: {}",
                          base::Quote(only), base::Join(names, ", "));
    }
  }

  const std::string& device = inv.String("device");
  std::vector<std::string> prefer(m.hardware.prefer.begin(), m.hardware.prefer.end());
  if (!device.empty()) prefer = {device};
  std::vector<eval::Report> reports;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const CandidateModel& c = candidates[i];
    if (candidates.size() > 1)
      inv.Log(fmt::format("[{}/{}] scoring against {}", i + 1, candidates.size(), c.source));
    eval::EvalOptions options{
        .suite = &suite,
        .suite_path = suite_path,
        .unit = m.Ref(),
        .unit_digest = u.digest,
        .model_path = c.path,
        .model = c.source,
        .model_digest = c.digest,
        .model_quant = c.quant,
        .model_params = c.params,
        .model_size = c.size,
        .model_override = c.override,
        .system = m.entrypoint.system_prompt,
        .context = own.context,
        .chat = true,
        .repeats = inv.Int("repeats"),
        .devices = device.empty() ? std::vector<std::string>{} : std::vector{device},
        .all_targets = inv.Bool("all-devices"),
        .prefer = prefer,
        .backends = backends,
        .generate = generate,
        .logf = LogLine,
    };
    KELTO_TRY_ASSIGN(eval::Report report, eval::Run(inv.ctx(), options));
    reports.push_back(std::move(report));
  }

  // Made before this run's reports are saved, so "latest" never finds them.
  std::optional<eval::DiffReport> diff;
  if (const std::string& compare = inv.String("compare"); !compare.empty()) {
    std::optional<eval::Report> before;
    if (compare == kLatest) {
      KELTO_TRY_ASSIGN(before, eval::Latest(st, reports.front().unit));
      if (!before) {
        inv.Log(fmt::format("no earlier saved evaluation for {} to compare against",
                            reports.front().unit));
      }
    } else {
      KELTO_TRY_ASSIGN(before, eval::LoadRecord(st, compare));
    }
    if (before) diff = eval::Diff(*before, reports.front());
  }

  if (!inv.Bool("no-save")) {
    for (eval::Report& report : reports) {
      if (auto saved = eval::Save(st, &report); saved) {
        inv.Log(fmt::format("saved as {}", report.id));
      } else {
        inv.Log(fmt::format("warning: could not save evaluation: {}", saved.error().message()));
      }
    }
    // Saving may have had to give the report a free ID; the comparison
    // names the report as it was saved.
    if (diff) diff->after_id = reports.front().id;
  }

  eval::Matrix matrix = eval::NewMatrix(reports);
  if (inv.Json()) {
    base::Json out = base::Json::object();
    if (diff) out["diff"] = base::EncodeJson(*diff);
    if (reports.size() > 1) out["matrix"] = base::EncodeJson(matrix);
    out["report"] = base::EncodeJson(reports.front());
    base::Json all = base::Json::array();
    for (const eval::Report& r : reports) all.push_back(base::EncodeJson(r));
    out["reports"] = std::move(all);
    KELTO_TRY(inv.PrintJSON(out));
  } else if (reports.size() == 1) {
    std::string text = "\n" + reports.front().String();
    if (diff) text += "\n" + diff->String();
    KELTO_TRY(inv.Write(text));
  } else {
    KELTO_TRY(inv.Write("\n" + matrix.String()));
  }

  std::optional<double> best;
  for (const eval::Report& r : reports) {
    if (const eval::TargetResult* t = r.Best(); t != nullptr)
      best = std::max(best.value_or(t->Rate()), t->Rate());
  }
  if (!best) return base::Fail("no target could execute the suite");
  const double threshold = inv.Float("fail-under");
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
    return r.model_override ? r.model + " (--model)" : r.model;
  };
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
  std::string out = line("ID", "UNIT", "MODEL", "BEST", "TARGET");
  for (const eval::Report& r : reports) {
    const eval::TargetResult* t = r.Best();
    std::string rate = t != nullptr ? fmt::format("{:.1f}%", t->Rate()) : "—";
    std::string target = t != nullptr ? t->Label() : "—";
    out += line(r.id, r.unit, model_text(r), rate, target);
  }
  return inv.Write(out);
}

base::Status EvalDiff(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(eval::Report before, eval::LoadRecord(st, inv.arg(0)));
  KELTO_TRY_ASSIGN(eval::Report after, eval::LoadRecord(st, inv.arg(1)));
  eval::DiffReport diff = eval::Diff(before, after);
  if (inv.Json()) return inv.PrintJSON(base::EncodeJson(diff));
  return inv.Write(diff.String());
}

constexpr Flag kEvalFlags[] = {
    {"--suite", FlagKind::kString, "suite file (default: the unit's evals/ directory)"},
    {"--model", FlagKind::kStrings,
     "also score the suite against this model (repeatable) — answers whether a cheaper model "
     "would do"},
    {"--device", FlagKind::kString, "restrict to one device: npu, gpu, or cpu"},
    {"--backend", FlagKind::kString, "restrict to one backend"},
    {"--repeats", FlagKind::kInt,
     "runs per case; above 1, cases that don't pass every run are reported flaky", "1"},
    {"--all-devices", FlagKind::kBool,
     "evaluate on every usable backend/device pair, not just the one the unit would pick"},
    {"--fail-under", FlagKind::kFloat,
     "exit non-zero if the best pass rate is below this percentage", "0"},
    {"--compare", FlagKind::kBare,
     "diff against a saved evaluation ID (bare flag: the latest for this unit)", kLatest},
    JsonFlag(),
    {"--no-save", FlagKind::kBool, "do not save the report"},
};
constexpr Flag kJsonOnly[] = {JsonFlag()};

constexpr Command kEvalChildren[] = {
    {
        .use = "list",
        .short_help = "List saved evaluations, newest first",
        .args = Args::None(),
        .flags = kJsonOnly,
        .run = EvalList,
    },
    {
        .use = "diff <before-id> <after-id>",
        .short_help = "Compare two saved evaluations case by case",
        .args = Args::Exact(2),
        .flags = kJsonOnly,
        .run = EvalDiff,
    },
};

}  // namespace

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
