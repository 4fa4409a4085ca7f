#pragma once

// Automatic model choice: of a model entry's candidates, the one this
// machine should run, by requirements, measured quality and speed. Figures
// are remembered per machine in the benchmark cache.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "bench/bench.h"
#include "engine/backend.h"
#include "eval/suite.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace kelto::automodel {

inline constexpr std::string_view kDefaultStrategy = "best_eval_score";
inline constexpr std::string_view kDefaultProfile = "default";

struct SelectOptions {
  store::Store store;
  manifest::Manifest manifest;
  manifest::Model model;               // the entry with candidates
  const eval::Suite* suite = nullptr;  // none: throughput only
  std::string suite_path;              // relative to the unit
  std::string unit_digest;             // empty for a unit directory
  engine::Backends backends;
  std::vector<std::string> prefer;
  base::Duration max_age{0};  // below 1: 7 days
  bool refresh = false;       // measure again despite the cache
  bool no_save = false;       // leave the cache file alone
  base::LogFn logf;
};

// One candidate as the choice saw it.
struct Considered {
  std::string source;
  bool selected = false;
  std::string rejected;
  bool cached = false;
  int64_t passed = 0;
  int64_t total = 0;
  double tok_per_sec = 0;
  int64_t size_bytes = 0;
  double weight = 0;
  double score = 0;
  std::string backend;
  std::string device;

  template <typename V>
  void Fields(V& v) {
    v("source", source);
    v("selected", selected);
    v("rejected", rejected, base::kOmitEmpty);
    v("cached", cached, base::kOmitEmpty);
    v("passed", passed, base::kOmitEmpty);
    v("total", total, base::kOmitEmpty);
    v("tok_per_sec", tok_per_sec, base::kOmitEmpty);
    v("size_bytes", size_bytes, base::kOmitEmpty);
    v("weight", weight, base::kOmitEmpty);
    v("score", score, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
  }

  // passed × 100 ÷ total; 0 when total is 0.
  double Rate() const;
};

// The chosen model and why.
struct Decision {
  std::string profile;
  std::string source;
  std::string path;
  std::string digest;
  int64_t context = 0;
  std::string strategy;
  std::string reason;
  std::vector<Considered> considered;  // manifest order

  template <typename V>
  void Fields(V& v) {
    v("profile", profile);
    v("source", source);
    v("path", path);
    v("digest", digest, base::kOmitEmpty);
    v("context", context, base::kOmitEmpty);
    v("strategy", strategy);
    v("reason", reason);
    v("considered", considered);
  }

  // The table `bench <unit>` prints.
  std::string String() const;
};
base::Json ToJson(const Decision& d);

// Chooses among the entry's candidates; see the messages in the .cc file.
base::Result<Decision> Select(const base::Context& ctx, const SelectOptions& options);

// Applies the requirements' quality bar and the strategy to the rows: the
// index of the chosen row and the reason. Marks rows below the bar rejected
// and, for the best-score strategy, fills the eligible rows' scores.
base::Result<std::pair<size_t, std::string>> Pick(
    std::vector<Considered>& rows, const std::optional<manifest::Requirements>& requirements,
    std::string_view strategy);

}  // namespace kelto::automodel

namespace kelto::automodel {

// The backends evaluation uses: a llama.cpp server backend when one is
// available, else a one-shot llama.cpp backend, then Ollama and ONNX Runtime.
// The caller shuts them down as soon as it is done.
engine::Backends EvalBackends();

// What the run and bench commands know when a unit's model entry has
// candidates.
struct UnitChoice {
  store::Store store;
  manifest::Manifest manifest;
  std::string unit_dir;     // the unit's files; empty when there are none
  std::string unit_digest;  // the built unit's manifest digest; empty for a directory
  manifest::Model model;
  std::vector<std::string> prefer;
  bool refresh = false;
  bool no_save = false;
  base::Duration max_age{0};
  base::LogFn logf;
};

// Finds the unit's eval suite (none when the unit has no evals/ suite),
// takes the evaluation backends and chooses with Select, stopping the
// backends' server processes before it returns. A suite that is there but
// cannot be read fails with "the unit's eval suite could not be loaded, so
// its model cannot be selected on quality: <cause>".
base::Result<Decision> SelectForUnit(const base::Context& ctx, const UnitChoice& choice);

}  // namespace kelto::automodel
