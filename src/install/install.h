#pragma once

// Install plans: what a unit (a unit directory or a reference of the local
// unit store) needs on this computer and what is missing, and carrying such
// a plan out. Inspect builds the plan and changes nothing; Apply fetches the
// runtime, the models and the MCP servers the caller approved, stores the
// secrets it was handed, inspects again and runs the unit's acceptance
// suite on this computer's best working target.
//
// The JSON of Plan, Check, Configuration, Tests, TestCase and Request is a
// contract shared by `kelto install --json`, the local HTTP API and the Hub
// install flows: keys and their order are as the `Fields` below list them.
// Nothing here prints.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/io.h"
#include "engine/backend.h"
#include "eval/results.h"
#include "hardware/hardware.h"
#include "hub/installed.h"
#include "manifest/manifest.h"
#include "runpath/unit.h"
#include "store/store.h"

namespace kelto::install {

// One thing a unit needs on this computer.
struct Check {
  std::string id;       // "model:<id>", "runtime", "hardware", "tool:<name>", "secret:<name>"
  std::string kind;     // "model", "runtime", "hardware", "tool" or "secret"
  std::string status;   // "ready", "action_required", "blocked" or "skipped"
  std::string summary;  // one line for people
  std::string detail;
  // "download_model", "install_runtime", "install_tools", "set_secret" or
  // "use_tested_configuration" (no automatic step).
  std::string action;
  std::string command;     // a command line the user can run instead
  int64_t size_bytes = 0;  // bytes the action downloads, or the size of what is present

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("status", status);
    v("summary", summary);
    v("detail", detail, base::kOmitEmpty);
    v("action", action, base::kOmitEmpty);
    v("command", command, base::kOmitEmpty);
    v("size_bytes", size_bytes, base::kOmitEmpty);
  }
  bool operator==(const Check&) const = default;
};

// The configuration the acceptance tests run on.
struct Configuration {
  std::string device;   // "cpu", "gpu" or "npu"
  std::string backend;  // "llama.cpp" for the fallback
  int64_t context = 0;
  int64_t memory_required_mb = 0;  // 0 while the model's size is unknown
  int64_t memory_available_mb = 0;
  std::string reason;

  template <typename V>
  void Fields(V& v) {
    v("device", device);
    v("backend", backend);
    v("context", context);
    v("memory_required_mb", memory_required_mb);
    v("memory_available_mb", memory_available_mb);
    v("reason", reason);
  }
  bool operator==(const Configuration&) const = default;
};

// One acceptance case: "pending", "pass", "fail", "flaky" or "error" (the
// single case of a failed setup has "failed").
struct TestCase {
  std::string name;
  std::string status;
  std::string detail;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("status", status);
    v("detail", detail, base::kOmitEmpty);
  }
  bool operator==(const TestCase&) const = default;
};

// The acceptance tests of a plan: "pending" or "skipped" as inspected,
// "passed" or "failed" once they ran.
struct Tests {
  std::string suite;
  std::string status;
  int64_t passed = 0;
  int64_t failed = 0;
  std::vector<TestCase> cases;
  std::optional<eval::Verdict> gate;
  std::string record;  // id of the saved evaluation report
  std::string backend;
  std::string device;

  template <typename V>
  void Fields(V& v) {
    v("suite", suite, base::kOmitEmpty);
    v("status", status);
    v("passed", passed);
    v("failed", failed);
    v("cases", cases, base::kOmitEmpty);
    v("gate", gate, base::kOmitEmpty);
    v("record", record, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
  }
  bool operator==(const Tests&) const = default;
};

// What a unit needs here, in the order models, runtime, hardware, tools,
// secrets, and its acceptance tests.
struct Plan {
  std::string unit;  // name:version
  bool complete = false;
  std::vector<Check> checks;
  std::optional<Configuration> tested_configuration;
  std::optional<Tests> acceptance_tests;

  template <typename V>
  void Fields(V& v) {
    v("unit", unit);
    v("complete", complete);
    v("checks", checks);
    v("tested_configuration", tested_configuration, base::kOmitEmpty);
    v("acceptance_tests", acceptance_tests, base::kOmitEmpty);
  }
  bool operator==(const Plan&) const = default;
};

// Progress of Apply: a stage ("runtime", "model", "tool", "secret",
// "tests"), a message, and bytes or cases done and in all.
using ProgressFn = std::function<void(std::string_view stage, std::string_view message,
                                      int64_t done, int64_t total)>;

// What Apply may do. The callback and the sink are never part of the JSON.
struct Request {
  bool models = false;                         // fetch missing model weights
  bool runtime = false;                        // install the built-in inference runtime
  bool tools = false;                          // install the unit's MCP servers
  std::map<std::string, std::string> secrets;  // values to store, by declared name
  bool run_tests = false;
  ProgressFn progress;
  // Where `ollama pull` writes what it prints, its output and errors
  // together (not owned); null: nowhere.
  base::Sink* pull_output = nullptr;

  template <typename V>
  void Fields(V& v) {
    v("models", models);
    v("runtime", runtime);
    v("tools", tools);
    v("secrets", secrets, base::kOmitEmpty);
    v("run_tests", run_tests);
  }
};

// A unit opened for inspection: its manifest, its folder (absolute; a
// temporary unpack folder for a reference) and the weights its artifact
// carries, by model id. Destroying it removes the unpack folder.
struct Loaded {
  runpath::LoadedUnit unit;
  std::unique_ptr<runpath::Cleanups> cleanups = std::make_unique<runpath::Cleanups>();
};

// What Inspect and Apply take from the host; empty members are detected.
struct Host {
  std::optional<hardware::Report> report;
  std::optional<std::vector<engine::Capability>> capabilities;
};

// Opens `target`: an existing directory is read in place; anything else is
// a reference unpacked into a "kelto-install-*" temporary folder. Errors of
// the manifest, the reference or the unpack come back unchanged.
base::Result<Loaded> Load(const base::Context& ctx, const store::Store& st,
                          const std::string& target);

// The plan of `target` (Load, InspectLoaded). With `probe_sizes`, models
// and the runtime build without a declared size are asked for it over the
// network. Fails only when the unit cannot be read, the secret store does
// not open or the unit's suite exists but does not load.
base::Result<Plan> Inspect(const base::Context& ctx, const store::Store& st,
                           const std::string& target, bool probe_sizes, const Host& host = {});
base::Result<Plan> InspectLoaded(const base::Context& ctx, const store::Store& st,
                                 const Loaded& unit, bool probe_sizes, const Host& host = {});

// The configuration the tests run on for a chat unit, or none for any other
// unit. `model_bytes` is the largest model's size (0: unknown). Memory is
// figured in floating point: 5,000,000,000 bytes need 6234 MiB.
std::optional<Configuration> ConfigurationFor(const manifest::Manifest& m,
                                              const hardware::Report& report,
                                              const std::vector<engine::Capability>& caps,
                                              int64_t model_bytes);

// `source` with a relative local path joined onto `unit_dir`; empty and
// absolute paths, addresses and "hf:" and "ollama:" sources unchanged.
std::string SourceForStore(std::string_view source, const std::string& unit_dir);

// No check is "action_required" or "blocked", and the tests are absent,
// "passed" or "skipped".
bool Complete(const Plan& plan);

// Carries out what `request` approves for `target`, then inspects it again
// and runs its acceptance tests when asked and nothing blocks them. What it
// fetched or stored stays when a later step fails. A failure of the tests'
// setup is no error: the tests are then "failed" with one "setup" case.
base::Result<Plan> Apply(const base::Context& ctx, const store::Store& st,
                         const std::string& target, const Request& request);

// Runs the unit's suite on `config`'s device (any device of the unit's
// preference when none); "skipped" tests when the unit carries no suite.
base::Result<Tests> RunTests(const base::Context& ctx, const store::Store& st, const Loaded& unit,
                             const std::optional<Configuration>& config,
                             const ProgressFn& progress);

// The evaluation's log callback for `cases` cases: counts the per-case
// lines and reports every line, its blanks collapsed, under "tests".
std::function<void(std::string_view)> TestsProgress(int64_t cases, ProgressFn progress);

// Why the tests do not let an app be activated; empty when they passed.
std::string GateFailure(const std::optional<Tests>& tests);

// The record kept with an installed app version.
hub::LocalEvaluation HubEvaluation(const Tests& tests, std::string_view model_digest,
                                   std::string_view runtime);

}  // namespace kelto::install
