#pragma once

// The llama.cpp one-shot backend: one run of the command-line executable per
// request, streaming its text and reading its statistics from its log.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.h"

namespace kelto::engine {

class LlamaCPP : public Backend {
 public:
  // Runs the one-shot executable once, interactively: once its turn is
  // over and it waits for a line, it is interrupted, which makes llama.cpp
  // write out its whole reply and timing summary before it exits with
  // status 130 (ReplyBeforeInterrupt). Refuses tool offers, multi-turn
  // conversations and a program that cannot run the completion the way
  // this drives it (OneShotProblem). A cancelled context kills the child and
  // returns the context's error. Fails with "llama-cli failed: exit status
  // N\n<log tail>", and with "llama-cli failed: <error line>\n<log tail>"
  // when the log holds an error line although the run ended as it should.
  // A run that exits with status 0 by itself (its context full, say) and
  // whose reply is not known to be whole (ReplyEnded) is made again, three
  // runs in all, unless some of it was streamed; then fails with
  // "llama-cli failed: it exited before the end of its output\n<log tail>";
  // the figures of the timing summary lines that did not arrive stay 0.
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
  // OneShotProblem of `bin`, asked once per path and kept.
  std::string Problem(const std::string& bin);

  std::mutex mu_;
  std::string bin_;
  std::string checked_bin_;  // the path `problem_` belongs to
  std::string problem_;
};

// Why the program at `bin` cannot run one completion the way LlamaCPP drives
// it, or "" when it can. It can when its --help lists every
// option Generate passes: llama.cpp's chat program (llama-cli, which refuses
// -no-cnv) and its "llama" launcher do not, llama-completion does. The
// answer names llama-completion as the program to use.
std::string OneShotProblem(const std::string& bin);
// OneShotProblem, asked once per program file: a pass is kept in the home's
// cache/oneshot-checks.json with the program's size, modification time and
// file identity, and trusted while they stay the same.
std::string OneShotProblemRemembered(const std::string& bin);

// The first error-level line of a llama.cpp log (lines such as
// "0.00.455.555 E common_sampler_init: error ..."), without its time and
// level, or "" when there is none. Such a line means the run failed even
// when the program exited with status 0.
std::string EngineErrorLine(std::string_view log);

// The reply in the standard output of a one-shot run that llama.cpp's
// interrupt handler ended while the run waited for its next line: `out`
// without the handler's line end and notice, and without the prompt for
// the next line when the run was a `conversation`. nullopt when `out` does
// not end with the notice.
std::optional<std::string_view> ReplyBeforeInterrupt(std::string_view out, bool conversation);
// The reply in the standard output of a one-shot run that ended by itself
// at the end of its input while it waited for its next line ("EOF by user"
// and the line ends after it, whatever of them arrived), without the
// prompt for the next line of a `conversation`; nullopt when `out` does not
// end that way. Like the timing summary after it, the notice may be lost at
// exit; when it arrived, the reply before it is whole.
std::optional<std::string_view> ReplyBeforeEndOfInput(std::string_view out, bool conversation);

// Whether a one-shot run that exited with status 0 is known to have
// written its whole reply: its log holds a line of the timing summary, or
// its standard output ends with the end-of-text marker. llama.cpp writes
// both after the last piece of the reply, from the one thread that can lose
// a tail of its output at exit.
bool ReplyEnded(std::string_view reply, std::string_view log);

// Lookup order of the one-shot executable: KELTOVAN_LLAMA_CLI, llama-cli and
// llama on PATH, the managed runtime, then fixed install places; "" when
// nothing is found.
std::string FindLlamaCLI();
// Prefers "llama-completion" beside a path whose last element is "llama-cli".
std::string OneShotBinary(const std::string& path);
// The path the managed runtime pointer file names for `kind` ("server" reads
// "server", anything else "cli"); "" when absent or missing on disk.
std::string ManagedRuntimeBinary(std::string_view kind);
// The library folders of the activated runtime package (its current.json's
// "library_paths") when `bin` lies beside one of the package's executables;
// none otherwise.
std::vector<std::string> ManagedLibraries(const std::string& bin);
// The caller's environment with LD_LIBRARY_PATH set to the executable's
// folder, then `libs`, then the caller's own value: for that child only.
std::vector<std::string> LibraryEnv(const std::string& bin, const std::vector<std::string>& libs);

// The thread count of a llama.cpp program that runs with `env`: "-t" and
// the processors this process may use (platform::UsableCPUs: its CPU
// affinity, narrowed to its cgroup CPU quota), or nothing when `env` names
// a thread count itself (LLAMA_ARG_THREADS), which the program then reads.
// Left alone, llama.cpp starts a thread per core of the machine, and
// threads beyond what it may run at once make it many times slower. Its
// batch threads follow -t.
std::vector<std::string> ThreadArgs(const std::vector<std::string>& env);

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
