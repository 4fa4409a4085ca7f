#pragma once

// What a run offers its model beside text: the unit's script tools and the
// tools of its MCP servers.

#include <memory>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "chat/message.h"
#include "mcp/manager.h"
#include "runpath/unit.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace kelto::runpath {

// How a unit's tools and MCP servers start.
struct ToolOptions {
  bool no_sandbox = false;  // start them unconfined
  bool mcp_debug = false;   // log every MCP frame
  base::LogFn logf;         // progress lines
};

// The start options of the MCP servers of the unit in `unit_dir`, as a run
// and `tools check` start them: fetched when missing, with the injected
// entries and secret files (readable when confined), confined through this
// program unless `options.no_sandbox`.
mcp::StartOptions ServerOptions(const store::Store& st, const std::string& unit_dir,
                                const secrets::Injection& injected, const ToolOptions& options);

// The tools of one run.
struct ToolSet {
  std::vector<chat::ToolDef> defs;  // the script tools, then the servers' tools
  std::vector<agent::ExecutorPtr> executors;
  std::shared_ptr<mcp::Manager> servers;  // what the MCP executor calls
};

// Starts the unit's MCP servers (ServerOptions; closed through `cleanups`
// when the run ends) and offers its script tools and the servers' tools
// together, with the injected entries and files. Errors of starting a
// server come back unchanged.
base::Result<ToolSet> StartTools(const base::Context& ctx, const store::Store& st,
                                 const LoadedUnit& unit, const secrets::Injection& injected,
                                 const ToolOptions& options, Cleanups& cleanups);

}  // namespace kelto::runpath
