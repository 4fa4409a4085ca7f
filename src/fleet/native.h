#pragma once

// Preparing a release on a host: the proof, on the host's own hardware,
// that a release works before the host may activate it. The preparation
// checks the release's pinned CPU runtime, fetches the artifact by digest
// into the release's own home (only the model layers that can run here),
// verifies what it fetched offline, opens the release as an Agent on that
// runtime and runs the release's own acceptance suite on the CPU; for a
// release with candidate models it tests every fitting candidate, one at a
// time, and keeps the best.
//
// The host side runs only on Linux amd64; elsewhere the runtime lookup
// refuses and preparation ends at once with the code "runtime".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "fleet/outcome.h"
#include "fleet/records.h"
#include "fleet/select.h"
#include "manifest/manifest.h"
#include "runpath/agent.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelto::fleet {

// The operating system and architecture the host side believes it runs on:
// this program's own, unless a test hands in another.
struct HostPlatform {
  std::string os;
  std::string arch;

  static HostPlatform Current();
  bool Supported() const { return os == "linux" && arch == "amd64"; }
};

// What the host side reads of the machine it runs on: this one's, unless a
// test hands in others.
struct HostFacts {
  HostPlatform platform = HostPlatform::Current();
  CgroupFiles cgroup;  // where the memory limit is read
};

// This host as a check-in describes it: operating system, architecture and
// logical cores from the hardware report, and its usable memory.
Hardware HostHardware();

// The release's pinned CPU runtime: the installed runtime package its
// runtime ID names, every file re-hashed. Fails with "fleet execution
// requires Linux amd64" on other platforms, with the context's error (code
// "cancelled") when `ctx` ended while it checked, and with "pinned fleet
// runtime is unavailable or corrupt" when the package is missing, altered
// or not built for this host.
base::Result<runtime::Installed> PinnedRuntime(
    const base::Context& ctx, std::string_view home, const Release& release,
    const HostPlatform& platform = HostPlatform::Current());

// The acceptance suite's digest: SHA-256 over the suite file's bytes, then
// for each input the suite resolved (case inputs in case order, then the
// documents in list order) a NUL byte, "input <path length> <path> <data
// length>", a NUL byte and the input's bytes; "sha256:" and 64 hex digits.
std::string SuiteDigest(std::string_view suite_bytes, const std::vector<eval::InputFile>& inputs);

// The unit's suite (eval::Discover in `unit_dir`), parsed with its inputs
// resolved beside it, and its digest.
struct AcceptanceSuite {
  eval::Suite suite;
  std::string digest;
};
base::Result<AcceptanceSuite> LoadAcceptanceSuite(const std::string& unit_dir);

// The result of testing one model.
struct TestResult {
  Outcome outcome;
  bool hard_failure = false;  // the evaluation could not judge the model
  double tok_per_sec = 0;     // its generation speed
};

// One release opened for execution on its pinned runtime: the unit
// unpacked into a working folder of its own and opened as an agent
// (runpath::OpenAgent) on one model (a chosen layer, or the release's only
// one) served on the CPU by the runtime's own server executable, with the
// unit's script tools, its secrets injected from the host's home, and, for
// a documents app, the documents it ships. Close (also run by the
// destructor) releases all of it: no server child and no folder stays.
class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Release& release() const { return release_; }
  const manifest::Manifest& manifest() const { return agent_.manifest(); }
  // The unpacked unit, with its evals/ folder.
  const std::string& Dir() const { return agent_.unit().dir; }

  // What a request asks of an answer beyond its conversation.
  struct Asked {
    int64_t max_tokens = 0;
    std::vector<std::string> stop;  // texts that end it where they begin
    std::string json_schema;        // the JSON text of a schema it follows
  };

  // Answers a conversation as the release would: one system message first
  // (the unit's system prompt, then the system text of `messages`), as
  // `asked` says; a documents app answers the last message grounded in its
  // documents (without stop texts or a schema). Safe to call from several
  // threads at once (not with Close).
  base::Result<agent::Result> Answer(const base::Context& ctx, std::vector<chat::Message> messages,
                                     const Asked& asked,
                                     const std::function<void(std::string_view)>& stream = {});

  // Whether the release answers from its documents.
  bool AnswersFromDocuments() const;
  // The memory in MB its model needs loaded (MemoryNeedMB of its file).
  int64_t MemoryMB() const;

  // Runs the acceptance suite once on the CPU target and judges it. An
  // evaluation that fails to run is the error. A documents app's suite that
  // lists no documents when the release ships none is a judged hard failure
  // ("evaluation", "the acceptance suite lists no documents and the release
  // ships none"); so is a suite without tests. A case the engine failed
  // counts as failed, and the outcome is not judged.
  base::Result<TestResult> Test(const base::Context& ctx, const eval::Suite& suite,
                                const std::string& suite_digest);

  // Releases everything; a second call does nothing.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Agent>> OpenAgent(const base::Context&, std::string_view,
                                                        const Release&, std::string_view, int);
  Agent(Release release, runpath::Agent agent);

  Release release_;
  runpath::Agent agent_;
  int64_t memory_mb_ = 0;
  bool open_ = true;
};

// Opens the release (already fetched into its release home and verified)
// with the model layer `layer`, or its only model when `layer` is empty;
// its engine answers up to `slots` requests at once, each with the whole
// context (engine::LlamaServer::set_parallel). Errors carry an outcome
// code: "runtime" with "pinned fleet runtime is unavailable or corrupt"
// when the runtime cannot be located, "cancelled" with the context's error
// when `ctx` ended first, "storage" when the release home cannot be
// opened, "artifact" otherwise.
base::Result<std::unique_ptr<Agent>> OpenAgent(const base::Context& ctx, std::string_view home,
                                               const Release& release, std::string_view layer,
                                               int slots = 1);

// Re-checks a fetched release in its release home offline: the manifest,
// config and layers re-hashed (model layers only those in `layers`), the
// stored manifest's digest, and the unit's completeness as a fleet agent
// for linux/amd64/cpu.
base::Status CheckCandidate(const base::Context& ctx, const store::Store& release_home,
                            const std::vector<std::string>& layers, const Release& release);

// Tests each candidate that fits, one at a time in manifest order, and
// keeps the best (Choose); deletes the model layers of the tested
// candidates that lost. Cancelled when `ctx` ends: "cancelled", with the
// selection as far as it got. `before_test` (when set) runs before each
// candidate's test, once it is open with its suite.
Outcome MeasureCandidates(const base::Context& ctx, std::string_view home,
                          const manifest::Model& model, const std::vector<ModelChoice>& choices,
                          Selection selection, const Release& release,
                          const std::function<void()>& before_test = {});

// Told once a release is fetched, verified and opened (its secrets and
// tools found) and its first test is about to start, with the memory in MB
// the largest model it tests needs loaded (so that `fleet serve` unloads
// the release it serves then when both do not fit, and not for a
// preparation that fails before).
using BeforeTest = std::function<void(int64_t need_mb)>;

// The preparation of one desired release for an enrollment; it runs
// `before_test` (when set) as BeforeTest says.
using PrepareFn = std::function<Outcome(const base::Context&, const Enrollment&, const Release&,
                                        const BeforeTest& before_test)>;

// The preparation of releases into the release homes under `home`. It never
// fails: every failure is an Outcome's code and detail. When `ctx` has ended
// (deadline or interrupt), whatever step ran, the outcome is "cancelled"
// with no detail. A blob of the release home that fails the offline check
// is removed, so the next preparation fetches it again.
PrepareFn NativePrepare(std::string home, HostFacts facts = {});

}  // namespace kelto::fleet
