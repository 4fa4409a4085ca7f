#pragma once

// Throughput measurement of one model file on every backend and device pair
// this host can execute, and the per-machine cache of measured candidates
// that automatic model choice reads and writes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/time.h"
#include "engine/backend.h"
#include "eval/report.h"
#include "hardware/hardware.h"
#include "store/store.h"

namespace kelto::bench {

inline constexpr int64_t kDefaultRuns = 3;
inline constexpr int64_t kDefaultMaxTokens = 64;
inline constexpr std::string_view kDefaultPrompt =
    "Explain what a neural processing unit does, in two sentences.";
// How long a cached measurement stays fresh: 7 days.
inline constexpr base::Duration kFreshFor = base::Duration(604800LL * 1000000000LL);

using LogFn = base::LogFn;

// One backend and device pair. All figures come from the median run.
struct DeviceResult {
  std::string device;
  std::string backend;
  double eval_tps = 0;
  double prompt_tps = 0;
  double load_ms = 0;
  int64_t tokens_out = 0;
  int64_t wall_time_ns = 0;
  std::string error;

  template <typename V>
  void Fields(V& v) {
    v("device", device);
    v("backend", backend);
    v("eval_tokens_per_sec", eval_tps);
    v("prompt_tokens_per_sec", prompt_tps);
    v("load_ms", load_ms);
    v("tokens_out", tokens_out);
    v("wall_time", wall_time_ns);
    v("error", error, base::kOmitEmpty);
  }
};

// The outcome of one Run.
struct Report {
  std::string model;
  std::optional<hardware::Report> hardware;  // detected at the start of the run
  std::vector<DeviceResult> results;         // fastest first
  std::string fastest;                       // "<backend>/<device>" of an error-free first result
  double speedup_vs_cpu = 0;
  base::Time timestamp;  // local time the run started

  template <typename V>
  void Fields(V& v) {
    v("model", model);
    v("hardware", hardware);
    v("results", results);
    v("fastest", fastest, base::kOmitEmpty);
    v("speedup_vs_cpu", speedup_vs_cpu, base::kOmitEmpty);
    v("timestamp", timestamp);
  }

  // The table the bench command prints.
  std::string String() const;
};
base::Json ToJson(const Report& r);

struct RunOptions {
  std::string model_path;
  std::string prompt;                // empty: kDefaultPrompt
  int64_t max_tokens = 0;            // 0 or less: kDefaultMaxTokens
  int64_t runs = 0;                  // 0 or less: kDefaultRuns
  std::vector<std::string> devices;  // only these classes; empty: every class
  LogFn logf;                        // progress lines; none drops them
};

// What Run takes from its surroundings; tests fix them.
struct RunEnvironment {
  std::function<hardware::Report()> detect;  // default hardware::Detect
  std::function<base::Time()> now;           // default base::Time::Now
  // The backends to measure, in order; default a fresh one-shot llama.cpp,
  // Ollama and ONNX Runtime backend (never the warm server pool).
  std::function<engine::Backends()> backends;
};

// Why a generation gives no speed to count, or "" when it has one: "it
// generated no tokens, so there is no speed to measure", or "the engine
// reported no generation speed" when it generated some without saying how
// fast. Such a run is a failed measurement, never a speed of 0.
std::string NoSpeed(const engine::Result& r);

// Measures the model on every usable pair, `runs` generations each, one after
// another. A run that gives no speed (NoSpeed) is made again, `runs` more
// times at most in a pair; one that still gives none fails the pair with
// the reason. Fails only with "no usable device/backend pair found; run `kelto
// doctor` for details"; a failing pair carries its error in its result.
base::Result<Report> Run(const base::Context& ctx, const RunOptions& options);
base::Result<Report> Run(const base::Context& ctx, const RunOptions& options,
                         const RunEnvironment& env);

// The machine fingerprint: "sha256:" and 64 hex digits over the OS,
// architecture, CPU model, core count, rounded memory, CPU features and the
// devices' class/vendor/name. A given report's core count is taken as the
// machine's. Without one it detects the hardware and counts every logical
// processor of the machine (platform::MachineCPUs), not only those this
// process may run on, so that a cache written under `taskset` or a cgroup's
// cpuset belongs to the same machine as one written without.
std::string MachineID(const std::optional<hardware::Report>& report = std::nullopt);

// One candidate model's measurement for one unit.
struct Entry {
  std::string unit;
  std::string version;
  std::string profile;
  std::string model;
  std::string device;
  std::string backend;
  int64_t passed = 0;
  int64_t total = 0;
  std::string eval_score;  // "passed/total"
  double tok_per_sec = 0;
  double latency_ms = 0;
  int64_t model_size_bytes = 0;
  std::string model_digest;
  std::string unit_digest;
  base::Time timestamp;  // UTC

  template <typename V>
  void Fields(V& v) {
    v("unit", unit);
    v("version", version);
    v("profile", profile);
    v("model", model);
    v("device", device);
    v("backend", backend);
    v("passed", passed);
    v("total", total);
    v("eval_score", eval_score);
    v("tok_per_sec", tok_per_sec);
    v("latency_ms", latency_ms, base::kOmitEmpty);
    v("model_size_bytes", model_size_bytes, base::kOmitEmpty);
    v("model_digest", model_digest, base::kOmitEmpty);
    v("unit_digest", unit_digest, base::kOmitEmpty);
    v("timestamp", timestamp, base::kUtc);
  }

  // passed × 100 ÷ total; 0 when total is 0.
  double Rate() const;
  // Younger than `max_age` (0 or less: 7 days) at `now`.
  bool Fresh(base::Duration max_age, const base::Time& now = base::Time::Now()) const;
};

// What identifies an entry: at most one entry per key is kept.
struct Key {
  std::string unit;
  std::string version;
  std::string profile;
  std::string model;
  bool operator==(const Key&) const = default;
};
Key KeyOf(const Entry& e);

// The cache file's content.
struct Cache {
  std::string machine_id;
  std::vector<Entry> entries;

  template <typename V>
  void Fields(V& v) {
    v("machine_id", machine_id);
    v("entries", entries, base::kNullIfEmpty);
  }

  // The newest entry of `key` younger than `max_age` (0 or less: 7 days),
  // passing over entries measured for another unit digest when both digests
  // are known; the earlier entry wins a tie. None when nothing qualifies.
  std::optional<Entry> Lookup(const Key& key, std::string_view unit_digest, base::Duration max_age,
                              const base::Time& now = base::Time::Now()) const;
  // Replaces the first entry with the same key in place, else appends. A
  // zero timestamp becomes now (UTC); an empty score is filled from
  // passed/total when total is above 0. Nothing is written.
  void Put(Entry e, const base::Time& now = base::Time::Now());
  // The entries newest first; list order among equal times.
  std::vector<Entry> Sorted() const;
  // The table `bench cache show` prints.
  std::string String(const base::Time& now = base::Time::Now()) const;
  // The CSV export: a header and one record per entry, newest first.
  std::string CSV() const;
};
base::Json ToJson(const Cache& c);

// <home>/cache/benchmarks.json.
std::string CachePath(const store::Store& st);
// This machine's cache: empty (with this machine's fingerprint) when the
// file is missing, does not parse or was written by another machine; other
// read errors come back. Earlier versions counted only the processors the
// process could run on: a cache they wrote under the same affinity as this
// process's is this machine's too, and is stamped with the machine's
// fingerprint at its next save (one written under another affinity reads
// as another machine's, as it did then).
base::Result<Cache> LoadCache(const store::Store& st);
// The same for the fingerprint `machine_id`, also taking a cache stamped
// with one of `also` (and giving it `machine_id`).
base::Result<Cache> LoadCache(const store::Store& st, const std::string& machine_id,
                              const std::vector<std::string>& also = {});
// Writes the whole cache through a temporary file and a rename; stamps it with
// this machine's fingerprint when it has none.
base::Status SaveCache(const store::Store& st, Cache cache);
// Deletes the cache file; a missing file is no error.
base::Status ClearCache(const store::Store& st);

// "just now", "%dm ago", "%dh ago" or "%dd ago".
std::string HumanAge(base::Duration age);
// One CSV field, quoted when it holds a comma, a double quote or a line
// break, or begins with white space.
std::string CSVField(std::string_view field);

}  // namespace kelto::bench
