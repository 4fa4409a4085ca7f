// The models command: the models this machine can use without downloading
// anything, with their size, quantisation and memory-fit verdict.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "hardware/hardware.h"
#include "modelscan/modelscan.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// Repeatable; every value given is passed to modelscan::Folders along with the default places.
constexpr StringsFlag kDirFlag{"--dir", "also search this folder for .gguf files (repeatable)"};
constexpr IntFlag kContextFlag{"--context", "context window tokens to estimate memory for", "4096"};

// Higher is better: fits 3, tight 2, unknown 1, and any other verdict, "too_large" among them, 0.
int VerdictRank(std::string_view verdict) {
  if (verdict == "fits") return 3;
  if (verdict == "tight") return 2;
  if (verdict == "unknown") return 1;
  return 0;  // too_large
}

// The model's best verdict: "gpu: fits", "cpu: too large"; the first fit
// wins among equals; empty without fits.
std::string FitSummary(const modelscan::Model& m) {
  const modelscan::Fit* best = nullptr;
  for (const auto& f : m.fit) {
    // The strict > keeps the earlier fit on a tie, so fits [cpu tight, gpu tight] give "cpu:
    // tight".
    if (best == nullptr || VerdictRank(f.verdict) > VerdictRank(best->verdict)) best = &f;
  }
  if (best == nullptr) return "";
  // Underscores become spaces, so "too_large" reads "too large".
  return best->device + ": " + base::ReplaceAll(best->verdict, "_", " ");
}

base::Status Models(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Memory is estimated at the --context size (4096 by default), and Ollama's models are included
  // in the scan.
  KELTO_TRY_ASSIGN(auto models,
                   modelscan::Scan(inv.ctx(), &st, modelscan::Folders(inv.Get(kDirFlag)),
                                   inv.Get(kContextFlag), nullptr, modelscan::Ollama::kInclude));
  // The JSON form also carries the detected hardware, even with no models; the empty-list help
  // below is for text output only.
  if (inv.Json()) {
    base::Json doc = base::Json::object();
    doc["hardware"] = hardware::ToJson(hardware::Detect());
    doc["models"] = modelscan::ToJson(models);
    return inv.PrintJSON(doc);
  }
  if (models.empty()) {
    return inv.Write(
        "No local models found.\n"
        "KeltoVan can reuse models from Ollama, or download from Hugging Face:\n"
        "  source: hf:bartowski/Llama-3.2-1B-Instruct-GGUF/Llama-3.2-1B-Instruct-Q4_K_M.gguf\n"
        "Add a folder of .gguf files with --dir.\n");
  }
  std::string out;
  for (const auto& m : models) {
    // An unreadable model gets its reference and error on one line, with no size or verdict.
    if (!m.error.empty()) {
      out += fmt::format("  {} unreadable: {}\n", base::PadRight(m.ref, 44), m.error);
      continue;
    }
    // The size is in GiB: bytes over 1073741824 (2^30) with one decimal, padded left to 6, so
    // 4,920,000,000 bytes gives "   4.6".
    out += fmt::format(
        "  {} {} {} {} GB  {}\n", base::PadRight(m.ref, 44), base::PadRight(m.parameters, 6),
        base::PadRight(m.quantization, 8),
        base::PadLeft(fmt::format("{:.1f}", static_cast<double>(m.size_bytes) / 1073741824.0), 6),
        FitSummary(m));
  }
  return inv.Write(out);
}

// The flags the models command accepts, in the order help lists them.
constexpr Flag kModelsFlags[] = {
    JsonFlag("emit the models and this machine's hardware as JSON"),
    kDirFlag,
    kContextFlag,
};

}  // namespace

extern const Command kModelsCmd{
    .use = "models",
    .short_help = "List models on this machine and whether it can run them",
    .long_help =
        "List the models KeltoVan can use without downloading anything: Ollama's,\n"
        "the ones KeltoVan has already downloaded, and any .gguf files under the folders\n"
        "you name with --dir (or KELTOVAN_MODEL_DIRS, a " KELTO_PATH_LIST_SEPARATOR
        "-separated list).\n"
        "Nothing outside those places is read.\n"
        "\n"
        "Each model is judged against this machine's memory at the given context size.\n"
        "The figure is an estimate (weights, key/value cache and runtime overhead), not a\n"
        "measurement: \"fits\" leaves headroom, \"tight\" may run, \"too_large\" will not.",
    .args = Args::None(),
    .flags = kModelsFlags,
    .run = Models,
};

}  // namespace kelto::cmd
