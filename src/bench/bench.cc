/*
 * Measures how fast each usable backend and device pair generates text from a model, and keeps a
 * per-machine cache of scored results. Run collects pairs from the backends' probes and the
 * detected hardware, generates `runs` times per pair and keeps the median sample. It then ranks
 * the pairs and compares the fastest with CPU. The cache is a list of entries keyed by unit,
 * version, profile and model, stamped with a machine fingerprint from MachineID. LoadCache
 * discards a file made on another machine, and SaveCache writes the whole cache back as JSON.
 */
#include "bench/bench.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/backends.h"
#include "platform/cpus.h"

namespace kelto::bench {

namespace {

// One device with the backend that will run on it; Run keeps at most one per device and backend
// name.
struct Pair {
  std::string device;
  engine::BackendPtr backend;
};

// The median sample by generation speed: the element at count/2 of a stable
// ascending sort (the upper middle for an even count).
const DeviceResult& MedianBy(std::vector<DeviceResult>& samples) {
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.eval_tps < b.eval_tps; });
  return samples[samples.size() / 2];
}

}  // namespace

std::string NoSpeed(const engine::Result& r) {
  // Empty means the result has a usable speed; otherwise it holds the reason, which Run uses as
  // the pair's error.
  if (r.eval_tps > 0) return "";
  if (r.tokens_out <= 0) return "it generated no tokens, so there is no speed to measure";
  return "the engine reported no generation speed";
}

base::Json ToJson(const Report& r) { return base::EncodeJson(r); }
base::Json ToJson(const Cache& c) { return base::EncodeJson(c); }

base::Result<Report> Run(const base::Context& ctx, const RunOptions& options) {
  return Run(ctx, options, RunEnvironment{});
}

base::Result<Report> Run(const base::Context& ctx, const RunOptions& options,
                         const RunEnvironment& env) {
  std::string prompt = options.prompt.empty() ? std::string(kDefaultPrompt) : options.prompt;
  int64_t max_tokens = options.max_tokens > 0 ? options.max_tokens : kDefaultMaxTokens;
  int64_t runs = options.runs > 0 ? options.runs : kDefaultRuns;
  const LogFn& logf = options.logf;

  Report report;
  // The environment's hooks, when set, take the place of hardware detection, the clock and the
  // backend list.
  report.hardware = env.detect ? env.detect() : hardware::Detect();
  report.timestamp = (env.now ? env.now() : base::Time::Now()).Local();
  report.model = options.model_path;

  engine::Backends backends = env.backends ? env.backends() : engine::All();
  engine::ShutdownGuard guard(backends);

  std::vector<Pair> pairs;
  for (const auto& b : backends) {
    engine::Capability cap = b->Probe();
    if (!cap.available) {
      eval::Logf(logf, "skip {} — {}", b->Name(), cap.detail);
      continue;
    }
    if (!cap.accepts_model_path) {
      eval::Logf(logf, "skip {} — runs models by name, not by path", b->Name());
      continue;
    }
    for (const auto& dev : cap.devices) {
      // A backend may list devices this machine lacks, and only detected ones are tried. Of those,
      // only the ones named in options.devices are kept when that list is not empty.
      if (!report.hardware->Has(dev)) {
        eval::Logf(logf, "skip {}/{} — backend supports it but no such device detected", b->Name(),
                   dev);
        continue;
      }
      if (!options.devices.empty() &&
          std::find(options.devices.begin(), options.devices.end(), dev) == options.devices.end()) {
        continue;
      }
      // A device listed twice, or two backends sharing a name, would otherwise be measured twice.
      bool taken = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) {
        return p.device == dev && p.backend->Name() == b->Name();
      });
      if (!taken) pairs.push_back({dev, b});
    }
  }
  if (pairs.empty()) {
    return base::Errorf("no usable device/backend pair found; run `kelto doctor` for details");
  }

  for (const auto& pair : pairs) {
    eval::Logf(logf, "benchmarking {} on {} ({} runs)…", pair.backend->Name(),
               base::ToUpper(pair.device), runs);
    DeviceResult result{.device = pair.device, .backend = pair.backend->Name()};
    std::vector<DeviceResult> samples;
    // A run whose engine lost its timing summary (the one-shot backend's
    // engine can, at exit), or that generated nothing, has no figure to
    // count: it is measured again, at most `runs` more times in all, and
    // fails the pair after that.
    int64_t remeasures = runs;
    for (int64_t i = 0; i < runs; ++i) {
      engine::Request req;
      req.model_path = options.model_path;
      req.prompt = prompt;
      req.max_tokens = max_tokens;
      req.device = pair.device;
      auto got = pair.backend->Generate(ctx, req);
      // A failed generation fails the whole pair, dropping runs that had already succeeded.
      if (!got) {
        result.error = got.error().message();
        samples.clear();
        eval::Logf(logf, "  failed: {}", result.error);
        break;
      }
      if (std::string why = NoSpeed(*got); !why.empty()) {
        if (remeasures > 0) {
          --remeasures;
          // Undoing the step keeps the run from counting: with runs = 3 there are at most 6 calls,
          // three of them repeats.
          --i;
          continue;
        }
        result.error = std::move(why);
        samples.clear();
        eval::Logf(logf, "  failed: {}", result.error);
        break;
      }
      samples.push_back(DeviceResult{
          .device = pair.device,
          .backend = pair.backend->Name(),
          .eval_tps = got->eval_tps,
          .prompt_tps = got->prompt_tps,
          .load_ms = got->load_ms,
          .tokens_out = got->tokens_out,
          .wall_time_ns = got->wall_time.count(),
      });
    }
    if (!samples.empty()) {
      // MedianBy reorders samples in place; the median sample's figures become the pair's result.
      result = MedianBy(samples);
      eval::Logf(logf, "  {:.2f} tok/s (median of {})", result.eval_tps, samples.size());
    }
    report.results.push_back(std::move(result));
  }

  // Fastest first; the stable sort keeps pairs of equal speed in probe order.
  std::stable_sort(report.results.begin(), report.results.end(),
                   [](const auto& a, const auto& b) { return a.eval_tps > b.eval_tps; });
  double baseline = 0;
  for (const auto& r : report.results) {
    // The list is sorted fastest first, so the last successful CPU entry wins: among several CPU
    // backends, the slowest is the baseline.
    if (r.error.empty() && r.device == "cpu") baseline = r.eval_tps;
  }
  if (!report.results.empty() && report.results.front().error.empty()) {
    const auto& first = report.results.front();
    report.fastest = first.backend + "/" + first.device;
    // For example, 40 tok/s on the fastest pair against 10 on CPU gives 4.0; with no successful
    // CPU run, no speedup is set here.
    if (baseline > 0) report.speedup_vs_cpu = first.eval_tps / baseline;
  }
  return report;
}

std::string Report::String() const {
  std::string out = fmt::format("Model:    {}\n", model);
  hardware::Report hw = hardware.value_or(hardware::Report{});
  out += fmt::format("Host:     {}/{} · {}\n\n", hw.os, hw.arch, hw.cpu_model);
  out += fmt::format("  {:<8} {:<14} {:>10} {:>10} {:>9}\n", "DEVICE", "BACKEND", "EVAL tok/s",
                     "PROMPT t/s", "LOAD ms");
  std::string rule;
  for (int i = 0; i < 56; ++i) rule += "─";
  out += fmt::format("  {}\n", rule);
  for (const auto& r : results) {
    if (!r.error.empty()) {
      out += fmt::format("  {:<8} {:<14} failed: {}\n", base::ToUpper(r.device), r.backend,
                         eval::FirstLine(r.error));
    } else {
      out += fmt::format("  {:<8} {:<14} {:>10.2f} {:>10.2f} {:>9.0f}\n", base::ToUpper(r.device),
                         r.backend, r.eval_tps, r.prompt_tps, r.load_ms);
    }
  }
  if (!fastest.empty()) {
    out += fmt::format("\nFastest: {}", fastest);
    // A speedup of exactly 1, as when a CPU pair is fastest, is not shown.
    if (speedup_vs_cpu > 0 && speedup_vs_cpu != 1)
      out += fmt::format(" ({:.2f}x vs CPU)", speedup_vs_cpu);
    out += "\n";
  }
  return out;
}

namespace {

// The detected hardware with the machine's processor count in place of
// those this process may use.
hardware::Report MachineReport(hardware::Report hw) {
  hw.cpu_cores = platform::MachineCPUs();
  return hw;
}

}  // namespace

std::string MachineID(const std::optional<hardware::Report>& given) {
  // Given hardware is used as it is. Detected hardware gets the machine's processor count, so
  // limits on this process do not change the fingerprint.
  hardware::Report hw = given ? *given : MachineReport(hardware::Detect());
  std::vector<std::string> features = hw.cpu_features;
  // Features and devices are sorted so that detection order cannot change the ID.
  std::sort(features.begin(), features.end());
  std::vector<std::string> devices;
  for (const auto& d : hw.devices)
    devices.push_back(d.device_class + "/" + d.vendor + "/" + d.name);
  std::sort(devices.begin(), devices.end());
  // RAM is rounded to the nearest gigabyte, so 16000 MB and 16384 MB both give "16GB".
  std::vector<std::string> parts = {hw.os,
                                    hw.arch,
                                    hw.cpu_model,
                                    std::to_string(hw.cpu_cores),
                                    fmt::format("{}GB", (hw.total_ram_mb + 512) / 1024),
                                    base::Join(features, ",")};
  parts.insert(parts.end(), devices.begin(), devices.end());
  auto raw = crypto::Sha256Raw(base::Join(parts, "|"));
  return "sha256:" + (raw ? base::HexEncode(*raw) : std::string(64, '0'));
}

// Percentage passed: 7 of 8 gives 87.5; a zero total gives 0.
double Entry::Rate() const { return total > 0 ? double(passed) * 100.0 / double(total) : 0; }

bool Entry::Fresh(base::Duration max_age, const base::Time& now) const {
  // A zero or negative max_age means kFreshFor. A timestamp in the future gives a negative age and
  // counts as fresh.
  if (max_age.count() <= 0) max_age = kFreshFor;
  return now.Sub(timestamp) < max_age;
}

Key KeyOf(const Entry& e) { return {e.unit, e.version, e.profile, e.model}; }

std::optional<Entry> Cache::Lookup(const Key& key, std::string_view unit_digest,
                                   base::Duration max_age, const base::Time& now) const {
  const Entry* best = nullptr;
  for (const auto& e : entries) {
    if (KeyOf(e) != key) continue;
    // A digest missing on either side matches anything; only two different digests rule an entry
    // out.
    if (!e.unit_digest.empty() && !unit_digest.empty() && e.unit_digest != unit_digest) continue;
    if (!e.Fresh(max_age, now)) continue;
    // Only a strictly newer entry wins, so among equal timestamps the first in the list is kept.
    if (!best || e.timestamp > best->timestamp) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

void Cache::Put(Entry e, const base::Time& now) {
  // A zero timestamp means now, stored in UTC. A missing score is derived: passed 7 of total 8
  // gives "7/8".
  if (e.timestamp.IsZero()) e.timestamp = now.UTC();
  if (e.eval_score.empty() && e.total > 0) e.eval_score = fmt::format("{}/{}", e.passed, e.total);
  Key key = KeyOf(e);
  for (auto& old : entries) {
    // An entry with the same key is replaced in place, keeping its position but none of its
    // fields; otherwise the new entry is appended.
    if (KeyOf(old) == key) {
      old = std::move(e);
      return;
    }
  }
  entries.push_back(std::move(e));
}

std::vector<Entry> Cache::Sorted() const {
  std::vector<Entry> out = entries;
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp > b.timestamp; });
  return out;
}

std::string HumanAge(base::Duration age) {
  using std::chrono::duration_cast;
  // Negative ages, from timestamps ahead of now, also read "just now"; 25 hours reads "1d ago"
  // because whole days are rounded down.
  if (age < std::chrono::minutes(1)) return "just now";
  if (age < std::chrono::hours(1))
    return fmt::format("{}m ago", duration_cast<std::chrono::minutes>(age).count());
  if (age < std::chrono::hours(24))
    return fmt::format("{}h ago", duration_cast<std::chrono::hours>(age).count());
  return fmt::format("{}d ago", duration_cast<std::chrono::hours>(age).count() / 24);
}

std::string Cache::String(const base::Time& now) const {
  if (entries.empty()) return "No benchmark results cached for this machine.\n";
  std::string out = fmt::format("Machine: {}\n\n", base::Digest::ShortOf(machine_id));
  // Each column starts as wide as its header. Unit and target add one for the ":" or "/" that
  // joins their two parts.
  size_t w_unit = 4, w_profile = 7, w_model = 5, w_target = 6;
  for (const auto& e : entries) {
    w_unit = std::max(w_unit, e.unit.size() + 1 + e.version.size());
    w_profile = std::max(w_profile, e.profile.size());
    w_model = std::max(w_model, e.model.size());
    w_target = std::max(w_target, e.backend.size() + 1 + e.device.size());
  }
  auto row = [&](std::string_view unit, std::string_view profile, std::string_view model,
                 std::string_view target, std::string_view score, std::string_view speed,
                 std::string_view age) {
    return fmt::format("  {}  {}  {}  {}  {}  {}  {}\n", base::PadRight(unit, w_unit),
                       base::PadRight(profile, w_profile), base::PadRight(model, w_model),
                       base::PadRight(target, w_target), base::PadLeft(score, 7),
                       base::PadLeft(speed, 9), age);
  };
  out += row("UNIT", "PROFILE", "MODEL", "TARGET", "SCORE", "TOK/S", "AGE");
  for (const auto& e : Sorted()) {
    out += row(e.unit + ":" + e.version, e.profile, e.model, e.backend + "/" + e.device,
               e.eval_score.empty() ? "—" : e.eval_score, fmt::format("{:.1f}", e.tok_per_sec),
               HumanAge(now.Sub(e.timestamp)));
  }
  return out;
}

std::string CSVField(std::string_view field) {
  // A field is quoted when it holds a comma, quote, CR or LF, or starts with a space or tab; inner
  // quotes are doubled, so a"b becomes "a""b".
  bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!field.empty() && (field[0] == ' ' || field[0] == '\t'));
  if (!quote) return std::string(field);
  return "\"" + base::ReplaceAll(field, "\"", "\"\"") + "\"";
}

std::string Cache::CSV() const {
  auto record = [](const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ',';
      line += CSVField(fields[i]);
    }
    return line + "\n";
  };
  std::string out =
      record({"machine_id", "unit", "version", "profile", "model", "backend", "device", "passed",
              "total", "tok_per_sec", "model_size_bytes", "timestamp"});
  for (const auto& e : Sorted()) {
    // Timestamps are written in UTC to whole seconds, so every row uses the same zone.
    base::Time t = e.timestamp.UTC();
    t.nanos = 0;
    out += record({machine_id, e.unit, e.version, e.profile, e.model, e.backend, e.device,
                   std::to_string(e.passed), std::to_string(e.total),
                   fmt::format("{:.3f}", e.tok_per_sec), std::to_string(e.model_size_bytes),
                   base::FormatRFC3339(t)});
  }
  return out;
}

std::string CachePath(const store::Store& st) { return st.BenchmarkCachePath(); }

base::Result<Cache> LoadCache(const store::Store& st) {
  hardware::Report hw = hardware::Detect();
  // Earlier versions' fingerprint: the processors this process may use.
  std::string earlier = MachineID(hw);
  return LoadCache(st, MachineID(MachineReport(std::move(hw))), {earlier});
}

base::Result<Cache> LoadCache(const store::Store& st, const std::string& machine_id,
                              const std::vector<std::string>& also) {
  Cache empty{.machine_id = machine_id, .entries = {}};
  // A missing file gives an empty cache, as does one that is not valid JSON, does not decode or
  // belongs to another machine; other read errors are returned.
  auto bytes = base::ReadRegularFile(CachePath(st), 256 << 20);
  if (!bytes) {
    if (bytes.error().code() == base::Code::kNotFound) return empty;
    return base::Unexpected(bytes.error());
  }
  auto j = base::ParseJSON(*bytes);
  if (!j) return empty;
  Cache cache;
  if (!base::DecodeJson(*j, &cache)) return empty;
  if (cache.machine_id != machine_id &&
      std::find(also.begin(), also.end(), cache.machine_id) == also.end())
    return empty;
  // A cache found under an ID in `also` takes the current one, so the next save stores it under
  // that ID.
  cache.machine_id = machine_id;
  return cache;
}

base::Status SaveCache(const store::Store& st, Cache cache) {
  if (cache.machine_id.empty()) cache.machine_id = MachineID();
  std::string path = CachePath(st);
  // The cache directory is made first, since the file is written into it.
  KELTO_TRY(base::MakeDirs(st.CacheDir(), 0755));
  // A unique temporary name per writer, so two commands saving at once
  // never rename each other's half-written file into place.
  return base::WriteFileAtomic(path, base::ToJSON(ToJson(cache), 2), 0644);
}

base::Status ClearCache(const store::Store& st) {
  if (!base::Exists(CachePath(st))) return base::Ok();
  auto removed = base::RemoveFile(CachePath(st));
  // The file may vanish between the check and the removal; that also counts as cleared.
  if (!removed && removed.error().code() == base::Code::kNotFound) return base::Ok();
  return removed;
}

}  // namespace kelto::bench
