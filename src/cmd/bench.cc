// The bench command family: throughput of one model on every usable device,
// the model choice among a unit's candidates, and this machine's benchmark
// cache.

#include "bench/bench.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "automodel/automodel.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "manifest/manifest.h"
#include "platform/owned_temp.h"
#include "runpath/unit.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// Empty by default; Bench refuses an empty value unless a unit was named instead, and the unit
// path never reads it.
constexpr StringFlag kBenchModelFlag{"-m,--model", "model to benchmark (path or ollama:<name>)"};
constexpr StringFlag kBenchPromptFlag{"-p,--prompt", "prompt to use"};
// The default text "3" becomes the starting integer value before parsing, so leaving out --runs
// gives three runs per device.
constexpr IntFlag kRunsFlag{"--runs", "repetitions per device (median reported)", "3"};
constexpr IntFlag kBenchMaxTokensFlag{"-n,--max-tokens", "tokens to generate per run", "64"};
// Read only by ExportBenchCache, which accepts exactly "json" and "csv" and rejects anything else,
// including an empty value, with the value quoted.
constexpr StringFlag kFormatFlag{"--format", "output format: json or csv", "json"};

// A unit directory, or a unit of the local unit store unpacked into a
// "kelto-bench-*" folder that is removed on every way out.
base::Status BenchUnit(Invocation& inv, const std::string& arg) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Declared before `unit` so it is destroyed after it: `unit.dir` may point into the folder these
  // cleanups remove, and `choice` below still uses that directory during SelectForUnit.
  runpath::Cleanups cleanups;
  KELTO_TRY_ASSIGN(
      runpath::LoadedUnit unit,
      runpath::LoadUnit(inv.ctx(), st, arg, platform::OwnedTemp::kBenchUnit, cleanups));
  const manifest::Manifest& m = unit.manifest;
  // Only the first model entry whose Auto() is true is used; any later candidate entries are
  // ignored.
  const manifest::Model* entry = nullptr;
  for (const auto& model : m.models) {
    if (model.Auto()) {
      entry = &model;
      break;
    }
  }
  // No automatic entry can mean two things, and each gets its own message: no models at all, or a
  // model named outright that plain `bench --model` can measure.
  if (entry == nullptr) {
    if (m.models.empty()) {
      return base::Errorf("{} declares no model, so there is no model to benchmark", m.Ref());
    }
    // The first entry's source is echoed back so the suggested command can be copied as written.
    const std::string& source = m.models.front().source;
    return base::Errorf(
        "{} names its model directly ({}), so there is nothing to choose between — `{} bench "
        "--model {}` measures that one model's throughput",
        m.Ref(), source, kCommandWord, source);
  }
  // The unit's hardware preferences are passed on in their declared order, together with the
  // digest and directory that LoadUnit produced.
  automodel::UnitChoice choice{
      .store = st,
      .manifest = m,
      .unit_dir = unit.dir,
      .unit_digest = unit.digest,
      .model = *entry,
      .prefer = {m.hardware.prefer.begin(), m.hardware.prefer.end()},
      .logf = LogLine,
  };
  // Any failure in the selection ends the command with that error; only a finished decision is
  // printed.
  KELTO_TRY_ASSIGN(automodel::Decision d, automodel::SelectForUnit(inv.ctx(), choice));
  if (inv.Json()) return inv.PrintJSON(automodel::ToJson(d));
  return inv.Write("\n" + d.String());
}

// Exactly one positional word selects unit mode, and the model, prompt, runs and max-tokens flags
// are then ignored. kBenchCmd allows at most one word, so any other count here is zero.
base::Status Bench(Invocation& inv) {
  if (inv.args().size() == 1) return BenchUnit(inv, inv.arg(0));
  const std::string& model = inv.Get(kBenchModelFlag);
  if (model.empty()) {
    return base::Errorf(
        "--model is required (a .gguf path or ollama:<name>), or name a unit to benchmark its "
        "candidates");
  }
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Resolved with an empty pin and a progress callback that does nothing, so a download prints no
  // progress from here.
  KELTO_TRY_ASSIGN(store::ResolvedModel resolved,
                   store::ResolveContext(st, inv.ctx(), model, "", [](int64_t, int64_t) {}));
  // The prompt passes through unchanged even when --prompt was not given and it is empty.
  bench::RunOptions options{
      .model_path = resolved.path,
      .prompt = inv.Get(kBenchPromptFlag),
      .max_tokens = inv.Get(kBenchMaxTokensFlag),
      .runs = inv.Get(kRunsFlag),
      .logf = LogLine,
  };
  KELTO_TRY_ASSIGN(bench::Report report, bench::Run(inv.ctx(), options));
  if (inv.Json()) return inv.PrintJSON(bench::ToJson(report));
  return inv.Write("\n" + report.String());
}

// Cache results are read from the store; the text form comes from the cache's own String().
base::Status CacheShow(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(bench::Cache cache, bench::LoadCache(st));
  if (inv.Json()) return inv.PrintJSON(bench::ToJson(cache));
  return inv.Write(cache.String());
}

// The cache path is printed only after ClearCache succeeds; a failure returns before anything is
// written.
base::Status CacheClear(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY(bench::ClearCache(st));
  return inv.Write(fmt::format("Cleared {}\n", bench::CachePath(st)));
}

// Unlike `cache show`, this chooses its format with --format rather than --json.
base::Status ExportBenchCache(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(bench::Cache cache, bench::LoadCache(st));
  const std::string& format = inv.Get(kFormatFlag);
  if (format == "json") return inv.PrintJSON(bench::ToJson(cache));
  if (format == "csv") return inv.Write(cache.CSV());
  return base::Errorf("--format must be json or csv, got {}", base::Quote(format));
}

// Every flag that Bench or BenchUnit reads, JsonFlag included for inv.Json(), has to be listed
// here: Invocation::Find aborts the process when a flag is read that the command did not declare.
constexpr Flag kBenchFlags[] = {
    kBenchModelFlag, kBenchPromptFlag, kRunsFlag, kBenchMaxTokensFlag, JsonFlag(),
};
// No JsonFlag here, so ExportBenchCache must never call inv.Json().
constexpr Flag kExportBenchFlags[] = {
    kFormatFlag,
};

// `clear` declares no flags, so it cannot read --json and always prints plain text.
constexpr Command kCacheCmds[] = {
    {
        .use = "show",
        .short_help = "Show cached benchmark results",
        .args = Args::None(),
        .flags = kJsonOnlyFlags,
        .run = CacheShow,
    },
    {
        .use = "clear",
        .short_help = "Discard cached benchmark results",
        .args = Args::None(),
        .run = CacheClear,
    },
};

constexpr Command kBenchChildren[] = {
    {
        .use = "cache",
        .short_help = "Inspect or clear this machine's benchmark cache",
        .args = Args::None(),
        .children = kCacheCmds,
    },
    {
        .use = "export",
        .short_help = "Export cached benchmark results",
        .args = Args::None(),
        .flags = kExportBenchFlags,
        .run = ExportBenchCache,
    },
};

}  // namespace

// Because this command has flags that take values, Tree::Add's NamedChild returns null for it, and
// all of its children are built rather than only the one named. With kCancel, an interrupt turns a
// handler's success into the context's error.
extern const Command kBenchCmd{
    .use = "bench [unit]",
    .short_help = "Measure real throughput on every usable device",
    .long_help =
        "Bench runs the same prompt on every backend/device pair this host can\n"
        "actually execute on, and reports median tokens/sec.\n"
        "\n"
        "This is how you answer \"is the NPU actually faster than the CPU here?\"\n"
        "empirically, instead of trusting spec sheets.\n"
        "\n"
        "Given a unit whose model entry declares candidates, bench measures each of\n"
        "them against the unit's own eval suite and reports which one this machine\n"
        "would select — the same decision `kelto run` makes, without running the\n"
        "agent. Results are cached per machine, so the run that follows is instant.\n",
    .args = Args::Max(1),
    .flags = kBenchFlags,
    .run = Bench,
    .children = kBenchChildren,
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
