// The tools commands: fetch the MCP servers a unit declares, list what it
// declares or what this machine has cached, start them the way a run would
// and list their tools, and fetch them again.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/prepare.h"
#include "cmd/root.h"
#include "manifest/manifest.h"
#include "mcp/manager.h"
#include "mcp/source.h"
#include "platform/owned_temp.h"
#include "runpath/inject.h"
#include "runpath/toolset.h"
#include "runpath/unit.h"
#include "store/store.h"
#include "unit/local.h"

namespace kelto::cmd {
namespace {

// Read only by install. Update always passes Force::kYes.
constexpr BoolFlag kForceFlag{"--force", "re-fetch even if already cached"};
// Read only by check, which logs kNoSandboxWarning before starting anything.
constexpr BoolFlag kToolsNoSandboxFlag{"--no-sandbox", "start servers without confinement"};
constexpr BoolFlag kToolsMcpDebugFlag{"--mcp-debug", "log every MCP frame"};

// Written to regular output, and the command still succeeds.
std::string NoServers(const manifest::Manifest& m) {
  return fmt::format("{} declares no MCP servers.\n", m.Ref());
}

// Captures inv by reference, so the returned function must not be used after inv is gone. Install
// and the server options both receive one.
mcp::LogFn LogTo(const Invocation& inv) {
  return [&inv](std::string_view line) { inv.Log(line); };
}

// A description's first line, cut to 80 bytes for the table.
std::string FirstLineOf(std::string_view text) {
  // With no newline, find gives npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  // Lengths are in bytes. A line longer than 80 bytes keeps its first 79 and gets "…" appended. An
  // 81-byte line becomes 79 bytes plus the ellipsis; an 80-byte line is left whole.
  if (line.size() > 80) return std::string(line.substr(0, 79)) + "\u2026";
  return std::string(line);
}

// The unit is loaded, then each declared server is parsed, installed into the store and its folder
// printed, in MCPNames order.
base::Status InstallTools(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Declared before `unit`, so it outlives it. It holds what LoadUnit registers for removal when
  // the command ends.
  runpath::Cleanups cleanups;
  KELTO_TRY_ASSIGN(
      runpath::LoadedUnit unit,
      runpath::LoadUnit(inv.ctx(), st, inv.arg(0), platform::OwnedTemp::kToolsUnit, cleanups));
  const manifest::Manifest& m = unit.manifest;
  if (m.mcp_servers.empty()) return inv.Write(NoServers(m));
  mcp::Force force = inv.Get(kForceFlag) ? mcp::Force::kYes : mcp::Force::kNo;
  // at() relies on every name from MCPNames being a key of mcp_servers.
  for (const std::string& name : m.MCPNames()) {
    const std::string& text = m.mcp_servers.at(name).source;
    std::string label = "mcp_servers." + name;
    auto source = mcp::ParseSource(text);
    // The first bad source ends the command, wrapped with "mcp_servers.<name>". Servers installed
    // earlier in the loop stay installed.
    if (!source) return base::Wrap(source.error(), label);
    // Only a warning. The floating source is still installed.
    if (!source->Pinned())
      inv.Log(fmt::format(
          "warning: {} tracks a floating ref ({}) \u2014 pin it to a commit to make this unit "
          "reproducible",
          name, text));
    inv.Log(fmt::format("installing {} from {}", name, text));
    KELTO_TRY_WRAP(source->Install(inv.ctx(), st, force, LogTo(inv)), label);
    // Asked after Install so the printed folder is the one just filled.
    KELTO_TRY_ASSIGN(std::string dir, source->InstallDir(st));
    // The name is padded to 16 columns to line up with the path.
    KELTO_TRY(inv.Write(fmt::format("  {:<16} {}\n", name, dir)));
  }
  return inv.Write(fmt::format("\nCheck them with: {} tools check {}\n", kCommandWord, inv.arg(0)));
}

// A source that fails to parse does not stop the listing. Both flags are simply false for it.
base::Status ListDeclared(Invocation& inv, const store::Store& st, const manifest::Manifest& m) {
  if (m.mcp_servers.empty()) return inv.Write(NoServers(m));
  // The count is the map's size, matching the number of entries printed below.
  std::string out = fmt::format("{} declares {} MCP server(s):\n\n", m.Ref(), m.mcp_servers.size());
  for (const std::string& name : m.MCPNames()) {
    const manifest::MCPServer& s = m.mcp_servers.at(name);
    auto source = mcp::ParseSource(s.source);
    bool installed = source && source->Installed(st);
    bool floating = source && !source->Pinned();
    out += fmt::format("  {:<16} {}\n", name, s.source);
    out += fmt::format("  {:<16} {} \u00b7 {}\n", "", installed ? "installed" : "not installed",
                       floating ? "floating ref" : "pinned");
    // The tools and allowed paths are copied into vectors only so Join can take them.
    if (!s.tools.empty())
      out +=
          fmt::format("  {:<16} tools: {}\n", "",
                      base::Join(std::vector<std::string>(s.tools.begin(), s.tools.end()), ", "));
    if (!s.sandbox.allowed_paths.empty())
      out += fmt::format("  {:<16} may read: {}\n", "",
                         base::Join(std::vector<std::string>(s.sandbox.allowed_paths.begin(),
                                                             s.sandbox.allowed_paths.end()),
                                    ", "));
    // Printed for every server, even when no sandbox settings were declared.
    out += fmt::format("  {:<16} network: {}\n", "", s.sandbox.network);
  }
  return inv.Write(out);
}

// With an argument it shows what that unit declares. Without one it lists the MCP folder in the
// store.
base::Status ListTools(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  if (!inv.args().empty()) {
    runpath::Cleanups cleanups;
    KELTO_TRY_ASSIGN(
        runpath::LoadedUnit unit,
        runpath::LoadUnit(inv.ctx(), st, inv.arg(0), platform::OwnedTemp::kToolsUnit, cleanups));
    return ListDeclared(inv, st, unit.manifest);
  }
  std::string dir = st.MCPDir();
  KELTO_TRY_ASSIGN(std::vector<std::string> cached, mcp::CollectCached(dir));
  // JSON is checked before the empty case, so an empty cache gives an empty list instead of the
  // install hint.
  if (inv.Json())
    return inv.PrintJSONList(cached, [](const std::string& s) { return base::Json(s); });
  if (cached.empty())
    return inv.Write(
        fmt::format("No MCP servers cached. Install a unit's with:\n  {} tools install <unit>\n",
                    kCommandWord));
  std::string out = fmt::format("Cached under {}\n\n", dir);
  for (const std::string& c : cached) out += fmt::format("  {}\n", c);
  return inv.Write(out);
}

// Servers are really started with the unit's secrets injected, their tool lists are read, and
// everything is released when the command returns.
base::Status CheckTools(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  runpath::Cleanups cleanups;
  KELTO_TRY_ASSIGN(
      runpath::LoadedUnit unit,
      runpath::LoadUnit(inv.ctx(), st, inv.arg(0), platform::OwnedTemp::kToolsUnit, cleanups));
  const manifest::Manifest& m = unit.manifest;
  if (m.mcp_servers.empty()) return inv.Write(NoServers(m));
  // Only a warning. The flag itself reaches the servers through ServerOptions below.
  if (inv.Get(kToolsNoSandboxFlag)) inv.Log(kNoSandboxWarning);
  // Released in reverse: the servers first, then the injected secrets.
  KELTO_TRY_ASSIGN(secrets::Injection injection, runpath::InjectFor(st, m, DeviceID()));
  const mcp::StartOptions opts = runpath::ServerOptions(st, unit.dir, injection,
                                                        {.no_sandbox = inv.Get(kToolsNoSandboxFlag),
                                                         .mcp_debug = inv.Get(kToolsMcpDebugFlag),
                                                         .logf = LogTo(inv)});
  // Starts every declared server before any tool is listed. A start failure ends the command here.
  KELTO_TRY_ASSIGN(std::unique_ptr<mcp::Manager> mgr, mcp::Manager::Start(inv.ctx(), m, opts));

  std::vector<mcp::ToolDef> tools = mgr->Tools();
  // JSON output returns before the empty-tools check, so an empty JSON array still succeeds.
  if (inv.Json()) {
    base::Json arr = base::Json::array();
    for (const mcp::ToolDef& t : tools) arr.push_back(mcp::ToJson(t));
    return inv.PrintJSON(arr);
  }
  std::string out =
      fmt::format("\n{} \u2014 {} tool(s) available to the model:\n\n", m.Ref(), tools.size());
  for (const mcp::ToolDef& t : tools)
    out += fmt::format("  {:<40} {}\n", t.name, FirstLineOf(t.description));
  // The table is written before the failure below, so the header still shows "0 tool(s)".
  KELTO_TRY(inv.Write(out));
  if (tools.empty())
    return base::Fail("every server started, but none offered a tool the unit accepts");
  return {};
}

// Unlike install, there is no early return for zero servers, so such a unit prints "Updated 0
// server(s)".
base::Status Update(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  runpath::Cleanups cleanups;
  KELTO_TRY_ASSIGN(
      runpath::LoadedUnit unit,
      runpath::LoadUnit(inv.ctx(), st, inv.arg(0), platform::OwnedTemp::kToolsUnit, cleanups));
  const manifest::Manifest& m = unit.manifest;
  for (const std::string& name : m.MCPNames()) {
    std::string label = "mcp_servers." + name;
    auto source = mcp::ParseSource(m.mcp_servers.at(name).source);
    if (!source) return base::Wrap(source.error(), label);
    inv.Log(fmt::format("updating {}", name));
    // Always forced. Each source is fetched again whatever the cache holds.
    KELTO_TRY_WRAP(source->Install(inv.ctx(), st, mcp::Force::kYes, LogTo(inv)), label);
  }
  // Reached only if every install succeeded, so the map's size equals the number updated.
  return inv.Write(fmt::format("Updated {} server(s).\n", m.mcp_servers.size()));
}

constexpr Flag kInstallToolsFlags[] = {
    kForceFlag,
};
constexpr Flag kCheckToolsFlags[] = {
    JsonFlag(),
    kToolsNoSandboxFlag,
    kToolsMcpDebugFlag,
};

// Fetches and server starts are cancelled by an interrupt, so half-fetched
// folders and started servers are cleaned up before the command ends.
constexpr Command kToolsCommands[] = {
    {.use = "install <ref|dir>",
     .short_help = "Fetch the MCP servers a unit declares",
     .args = Args::Exact(1),
     .flags = kInstallToolsFlags,
     .run = InstallTools,
     .signals = Signals::kCancel},
    {.use = "list [ref|dir]",
     .aliases = "ls",
     .short_help = "Show cached MCP servers, or what a unit declares",
     .args = Args::Max(1),
     .flags = kJsonOnlyFlags,
     .run = ListTools},
    {.use = "check <ref|dir>",
     .short_help = "Start each declared server and list the tools it offers",
     .long_help = "Check performs the full lifecycle a run would: fetch if needed, start\n"
                  "each server under its sandbox, complete the MCP handshake, and list what\n"
                  "it offers \u2014 then shut everything down.\n\n"
                  "This is how you find out that a server needs an environment variable you\n"
                  "have not set, before a model is halfway through a task.",
     .args = Args::Exact(1),
     .flags = kCheckToolsFlags,
     .run = CheckTools,
     .signals = Signals::kCancel},
    {.use = "update <ref|dir>",
     .short_help = "Re-fetch a unit's MCP servers",
     .long_help =
         "Update discards the cached copy and fetches again.\n\n"
         "For a pinned source this is a no-op by construction \u2014 that is the point of\n"
         "pinning. It matters for a unit tracking a branch, which is also the unit\n"
         "whose behaviour can change without its digest changing.",
     .args = Args::Exact(1),
     .run = Update,
     .signals = Signals::kCancel},
};

}  // namespace

// Takes no arguments of its own. Each subcommand in kToolsCommands sets its own arguments and
// signals.
extern const Command kToolsCmd{
    .use = "tools",
    .short_help = "Manage the MCP servers a unit depends on",
    .long_help =
        "A unit can declare MCP servers the way it declares models: by source,\n"
        "version-pinned, fetched into a shared local cache, and started under the\n"
        "same kernel sandbox as everything else.\n\n"
        "  kelto tools install my-agent   # fetch what it declares\n"
        "  kelto tools check my-agent     # start each one and list its tools\n"
        "  kelto tools ls                 # what is cached on this machine",
    .args = Args::None(),
    .children = kToolsCommands,
};

}  // namespace kelto::cmd
