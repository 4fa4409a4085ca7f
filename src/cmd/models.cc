// The models command: the models this machine can use without downloading
// anything, with their size, quantisation and memory-fit verdict.

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "hardware/hardware.h"
#include "modelscan/modelscan.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// The separator of path lists such as KELTOVAN_MODEL_DIRS.
#ifdef _WIN32
constexpr std::string_view kPathListSeparator = ";";
#else
constexpr std::string_view kPathListSeparator = ":";
#endif

// `s` padded with spaces to `width` characters (code points); never cut.
std::string PadRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out;
  if (chars < width) out.append(width - chars, ' ');
  out += s;
  return out;
}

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
    if (best == nullptr || VerdictRank(f.verdict) > VerdictRank(best->verdict)) best = &f;
  }
  if (best == nullptr) return "";
  return best->device + ": " + base::ReplaceAll(best->verdict, "_", " ");
}

// --dir values in the order given, then KELTOVAN_MODEL_DIRS. Empty entries
// name no folder (they would otherwise mean the working directory).
std::vector<std::string> Folders(const std::vector<std::string>& dirs) {
  std::vector<std::string> folders;
  for (const auto& d : dirs) {
    if (!d.empty()) folders.push_back(d);
  }
  std::string env = base::Getenv("KELTOVAN_MODEL_DIRS");
  if (!env.empty()) {
    for (auto& d : base::Split(env, kPathListSeparator)) {
      if (!d.empty()) folders.push_back(std::move(d));
    }
  }
  return folders;
}

struct Flags {
  bool json = false;
  std::vector<std::string> dirs;
  int64_t context = 4096;
};

base::Status Models(const Flags& flags) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  auto models = modelscan::Scan(&st, Folders(flags.dirs), flags.context, nullptr,
                                modelscan::Ollama::kInclude);
  if (flags.json) {
    base::Json doc = base::Json::object();
    doc["hardware"] = hardware::ToJson(hardware::Detect());
    doc["models"] = modelscan::ToJson(models);
    return PrintJSON(doc);
  }
  if (models.empty()) {
    return WriteOut(
        "No local models found.\n"
        "KeltoVan can reuse models from Ollama, or download from Hugging Face:\n"
        "  source: hf:bartowski/Llama-3.2-1B-Instruct-GGUF/Llama-3.2-1B-Instruct-Q4_K_M.gguf\n"
        "Add a folder of .gguf files with --dir.\n");
  }
  std::string out;
  for (const auto& m : models) {
    if (!m.error.empty()) {
      out += fmt::format("  {} unreadable: {}\n", PadRight(m.ref, 44), m.error);
      continue;
    }
    out += fmt::format(
        "  {} {} {} {} GB  {}\n", PadRight(m.ref, 44), PadRight(m.parameters, 6),
        PadRight(m.quantization, 8),
        PadLeft(fmt::format("{:.1f}", static_cast<double>(m.size_bytes) / 1073741824.0), 6),
        FitSummary(m));
  }
  return WriteOut(out);
}

}  // namespace

void AddModelsCmd(CLI::App* root) {
  auto flags = std::make_shared<Flags>();
  const std::string long_help = fmt::format(
      "List the models KeltoVan can use without downloading anything: Ollama's,\n"
      "the ones KeltoVan has already downloaded, and any .gguf files under the folders\n"
      "you name with --dir (or KELTOVAN_MODEL_DIRS, a {}-separated list).\n"
      "Nothing outside those places is read.\n"
      "\n"
      "Each model is judged against this machine's memory at the given context size.\n"
      "The figure is an estimate (weights, key/value cache and runtime overhead), not a\n"
      "measurement: \"fits\" leaves headroom, \"tight\" may run, \"too_large\" will not.",
      kPathListSeparator);
  CLI::App* c =
      AddCommand(root,
                 Spec{.use = "models",
                      .short_help = "List models on this machine and whether it can run them",
                      .long_help = long_help,
                      .args = Args::None()},
                 [flags](const std::vector<std::string>&) { return Models(*flags); });
  c->add_flag("--json", flags->json, "emit the models and this machine's hardware as JSON");
  c->add_option("--dir", flags->dirs, "also search this folder for .gguf files (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  c->add_option("--context", flags->context, "context window tokens to estimate memory for");
}

}  // namespace kelto::cmd
