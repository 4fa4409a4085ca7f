/*
 * Runs a unit's tools and builds the tool definitions offered to the model. ScriptTools indexes
 * the manifest's tools by name and settles the time-out once. Each Execute call then resolves the
 * command, picks the capability grants, opens a containment for that call, confines the process
 * unless told not to, feeds the marshalled arguments on standard input, and turns the exit,
 * time-out or output into a ToolOutput. Problems the model can act on come back as is_error
 * outputs; setup problems are returned as errors and end the run. MCPTools hands calls to a
 * borrowed manager.
 */
#include "agent/executors.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "layout/layout.h"
#include "platform/containment.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "runner/runner.h"

namespace kelto::agent {
namespace {

// Given instead of an empty result so the model can tell a silent success from a missing answer;
// Shown trims first, so whitespace-only output also gets this text.
constexpr char kNoOutput[] = "(the tool produced no output)";

// Linear search, which is enough for the few capability names a manifest lists.
bool Holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What the model is shown of one output stream: trimmed of outer white
// space; when the tool wrote more than was kept, the part kept (ending on a
// whole character) and a note.
std::string Shown(std::string_view kept, uint64_t dropped) {
  if (dropped == 0) return std::string(base::TrimSpace(kept));
  // Backs up over at most three trailing UTF-8 continuation bytes to find the last lead byte, then
  // checks whether that character's full length fits. For example, if kept ends E2 82, lead steps
  // back one byte, c is 0xE2 and len is 3, which overruns the end by one, so end moves before the
  // E2 and the half character is dropped.
  size_t end = kept.size();
  size_t lead = end;
  while (lead > 0 && end - lead < 3 && (static_cast<unsigned char>(kept[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead > 0) {
    auto c = static_cast<unsigned char>(kept[lead - 1]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (lead - 1 + len > end) end = lead - 1;
  }
  return fmt::format("{}\n[output cut: the tool wrote {} bytes; only the first {} are shown]",
                     base::TrimSpace(kept.substr(0, end)), kept.size() + dropped, kMaxToolOutput);
}

}  // namespace

// Sorting the keys at every level makes the same arguments give the same bytes whatever order the
// model wrote them in.
std::string MarshalArgs(const base::Json& args) { return base::ToJSON(base::SortKeys(args), -1); }

ScriptTools::ScriptTools(const manifest::Manifest& m, ScriptToolsOptions options)
    : options_(std::move(options)),
      unit_caps_(m.capabilities.begin(), m.capabilities.end()),
      fixed_(runner::FixedFiles(m, options_.work_dir)) {
  // insert_or_assign means that when two manifest tools share a name, the later one is the one
  // that runs.
  for (const manifest::Tool& t : m.tools) tools_.insert_or_assign(t.name, t);
  if (options_.timeout <= base::Duration::zero()) options_.timeout = kDefaultToolTimeout;
}

bool ScriptTools::Has(std::string_view name) const { return tools_.contains(name); }

base::Result<ToolOutput> ScriptTools::Execute(const base::Context& ctx,
                                              const chat::ToolCall& call) {
  auto it = tools_.find(call.name);
  if (it == tools_.end()) return base::Errorf("no script tool named {}", base::Quote(call.name));
  const manifest::Tool& tool = it->second;
  if (tool.exec.type != "script" || tool.exec.command.empty())
    return base::Errorf("tool {} has no runnable command", tool.name);
  auto args = ParseArgs(call.arguments);
  if (!args) return ToolOutput{"Error: " + args.error().message(), true};
  std::string input = MarshalArgs(*args);

  // A program in the unit folder comes before one of the same name on PATH,
  // and may not climb out of it.
  std::vector<std::string> command(tool.exec.command.begin(), tool.exec.command.end());
  // Only a relative first word is looked up in the unit folder; an absolute path runs as given,
  // and a name with no local file is left for PATH.
  if (!base::IsAbsPath(command[0])) {
    std::string local = base::JoinPath(options_.work_dir, command[0]);
    if (base::Exists(local)) {
      std::string root = base::CleanPath(options_.work_dir);
      // The cleaned unit folder plus a slash must prefix the joined path, so a command such as
      // "../bin/x" that leads outside the folder is refused rather than run.
      if (!local.starts_with(root + "/"))
        return base::Errorf("tool {}: command {} escapes the unit directory", tool.name,
                            base::Quote(command[0]));
      command[0] = local;
    }
  }

  // The tool's own capabilities, or the unit's when it lists none; a grant
  // needs both.
  std::vector<std::string> caps =
      tool.capabilities.given()
          ? std::vector<std::string>(tool.capabilities.begin(), tool.capabilities.end())
          : unit_caps_;
  // Both lists must hold a capability for it to be granted. A tool that lists network in a unit
  // that does not gets no network, and a tool with its own list cannot gain what the unit lacks.
  bool network = Holds(caps, "network") && Holds(unit_caps_, "network");
  bool storage = Holds(caps, "storage") && Holds(unit_caps_, "storage");

  // Whatever the tool starts ends with its call.
  platform::Containment contained = platform::Containment::Open(
      platform::kUnitProcessLimit, platform::Containment::Use::kBest,
      options_.kelto_home.empty() ? "" : layout::Home{options_.kelto_home}.ContainmentsDir());
  bool confined = !options_.no_sandbox;
  platform::SpawnOptions opts;
  opts.argv = std::move(command);
  opts.dir = options_.work_dir;
  // The child sees only these variables and the injected entries, not this process's environment;
  // HOME points at the unit folder rather than the user's home.
  std::vector<std::string> env = {"PATH=" + base::Getenv("PATH"), "HOME=" + options_.work_dir,
                                  "KELTO_TOOL=" + tool.name,
                                  confined ? "KELTO_SANDBOXED=true" : "KELTO_SANDBOXED=false"};
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  opts.env = runner::MergeEnv(env);
  if (confined) {
    platform::SandboxPolicy grants{.workdir = options_.work_dir,
                                   .home = options_.home_dir,
                                   .network = network,
                                   .storage = storage,
                                   .read = options_.files,
                                   .keep_out = {},
                                   .fixed = fixed_};
    // kelto's own home is kept out of the sandbox even when storage is granted.
    if (!options_.kelto_home.empty()) grants.keep_out.push_back(options_.kelto_home);
    // An empty reason means the probed sandbox can enforce these grants. Any other reason stops
    // the whole run rather than letting the tool run without confinement.
    if (std::string why = platform::SandboxRefusal(platform::ProbeSandbox(), grants); !why.empty())
      return base::Errorf(
          "refusing to run tool {} unsandboxed: {}\npass --no-sandbox to override, only for "
          "units you trust",
          tool.name, why);
    if (options_.self_exe.empty())
      return base::Errorf("tool {}: internal error: sandbox helper path not set", tool.name);
    // A start that fails is the tool's failure, as in the direct form.
    if (auto st = runner::Confine(opts, options_.self_exe, grants); !st)
      return ToolOutput{"Error: " + st.error().message(), true};
  }
  // Standard input is a pipe because the arguments JSON is written to it.
  opts.in = platform::Stdio::kPipe;
  contained.Prepare(opts);

  // The tool's own time-out is layered on the caller's context, so whichever ends first stops the
  // run.
  auto limited = ctx.WithTimeout(options_.timeout);
  // Each stream keeps its first kMaxToolOutput bytes; the rest is read
  // (the tool never blocks on a full pipe) and only counted.
  base::StringSink out_text, err_text;
  base::LimitedSink out_kept(out_text, kMaxToolOutput, base::LimitedSink::PastLimit::kDrop);
  base::LimitedSink err_kept(err_text, kMaxToolOutput, base::LimitedSink::PastLimit::kDrop);
  platform::StopPolicy stop{.after_exit = runner::kLeftoverOutput};
  auto run = platform::Run(*limited, opts,
                           {.input = input, .out = &out_kept, .err = &err_kept, .stop = stop});
  contained.End();
  // Checked before the exit status, so a tool that hit the process limit reports that even if it
  // exited successfully.
  if (contained.LimitReached()) {
    return ToolOutput{fmt::format("Error: tool {} reached kelto's limit of {} processes", tool.name,
                                  contained.limit()),
                      true};
  }
  if (run && run->Success()) {
    std::string out = Shown(out_text.data(), out_kept.dropped());
    return ToolOutput{out.empty() ? std::string(kNoOutput) : out, false};
  }
  // Our own limit, not the caller's context ending.
  if (auto err = limited->Err(); err && err->Is(base::Code::kDeadline) && !ctx.Done())
    return ToolOutput{fmt::format("Error: tool {} timed out after {}", tool.name,
                                  base::FormatDuration(options_.timeout)),
                      true};
  std::string why;
  // The failure reason is the first non-empty of: standard error, standard output, then the run's
  // own description of the exit. A spawn that never ran gives its error message instead.
  if (run) {
    why = Shown(err_text.data(), err_kept.dropped());
    if (why.empty()) why = Shown(out_text.data(), out_kept.dropped());
    if (why.empty()) why = run->Text();
  } else {
    why = run.error().message();
  }
  return ToolOutput{"Error: " + why, true};
}

base::Result<ToolOutput> MCPTools::Execute(const base::Context& ctx, const chat::ToolCall& call) {
  // A missing manager is a returned error and so ends the run, unlike bad arguments, which the
  // model is shown.
  if (manager_ == nullptr) return base::Fail("no MCP servers are running");
  auto args = ParseArgs(call.arguments);
  if (!args) return ToolOutput{"Error: " + args.error().message(), true};
  // Errors from the manager propagate unchanged and end the run.
  KELTO_TRY_ASSIGN(mcp::CallOutput out, manager_->Call(ctx, call.name, *args));
  // Only a successful empty answer is replaced; an empty error answer stays empty.
  if (out.text.empty() && !out.is_error) out.text = kNoOutput;
  return ToolOutput{std::move(out.text), out.is_error};
}

bool MCPTools::Has(std::string_view name) const {
  return manager_ != nullptr && manager_->Has(name);
}

std::vector<chat::ToolDef> ToolDefs(const std::vector<manifest::Tool>& tools) {
  std::vector<chat::ToolDef> defs;
  for (const manifest::Tool& t : tools) {
    chat::ToolDef d{.name = t.name, .description = t.description};
    // The parameters are copied only when the manifest gives them; otherwise the definition keeps
    // its default.
    if (t.parameters) d.parameters = base::Json(t.parameters->get());
    defs.push_back(std::move(d));
  }
  return defs;
}

std::vector<chat::ToolDef> Defs(const mcp::Manager* manager) {
  std::vector<chat::ToolDef> defs;
  if (manager == nullptr) return defs;
  // The names, descriptions and parameters are moved out of the list Tools returns, and parameters
  // that are not a JSON object are left out.
  for (mcp::ToolDef& t : manager->Tools()) {
    chat::ToolDef d{.name = std::move(t.name), .description = std::move(t.description)};
    if (t.parameters.is_object()) d.parameters = std::move(t.parameters);
    defs.push_back(std::move(d));
  }
  return defs;
}

}  // namespace kelto::agent
