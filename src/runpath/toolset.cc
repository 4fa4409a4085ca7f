/*
 * Builds the tools a run offers its model. ServerOptions gathers the MCP start settings from the
 * store, the unit folder, the injected secrets and the caller's options. StartTools starts the
 * servers with them and registers their shutdown with the caller's Cleanups. It then pairs the
 * definitions of script tools and server tools with two executors, one for each kind.
 */
#include "runpath/toolset.h"

#include <utility>

#include "agent/executors.h"
#include "base/env.h"
#include "platform/process.h"

namespace kelto::runpath {

mcp::StartOptions ServerOptions(const store::Store& st, const std::string& unit_dir,
                                const secrets::Injection& injected, const ToolOptions& options) {
  mcp::StartOptions out;
  out.store = st;
  out.dir = unit_dir;
  out.env = injected.env;
  out.files = injected.files;
  // When this program's own path cannot be found, the field is left empty.
  out.self_exe = platform::SelfExecPath().value_or("");
  out.no_sandbox = options.no_sandbox;
  out.home = base::HomeDir();
  out.auto_install = true;
  out.debug = options.mcp_debug;
  out.logf = options.logf;
  return out;
}

base::Result<ToolSet> StartTools(const base::Context& ctx, const store::Store& st,
                                 const LoadedUnit& unit, const secrets::Injection& injected,
                                 const ToolOptions& options, Cleanups& cleanups) {
  const manifest::Manifest& m = unit.manifest;
  ToolSet out;
  mcp::StartOptions server_options = ServerOptions(st, unit.dir, injected, options);
  // server_options is moved into Start below, so the executable path is copied out first for the
  // script tools.
  const std::string self_exe = server_options.self_exe;
  KELTO_TRY_ASSIGN(out.servers, mcp::Manager::Start(ctx, m, std::move(server_options)));
  // The lambda holds its own copy of the shared pointer, so the manager stays alive until the
  // cleanup closes it, even after the ToolSet is gone.
  cleanups.Add([servers = out.servers] { servers->Close(); });
  auto script_tools = std::make_shared<agent::ScriptTools>(
      m, agent::ScriptToolsOptions{.work_dir = unit.dir,
                                   .home_dir = base::HomeDir(),
                                   .self_exe = self_exe,
                                   .no_sandbox = options.no_sandbox,
                                   .env = injected.env,
                                   .files = injected.files,
                                   .kelto_home = st.root,
                                   .timeout = base::Duration(0)});
  out.defs = agent::ToolDefs(m.tools);
  for (chat::ToolDef& def : agent::Defs(out.servers.get())) out.defs.push_back(std::move(def));
  // The executors follow the same order as the definitions: script tools first, then the MCP
  // tools.
  out.executors = {script_tools, std::make_shared<agent::MCPTools>(out.servers.get())};
  return out;
}

}  // namespace kelto::runpath
