/*
 * Chooses one of a model entry's candidates for this machine. Select first rejects candidates by
 * context, availability in the store and size. It then measures the rest, either against the eval
 * suite or by throughput only, unless a fresh entry is found in the benchmark cache. Pick applies
 * the quality bar and the strategy to the rows. Rows live in Decision::considered in manifest
 * order, and Accepted::row links each measured candidate back to its row.
 */
#include "automodel/automodel.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/json_fields.h"
#include "base/strings.h"
#include "engine/backends.h"
#include "eval/report.h"
#include "store/resolve.h"

namespace kelto::automodel {

namespace {

// Sizes shown as "MB" and the max_size_mb limit both use this divisor, so 1048576 bytes count as 1
// MB.
constexpr double kMiB = 1048576.0;

std::string FirstLine(std::string_view text) { return std::string(eval::FirstLine(text)); }

// A candidate that passed the checks made before measuring; row is its index in
// Decision::considered.
struct Accepted {
  manifest::Candidate candidate;
  store::ResolvedModel resolved;
  size_t row = 0;
};

struct Measured {
  std::string backend;
  std::string device;
  double tok_per_sec = 0;
};

// Runs one chat generation of the default bench prompt on the device ChooseDevice picks. It fails
// when NoSpeed gives a reason, for example when no speed was reported.
base::Result<Measured> MeasureThroughput(const base::Context& ctx, const engine::Backends& backends,
                                         const std::string& model_path,
                                         const std::vector<std::string>& prefer) {
  KELTO_TRY_ASSIGN(engine::Selection sel, engine::ChooseDevice(backends, prefer, ""));
  engine::Request req;
  req.model_path = model_path;
  req.device = sel.device;
  req.prompt = std::string(bench::kDefaultPrompt);
  req.max_tokens = bench::kDefaultMaxTokens;
  req.chat = true;
  KELTO_TRY_ASSIGN(engine::Result got, sel.backend->Generate(ctx, req));
  if (std::string why = bench::NoSpeed(got); !why.empty()) return base::Fail(why);
  return Measured{sel.backend->Name(), sel.device, got.eval_tps};
}

// Keeps, in their order, only the backends whose Probe reports both available and tool support.
engine::Backends ToolCapable(const engine::Backends& backends) {
  engine::Backends out;
  for (const auto& b : backends) {
    engine::Capability cap = b->Probe();
    if (cap.available && cap.supports_tools) out.push_back(b);
  }
  return out;
}

// Lists only the rows with a rejection; the placeholder appears when none has one.
std::string IndentRejections(const std::vector<Considered>& rows) {
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    if (!r.rejected.empty()) lines.push_back(fmt::format("  {} — {}", r.source, r.rejected));
  }
  if (lines.empty()) return "  (no candidates declared)\n";
  return base::Join(lines, "\n");
}

// A weight of 0 or less counts as 1, so an unweighted candidate's score equals its rate.
double WeightOf(double w) { return w > 0 ? w : 1; }

}  // namespace

// For example, 7 of 8 passed gives 87.5.
double Considered::Rate() const { return total > 0 ? double(passed) * 100.0 / double(total) : 0; }

base::Json ToJson(const Decision& d) { return base::EncodeJson(d); }

base::Result<std::pair<size_t, std::string>> Pick(
    std::vector<Considered>& rows, const std::optional<manifest::Requirements>& requirements,
    std::string_view strategy) {
  // No requirements means default ones, where a min_quality_score of 0 sets no bar.
  manifest::Requirements req = requirements.value_or(manifest::Requirements{});
  std::vector<size_t> eligible;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    if (!r.rejected.empty()) continue;
    // The bar compares the count of passed cases, not the rate: with min_quality_score 6, a row at
    // 5/10 is rejected. The rejection is written into the row so the caller's table shows it.
    if (req.min_quality_score > 0 && r.passed < req.min_quality_score) {
      r.rejected = fmt::format("scored {}/{}, below min_quality_score {}", r.passed, r.total,
                               req.min_quality_score);
      continue;
    }
    eligible.push_back(i);
  }
  if (eligible.empty()) {
    return base::Errorf("no candidate cleared the requirements:\n{}", IndentRejections(rows));
  }
  size_t n = eligible.size();
  // The sort is stable, so rows with equal speed keep manifest order and the first one listed
  // wins.
  if (strategy == "fastest_passing") {
    std::stable_sort(eligible.begin(), eligible.end(),
                     [&](size_t a, size_t b) { return rows[a].tok_per_sec > rows[b].tok_per_sec; });
    const auto& c = rows[eligible.front()];
    return std::pair{eligible.front(),
                     fmt::format("fastest of {} candidate(s) meeting the bar ({:.1f} tok/s, {}/{})",
                                 n, c.tok_per_sec, c.passed, c.total)};
  }
  if (strategy == "smallest_passing") {
    std::stable_sort(eligible.begin(), eligible.end(),
                     [&](size_t a, size_t b) { return rows[a].size_bytes < rows[b].size_bytes; });
    const auto& c = rows[eligible.front()];
    return std::pair{eligible.front(),
                     fmt::format("smallest of {} candidate(s) meeting the bar ({:.0f} MB, {}/{})",
                                 n, double(c.size_bytes) / kMiB, c.passed, c.total)};
  }
  // Any other strategy name lands here. Rate is compared before score, so weight only orders rows
  // of equal rate: 90% at weight 1 beats 80% at weight 2 (score 160). Speed breaks the remaining
  // ties.
  for (size_t i : eligible) rows[i].score = rows[i].Rate() * WeightOf(rows[i].weight);
  std::stable_sort(eligible.begin(), eligible.end(), [&](size_t a, size_t b) {
    const auto& x = rows[a];
    const auto& y = rows[b];
    if (x.Rate() != y.Rate()) return x.Rate() > y.Rate();
    if (x.score != y.score) return x.score > y.score;
    return x.tok_per_sec > y.tok_per_sec;
  });
  const auto& c = rows[eligible.front()];
  // A winner with no cases comes from throughput-only measurement, where it ranked by speed alone.
  if (c.total > 0) {
    return std::pair{eligible.front(),
                     fmt::format("best score of {} candidate(s): {}/{} at {:.1f} tok/s", n,
                                 c.passed, c.total, c.tok_per_sec)};
  }
  return std::pair{
      eligible.front(),
      fmt::format("fastest of {} candidate(s); no suite to score against ({:.1f} tok/s)", n,
                  c.tok_per_sec)};
}

base::Result<Decision> Select(const base::Context& ctx, const SelectOptions& o) {
  const manifest::Model& entry = o.model;
  if (!entry.Auto()) {
    return base::Errorf("model {} declares no candidates; there is nothing to select between",
                        base::Quote(entry.id));
  }
  manifest::Requirements req = entry.requirements.value_or(manifest::Requirements{});
  std::string strategy = entry.Strategy();
  std::string profile = entry.ProfileName();

  // This is refused before anything is measured: without a suite every row stays at 0 passed and
  // cannot meet a bar of 1 or more.
  if (req.min_quality_score >= 1 && o.suite == nullptr) {
    return base::Errorf(
        "model {} requires min_quality_score {} but the unit has no eval suite — quality is "
        "measured by running the suite, so add one under evals/",
        base::Quote(entry.id), req.min_quality_score);
  }
  engine::Backends backends = o.backends;
  // Only the value "required" narrows the backends; any other value leaves them all in use.
  if (req.tool_calling == "required") {
    backends = ToolCapable(backends);
    if (backends.empty()) {
      return base::Errorf(
          "model {} requires tool calling, but no installed backend can carry tool calls — run "
          "`kelto doctor`",
          base::Quote(entry.id));
    }
  }
  // The cache is loaded once; lookups and Puts work on this copy, which save() writes out.
  KELTO_TRY_ASSIGN(bench::Cache cache, bench::LoadCache(o.store));

  Decision d{.profile = profile, .strategy = strategy};
  std::vector<Accepted> accepted;
  for (const auto& cand : entry.candidates) {
    size_t row = d.considered.size();
    // The row index is taken before the push, so it is the new row's position.
    d.considered.push_back(Considered{.source = cand.source, .weight = WeightOf(cand.weight)});
    Considered& r = d.considered.back();
    // A positive candidate context overrides the entry's. A context of 0 is unknown and passes
    // min_context.
    int64_t context = cand.context > 0 ? cand.context : entry.context;
    if (req.min_context > 0 && context > 0 && context < req.min_context) {
      r.rejected = fmt::format("context {} < required {}", context, req.min_context);
    } else if (auto resolved = store::Resolve(o.store, cand.source, cand.sha256); !resolved) {
      r.rejected = "unavailable: " + FirstLine(resolved.error().message());
    } else {
      r.size_bytes = resolved->size;
      // For example, with max_size_mb 4096, a 5 GiB file (5120 MB) is rejected.
      if (req.max_size_mb > 0 && double(resolved->size) > double(req.max_size_mb) * kMiB) {
        r.rejected = fmt::format("{:.0f} MB > max_size_mb {}", double(resolved->size) / kMiB,
                                 req.max_size_mb);
      } else {
        accepted.push_back({cand, *resolved, row});
      }
    }
    if (!r.rejected.empty()) eval::Logf(o.logf, "skip {} — {}", r.source, r.rejected);
  }
  if (accepted.empty()) {
    return base::Errorf("no candidate for model {} met the requirements:\n{}",
                        base::Quote(entry.id), IndentRejections(d.considered));
  }

  // This name:version label is handed to the evaluation as the unit.
  std::string unit = o.manifest.name + ":" + o.manifest.version;
  // The cache is written as each candidate's figures come in, so that a
  // selection killed outright keeps what it measured; a failure to write
  // it is told once.
  bool warned = false;
  // With no_save set, nothing is written, neither after each candidate nor at the end.
  auto save = [&] {
    if (o.no_save) return;
    if (auto saved = bench::SaveCache(o.store, cache); !saved && !warned) {
      warned = true;
      eval::Logf(o.logf, "warning: could not write benchmark cache: {}", saved.error().message());
    }
  };
  // A measurement the run's interruption cut short says nothing of the
  // candidate: it is neither kept nor scored, and the selection ends there,
  // keeping what was measured whole before it.
  std::optional<base::Error> interrupted;
  for (const auto& acc : accepted) {
    // The assignment records the error; a cancelled context stops the loop before the next
    // candidate starts.
    if ((interrupted = ctx.Err())) break;
    Considered& r = d.considered[acc.row];
    const std::string& source = acc.candidate.source;
    // A cache hit must match the key, the unit digest and max_age. A hit skips measuring and is
    // not Put again.
    if (!o.refresh) {
      bench::Key key{o.manifest.name, o.manifest.version, profile, source};
      if (auto hit = cache.Lookup(key, o.unit_digest, o.max_age)) {
        r.cached = true;
        r.passed = hit->passed;
        r.total = hit->total;
        r.tok_per_sec = hit->tok_per_sec;
        r.backend = hit->backend;
        r.device = hit->device;
        eval::Logf(o.logf, "{} — cached {} at {:.1f} tok/s ({})", source, hit->eval_score,
                   hit->tok_per_sec, hit->backend + "/" + hit->device);
        continue;
      }
    }
    std::string digest = acc.resolved.digest ? acc.resolved.digest->str() : std::string();
    int64_t context = acc.candidate.context > 0 ? acc.candidate.context : entry.context;
    if (o.suite != nullptr) {
      eval::Logf(o.logf, "evaluating {} against {} case(s)…", source, o.suite->cases.size());
      eval::EvalOptions eo;
      eo.suite = o.suite;
      eo.suite_path = o.suite_path;
      eo.unit = unit;
      eo.unit_digest = o.unit_digest;
      eo.model_path = acc.resolved.path;
      eo.model = source;
      eo.model_digest = digest;
      eo.model_quant = acc.resolved.quant;
      eo.model_params = acc.resolved.params;
      eo.model_size = acc.resolved.size;
      eo.model_override = true;
      eo.system = o.manifest.entrypoint.system_prompt;
      eo.context = context;
      eo.chat = true;
      eo.repeats = 1;
      eo.prefer = o.prefer;
      eo.backends = backends;
      // A failed run rejects only this candidate, and the loop moves on to the next.
      auto report = eval::Run(ctx, eo);
      if (!report) {
        r.rejected = "could not run: " + FirstLine(report.error().message());
        eval::Logf(o.logf, "skip {} — {}", source, r.rejected);
        continue;
      }
      const eval::TargetResult* best = report->Best();
      if (best == nullptr) {
        r.rejected = "no backend could execute the suite";
        eval::Logf(o.logf, "skip {} — {}", source, r.rejected);
        continue;
      }
      r.passed = best->passed;
      r.total = best->total;
      r.tok_per_sec = best->eval_tps;
      r.backend = best->backend;
      r.device = best->device;
      eval::Logf(o.logf, "{} — {}/{} at {:.1f} tok/s ({})", source, r.passed, r.total,
                 r.tok_per_sec, r.backend + "/" + r.device);
    } else {
      eval::Logf(o.logf, "measuring {} (no suite; throughput only)…", source);
      // Without a suite, passed and total stay 0, so Pick ranks this row by speed.
      auto m = MeasureThroughput(ctx, backends, acc.resolved.path, o.prefer);
      if (!m) {
        r.rejected = "could not run: " + FirstLine(m.error().message());
        eval::Logf(o.logf, "skip {} — {}", source, r.rejected);
        continue;
      }
      r.tok_per_sec = m->tok_per_sec;
      r.backend = m->backend;
      r.device = m->device;
    }
    if ((interrupted = ctx.Err())) break;
    // The entry's unit, version, profile and model match the fields of the lookup key above.
    cache.Put(bench::Entry{
        .unit = o.manifest.name,
        .version = o.manifest.version,
        .profile = profile,
        .model = source,
        .device = r.device,
        .backend = r.backend,
        .passed = r.passed,
        .total = r.total,
        .tok_per_sec = r.tok_per_sec,
        .model_size_bytes = acc.resolved.size,
        .model_digest = digest,
        .unit_digest = o.unit_digest,
        .timestamp = base::Time::Now().UTC(),
    });
    save();
  }
  // Also runs after a break, so what was measured before an interruption is written. The warned
  // flag keeps a repeated write failure to one warning.
  save();
  if (interrupted) return base::Wrap(*interrupted, "model selection interrupted");

  // Pick may reject further rows on the quality bar, and the returned Decision shows them.
  auto picked = Pick(d.considered, entry.requirements, strategy);
  if (!picked) return base::Wrap(picked.error(), "model " + base::Quote(entry.id));
  auto [index, reason] = *picked;
  d.considered[index].selected = true;
  d.source = d.considered[index].source;
  d.reason = reason;
  // The chosen row is always among the accepted ones: every row left out of accepted was given a
  // rejection above, and Pick skips those rows.
  for (const auto& acc : accepted) {
    if (acc.row != index) continue;
    d.path = acc.resolved.path;
    d.digest = acc.resolved.digest ? acc.resolved.digest->str() : std::string();
    d.context = acc.candidate.context > 0 ? acc.candidate.context : entry.context;
  }
  return d;
}

std::string Decision::String() const {
  std::string out =
      fmt::format("Auto-model (profile {}, strategy {})\n\n", base::Quote(profile), strategy);
  // The model column is at least as wide as "MODEL" and widens to the longest source.
  size_t width = 5;
  for (const auto& c : considered) width = std::max(width, c.source.size());
  auto row = [&](std::string_view marker, std::string_view model, std::string_view score,
                 std::string_view speed, std::string_view size, std::string_view note) {
    return fmt::format("  {} {}  {}  {}  {}  {}\n", marker.empty() ? " " : marker,
                       base::PadRight(model, width), base::PadLeft(score, 9),
                       base::PadLeft(speed, 9), base::PadLeft(size, 8), note);
  };
  out += row(" ", "MODEL", "SCORE", "TOK/S", "SIZE", "NOTE");
  for (const auto& c : considered) {
    // A rejection note takes precedence over "cached".
    std::string note = !c.rejected.empty() ? "rejected: " + c.rejected : c.cached ? "cached" : "";
    out +=
        row(c.selected ? "→" : " ", c.source,
            c.total > 0 ? fmt::format("{}/{}", c.passed, c.total) : "—",
            c.tok_per_sec > 0 ? fmt::format("{:.1f}", c.tok_per_sec) : "—",
            c.size_bytes > 0 ? fmt::format("{:.0f} MB", double(c.size_bytes) / kMiB) : "—", note);
  }
  out += fmt::format("\nSelected {} — {}\n", source, reason);
  return out;
}

}  // namespace kelto::automodel
