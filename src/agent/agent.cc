/*
 * Runs a chat model in a tool-using loop. Run sends the whole conversation to the backend, appends
 * the reply, and hands each tool call in it to RunCall. RunCall finds an executor for the tool and
 * turns its output into a step and a tool message, which also join the conversation. The loop ends
 * when a reply asks for no tools, at the turn limit, on cancellation, or on a backend or executor
 * error. ParseArgs turns a tool call's argument text into a JSON object.
 */
#include "agent/agent.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace kelto::agent {
namespace {

constexpr size_t kPreviewBytes = 100;  // a tool result's preview in the log

// A one-line preview of at most n bytes: line feeds become blanks, outer
// white space goes, and a longer text keeps n-1 bytes and gets "…".
std::string OneLine(std::string_view text, size_t n) {
  std::string flat = base::ReplaceAll(text, "\n", " ");
  std::string_view s = base::TrimSpace(flat);
  // With n = 100 and a 150-byte text, 99 bytes are kept plus the three-byte ellipsis, giving 102
  // bytes.
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n - 1)) + "\xE2\x80\xA6";
}

std::string Summaries(const std::vector<chat::ToolCall>& calls) {
  std::vector<std::string> parts;
  for (const auto& c : calls) parts.push_back(c.Summary());
  return base::Join(parts, ", ");
}

// One tool call: its step and tool message, or the executor's error.
struct Handled {
  Step step;
  chat::Message message;
};

base::Result<Handled> RunCall(const base::Context& ctx, const chat::ToolCall& call, int64_t turn,
                              const AgentOptions& options, const LogFn& logf) {
  const auto start = std::chrono::steady_clock::now();
  Handled h;
  h.step.turn = turn;
  h.step.tool = call.name;
  h.step.args = call.arguments;
  // A call without an id gets one built from the turn and the tool name, for example
  // "call_2_search", so the tool message still names a call id.
  std::string id = call.id.empty() ? fmt::format("call_{}_{}", turn, call.name) : call.id;

  Executor* executor = nullptr;
  // The first executor in options order that has the tool is used; null entries are skipped.
  for (const auto& e : options.executors) {
    if (e && e->Has(call.name)) {
      executor = e.get();
      break;
    }
  }
  ToolOutput out;
  if (executor) {
    logf(fmt::format("  \xE2\x86\x92 {}", call.Summary()));
    auto got = executor->Execute(ctx, call);
    // An executor failure ends the whole run. An unknown tool does not: it becomes an error
    // message the model can read and react to.
    if (!got) return base::Wrap(got.error(), "tool " + call.name);
    out = std::move(*got);
    logf(fmt::format("  {} {} \xE2\x80\x94 {}", out.is_error ? "\xE2\x9C\x97" : "\xE2\x9C\x93",
                     call.name, OneLine(out.text, kPreviewBytes)));
  } else {
    logf(fmt::format("  \xE2\x9C\x97 {} \xE2\x80\x94 no such tool", call.name));
    std::vector<std::string> names;
    // The names offered to the model come from options.tools, not from what the executors report
    // having.
    for (const auto& t : options.tools) names.push_back(t.name);
    out.text = fmt::format("Error: there is no tool named {}. Available tools: {}",
                           base::Quote(call.name), base::Join(names, ", "));
    out.is_error = true;
  }
  h.step.result = out.text;
  h.step.is_error = out.is_error;
  // The time covers the executor lookup and the call, measured on the steady clock.
  h.step.took =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  h.message = chat::Message{
      .role = "tool", .content = std::move(out.text), .tool_call_id = id, .name = call.name};
  return h;
}

}  // namespace

base::Json ToJson(const Step& s) { return base::EncodeJson(s); }

base::Json ToJson(const Result& r) { return base::EncodeJson(r); }

base::Outcome<Result> Run(const base::Context& ctx, const AgentOptions& options) {
  Result result;
  // fail returns the partial result (turns, steps and messages so far) together with the error, so
  // callers see how far the run got.
  auto fail = [&](base::Error e) { return base::Outcome<Result>(std::move(result), std::move(e)); };
  if (!options.backend) return fail(base::Error("agent: no backend to run", base::Code::kInvalid));
  const LogFn logf = options.logf ? options.logf : [](std::string_view) {};
  // A max_turns of zero or less means kDefaultMaxTurns.
  const int64_t limit = options.max_turns > 0 ? options.max_turns : kDefaultMaxTurns;

  engine::Request req = options.request;
  req.tools = options.tools;
  req.stream = options.stream;
  std::vector<chat::Message> conversation = req.Conversation();
  // The conversation is built from the request first; prompt and system are then cleared, and each
  // turn sends the whole conversation as req.messages.
  req.prompt.clear();
  req.system.clear();

  for (int64_t turn = 1;; ++turn) {
    if (auto done = ctx.Err()) return fail(*done);
    req.messages = conversation;
    auto gen = options.backend->Generate(ctx, req);
    if (!gen) return fail(gen.error());

    // Token counts add up over turns; the other fields keep only the latest turn's values.
    result.turns = turn;
    result.tokens_out += gen->tokens_out;
    result.prompt_tokens += gen->prompt_tokens;
    result.finish_reason = gen->finish_reason;
    result.eval_tps = gen->eval_tps;
    result.backend = gen->backend;
    result.device = gen->device;
    chat::Message reply{.role = "assistant", .content = gen->text, .tool_calls = gen->tool_calls};
    conversation.push_back(reply);
    result.messages.push_back(std::move(reply));

    if (gen->tool_calls.empty()) {
      result.text = gen->text;
      return result;
    }
    // The limit is checked only after a reply that still calls tools. With a limit of 3, the model
    // generates three times, and tools run only after the first two replies.
    if (turn >= limit) {
      result.text = gen->text;
      return fail(base::Error(fmt::format(
          "stopped after {} turns with the model still calling tools ({}) \xE2\x80\x94 raise "
          "--max-turns if the task really needs more",
          limit, Summaries(gen->tool_calls))));
    }
    for (const auto& call : gen->tool_calls) {
      // Cancellation is checked before each tool call as well as before each turn.
      if (auto done = ctx.Err()) return fail(*done);
      auto handled = RunCall(ctx, call, turn, options, logf);
      if (!handled) return fail(handled.error());
      result.steps.push_back(std::move(handled->step));
      conversation.push_back(handled->message);
      result.messages.push_back(std::move(handled->message));
    }
  }
}

base::Result<base::Json> ParseArgs(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  // Empty or "null" arguments mean no arguments, given as an empty object.
  if (trimmed.empty() || trimmed == "null") return base::Json::object();
  base::Json v = base::Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    return base::Errorf(base::Code::kInvalid, "arguments are not valid JSON: {}", trimmed);
  }
  // A value that is not an object, such as 5, comes back as {"value": 5}.
  if (v.is_object()) return v;
  base::Json wrapped = base::Json::object();
  wrapped["value"] = std::move(v);
  return wrapped;
}

}  // namespace kelto::agent
