#pragma once

// The tool-calling loop: ask the model for a reply, run the tools it asks
// for through the executors, hand each result back as a tool message, and
// repeat until the model answers without tool calls or the turn limit is
// reached. Everything runs on the caller's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/outcome.h"
#include "chat/message.h"
#include "engine/backend.h"

namespace kelto::agent {

// The turn limit when none is given.
inline constexpr int kDefaultMaxTurns = 8;

// What a tool gave back: its text and whether that text reports a failure.
struct ToolOutput {
  std::string text;
  bool is_error = false;
};

// Runs tool calls. A failure the model should see comes back as a
// ToolOutput with is_error set; a returned error ends the whole run.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<ToolOutput> Execute(const base::Context& ctx,
                                           const chat::ToolCall& call) = 0;
  // Whether this executor runs the tool of that name.
  virtual bool Has(std::string_view name) const = 0;
};
using ExecutorPtr = std::shared_ptr<Executor>;

// Receives one finished progress line (no line end).
using LogFn = base::LogFn;

// The settings of one run.
struct AgentOptions {
  engine::BackendPtr backend;  // performs every generation
  // The base request: model path, token limit, temperature, context length,
  // device, model reference, chat flag, JSON schema. Its messages, or else
  // its system text and prompt, give the starting conversation.
  engine::Request request;
  // Offered to the model on every turn; also the names listed when the model
  // asks for a tool no executor has.
  std::vector<chat::ToolDef> tools;
  std::vector<ExecutorPtr> executors;  // asked in this order
  int max_turns = 0;                   // most generations; 0 or less means 8
  // Set as the request's stream on every turn (replacing the request's own);
  // none means no streaming.
  std::function<void(std::string_view)> stream;
  LogFn logf;  // progress lines about tool calls; none drops them
};

// One answered tool call. JSON keys: turn, tool, args, result, is_error
// (left out when false), took (nanoseconds).
struct Step {
  int64_t turn = 0;    // the turn (from 1) whose reply asked for the call
  std::string tool;    // the tool name as the model gave it
  std::string args;    // the arguments text as the model gave it
  std::string result;  // the whole text handed back to the model
  bool is_error = false;
  base::Duration took{0};  // from the start of handling the call to its result

  template <typename V>
  void Fields(V& v) {
    v("turn", turn);
    v("tool", tool);
    v("args", args);
    v("result", result);
    v("is_error", is_error, base::kOmitEmpty);
    v("took", took);
  }
};

// The outcome of a run. JSON keys: text, messages, steps (left out when
// empty), turns, tokens_out, eval_tokens_per_sec, backend, device.
struct Result {
  // The last generation's text when the run ends with a plain answer or at
  // the turn limit; empty when it ends with any other error.
  std::string text;
  // What the run added: each assistant reply (with its tool calls) and each
  // tool result, in order; the starting conversation is not included.
  std::vector<chat::Message> messages;
  std::vector<Step> steps;  // one per answered tool call, in order
  int64_t turns = 0;        // generations performed
  int64_t tokens_out = 0;   // summed over the generations
  double eval_tps = 0;      // the last generation's speed (not an average)
  std::string backend;      // the last generation's backend
  std::string device;       // the last generation's device
  // In memory only, not part of the JSON form: the prompt tokens summed
  // over the generations (0 when the engine did not say), and why the last
  // generation ended (engine::Result::finish_reason).
  int64_t prompt_tokens = 0;
  std::string finish_reason;

  template <typename V>
  void Fields(V& v) {
    v("text", text);
    v("messages", messages);
    v("steps", steps, base::kOmitEmpty);
    v("turns", turns);
    v("tokens_out", tokens_out);
    v("eval_tokens_per_sec", eval_tps);
    v("backend", backend);
    v("device", device);
  }
};

base::Json ToJson(const Step& s);
base::Json ToJson(const Result& r);

// Drives the loop. The result is always there, also when the run ends with
// an error: the backend's error unchanged, "tool <name>: <cause>" for an
// executor's error, or "stopped after N turns with the model still calling
// tools (...) — raise --max-turns if the task really needs more". A
// cancelled `ctx` stops the run before the next generation or tool call with
// the context's error.
base::Outcome<Result> Run(const base::Context& ctx, const AgentOptions& options);

// A tool call's arguments as a JSON object: "" and "null" give {}, an object
// gives itself, any other JSON value v gives {"value": v}. Anything else
// fails with "arguments are not valid JSON: <trimmed text>".
base::Result<base::Json> ParseArgs(std::string_view text);

}  // namespace kelto::agent
