#pragma once

// The llama.cpp one-shot backend: one run of the command-line executable per
// request, streaming its text and reading its statistics from its log.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.h"

namespace kelto::engine {

class LlamaCPP : public Backend {
 public:
  // Runs the one-shot executable once. Refuses tool offers and multi-turn
  // conversations. A cancelled context kills the child and returns the
  // context's error. Fails with "llama-cli failed: exit status N\n<log tail>".
  base::Result<Result> Generate(const base::Context& ctx, const Request& req) override;
  std::string Name() const override { return "llama.cpp"; }
  Capability Probe() override;
  // Probe() without the version, and without the device listing when the
  // host has no GPU (the CPU is then the only class it can offer).
  Capability ProbeToSelect(const hardware::Report& report) override;

  // The executable's path, looked up once and kept (an empty answer is not
  // kept). Safe to call from several threads.
  std::string Binary();

 private:
  Capability ProbeParts(bool version, bool devices);

  std::mutex mu_;
  std::string bin_;
};

// Lookup order of the one-shot executable: KELTOVAN_LLAMA_CLI, llama-cli and
// llama on PATH, the managed runtime, then fixed install places; "" when
// nothing is found.
std::string FindLlamaCLI();
// Prefers "llama-completion" beside a path whose last element is "llama-cli".
std::string OneShotBinary(const std::string& path);
// The path the managed runtime pointer file names for `kind` ("server" reads
// "server", anything else "cli"); "" when absent or missing on disk.
std::string ManagedRuntimeBinary(std::string_view kind);

// A `--list-devices` listing: each device line lower-cased as "name: text",
// and how many of them are GPUs.
struct DeviceListing {
  std::vector<std::string> devices;
  int gpus = 0;
};
DeviceListing ParseDeviceListing(std::string_view output);

// "stat <path>: <why>" when the path does not exist or cannot be examined,
// else "".
std::string StatError(const std::string& path);

// The text after "version:" in a llama.cpp executable's --version output, or
// "" when there is none.
std::string VersionFrom(std::string_view output);

// Trims white space and every trailing "[end of text]".
std::string CleanGenerated(std::string_view text);
// The last `n` lines of `text` joined with "\n".
std::string Tail(std::string_view text, int n);
// Fills prompt_tps, tokens_out, eval_tps, load_ms and total_ms from a
// llama.cpp log.
void ParseLlamaStats(std::string_view log, Result* r);

}  // namespace kelto::engine
