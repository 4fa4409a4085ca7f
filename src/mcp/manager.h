#pragma once

// The MCP servers of one unit for one run: Start installs (when allowed),
// starts and connects every server the manifest declares, and binds their
// tools under "<server>__<tool>" so that the tools of several servers can
// be offered side by side; Call routes a bound name to its server; Close
// ends every server.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "mcp/client.h"
#include "mcp/source.h"
#include "platform/containment.h"
#include "platform/process.h"
#include "store/store.h"

namespace kelto::mcp {

struct StartOptions {
  store::Store store;              // where installed servers live
  std::string dir;                 // the unit folder: working folder and home of exec servers
  std::vector<std::string> env;    // "NAME=value" entries injected into every server
  std::vector<std::string> files;  // injected secret files, readable by confined servers
  std::string self_exe;            // this program, for the confined form
  bool no_sandbox = false;         // start servers directly, unconfined
  std::string home;                // the user's real home, handed to the sandbox
  bool auto_install = false;       // install a missing server instead of refusing
  bool debug = false;              // every JSON-RPC line to logf
  LogFn logf;                      // progress lines; none drops them
};

// A bound tool as offered to the model. JSON: {"Name", "Description",
// "Parameters"} (the tool's input schema, or null).
struct ToolDef {
  std::string name;  // "<server>__<tool>"
  std::string description;
  base::Json parameters;  // a JSON object, or null
};
base::Json ToJson(const ToolDef& def);

// What one tool call gave.
struct CallOutput {
  std::string text;
  bool is_error = false;
};

class Manager {
 public:
  // Starts every server of `m` in the sorted order of their names. On an
  // error every server started so far is closed and nothing is returned.
  // Errors: "mcp_servers.<name>: <cause>" for a source that does not parse
  // or install, "mcp_servers.<name> is not installed — run `kelto tools
  // install <ref>`", "mcp_servers.<name>: <Source::Verify's cause> — run
  // `kelto tools update <ref>` to install it again", the command errors of
  // ServerCommand, the errors of
  // Client::Connect, and "mcp_servers.<name>: none of the declared tools
  // (...) exist on that server; it offers: ...".
  static base::Result<std::unique_ptr<Manager>> Start(const base::Context& ctx,
                                                      const manifest::Manifest& m,
                                                      StartOptions options);
  // Closes every server.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The bound tools, sorted by bound name.
  std::vector<ToolDef> Tools() const;
  bool Has(std::string_view bound_name) const;
  // The number of bound names.
  size_t Count() const { return by_tool_.size(); }
  // Calls a bound tool within its server's time limit. Fails with "no MCP
  // tool named \"x\"" or the client's error unchanged.
  base::Result<CallOutput> Call(const base::Context& ctx, std::string_view bound_name,
                                const base::Json& arguments);
  // Ends every server, in start order, and then whatever the servers
  // started (the servers run in one containment, platform/containment.h).
  // The bindings stay: a later Call fails with "mcp server <name> is
  // closed".
  void Close();

  // The started servers, in start order (for tests and diagnostics).
  const std::vector<std::unique_ptr<Client>>& clients() const { return clients_; }

 private:
  struct Binding {
    Client* client;
    std::string tool;          // the name as the server lists it
    base::Duration timeout{};  // 0 or less: the client's default
  };

  Manager() = default;

  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, Binding, std::less<>> by_tool_;
  // The servers' private writable folders, removed once they are closed.
  std::vector<base::TempDir> scratch_;
  // Holds the servers and everything they start; opened with the first.
  std::optional<platform::Containment> contained_;
};

// The prepared process of one server (not started): the entry's command,
// else an exec source's command line split at white space; run in the
// server's folder (the install folder, a file source's own folder, the
// unit folder for exec) with exactly PATH, HOME, TMPDIR (with `scratch`
// only), the injected entries, the entry's env and LANG, a later entry
// winning; and, unless options.no_sandbox, through this program's
// __sandbox-exec with the entry's sandbox settings.
//
// `scratch` is the private writable folder of a server whose folder it
// may only read (Source::ReadOnlyFolder: a shared install, a file
// source's folder): it becomes its HOME and TMPDIR. Without it HOME is the
// server's folder.
//
// A file source's folder is open to its server for reading, so it must
// hold the server alone: the root folder, a folder that is or holds the
// user's home, the system's temporary folder or the unit folder, and one
// that is, holds or lies inside a kelto home (the store's root, and
// ~/.keltovan where that is another) are refused (links resolved first)
// with "mcp_servers.<name>: file source folder <folder> is refused: <why>;
// name the server's own folder".
//
// Confined, each of the entry's sandbox.allowed_paths is granted for
// reading as its links resolve (an entry where nothing is grants nothing);
// one that is, holds or lies inside a kelto home, by the same rule, is
// refused with "mcp_servers.<name>: sandbox.allowed_paths \"<entry>\" is
// refused: <why>; kelto's key, secrets and installed servers are never
// granted".
//
// An exec server runs in the unit folder, where `fixed` (runner::FixedFiles
// of the unit) stays unchanged by it.
base::Result<platform::SpawnOptions> ServerCommand(std::string_view name, const Source& source,
                                                   const manifest::MCPServer& entry,
                                                   const StartOptions& options,
                                                   const std::string& scratch = "",
                                                   const std::vector<std::string>& fixed = {});

}  // namespace kelto::mcp
