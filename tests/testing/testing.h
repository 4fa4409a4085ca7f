#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "platform/process.h"

namespace kelto::testing {

// What one run of the kelto binary printed and how it ended.
struct CmdResult {
  std::string out;
  std::string err;
  int status = -1;
};

// A child run to its end, its standard output and error captured whole.
struct Captured {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};
base::Result<Captured> RunCaptured(const base::Context& ctx, const platform::SpawnOptions& opts,
                                   std::string_view input = {});
base::Result<Captured> RunCaptured(const platform::SpawnOptions& opts, std::string_view input = {});

// Runs the built kelto binary with `args`. The environment is ours with
// `env` applied on top (an empty value removes the variable).
CmdResult RunKelto(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}, std::string_view input = {},
                   const std::string& dir = "");

// RunKelto with kelto's standard output on a pseudo-terminal of the
// test's own, in raw mode so that the bytes it writes arrive unchanged:
// `out` holds what reached the terminal. Standard error is captured apart,
// or, with Terminal::kBoth, goes to the terminal too.
enum class Terminal { kOutput, kBoth };
CmdResult RunKeltoOnTerminal(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {},
                             std::string_view input = {}, const std::string& dir = "",
                             Terminal streams = Terminal::kOutput);

// RunKelto under GNU time (/usr/bin/time), with the peak resident memory
// of the kelto process in KiB; -1 when time could not say (the test fails).
struct MeasuredResult : CmdResult {
  int64_t peak_kib = -1;
};
MeasuredResult RunKeltoMeasured(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {});

// How RunKelto starts the kelto binary with `args`: our environment with
// `env` applied on top.
platform::SpawnOptions KeltoOptions(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env);

// Runs any program as RunKelto runs kelto (argv[0] looked up on PATH).
CmdResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     std::string_view input = {}, const std::string& dir = "");

// How RunKelto starts the kelto binary with `args`: our environment with
// `env` applied on top; streams as SpawnOptions has them by default.
platform::SpawnOptions KeltoOptions(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env);

// Starts the kelto binary as RunKelto does, without waiting for it; its
// standard output and error go to the two files.
base::Result<platform::Child> StartKelto(const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env,
                                         const std::string& out_file, const std::string& err_file);

// A context that is never cancelled, for calls a test does not stop.
const base::Context& Bg();

// Asks `ready` every 20 ms until it holds or `bound` has passed; gives its
// last answer. For a state a child or a stand-in reaches: the bound only
// turns a hang into a failure, so it is generous.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds bound = std::chrono::seconds(60));

// The time `rfc3339` names, which must parse.
inline base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The error text of a result, or "(no error)".
template <typename R>
std::string ErrorOf(const R& r) {
  return r ? "(no error)" : r.error().message();
}

// Path of the built kelto binary.
std::string KeltoBin();
// Folder of the built stand-in programs (llama-cli, nvidia-smi, ...).
std::string FakesDir();
// Folder of the stand-ins' sources (scripts).
std::string FakesSrcDir();

// The real llama.cpp test peer: the folder holding its llama-completion,
// llama-cli and llama-server, and the tiny random-weights model. The folder
// comes from KELTO_LLAMA_BIN, else from the peers' build-llama script (which
// builds it once per machine); the model from KELTO_TINY_GGUF, else the
// peers' tiny-chat.gguf. Each fails the calling test (ADD_FAILURE) and gives
// "" when the peer cannot be had: tests that need it never skip silently.
std::string PeerLlamaBin();
std::string PeerTinyModel();

// A new TCP connection to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port);

// Processes whose command line mentions `needle`.
std::vector<pid_t> ProcessesWith(const std::string& needle);

// TCP_NODELAY of this process's own TCP socket whose local port is
// `local_port` and whose peer's port is `peer_port` (both on loopback), or
// nothing when no such socket is open.
std::optional<bool> TcpNoDelayOfOwnSocket(int local_port, int peer_port);

// A temporary folder for one test, removed afterwards.
class TempHome {
 public:
  TempHome();
  const std::string& path() const { return dir_.path(); }
  std::string Join(std::string_view rel) const;

 private:
  base::TempDir dir_;
};

// Sets environment variables for one scope and puts back what was there.
// A null (or nullopt) value unsets the variable; "" sets it empty.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value);
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void Set(const char* name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One input file of a table of cases kept as files: <name>.yaml, and beside
// it <name>.err holding the exact error it must give (without its final
// line feed), when it must fail.
struct CaseFile {
  std::string path;
  std::string text;
  std::optional<std::string> error;
};
// The case files with extension `ext` in `dir`, by name.
std::vector<CaseFile> ReadCaseFiles(const std::string& dir, std::string_view ext = ".yaml");

// Writes a file (creating its folders).
void WriteTestFile(const std::string& path, std::string_view data);
std::string ReadTestFile(const std::string& path);

// Writes the unit folder `dir`: a kelto.yaml with the apiVersion line,
// `name` and `version` (as YAML text), then `body`, the rest of the
// manifest. Gives `dir`.
std::string WriteUnit(const std::string& dir, std::string_view name, std::string_view version,
                      std::string_view body);
// The rest of a chat unit's manifest: the model `source` at temperature 0,
// the system prompt "Be brief." and the CPU preferred.
std::string ChatUnitBody(std::string_view source);

// The variables that carry registry credentials, and the one that makes
// registries plain HTTP: tests blank them so that the caller's own never
// reach kelto.
inline constexpr const char* kRegistryEnv[] = {
    "KELTOVAN_REGISTRY_USER", "KELTOVAN_REGISTRY_PASSWORD", "REGISTRY_USER", "REGISTRY_PASSWORD",
    "GITHUB_TOKEN",           "KELTOVAN_REGISTRY_INSECURE"};
// `env` for RunKelto with each variable of kRegistryEnv that it does not set
// removed.
std::map<std::string, std::string> WithoutRegistryEnv(std::map<std::string, std::string> env);

}  // namespace kelto::testing
