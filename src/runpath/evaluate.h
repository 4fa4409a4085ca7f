#pragma once

// A unit scored against its evaluation suite on this host: the unit, the
// models to score (its own and any further ones, side by side), the suite,
// the documents hook of a documents unit, the runs, the comparison with a
// saved report and the saving of the new ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/backend.h"
#include "eval/diff.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "manifest/manifest.h"
#include "runpath/agent.h"
#include "runpath/unit.h"
#include "store/store.h"

namespace kelto::runpath {

// The comparison with the newest saved report of the same unit.
inline constexpr std::string_view kLatest = "latest";

// What one evaluation is asked to do, as the eval command's flags say it.
struct EvaluateOptions {
  std::string unit;                 // a unit directory or a reference of the local unit store
  std::string suite;                // the suite file; empty: the unit's evals/ suite
  std::vector<std::string> models;  // further model sources, scored side by side
  std::string backend;              // only this backend; empty: any
  std::string device;               // only this device class; empty: the unit's preference
  int64_t repeats = 0;              // runs per case; below 1 counts as 1
  bool all_devices = false;         // every usable backend/device pair, not just one
  std::string compare;              // a saved report's ID to compare with, kLatest, or empty
  bool save = true;                 // save each report under the home's evals/
  base::LogFn logf;                 // progress lines
};

// What an evaluation gave: one report per model (the unit's own first) and
// the comparison of the first with a saved report, when one was asked for
// and found.
struct Evaluation {
  std::vector<eval::Report> reports;
  std::optional<eval::DiffReport> diff;
};

// The model entry a unit is scored with: refuses a unit that is not a chat
// unit ("eval supports chat units; <unit> has entrypoint.type %q, which runs
// its own program rather than generating from a prompt"), one without
// models (FirstModel), and one whose first entry chooses among candidates
// ("<unit> chooses its model among N candidates, so it has no one model to
// score — `kelto bench <unit as given>` scores the candidates against its
// suite, and `--model <source>` scores a model of your choice with a unit
// that names one").
base::Result<manifest::Model> ScoredModel(const manifest::Manifest& m, std::string_view unit);

// The suite file (`suite_file`, else the one eval::Discover finds in the
// unit folder), loaded, and its path as reports record it.
struct LoadedSuite {
  eval::Suite suite;
  std::string path;
};
base::Result<LoadedSuite> LoadSuite(const std::string& unit_dir, std::string suite_file);

// The models to score: `own`, the unit's, then each of `models` that
// differs from its source, resolved under `ctx` without a pin ("--model
// <source>: <cause>" when it cannot be).
base::Result<std::vector<ModelFile>> Candidates(const base::Context& ctx, const store::Store& st,
                                                const ModelFile& own,
                                                const std::vector<std::string>& models);

// The backends an evaluation uses (automodel::EvalBackends, shut down
// through `cleanups`), only the one named `only` when it is not empty
// ("backend %q is not available here; usable backends: <names>").
base::Result<engine::Backends> EvalBackendsFor(const std::string& only, Cleanups& cleanups);

// Compares `after` with the saved report `compare` names (kLatest: the
// newest of the same unit; none, logged, when there is none yet).
base::Result<std::optional<eval::DiffReport>> Compare(const store::Store& st,
                                                      const std::string& compare,
                                                      const eval::Report& after,
                                                      const base::LogFn& logf);

// Saves each report under the home's evals/, logging "saved as <id>", or
// "warning: could not save evaluation: <cause>" and going on.
void SaveReports(const store::Store& st, std::vector<eval::Report>& reports,
                 const base::LogFn& logf);

// The whole evaluation: the unit (LoadUnit into a "kelto-eval-*" folder;
// "evaluating unbuilt directory <dir> — the score is not pinned to a unit
// digest" logged for a directory), ScoredModel, LoadSuite, the unit opened
// for its suite with its own weights (OpenAgent: a documents unit's
// documents indexed; the weights unpacked, else resolved under `ctx`, as
// the further models are), Candidates, EvalBackendsFor, one Agent::Evaluate
// per model ("[i/n] scoring against <source>" logged when there are
// several), Compare (before the new reports are saved, so that kLatest
// never finds them), and SaveReports unless `options.save` is off. An
// evaluation interrupted through `ctx`, also while a model downloads, fails
// ("evaluation interrupted: <cause>") and saves nothing. Whatever it starts is released before it
// returns: the backends' servers, then the documents, then the unpack
// folder.
base::Result<Evaluation> Evaluate(const base::Context& ctx, const store::Store& st,
                                  const EvaluateOptions& options);

}  // namespace kelto::runpath
