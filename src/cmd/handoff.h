#pragma once

// Handing a run to the warm-model daemon that `serve` runs, and the direct
// single-call runs that workflow steps use when there is no daemon to take
// them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/pool.h"
#include "runpath/request.h"
#include "store/store.h"
#include "workflow/run.h"

namespace kelto::cmd {

// The daemon's address: KELTOVAN_ADDR when set and not empty, else
// "127.0.0.1:7717".
std::string DaemonAddr();

// The prepare step of `run`, given the words after "run": unless they name
// a flag that keeps a run in this process (--no-daemon, --backend,
// -s/--session, --restore), a token file in the home that only its owner
// can read gives the loading of the HTTP client as work to run while the
// command line is parsed and the unit read. Without one, no work.
std::function<void()> PrepareHandOff(std::span<const std::string> words);

// The home's daemon token, when a daemon may take a run: the home holds a
// token file that only its owner can read. With one, the HTTP client starts
// loading (unless it already is), on a thread of its own, while the caller
// reads the unit; without one nothing starts and no daemon is asked.
std::optional<std::string> BeginHandOff(const store::Store& st);

// Whether the peer at `address` proved, through the handshake, that it holds
// `token`. The token itself is never sent.
bool VerifyDaemon(const base::Context& ctx, const std::string& address, const std::string& token);

// Hands one prompt of `unit` to a running daemon that has proved it holds
// the home's token. Nothing means "run it yourself": every failure (no token
// file, a token file others can read, no daemon, a failed handshake, a
// refusal, a malformed answer, a time limit) gives nothing, silently. A
// `unit` that names a directory here is sent as an absolute path.
std::optional<daemon::RunResponse> TryDaemon(const base::Context& ctx, const store::Store& st,
                                             const std::string& unit, const std::string& prompt,
                                             int64_t max_tokens, const std::string& device,
                                             std::optional<double> temperature);
// TryDaemon with the token that BeginHandOff gave.
std::optional<daemon::RunResponse> HandOff(const base::Context& ctx, const std::string& token,
                                           const std::string& unit, const std::string& prompt,
                                           int64_t max_tokens, const std::string& device,
                                           std::optional<double> temperature);

// Whether a unit must run in this process rather than on the daemon: it
// declares tools, MCP servers or the "documents" capability, any model entry
// has candidates, or it is a script unit. A unit that cannot be read does
// not need a direct run.
bool UnitNeedsDirectRun(const store::Store& st, const std::string& unit);

// One workflow agent's request: its unit, a model replacing the unit's own,
// its device preference, its token limit and its prompt.
using AgentRequest = runpath::DirectRequest;

// What one direct generation gave.
using AgentResult = workflow::AgentResult;

// One model call for a workflow agent (runpath::RunDirect): no tools,
// sessions, secrets or run record; its errors come back unchanged.
base::Result<AgentResult> RunAgentDirect(const base::Context& ctx, const store::Store& st,
                                         const AgentRequest& req);

// RunAgentDirect of a unit, a prompt and a token limit: its output and
// generation speed.
struct DirectOutput {
  std::string text;
  double tok_per_sec = 0;
};
base::Result<DirectOutput> RunUnitDirect(const base::Context& ctx, const store::Store& st,
                                         const std::string& unit, const std::string& prompt,
                                         int64_t max_tokens);

}  // namespace kelto::cmd
