#pragma once

// Running a workflow: its agents in dependency order, strictly one at a
// time (a second resident model is what the out-of-memory killer stops),
// each given what its inbound routes delivered. A route fires when its
// sender ran and its condition holds; its payload (the sender's output, or
// the rendered transform) joins the agent's prompt and is published on the
// shared-state bus. An agent none of whose routes fired is skipped; one
// whose executor fails is tried again `restart` times, waiting 1 s, 2 s, ...
// between attempts. The generation itself is the caller's executor.
//
// Progress goes out twice: log lines, and Event records whose compact JSON
// is one line of `compose up --events`.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "workflow/bus.h"
#include "workflow/spec.h"

namespace kelto::workflow {

// What the executor is asked to do for one agent.
struct AgentRequest {
  std::string name;
  std::string unit;
  std::string model;                // empty: the unit's own
  std::vector<std::string> prefer;  // the agent's hardware.prefer
  std::map<std::string, std::string> env;
  int64_t max_tokens = 0;  // the agent's, else the run's default
  std::string prompt;
  int64_t max_memory_mb = 0;
  int64_t max_cpu_percent = 0;
};

// What the executor gives back.
struct AgentResult {
  std::string output;
  int64_t tokens_out = 0;
  double tok_per_sec = 0;
  std::string backend;
  std::string device;
};

// Runs one agent; called on the run's thread, with the run's context.
using Executor =
    std::function<base::Result<AgentResult>(const base::Context&, const AgentRequest&)>;

// One agent's line in the result.
struct AgentRun {
  std::string name;
  std::string unit;
  std::string prompt;
  std::string output;
  int64_t tokens = 0;
  double tokens_per_sec = 0;
  std::string backend;
  std::string device;
  int64_t took = 0;  // nanoseconds in all attempts, waits included
  int64_t attempts = 0;
  bool skipped = false;
  std::string reason;  // why it was skipped
  std::string error;   // why it failed

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("unit", unit);
    v("prompt", prompt, base::kOmitEmpty);
    v("output", output, base::kOmitEmpty);
    v("tokens", tokens, base::kOmitEmpty);
    v("tokens_per_sec", tokens_per_sec, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
    v("took", took);
    v("attempts", attempts);
    v("skipped", skipped, base::kOmitEmpty);
    v("reason", reason, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
  }
};

// What a run did.
struct Result {
  std::string workflow;                        // name:version
  std::vector<AgentRun> agents;                // in the order they finished
  std::vector<Message> messages;               // every delivered payload, published or not
  std::map<std::string, std::string> outputs;  // agents that succeeded
  std::string output;                          // the final output
  int64_t took = 0;                            // nanoseconds

  template <typename V>
  void Fields(V& v) {
    v("workflow", workflow);
    v("agents", agents);
    v("messages", messages, base::kNullIfEmpty);
    v("outputs", outputs);
    v("output", output);
    v("took", took);
  }
};

// One progress event. Kinds, in the order a run can send them: "start"
// (order), then per agent "route" (from, to, fired) for each route into it,
// then "agent_skipped" (agent, reason), or "agent_start" (agent, unit,
// prompt) and "agent_done" (agent, output, tokens, tokens_per_sec, backend,
// device, attempts, took_ms) or "agent_failed" (agent, attempts, took_ms,
// error); last "done" (took_ms, ok, error when not ok).
struct Event {
  std::string event;
  std::string agent;
  std::string unit;
  std::vector<std::string> order;
  std::string from;
  std::string to;
  std::optional<bool> fired;
  std::string prompt;
  std::string output;
  int64_t tokens = 0;
  double tokens_per_sec = 0;
  std::string backend;
  std::string device;
  int64_t attempts = 0;
  int64_t took_ms = 0;
  std::string reason;
  std::string error;
  std::optional<bool> ok;

  template <typename V>
  void Fields(V& v) {
    v("event", event);
    v("agent", agent, base::kOmitEmpty);
    v("unit", unit, base::kOmitEmpty);
    v("order", order, base::kOmitEmpty);
    v("from", from, base::kOmitEmpty);
    v("to", to, base::kOmitEmpty);
    v("fired", fired, base::kOmitEmpty);
    v("prompt", prompt, base::kOmitEmpty);
    v("output", output, base::kOmitEmpty);
    v("tokens", tokens, base::kOmitEmpty);
    v("tokens_per_sec", tokens_per_sec, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
    v("attempts", attempts, base::kOmitEmpty);
    v("took_ms", took_ms, base::kOmitEmpty);
    v("reason", reason, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
    v("ok", ok, base::kOmitEmpty);
  }
};

base::Json ToJson(const Result& r);
base::Json ToJson(const Event& e);

struct RunOptions {
  Executor exec;
  std::string input;
  // Where a relative shared_state.path resolves.
  std::string base_dir;
  // An open bus to publish to (left open); none: the workflow's own bus is
  // opened and closed by the run.
  Bus* bus = nullptr;
  // The token limit of agents that set none.
  int64_t max_tokens = 0;
  // When not empty, only these agents and what they depend on run.
  std::vector<std::string> only;
  base::LogFn log;
  std::function<void(const Event&)> on_event;
  // Waits `d` before a retry; gives true when `ctx` ended first. None:
  // ctx.WaitFor.
  std::function<bool(const base::Context& ctx, base::Duration d)> wait;
};

// A run's result (none when it failed before its first agent) and its
// error.
struct Outcome {
  std::optional<Result> result;
  base::Status status;
};

// Runs the workflow (parsed and defaulted). Fails before any event with Order's
// cycle error, "--only names %q, which is not an agent in this workflow",
// or the bus's error; during the agents with "agent %q: %w" (a condition or
// transform that fails), "agent %q failed after %d attempt(s): %w" or
// "agent %q produced no output; nothing to route onward", giving the
// partial result too. Once "start" was sent, "done" is sent whichever way
// the run ends. A message the bus refuses is logged as a warning and the
// run goes on. Once `ctx` has ended no further executor call is made: the
// agent whose turn comes fails after 0 attempts with the context's error.
Outcome Run(const base::Context& ctx, const Spec& spec, const RunOptions& options);

// "msg_" and 12 lower-case hex digits.
std::string NewMessageID();

// The final output: the sinks' outputs (else every agent's that has one);
// one alone as it is, several as "── name ──\n<trimmed output>" blocks
// joined by a blank line.
std::string FinalOutput(const Spec& spec, const std::map<std::string, std::string>& outputs);

}  // namespace kelto::workflow
