#pragma once

// The two tool executors of a unit: ScriptTools runs its script tools as
// child processes, MCPTools forwards calls to its MCP servers. With them
// the tool definitions offered to the model: ToolDefs for the script tools
// (manifest order) and Defs for the MCP tools (sorted by bound name).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "chat/message.h"
#include "manifest/manifest.h"
#include "mcp/manager.h"

namespace kelto::agent {

// The time allowed to one script tool call when none is given.
inline constexpr base::Duration kDefaultToolTimeout = std::chrono::seconds(30);
// The most bytes of a script tool's output, and of its error output, that
// reach the model; the rest is dropped with a note saying so.
inline constexpr size_t kMaxToolOutput = 64 << 10;

struct ScriptToolsOptions {
  std::string work_dir;  // the unit folder: working folder and HOME of every tool
  std::string home_dir;  // the user's real home (empty when unknown), for the sandbox
  std::string self_exe;  // this program, for the confined form
  bool no_sandbox = false;
  std::vector<std::string> env;    // injected "NAME=value" entries
  std::vector<std::string> files;  // injected secret files, readable by confined tools
  // kelto's own home, which the storage grant leaves out, and where the
  // containment of the code is recorded (so the next command ends it
  // should this process be killed)
  std::string kelto_home;
  base::Duration timeout{};  // per call; 0 or less: 30 seconds
};

// Runs a unit's script tools. Each call starts the tool's command in the
// unit folder with exactly PATH, HOME, KELTO_TOOL, KELTO_SANDBOXED and the
// injected entries, the arguments as one JSON object on standard input;
// standard output is the result. Unless no_sandbox, the tool runs confined
// through this program's __sandbox-exec, with the network and storage
// grants that both the tool and the unit declare. Each call runs in a
// containment of its own (platform/containment.h): what the tool started
// ends with the call, and a tool that reached the containment's process
// limit answers "Error: tool <name> reached kelto's limit of N processes".
class ScriptTools : public Executor {
 public:
  ScriptTools(const manifest::Manifest& m, ScriptToolsOptions options);

  // A failing, silent or slow tool is a result with is_error set ("Error:
  // <its standard error>", "Error: tool <name> timed out after 30s").
  // Output past kMaxToolOutput is cut, ending with "[output cut: the tool
  // wrote N bytes; only the first 65536 are shown]".
  // Errors: "no script tool named \"x\"", "tool <name> has no runnable
  // command", "tool <name>: command \"x\" escapes the unit directory", and
  // the refusal to run unconfined where confinement is missing.
  base::Result<ToolOutput> Execute(const base::Context& ctx, const chat::ToolCall& call) override;
  bool Has(std::string_view name) const override;
  size_t Count() const { return tools_.size(); }

 private:
  std::map<std::string, manifest::Tool, std::less<>> tools_;
  ScriptToolsOptions options_;
  std::vector<std::string> unit_caps_;
  // What of the unit folder no tool may change (runner::FixedFiles).
  std::vector<std::string> fixed_;
};

// Forwards calls to the MCP servers of a manager it borrows (the manager's
// owner closes it).
class MCPTools : public Executor {
 public:
  explicit MCPTools(mcp::Manager* manager) : manager_(manager) {}

  // Arguments that are not JSON give an is_error result; the manager's
  // errors (time-out, error answer, closed server) are returned and end
  // the run; an empty answer reads "(the tool produced no output)".
  base::Result<ToolOutput> Execute(const base::Context& ctx, const chat::ToolCall& call) override;
  bool Has(std::string_view name) const override;

 private:
  mcp::Manager* manager_;
};

// One definition per script tool, in manifest order.
std::vector<chat::ToolDef> ToolDefs(const std::vector<manifest::Tool>& tools);
// The manager's bound tools (sorted by bound name); none without a manager.
std::vector<chat::ToolDef> Defs(const mcp::Manager* manager);

// Arguments as a tool receives them: compact JSON, object keys sorted at
// every level, "<", ">" and "&" as Unicode escapes, no line end.
std::string MarshalArgs(const base::Json& args);

}  // namespace kelto::agent
