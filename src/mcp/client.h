#pragma once

// The client side of one MCP server: a child process that answers JSON-RPC
// 2.0 requests, one JSON object per line, on its standard input and output
// (protocol revision 2024-11-05). Connect starts the process, runs the
// handshake and reads the tool list; Call invokes a tool; Close ends the
// process. Whatever the server sends on its own (notifications, requests
// to the client, stray output) is read and ignored.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/process.h"

namespace kelto::mcp {

// The protocol revision this client speaks.
inline constexpr char kProtocolVersion[] = "2024-11-05";
// The longest line a server may write; a longer one stops the reader.
inline constexpr size_t kMaxLine = size_t{32} << 20;
// The time allowed to one call when none is given.
inline constexpr base::Duration kDefaultCallLimit = std::chrono::seconds(30);

// Receives one finished line (no line end): progress or traffic.
using LogFn = base::LogFn;

// A tool as the server lists it. JSON: name, description (left out when
// empty), inputSchema (left out when absent).
struct Tool {
  std::string name;
  std::string description;
  base::Json input_schema;  // a JSON object, or null when the server gave none
};

// One content item of a tool's answer.
struct Content {
  std::string type;
  std::string text;
};

// The answer of "tools/call".
struct CallResult {
  std::vector<Content> content;
  bool is_error = false;

  // The text of every item that has one, in order, joined by "\n"; images
  // and other items without text add nothing.
  std::string Text() const;
};

// One connected server. Call may be used from several threads at once;
// answers are matched to calls by identifier in any order.
class Client {
 public:
  // Starts `command` (program, arguments, working folder, environment; its
  // standard streams are set here), runs the handshake within 30 seconds
  // and reads the tool list. The process is killed if `ctx` ends while the
  // client lives. `debug`, when given, receives every line sent and read.
  //
  // Fails with "start mcp server <name>: <cause>", "mcp handshake with
  // <name> failed: <cause>" or "list tools from <name>: <cause>"; when the
  // server wrote to its standard error, "\n  <name> said: " and its last 5
  // lines follow. A server that fails the handshake has ended before
  // Connect returns.
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx, std::string name,
                                                       platform::SpawnOptions command,
                                                       LogFn debug = nullptr);
  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server's key in the unit's mcp_servers.
  const std::string& Name() const { return name_; }
  // The server's own name and version from its initialize answer (may be
  // empty).
  const std::string& ServerName() const { return server_name_; }
  const std::string& ServerVersion() const { return server_version_; }
  // The server's tools, sorted by name.
  const std::vector<Tool>& Tools() const { return tools_; }
  // The server's process id (for tests and diagnostics).
  int Pid() const { return pid_; }

  // Calls a tool with `arguments` (a JSON object; null means {}) within
  // `limit` (0 or less: 30 seconds). Fails with "context deadline
  // exceeded" past the limit, "mcp error <code>: <message>" for an error
  // answer, "mcp server <name> is closed", "write to mcp server <name>:
  // <cause>" or "mcp server <name> stopped responding: <why>".
  base::Result<CallResult> Call(const base::Context& ctx, std::string_view tool,
                                const base::Json& arguments, base::Duration limit);

  // Ends the server: closes its input, waits up to 3 seconds for it to
  // exit, then kills it. Later calls fail with "mcp server <name> is
  // closed"; a second Close does nothing.
  void Close();

 private:
  struct Reply;
  struct Slot;

  Client(std::string name, LogFn debug);
  base::Status Handshake(const base::Context& ctx);
  base::Status RefreshTools(const base::Context& ctx);
  // One request and its answer; the answer's result (null when it had
  // none).
  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method,
                                   const base::Json& params);
  base::Status Notify(std::string_view method, const base::Json& params);
  base::Status WriteLine(std::string_view line);
  void ReadLoop();
  void DrainStderr();
  void Dispatch(std::string_view line);
  std::string StderrText();

  const std::string name_;
  const LogFn debug_;
  platform::Child child_;
  int pid_ = -1;
  base::Context::CancelHandle kill_on_cancel_;

  // Guards next_id_, pending_, read_err_ and closed_.
  std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  std::optional<base::Error> read_err_;
  bool closed_ = false;

  // Guards writes to the server's input, so each line is written whole
  // without holding mu_ (a reader waiting for mu_ could not drain the
  // server's output while a write blocks).
  std::mutex write_mu_;
  base::UniqueFd stdin_;

  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
  // Ends the reader and the standard-error drain when the server's pipes
  // stay open after it has gone.
  base::ContextPtr io_ctx_;
  std::thread reader_;
  std::thread drain_;
  std::mutex io_mu_;
  std::condition_variable io_cv_;
  int io_running_ = 0;

  // The tail of the server's standard error (the last 64 KiB).
  std::mutex stderr_mu_;
  std::string stderr_tail_;

  std::string server_name_;
  std::string server_version_;
  std::vector<Tool> tools_;
};

// The last `n` lines of `text` (trailing line feeds dropped), joined by a
// line feed and two blanks.
std::string TailLines(std::string_view text, size_t n);
// `text` when it has at most `n` bytes, else its first `n` bytes and "…".
std::string Truncate(std::string_view text, size_t n);

}  // namespace kelto::mcp
