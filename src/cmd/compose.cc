// The compose command family: multi-agent workflows declared in a
// kelto-compose.yaml (validate, init, and the commands that run, package
// and move them), and the pipe mode that feeds each unit's output into the
// next.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/round.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/handoff.h"
#include "cmd/output.h"
#include "compose/pipe.h"
#include "layout/workflows.h"
#include "platform/fs.h"
#include "platform/hangup.h"
#include "platform/process.h"
#include "platform/process_mark.h"
#include "store/store.h"
#include "unit/remote.h"
#include "workflow/pack.h"
#include "workflow/run.h"
#include "workflow/session.h"
#include "workflow/spec.h"

namespace kelto::cmd {
namespace {

// The --file/-f flag of the commands that read a workflow.
constexpr StringFlag kComposeFileFlag{"-f,--file", "workflow file", workflow::kFileName};

constexpr StringFlag kPipeInputFlag{"-i,--input", "input for the first unit"};
constexpr IntFlag kPipeMaxTokensFlag{"-n,--max-tokens", "max tokens per stage", "256"};
constexpr BoolFlag kPipeStagesFlag{"--stages", "print every intermediate output"};
constexpr StringFlag kUpInputFlag{"-i,--input", "input delivered to every source agent"};
constexpr StringFlag kInputFileFlag{"--input-file", "read the input from a file"};
constexpr IntFlag kUpMaxTokensFlag{"-n,--max-tokens",
                                   "default max tokens for agents that declare none", "256"};
constexpr BoolFlag kDetachFlag{"-d,--detach", "run in the background"};
constexpr BoolFlag kUpStagesFlag{"--stages", "print every agent's output"};
constexpr BoolFlag kEventsFlag{
    "--events", "stream each step as one JSON object per line instead of printing the result"};
constexpr StringsFlag kOnlyFlag{"--only",
                                "run just these agents and their dependencies (repeatable)"};
constexpr StringFlag kLogsFileFlag{"--file", "workflow file", workflow::kFileName};
constexpr BoolFlag kFollowFlag{"-f,--follow", "keep printing new messages"};
constexpr StringFlag kTagFlag{"-t,--tag", "also push to this registry reference"};

// The largest --input-file read whole.
constexpr uint64_t kMaxInputBytes = 64 << 20;

// A workflow read for a command, and the folder its relative paths (the
// shared-state file) resolve against.
struct LoadedWorkflow {
  workflow::Spec spec;
  std::string base;
};

// A workflow file, or the kelto-compose.yaml of a folder; a location that
// cannot be examined on disk names a built workflow, whose relative paths
// resolve against the current folder.
base::Result<LoadedWorkflow> LoadWorkflow(const base::Context& ctx, const store::Store& st,
                                          const std::string& location) {
  if (!base::Stat(location)) {
    KELTO_TRY_ASSIGN(workflow::Spec spec, workflow::Resolve(ctx, st, location));
    return LoadedWorkflow{std::move(spec), base::AbsPath(".")};
  }
  KELTO_TRY_ASSIGN(workflow::Spec spec, workflow::Load(location));
  auto info = base::Stat(location);
  std::string base =
      !info || info->IsDir() ? base::AbsPath(location) : base::DirPath(base::AbsPath(location));
  return LoadedWorkflow{std::move(spec), std::move(base)};
}

// What a file asks for that this version records but does not enforce.
void NoteUnenforced(const Invocation& inv, const workflow::Spec& spec) {
  bool limits = false;
  for (const auto& entry : spec.agents)
    limits = limits || entry.second.max_memory_mb != 0 || entry.second.max_cpu_percent != 0;
  const std::string& iso = spec.network.isolation;
  if (limits || (!iso.empty() && iso != "process")) {
    inv.Log(
        "note: this version records network isolation and agent limits but does not enforce "
        "them");
  }
}

// The report of `compose validate --json`.
struct WorkflowReport {
  bool valid = false;
  std::string file;
  std::string workflow;
  std::vector<std::string> order;
  std::vector<workflow::Diagnostic> diagnostics;

  template <typename V>
  void Fields(V& v) {
    v("valid", valid);
    v("file", file);
    v("workflow", workflow, base::kOmitEmpty);
    v("order", order, base::kOmitEmpty);
    v("diagnostics", diagnostics);
  }
};

base::Status ValidateWorkflowJSON(Invocation& inv, const std::string& file) {
  KELTO_TRY_ASSIGN(std::string path, workflow::SpecFilePath(file));
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, workflow::kMaxFileBytes));
  workflow::Diagnosis diagnosis = workflow::Diagnose(text);
  WorkflowReport report{.valid = diagnosis.diagnostics.empty(),
                        .file = path,
                        .diagnostics = std::move(diagnosis.diagnostics)};
  if (report.valid && diagnosis.spec) {
    report.workflow = diagnosis.spec->Ref();
    if (auto order = diagnosis.spec->Order()) report.order = std::move(*order);
  }
  if (diagnosis.spec) NoteUnenforced(inv, *diagnosis.spec);
  KELTO_TRY(inv.PrintJSON(base::EncodeJson(report)));
  if (!report.valid) return base::Errorf("{} is not valid", path);
  return base::Ok();
}

base::Status Validate(Invocation& inv) {
  const std::string file = inv.args().empty() ? inv.Get(kComposeFileFlag) : inv.arg(0);
  if (inv.Json()) return ValidateWorkflowJSON(inv, file);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(LoadedWorkflow loaded, LoadWorkflow(inv.ctx(), st, file));
  const workflow::Spec& spec = loaded.spec;
  KELTO_TRY_ASSIGN(std::vector<std::string> order, spec.Order());
  NoteUnenforced(inv, spec);
  std::string out = fmt::format("{} is valid.\n\nWorkflow:  {}\n", file, spec.Ref());
  if (!spec.description.empty()) out += fmt::format("           {}\n", spec.description);
  out += fmt::format("State:     {}", spec.shared_state.backend);
  if (!spec.shared_state.path.empty()) out += fmt::format(" at {}", spec.shared_state.path);
  if (!spec.shared_state.encryption.empty()) {
    out += fmt::format(" ({})", spec.shared_state.encryption);
  }
  out += fmt::format("\nIsolation: {}\n\nExecution order:\n", spec.network.isolation);
  for (size_t i = 0; i < order.size(); ++i) {
    const workflow::Agent& agent = spec.agents.at(order[i]);
    out += fmt::format("  {}. {} {}", i + 1, base::PadRight(order[i], 16), agent.unit);
    if (!agent.model.empty()) out += fmt::format(" (model: {})", agent.model);
    out += '\n';
    for (const workflow::Route* r : spec.Inbound(order[i])) {
      out += fmt::format("       \u2190 {}", r->from);
      if (r->condition != "always") out += fmt::format("  if {}", r->condition);
      out += '\n';
    }
  }
  return inv.Write(out);
}

// The name `compose init` gives a workflow: its folder's name in lower case
// with only "-", digits and letters kept, without "-" at either end.
std::string ScaffoldName(const std::string& dir) {
  std::string name = Sanitize(base::LowerCase(base::BasePath(base::AbsPath(dir))));
  std::string_view trimmed = base::TrimLeft(base::TrimRight(name, "-"), "-");
  return trimmed.empty() ? std::string("workflow") : std::string(trimmed);
}

std::string Scaffold(std::string_view name) {
  return fmt::format(R"(# A workflow: agents are units, run one at a time in dependency order;
# routes carry one agent's output to another.
apiVersion: keltovan-spec/v1
kind: Workflow
name: {}
version: 0.1.0
description: A KeltoVan workflow

agents:
  researcher:
    unit: researcher:0.1.0
    hardware:
      prefer: [gpu, cpu]
  writer:
    unit: writer:0.1.0
    # The route below already makes writer run after researcher; depends_on
    # is for ordering that is not also data flow.
    env:
      TONE: technical

routing:
  - from: researcher
    to: writer
    # Conditions read the fields output, tokens, tok_per_sec, took_ms,
    # device, backend and ok of agents that ran, with the functions len,
    # contains, matches, lower, upper, trim, words and lines.
    condition: len(researcher.output) > 200
    # Transforms are templates over the same values; summarize shortens a
    # text to about that many bytes.
    transform: |
      Write an article from these notes:

      {{{{ .researcher.output | summarize 2000 }}}}

shared_state:
  # memory is ephemeral; file keeps an append-only log that
  # `{} compose logs` reads back.
  backend: file
  path: ./.kelto/state.jsonl

network:
  isolation: process
  allow_loopback: true
)",
                     name, kCommandWord);
}

base::Status InitWorkflow(Invocation& inv) {
  const std::string dir = inv.args().empty() ? std::string(".") : inv.arg(0);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  const std::string file = base::JoinPath(dir, workflow::kFileName);
  if (base::Exists(file)) return base::Errorf("{} already exists", file);
  auto st = base::WriteFileExclusive(file, Scaffold(ScaffoldName(dir)), 0644);
  if (!st && st.error().Is(base::Code::kExists)) return base::Errorf("{} already exists", file);
  KELTO_TRY(st);
  return inv.Write(
      fmt::format("Created {0}\n\nNext:\n  {1} compose validate {0}\n  {1} compose up -f {0} -i "
                  "\"your input\"\n",
                  file, kCommandWord));
}

base::Status BuildWorkflow(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(workflow::Built built,
                   workflow::Build(inv.ctx(), st, inv.Get(kComposeFileFlag)));
  KELTO_TRY(inv.Write(fmt::format("Built {}\n  digest: {}\n  agents: {}\n", built.ref, built.digest,
                                  built.agents)));
  const std::string& tag = inv.Get(kTagFlag);
  if (tag.empty()) return base::Ok();
  KELTO_TRY_ASSIGN(std::string digest, unit::Push(inv.ctx(), st, built.ref, tag));
  return inv.Write(fmt::format("Pushed {}\n  digest: {}\n", tag, digest));
}

base::Status PushWorkflow(Invocation& inv) {
  const std::string& ref = inv.arg(0);
  const std::string& remote = inv.arg(1);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Only a built workflow goes out through this command.
  KELTO_TRY(workflow::Resolve(inv.ctx(), st, ref));
  inv.Log(fmt::format("pushing {} \u2192 {}", ref, remote));
  KELTO_TRY_ASSIGN(std::string digest, unit::Push(inv.ctx(), st, ref, remote));
  return inv.Write(fmt::format("Pushed {}\n  digest: {}\n", remote, digest));
}

base::Status PullWorkflow(Invocation& inv) {
  const std::string& remote = inv.arg(0);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  inv.Log(fmt::format("pulling {}", remote));
  KELTO_TRY_ASSIGN(std::string local, unit::Pull(inv.ctx(), st, remote));
  // What was pulled stays stored, workflow or not.
  KELTO_TRY_ASSIGN(workflow::Spec spec, workflow::Resolve(inv.ctx(), st, local));
  return inv.Write(fmt::format("Pulled {} ({} agents)\n  run it: {} compose up -f {}\n", local,
                               spec.agents.size(), kCommandWord, local));
}

// `compose up --detach`: starts this program again as a child that runs
// the whole workflow in the foreground, in a session of its own with its
// output appended to the workflow's log, records the child and returns.
// The input reaches the child as a file in memory of its own on its
// standard input, never its command line, so neither the system's argument
// limit nor `ps` sees it. The check that no run of the workflow is alive,
// the start and the record happen under the records' lock: of two starts at
// once, the second sees the first's record.
base::Status DetachWorkflow(Invocation& inv, const store::Store& st, const LoadedWorkflow& loaded,
                            const std::string& location, const std::string& input,
                            int64_t max_tokens) {
  const workflow::Spec& spec = loaded.spec;
  if (spec.shared_state.backend != "file") {
    return base::Errorf(
        "a detached workflow needs a durable state bus so `{} compose logs` has something to "
        "read \u2014 set shared_state.backend to {} in {}",
        kCommandWord, base::Quote("file"), location);
  }
  KELTO_TRY_ASSIGN(platform::FileLock lock, workflow::LockSessions(st));
  if (auto running = workflow::LoadSession(st, spec.name); running && workflow::Alive(*running)) {
    return base::Errorf("{} is already running (pid {}) \u2014 stop it with `{} compose down {}`",
                        spec.name, running->pid, kCommandWord, spec.name);
  }
  KELTO_TRY_ASSIGN(std::string self, platform::SelfExecPath());
  // A location on disk goes to the child as an absolute path (it starts in
  // the base folder); a built workflow's reference goes unchanged.
  const std::string child_location = base::Stat(location) ? base::AbsPath(location) : location;

  platform::SpawnOptions opts;
  opts.argv = {self, "compose", "up", "-f", child_location, "-n", std::to_string(max_tokens)};
  if (!input.empty()) opts.argv.insert(opts.argv.end(), {"--input-file", "/dev/stdin"});
  opts.dir = loaded.base;
  KELTO_TRY(base::MakeDirs(st.LogsDir(), 0755));
  KELTO_TRY_ASSIGN(pid_t pid, platform::StartDetached(
                                  std::move(opts), layout::WorkflowLogPath(st, spec.name), input));
  // A child that has already ended has no mark; its record then reads as
  // ended, as it is.
  auto mark = platform::MarkOf(pid);
  const workflow::Session record{
      .name = spec.name,
      .ref = spec.Ref(),
      .file = child_location,
      .pid = pid,
      .state_path = workflow::StateLogPath(spec.shared_state.path, loaded.base),
      .started = base::Time::Now().Local(),
      .start_ticks = mark ? static_cast<int64_t>(mark->start) : 0};
  KELTO_TRY(workflow::SaveSession(st, record));
  lock.Release();
  return inv.Write(fmt::format(
      "Started {0} in the background (pid {1})\n  logs:  {2} compose logs {3}\n  stop:  {2} "
      "compose down {3}\n",
      record.ref, record.pid, kCommandWord, record.name));
}

// An agent's unit as the run must see it: a relative path to a folder of
// the run's base folder is made absolute there, so a workflow started from
// another folder runs its own units rather than look-alikes here.
std::string UnitAgainstBase(const std::string& unit, const std::string& base) {
  if (unit.empty() || base::IsAbsPath(unit) || base.empty()) return unit;
  const std::string joined = base::JoinPath(base, unit);
  auto info = base::Stat(joined);
  return info && info->IsDir() ? joined : unit;
}

// The executor of `compose up`: an agent that names no model, preference
// or environment of its own is offered to a running daemon first; every
// other agent, and a plain one no daemon answers, runs directly.
workflow::Executor WorkflowExec(const store::Store& st, std::string base) {
  return [&st, base = std::move(base)](
             const base::Context& ctx,
             const workflow::AgentRequest& req) -> base::Result<workflow::AgentResult> {
    const std::string unit = UnitAgainstBase(req.unit, base);
    if (req.model.empty() && req.prefer.empty() && req.env.empty()) {
      if (auto answer = TryDaemon(ctx, st, unit, req.prompt, req.max_tokens, "", std::nullopt)) {
        return workflow::AgentResult{.output = answer->text,
                                     .tokens_out = answer->tokens_out,
                                     .tok_per_sec = answer->eval_tps,
                                     .backend = answer->backend,
                                     .device = answer->device};
      }
    }
    return RunAgentDirect(ctx, st,
                          {.unit = unit,
                           .model = req.model,
                           .prefer = req.prefer,
                           .max_tokens = req.max_tokens,
                           .prompt = req.prompt});
  };
}

// Event lines of `compose up --events`: one compact JSON object each. The
// first failed write is kept and reported when the run ends, and ends the
// run: nobody reads what its remaining agents would do.
class EventLines {
 public:
  EventLines(const Invocation& inv, base::Context& run) : inv_(inv), run_(run) {}
  void operator()(const workflow::Event& e) {
    if (!status_) return;
    status_ = inv_.Write(base::ToJSON(workflow::ToJson(e), -1) + "\n");
    if (!status_) run_.Cancel();
  }
  const base::Status& status() const { return status_; }

 private:
  const Invocation& inv_;
  base::Context& run_;
  base::Status status_ = base::Ok();
};

base::Status Up(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(LoadedWorkflow loaded, LoadWorkflow(inv.ctx(), st, inv.Get(kComposeFileFlag)));
  std::string input = inv.Get(kUpInputFlag);
  if (const std::string& file = inv.Get(kInputFileFlag); !file.empty()) {
    // A pipe (such as /dev/stdin) is read to its end like a file.
    KELTO_TRY_ASSIGN(input, base::ReadFileLimited(file, kMaxInputBytes));
  }
  if (inv.Get(kDetachFlag)) {
    return DetachWorkflow(inv, st, loaded, inv.Get(kComposeFileFlag), input,
                          inv.Get(kUpMaxTokensFlag));
  }
  NoteUnenforced(inv, loaded.spec);

  const bool events = inv.Get(kEventsFlag);
  const base::ContextPtr run_ctx = inv.ctx().WithCancel();
  EventLines lines(inv, *run_ctx);
  // The reader of the events going away ends the run at once, not only at
  // the next event.
  platform::HangUpWatcher watcher;
  platform::HangUpWatcher::Watch reader_gone;
  if (events) {
    // Standard output, where the events go (a regular file cannot be
    // watched, and never goes away).
    if (auto w = watcher.Add(/*standard output*/ 1, [&run_ctx] { run_ctx->Cancel(); })) {
      reader_gone = std::move(*w);
    }
  }
  workflow::RunOptions options{.exec = WorkflowExec(st, loaded.base),
                               .input = input,
                               .base_dir = loaded.base,
                               .max_tokens = inv.Get(kUpMaxTokensFlag),
                               .only = inv.Get(kOnlyFlag),
                               .log = [&inv](std::string_view line) { inv.Log(line); }};
  if (events) options.on_event = [&lines](const workflow::Event& e) { lines(e); };
  workflow::Outcome out = workflow::Run(*run_ctx, loaded.spec, options);
  reader_gone.Reset();
  if (events) {
    KELTO_TRY(lines.status());
    return out.status;
  }
  if (inv.Json()) {
    if (out.result) KELTO_TRY(inv.PrintJSON(workflow::ToJson(*out.result)));
    return out.status;
  }
  if (out.result && inv.Get(kUpStagesFlag)) {
    std::string text = "\n";
    for (const workflow::AgentRun& run : out.result->agents) {
      if (run.skipped) {
        text += fmt::format("\u2500\u2500 {} \u2500\u2500 skipped: {}\n\n", run.name, run.reason);
      } else {
        text += fmt::format("\u2500\u2500 {} ({}) \u2500\u2500\n{}\n\n", run.name, run.unit,
                            base::TrimUnicodeSpace(run.output));
      }
    }
    KELTO_TRY(inv.Write(text));
  }
  KELTO_TRY(out.status);
  if (!inv.Get(kUpStagesFlag)) KELTO_TRY(inv.Write(out.result->output + "\n"));
  inv.Log(fmt::format("workflow {} finished in {}", out.result->workflow,
                      base::CompactDuration(std::chrono::nanoseconds(out.result->took))));
  return base::Ok();
}

base::Status ListWorkflows(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(std::vector<workflow::Session> live, workflow::Sessions(st));
  if (live.empty()) {
    return inv.Write(
        fmt::format("No workflows running. Start one with `{} compose up -d`.\n", kCommandWord));
  }
  std::string out = fmt::format("{:<24} {:<8} {:<10} {}\n", "WORKFLOW", "PID", "UPTIME", "FILE");
  const base::Time now = base::Time::Now();
  for (const workflow::Session& s : live) {
    const base::Duration up = base::RoundDuration(now.Sub(s.started), std::chrono::seconds(1));
    out += fmt::format("{:<24} {:<8} {:<10} {}\n", s.ref, s.pid, base::FormatDuration(up), s.file);
  }
  return inv.Write(out);
}

base::Status Down(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  std::string name = inv.ArgOr(0);
  if (name.empty()) {
    const std::string& file = inv.Get(kComposeFileFlag);
    auto spec = workflow::Load(file);
    if (!spec) {
      return base::Wrap(spec.error(),
                        fmt::format("no workflow name given and {} could not be read", file));
    }
    name = spec->name;
  }
  KELTO_TRY_ASSIGN(workflow::Session s, workflow::LoadSession(st, name));
  if (!workflow::Alive(s)) {
    KELTO_TRY(workflow::RemoveSession(st, name, s));
    return inv.Write(fmt::format("{} was not running; cleared its record.\n", name));
  }
  if (auto stopped = workflow::Stop(s); !stopped) {
    return base::Wrap(stopped.error(), fmt::format("stop {} (pid {})", name, s.pid));
  }
  bool alive = true;
  for (int i = 0; i < 50 && (alive = workflow::Alive(s)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (alive) return base::Errorf("stop {} (pid {}): still running after 5s", name, s.pid);
  KELTO_TRY(workflow::RemoveSession(st, name, s));
  return inv.Write(fmt::format("Stopped {}.\n", name));
}

// One message of `compose logs`, as text.
std::string MessageText(const workflow::Message& m) {
  std::string out = fmt::format("{}  {} \u2192 {}",
                                base::FormatTime(m.timestamp.Local(), "%H:%M:%S"), m.from, m.to);
  if (m.routing_context.transform_applied) out += "  (transformed)";
  const workflow::Metadata& meta = m.payload.metadata;
  if (!meta.device.empty()) {
    out += fmt::format("  [{}/{}, {} tok]", meta.runtime, meta.device, meta.tokens_used);
  }
  return out + fmt::format("\n{}\n\n", Indent(base::TrimUnicodeSpace(m.payload.content)));
}

base::Status WorkflowLogs(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  workflow::State state;
  std::string base_dir;
  if (const std::string name = inv.ArgOr(0); !name.empty()) {
    KELTO_TRY_ASSIGN(workflow::Session s, workflow::LoadSession(st, name));
    state = {.backend = "file", .path = s.state_path};
    if (auto loaded = LoadWorkflow(inv.ctx(), st, s.file)) {
      state.encryption = loaded->spec.shared_state.encryption;
    }
  } else {
    KELTO_TRY_ASSIGN(LoadedWorkflow loaded, LoadWorkflow(inv.ctx(), st, inv.Get(kLogsFileFlag)));
    state = loaded.spec.shared_state;
    base_dir = loaded.base;
  }
  if (state.backend != "file") {
    return base::Errorf(
        "this workflow uses the {} state bus, which keeps nothing after the run \u2014 set "
        "shared_state.backend to {} to get a log",
        state.backend, base::Quote("file"));
  }
  // Opening the bus creates an empty log for a workflow that never ran and
  // checks the key; the messages are then read as they stream in.
  KELTO_TRY_ASSIGN(std::unique_ptr<workflow::Bus> bus,
                   workflow::OpenBus(state.backend, state.path, state.encryption, base_dir));
  base::ScopeGuard close([&] { (void)bus->Close(); });
  KELTO_TRY_ASSIGN(workflow::LogReader reader,
                   workflow::LogReader::Open(workflow::StateLogPath(state.path, base_dir),
                                             state.encryption == "aes256-gcm"));
  // A damaged line (a record cut off by a crash) is named and passed over;
  // the records around it still show.
  reader.ReportDamage([&inv](const base::Error& e) {
    inv.Log("warning: passed over a damaged record: " + e.message());
  });
  const bool json = inv.Json();
  const bool follow = inv.Get(kFollowFlag);
  std::string out;
  const auto add = [&](workflow::Message&& m) {
    if (json) {
      out += workflow::EncodeMessage(m);
      out += '\n';
    } else {
      out += MessageText(m);
    }
    return base::Ok();
  };
  // Once: everything the log holds. Following: only what was appended
  // since the last whole line.
  do {
    out.clear();
    KELTO_TRY(reader.ReadEach(/*whole_lines_only=*/follow, add));
    if (!out.empty()) KELTO_TRY(inv.Write(out));
  } while (follow && !inv.ctx().WaitFor(std::chrono::milliseconds(500)));
  return base::Ok();
}

// `compose <unit> <unit>...`: each unit's output piped into the next.
base::Status PipeUnits(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  const int64_t max_tokens = inv.Get(kPipeMaxTokensFlag);
  const compose::StageRunner runner =
      [&st, max_tokens](const base::Context& ctx, const std::string& unit,
                        const std::string& input) -> base::Result<compose::StageOutput> {
    if (auto answer = TryDaemon(ctx, st, unit, input, max_tokens, "", std::nullopt)) {
      return compose::StageOutput{.text = answer->text, .tok_per_sec = answer->eval_tps};
    }
    KELTO_TRY_ASSIGN(DirectOutput direct, RunUnitDirect(ctx, st, unit, input, max_tokens));
    return compose::StageOutput{.text = direct.text, .tok_per_sec = direct.tok_per_sec};
  };
  compose::Outcome out = compose::Run(inv.ctx(), runner, inv.args(), inv.Get(kPipeInputFlag),
                                      [&inv](std::string_view line) { inv.Log(line); });
  if (out.result && inv.Get(kPipeStagesFlag)) {
    std::string text = "\n";
    for (size_t i = 0; i < out.result->stages.size(); ++i) {
      const compose::Stage& stage = out.result->stages[i];
      text += fmt::format("\u2500\u2500 stage {}: {} \u2500\u2500\n{}\n\n", i + 1, stage.unit,
                          base::TrimUnicodeSpace(stage.output));
    }
    KELTO_TRY(inv.Write(text));
  }
  KELTO_TRY(out.status);
  if (!inv.Get(kPipeStagesFlag)) KELTO_TRY(inv.Write(out.result->output + "\n"));
  inv.Log(fmt::format("pipeline finished in {}", base::CompactDuration(out.result->took)));
  return base::Ok();
}

constexpr Flag kPipeFlags[] = {
    kPipeInputFlag,
    kPipeMaxTokensFlag,
    kPipeStagesFlag,
};
constexpr Flag kValidateFlags[] = {
    kComposeFileFlag,
    JsonFlag("emit the result as JSON, with each problem located in the file"),
};
constexpr Flag kUpFlags[] = {
    kComposeFileFlag, kUpInputFlag, kInputFileFlag, kUpMaxTokensFlag, kDetachFlag,
    kUpStagesFlag,    JsonFlag(),   kEventsFlag,    kOnlyFlag,
};
constexpr Flag kDownFlags[] = {kComposeFileFlag};
constexpr Flag kWorkflowLogsFlags[] = {
    kLogsFileFlag,
    kFollowFlag,
    JsonFlag("emit one JSON message per line"),
};
constexpr Flag kWorkflowBuildFlags[] = {
    kComposeFileFlag,
    kTagFlag,
};

constexpr Command kComposeChildren[] = {
    {.use = "validate [file]",
     .short_help = "Check a workflow without running it",
     .long_help =
         "Validate reads a workflow file (or the kelto-compose.yaml of a folder) and checks it\n"
         "without executing a model: unknown fields, agents that do not exist, dependency\n"
         "cycles, routing conditions that do not parse or that name a field an agent does\n"
         "not have, and transforms that will not render. A valid workflow is shown with its\n"
         "execution order; --json reports every problem with its place in the file.\n",
     .args = Args::Max(1),
     .flags = kValidateFlags,
     .run = Validate},
    {.use = "up",
     .short_help = "Run a workflow",
     .long_help =
         "Up runs a workflow: each agent runs in dependency order, receiving whatever its\n"
         "inbound routes delivered. Agents run one at a time even where the graph would\n"
         "allow parallelism, because two resident models can be the difference between a\n"
         "workflow that runs and one the out-of-memory killer stops.\n",
     .args = Args::None(),
     .flags = kUpFlags,
     .run = Up,
     .signals = Signals::kCancel},
    {.use = "down [name]",
     .short_help = "Stop a detached workflow",
     .args = Args::Max(1),
     .flags = kDownFlags,
     .run = Down},
    {.use = "logs [name]",
     .short_help = "Show the messages agents sent each other",
     .long_help =
         "Logs reads a workflow's shared state bus: every payload that crossed between\n"
         "agents, which condition let it through and whether it was transformed on the way.\n"
         "This needs a durable bus (shared_state.backend: file): the memory backend never\n"
         "leaves the process that ran it.\n",
     .args = Args::Max(1),
     .flags = kWorkflowLogsFlags,
     .run = WorkflowLogs,
     .signals = Signals::kStop},
    {.use = "list",
     .aliases = "ls ps",
     .short_help = "List detached workflows",
     .args = Args::None(),
     .run = ListWorkflows},
    {.use = "build",
     .short_help = "Package a workflow as an OCI artifact",
     .args = Args::None(),
     .flags = kWorkflowBuildFlags,
     .run = BuildWorkflow,
     .signals = Signals::kCancel},
    {.use = "push <ref> <registry-ref>",
     .short_help = "Push a built workflow to an OCI registry",
     .args = Args::Exact(2),
     .run = PushWorkflow,
     .signals = Signals::kCancel},
    {.use = "pull <registry-ref>",
     .short_help = "Pull a workflow from an OCI registry",
     .args = Args::Exact(1),
     .run = PullWorkflow,
     .signals = Signals::kCancel},
    {.use = "init [dir]",
     .short_help = "Scaffold a kelto-compose.yaml",
     .args = Args::Max(1),
     .run = InitWorkflow},
};

}  // namespace

extern const Command kComposeCmd{
    .use = "compose <unit> <unit> [unit...]",
    .short_help = "Run multi-agent workflows",
    .long_help =
        "Compose has two modes.\n"
        "\n"
        "Given unit references, it pipes each unit's output into the next: the quickest\n"
        "possible composition, with nothing to write down.\n"
        "\n"
        "  kelto compose summarizer:1.0 translator:1.0 --input \"$(cat notes.txt)\"\n"
        "\n"
        "Given a kelto-compose.yaml, it runs a declared workflow: a dependency graph of\n"
        "agents with routing conditions, payload transforms and a shared state bus.\n"
        "\n"
        "  kelto compose validate          # check the file, run nothing\n"
        "  kelto compose up                # run it\n"
        "  kelto compose build -t ghcr.io/acme/research:0.1.0   # package it\n",
    .args = Args::Min(2),
    .flags = kPipeFlags,
    .run = PipeUnits,
    .children = kComposeChildren,
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
