#include "mcp/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "platform/sandbox.h"
#include "runner/runner.h"

namespace kelto::mcp {
namespace {

// A path with its links resolved: as far as something is there, the rest
// (which the kernel could not resolve either) joined on as written and
// cleaned. So a missing file beneath a link to kelto's home is known to lie
// inside it.
std::string Resolved(const std::string& path) {
  // Split by hand: cleaning would take ".." after a link the wrong way.
  std::string head = path, rest;
  while (true) {
    std::string real = platform::RealPath(head);
    if (!real.empty()) return rest.empty() ? real : base::CleanPath(real + "/" + rest);
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return base::CleanPath(path);
    std::string last = head.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// kelto's homes, links resolved: the store's root, and ~/.keltovan of the
// user's home where that is another one and exists (a KELTOVAN_HOME that
// points elsewhere leaves the default home's key and secrets in place).
std::vector<std::string> KeltoHomes(const StartOptions& options) {
  std::vector<std::string> homes;
  if (!options.store.root.empty()) homes.push_back(Resolved(options.store.root));
  const std::string user = options.home.empty() ? base::HomeDir() : options.home;
  if (!user.empty()) {
    std::string usual = platform::RealPath(base::JoinPath(user, ".keltovan"));
    if (!usual.empty() && std::find(homes.begin(), homes.end(), usual) == homes.end())
      homes.push_back(std::move(usual));
  }
  return homes;
}

// Why the path `real` (links resolved) may not be granted to a server, or
// "" when it may: it is one of kelto's homes, holds one, or lies inside
// one (where the key, the secrets and other units' servers are). The one
// rule for every folder or file a manifest grants a server.
std::string KeltoHomeClash(const std::string& real, const std::vector<std::string>& homes) {
  for (const std::string& home : homes) {
    if (real == home) return "it is the kelto home";
    if (base::PathWithin(home, real)) return fmt::format("it holds the kelto home ({})", home);
    if (base::PathWithin(real, home))
      return fmt::format("it lies inside the kelto home ({})", home);
  }
  return "";
}

// The folder of a file source, links resolved once, or a refusal when it
// holds more than its server (see ServerCommand). The server is given this
// folder, never the path as written: a link swapped after the check would
// move it elsewhere.
base::Result<std::string> CheckFileSource(std::string_view name, const Source& source,
                                          const StartOptions& options) {
  auto refuse = [&](std::string_view why) {
    return base::Errorf(
        "mcp_servers.{}: file source folder {} is refused: {}; name the server's own folder", name,
        source.path, why);
  };
  const std::string folder = Resolved(source.path);
  if (folder == "/") return refuse("it is the root folder");
  struct Guarded {
    const char* what;
    std::string path;
  } guarded[] = {
      {"the user's home", options.home.empty() ? base::HomeDir() : options.home},
      {"the system's temporary folder", base::TempRoot()},
      {"the unit folder", options.dir},
  };
  for (const Guarded& g : guarded) {
    if (g.path.empty()) continue;
    std::string path = Resolved(g.path);
    if (path == folder) return refuse(fmt::format("it is {}", g.what));
    if (base::PathWithin(path, folder))
      return refuse(fmt::format("it holds {} ({})", g.what, path));
  }
  if (std::string why = KeltoHomeClash(folder, KeltoHomes(options)); !why.empty())
    return refuse(why);
  return folder;
}

// The paths of the entry's sandbox.allowed_paths to grant, links resolved
// (so that a link swapped after the check grants nothing new), without
// those where nothing is; or a refusal naming the first entry that reaches
// kelto's own files.
base::Result<std::vector<std::string>> CheckAllowedPaths(std::string_view name,
                                                         const manifest::MCPServer& entry,
                                                         const StartOptions& options) {
  std::vector<std::string> granted;
  const std::vector<std::string> homes = KeltoHomes(options);
  for (const std::string& path : entry.sandbox.allowed_paths) {
    const std::string real = Resolved(path);
    if (std::string why = KeltoHomeClash(real, homes); !why.empty())
      return base::Errorf(
          "mcp_servers.{}: sandbox.allowed_paths {} is refused: {}; kelto's key, secrets and "
          "installed servers are never granted",
          name, base::Quote(path), why);
    if (base::Exists(real)) granted.push_back(real);
  }
  return granted;
}

}  // namespace

base::Json ToJson(const ToolDef& def) {
  base::Json j = base::Json::object();
  j["Name"] = def.name;
  j["Description"] = def.description;
  j["Parameters"] = def.parameters;
  return j;
}

base::Result<platform::SpawnOptions> ServerCommand(std::string_view name, const Source& source,
                                                   const manifest::MCPServer& entry,
                                                   const StartOptions& options,
                                                   const std::string& scratch,
                                                   const std::vector<std::string>& fixed) {
  std::string file_folder;
  if (source.kind == "file") {
    KELTO_TRY_ASSIGN(file_folder, CheckFileSource(name, source, options));
  }
  std::vector<std::string> command(entry.command.begin(), entry.command.end());
  if (command.empty()) {
    if (source.kind != "exec")
      return base::Errorf(
          "mcp_servers.{}: no command given, and a {} source cannot say how to start itself "
          "\u2014 add `command:`",
          name, source.kind);
    command = base::Fields(source.path);
  }

  std::string dir;
  if (source.kind == "exec") {
    dir = options.dir;
  } else if (source.kind == "file") {
    dir = file_folder;
  } else {
    KELTO_TRY_ASSIGN(dir, source.InstallDir(options.store));
  }
  if (command[0].starts_with("./") || command[0].starts_with("../"))
    command[0] = base::JoinPath(dir, command[0]);

  // Exactly these, a later entry winning: the entry's env overrides
  // injected values, and LANG overrides both.
  std::vector<std::string> env = {"PATH=" + base::Getenv("PATH"),
                                  "HOME=" + (scratch.empty() ? dir : scratch)};
  if (!scratch.empty()) env.push_back("TMPDIR=" + scratch);
  env.insert(env.end(), options.env.begin(), options.env.end());
  for (const auto& [k, v] : entry.env) env.push_back(k + "=" + v);
  if (const char* lang = std::getenv("LANG")) env.push_back(std::string("LANG=") + lang);

  platform::SpawnOptions opts;
  opts.env = runner::MergeEnv(env);
  opts.dir = dir;
  if (!options.no_sandbox) {
    if (options.self_exe.empty())
      return base::Errorf("mcp_servers.{}: internal error: sandbox helper path not set", name);
    // The sandbox only takes away: a path to block that lies inside a
    // granted one would silently stay reachable.
    std::vector<std::string> granted = {dir};
    granted.insert(granted.end(), entry.sandbox.allowed_paths.begin(),
                   entry.sandbox.allowed_paths.end());
    for (const std::string& blocked : entry.sandbox.blocked_paths)
      for (const std::string& g : granted)
        if (base::PathWithin(blocked, g))
          return base::Errorf(
              "mcp_servers.{}: sandbox.blocked_paths {} lies inside a granted path; the sandbox "
              "cannot block it",
              name, blocked);
    KELTO_TRY_ASSIGN(std::vector<std::string> readable, CheckAllowedPaths(name, entry, options));
    // A shared install is every unit's, and a file source's folder none of
    // the unit's: no server may change them.
    platform::SandboxPolicy grants{
        .workdir = dir,
        .workdir_read_only = entry.sandbox.read_only || source.ReadOnlyFolder(),
        .home = options.home,
        .network = entry.sandbox.network,
        .storage = false,
        .read = std::move(readable)};
    // Where other units' servers are installed and the secret store lives:
    // no folder on PATH nor a program's folder is granted inside it.
    if (!options.store.root.empty()) grants.keep_out.push_back(options.store.root);
    grants.read.insert(grants.read.end(), options.files.begin(), options.files.end());
    if (!scratch.empty()) grants.write.push_back(scratch);
    // A server in the unit folder never changes the manifest it runs under.
    if (source.kind == "exec") grants.fixed = fixed;
    opts.argv = std::move(command);
    KELTO_TRY(runner::Confine(opts, options.self_exe, grants));
    return opts;
  }
  opts.argv = std::move(command);
  return opts;
}

base::Result<std::unique_ptr<Manager>> Manager::Start(const base::Context& ctx,
                                                      const manifest::Manifest& m,
                                                      StartOptions options) {
  LogFn logf = options.logf ? options.logf : [](std::string_view) {};
  std::unique_ptr<Manager> mgr(new Manager());
  // Every failure closes the servers started so far.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Manager>> {
    mgr->Close();
    return base::Unexpected(std::move(e));
  };

  const std::vector<std::string> fixed = runner::FixedFiles(m, options.dir);
  for (const std::string& name : m.MCPNames()) {
    const manifest::MCPServer& entry = m.mcp_servers.at(name);
    auto source = ParseSource(entry.source);
    if (!source) return fail(base::Wrapped(source.error(), "mcp_servers." + name));
    if (!source->Pinned())
      logf(fmt::format(
          "warning: mcp_servers.{} tracks a floating ref ({}) \u2014 its code can change under a "
          "unit that did not",
          name, entry.source));
    if (!source->Installed(options.store)) {
      if (!options.auto_install)
        return fail(base::Error(fmt::format(
            "mcp_servers.{} is not installed \u2014 run `kelto tools install {}`", name, m.Ref())));
      if (auto st = source->Install(ctx, options.store, Force::kNo, logf); !st)
        return fail(base::Wrapped(st.error(), "mcp_servers." + name));
    }
    if (auto st = source->Verify(options.store); !st)
      return fail(base::Error(
          fmt::format("mcp_servers.{}: {} \u2014 run `kelto tools update {}` to install it again",
                      name, st.error().message(), m.Ref())));
    std::string scratch;
    if (source->ReadOnlyFolder()) {
      auto made = platform::MakeOwnedTempDir(platform::OwnedTemp::kMCPScratch);
      if (!made) return fail(base::Wrapped(made.error(), "mcp_servers." + name));
      scratch = made->path();
      mgr->scratch_.push_back(std::move(*made));
    }
    if (!mgr->contained_)
      mgr->contained_.emplace(platform::Containment::Open(
          platform::kUnitProcessLimit, platform::Containment::Use::kBest,
          options.store.root.empty() ? "" : options.store.ContainmentsDir()));
    auto command = ServerCommand(name, *source, entry, options, scratch, fixed);
    if (!command) return fail(command.error());
    mgr->contained_->Prepare(*command);
    logf(fmt::format("starting MCP server {} ({})", name, entry.source));
    auto client = Client::Connect(ctx, name, std::move(*command), options.debug ? logf : nullptr);
    if (!client) return fail(client.error());
    Client* c = client->get();
    mgr->clients_.push_back(std::move(*client));

    base::Duration limit = kDefaultCallLimit;
    if (!entry.timeout.empty())
      if (auto d = base::ParseDuration(entry.timeout)) limit = *d;

    const auto& filter = entry.tools;
    std::vector<std::string> bound;
    for (const Tool& t : c->Tools()) {
      if (!filter.empty() && std::find(filter.begin(), filter.end(), t.name) == filter.end())
        continue;
      std::string bound_name = name + "__" + t.name;
      mgr->by_tool_.insert_or_assign(bound_name, Binding{c, t.name, limit});
      bound.push_back(std::move(bound_name));
    }
    if (!filter.empty() && bound.empty()) {
      std::vector<std::string> offered;
      for (const Tool& t : c->Tools()) offered.push_back(t.name);
      return fail(base::Error(fmt::format(
          "mcp_servers.{}: none of the declared tools ({}) exist on that server; it offers: {}",
          name, base::Join(std::vector<std::string>(filter.begin(), filter.end()), ", "),
          base::Join(offered, ", "))));
    }
    logf(fmt::format("  {} v{} \u2014 {} tool(s): {}",
                     c->ServerName().empty() ? name : c->ServerName(),
                     c->ServerVersion().empty() ? "?" : c->ServerVersion(), bound.size(),
                     base::Join(bound, ", ")));
  }
  return mgr;
}

Manager::~Manager() { Close(); }

std::vector<ToolDef> Manager::Tools() const {
  std::vector<ToolDef> defs;
  for (const auto& [bound, b] : by_tool_)
    for (const Tool& t : b.client->Tools())
      if (t.name == b.tool) defs.push_back(ToolDef{bound, t.description, t.input_schema});
  return defs;
}

bool Manager::Has(std::string_view bound_name) const { return by_tool_.contains(bound_name); }

base::Result<CallOutput> Manager::Call(const base::Context& ctx, std::string_view bound_name,
                                       const base::Json& arguments) {
  auto it = by_tool_.find(bound_name);
  if (it == by_tool_.end()) return base::Errorf("no MCP tool named {}", base::Quote(bound_name));
  const Binding& b = it->second;
  KELTO_TRY_ASSIGN(CallResult r, b.client->Call(ctx, b.tool, arguments, b.timeout));
  return CallOutput{r.Text(), r.is_error};
}

void Manager::Close() {
  for (auto& c : clients_) c->Close();
  if (contained_) contained_->End();
  scratch_.clear();
}

}  // namespace kelto::mcp
