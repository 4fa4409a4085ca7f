/*
 * Runs an evaluation from end to end. The unit is loaded and checked for one scorable chat model,
 * the suite is loaded, and the unit is opened as an agent with its documents hook. Further model
 * sources are resolved, the backends are gathered, and Agent::Evaluate runs once per model.
 * Temporary resources are tracked by Cleanups objects whose destruction order sets the release
 * order. Comparison with a saved report happens before saving.
 */
#include "runpath/evaluate.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "automodel/automodel.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/backends.h"
#include "eval/record.h"
#include "platform/owned_temp.h"
#include "runpath/choice.h"
#include "store/resolve.h"

namespace kelto::runpath {

namespace {

constexpr std::string_view kCommandWord = "kelto";

// Used only for further --model sources, so each of them has override set; the digest is empty
// when resolution gave none.
ModelFile FromResolved(const std::string& source, const store::ResolvedModel& r) {
  return {.source = source,
          .path = r.path,
          .digest = r.digest ? r.digest->str() : std::string(),
          .quant = r.quant,
          .params = r.params,
          .size = r.size,
          .override = true};
}

}  // namespace

base::Result<manifest::Model> ScoredModel(const manifest::Manifest& m, std::string_view unit) {
  if (m.entrypoint.type != "chat") {
    return base::Errorf(
        "eval supports chat units; {} has entrypoint.type {}, which runs its own program rather "
        "than generating from a prompt",
        m.Ref(), base::Quote(m.entrypoint.type));
  }
  // FirstModel's error, for a unit without models, is returned as is.
  KELTO_TRY_ASSIGN(manifest::Model own, FirstModel(m));
  // An entry with candidates has no source of its own: resolving it would
  // take the working folder for a model.
  if (own.Auto()) {
    return base::Errorf(
        "{} chooses its model among {} candidates, so it has no one model to score — `{} bench {}` "
        "scores the candidates against its suite, and `--model <source>` scores a model of your "
        "choice with a unit that names one",
        m.Ref(), own.candidates.size(), kCommandWord, unit);
  }
  return own;
}

base::Result<LoadedSuite> LoadSuite(const std::string& unit_dir, std::string suite_file) {
  if (suite_file.empty()) {
    // suite_file is taken by value so that discovery can fill it in.
    KELTO_TRY_ASSIGN(suite_file, eval::Discover(unit_dir));
  }
  LoadedSuite out;
  KELTO_TRY_ASSIGN(out.suite, eval::Load(suite_file));
  out.path = eval::SuitePath(suite_file, unit_dir);
  return out;
}

base::Result<std::vector<ModelFile>> Candidates(const base::Context& ctx, const store::Store& st,
                                                const ModelFile& own,
                                                const std::vector<std::string>& models) {
  // The unit's own model comes first, so reports.front() is always its report, which is the one
  // Compare uses.
  std::vector<ModelFile> out{own};
  for (const std::string& source : models) {
    // Only a repeat of the unit's own source is skipped; a source given twice in `models` is
    // resolved and scored twice.
    if (source == own.source) continue;
    // Resolved with an empty pin and a progress callback that does nothing.
    auto r = store::ResolveContext(st, ctx, source, "", [](int64_t, int64_t) {});
    if (!r) return base::Wrap(r.error(), "--model " + source);
    out.push_back(FromResolved(source, *r));
  }
  return out;
}

base::Result<engine::Backends> EvalBackendsFor(const std::string& only, Cleanups& cleanups) {
  engine::Backends backends = automodel::EvalBackends();
  // Registered before the name filter, on a copy of the full list, so backends dropped by
  // OnlyNamed are shut down too.
  cleanups.Add([backends] { engine::ShutdownAll(backends); });
  // OnlyNamed gives names only when nothing matched; an empty `only` keeps every backend.
  if (auto names = OnlyNamed(backends, only)) {
    return base::Errorf("backend {} is not available here; usable backends: {}", base::Quote(only),
                        *names);
  }
  return backends;
}

base::Result<std::optional<eval::DiffReport>> Compare(const store::Store& st,
                                                      const std::string& compare,
                                                      const eval::Report& after,
                                                      const base::LogFn& logf) {
  std::optional<eval::Report> before;
  if (compare == kLatest) {
    KELTO_TRY_ASSIGN(before, eval::Latest(st, after.unit));
    if (!before)
      base::Log(logf,
                fmt::format("no earlier saved evaluation for {} to compare against", after.unit));
  } else {
    KELTO_TRY_ASSIGN(before, eval::LoadRecord(st, compare));
  }
  // With no earlier report there is nothing to compare, which is an empty result rather than an
  // error.
  if (!before) return std::optional<eval::DiffReport>();
  return eval::Diff(*before, after);
}

void SaveReports(const store::Store& st, std::vector<eval::Report>& reports,
                 const base::LogFn& logf) {
  for (eval::Report& report : reports) {
    // Save takes a pointer because it may change report.id; a failed save is logged and the
    // remaining reports are still saved.
    if (auto saved = eval::Save(st, &report); saved) {
      base::Log(logf, fmt::format("saved as {}", report.id));
    } else {
      base::Log(logf,
                fmt::format("warning: could not save evaluation: {}", saved.error().message()));
    }
  }
}

base::Result<Evaluation> Evaluate(const base::Context& ctx, const store::Store& st,
                                  const EvaluateOptions& options) {
  // Released in this order: the backends' server processes, the documents
  // collection, the unpack folder of a built unit.
  Cleanups cleanups;
  KELTO_TRY_ASSIGN(LoadedUnit u,
                   LoadUnit(ctx, st, options.unit, platform::OwnedTemp::kEvalUnit, cleanups));
  const manifest::Manifest& m = u.manifest;
  // An empty digest marks a plain directory rather than a built unit.
  if (u.digest.empty()) {
    base::Log(
        options.logf,
        fmt::format("evaluating unbuilt directory {} — the score is not pinned to a unit digest",
                    u.dir));
  }
  // Only the refusal matters here; the model entry itself is opened by OpenAgent below.
  KELTO_TRY(ScoredModel(m, options.unit));
  KELTO_TRY_ASSIGN(LoadedSuite suite, LoadSuite(u.dir, options.suite));
  AgentSpec spec;
  // The agent opens its own weights and no backend, because each Evaluate call is handed the
  // backend list; its documents come from the suite.
  spec.weights = WeightsChoice::kOwn;
  spec.backend_choice = BackendChoice::kNone;
  spec.documents = Documents::kSuite;
  spec.suite = &suite.suite;
  // The weights, the unit's own and the further ones, may be downloaded:
  // an interrupt stops either download, and the evaluation with it.
  auto interrupted = [&ctx](const base::Error& cause) {
    if (auto err = ctx.Err()) return base::Wrap(*err, "evaluation interrupted");
    return base::Unexpected(cause);
  };
  auto opened = OpenAgent(ctx, st, u, spec);
  if (!opened) return interrupted(opened.error());
  Agent agent = std::move(*opened);
  auto candidates = Candidates(ctx, st, agent.model(), options.models);
  if (!candidates) return interrupted(candidates.error());
  // Declared after `cleanups`, so it is destroyed first: the backend servers stop before the
  // documents and the unpack folder go.
  Cleanups servers;
  KELTO_TRY_ASSIGN(engine::Backends backends, EvalBackendsFor(options.backend, servers));

  const std::vector<std::string> prefer = Preference(m, options.device);
  Evaluation out;
  // A failure for any model returns at once, so nothing is compared or saved.
  for (size_t i = 0; i < candidates->size(); ++i) {
    const ModelFile& c = (*candidates)[i];
    if (candidates->size() > 1) {
      base::Log(options.logf,
                fmt::format("[{}/{}] scoring against {}", i + 1, candidates->size(), c.source));
    }
    KELTO_TRY_ASSIGN(
        eval::Report report,
        agent.Evaluate(ctx, suite.suite,
                       {.suite_path = suite.path,
                        .model = &c,
                        .repeats = options.repeats,
                        .devices = options.device.empty() ? std::vector<std::string>{}
                                                          : std::vector{options.device},
                        .all_targets = options.all_devices,
                        .prefer = prefer,
                        .backends = backends,
                        .logf = options.logf}));
    out.reports.push_back(std::move(report));
  }

  // Made before this run's reports are saved, so that "latest" never finds
  // them.
  if (!options.compare.empty()) {
    KELTO_TRY_ASSIGN(out.diff, Compare(st, options.compare, out.reports.front(), options.logf));
  }
  if (options.save) {
    SaveReports(st, out.reports, options.logf);
    // Saving may have had to give the report a free ID; the comparison
    // names the report as it was saved.
    if (out.diff) out.diff->after_id = out.reports.front().id;
  }
  return out;
}

}  // namespace kelto::runpath
