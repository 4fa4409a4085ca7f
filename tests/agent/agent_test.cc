/*
 * Tests agent::Run, the loop that calls tools until the model gives a plain reply. ScriptedBackend
 * replays canned turns and keeps each request; FakeExecutor answers tool calls through a function
 * and keeps each call. Harness wires both into AgentOptions, gathers log lines and keeps the
 * Result even when the run fails. The cases cover the conversation sent on each turn, generated
 * call ids, the turn limit, executor and backend errors, streaming, cancellation, the log preview,
 * the JSON form of a Result and ParseArgs.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelto::agent {
namespace {

using chat::Message;
using chat::ToolCall;
using chat::ToolDef;

// One scripted generation: a result, or an error; `pieces` go to the
// request's stream first.
struct Turn {
  engine::Result result;
  // When set, Generate fails with this text after streaming the pieces, and `result` is ignored.
  std::optional<std::string> error;
  std::vector<std::string> pieces;
};

// A successful turn whose backend and device the tests expect to reach the Result unchanged.
Turn Reply(std::string text, std::vector<ToolCall> calls = {}, int64_t tokens = 3,
           double tps = 10) {
  return Turn{.result = {.text = std::move(text),
                         .tool_calls = std::move(calls),
                         .backend = "llama.cpp/server",
                         .device = "cpu",
                         .tokens_out = tokens,
                         .eval_tps = tps}};
}

// A backend that answers from a script (repeating the last turn) and keeps
// every request it was given.
class ScriptedBackend : public engine::Backend {
 public:
  explicit ScriptedBackend(std::vector<Turn> turns) : turns_(std::move(turns)) {}

  base::Result<engine::Result> Generate(const base::Context&, const engine::Request& req) override {
    requests.push_back(req);
    // The index is min(requests so far, script length) − 1: with two turns, request 1 reads turn
    // 0, and requests 2, 3 and later all read turn 1.
    const Turn& t = turns_[std::min(requests.size(), turns_.size()) - 1];
    for (const auto& piece : t.pieces) {
      // Pieces reach only a request that carries a stream function, which lets the streaming test
      // tell whether Run passed one.
      if (req.stream) req.stream(piece);
    }
    if (t.error) return base::Fail(*t.error);
    return t.result;
  }
  std::string Name() const override { return "scripted"; }
  engine::Capability Probe() override { return {.backend = "scripted", .available = true}; }

  std::vector<engine::Request> requests;

 private:
  std::vector<Turn> turns_;
};

// An executor of a fixed set of tools whose answers come from a function.
class FakeExecutor : public Executor {
 public:
  using Fn = std::function<base::Result<ToolOutput>(const ToolCall&)>;
  FakeExecutor(std::set<std::string> names, Fn fn) : names_(std::move(names)), fn_(std::move(fn)) {}

  base::Result<ToolOutput> Execute(const base::Context&, const ToolCall& call) override {
    calls.push_back(call);
    return fn_(call);
  }
  // The name set decides whether a call can go to this executor; the routing test relies on it.
  bool Has(std::string_view name) const override { return names_.contains(std::string(name)); }

  std::vector<ToolCall> calls;

 private:
  std::set<std::string> names_;
  Fn fn_;
};

std::shared_ptr<FakeExecutor> Answering(std::set<std::string> names, std::string text,
                                        bool is_error = false) {
  // Text and flag are captured by value, so every call gets the same answer.
  return std::make_shared<FakeExecutor>(std::move(names), [=](const ToolCall&) {
    return ToolOutput{text, is_error};
  });
}

// Runs the loop over a scripted backend, keeping the log lines.
struct Harness {
  std::shared_ptr<ScriptedBackend> backend;
  AgentOptions options;
  std::vector<std::string> log;
  Result result;

  explicit Harness(std::vector<Turn> turns)
      : backend(std::make_shared<ScriptedBackend>(std::move(turns))) {
    options.backend = backend;
    options.request.prompt = "hi";
    // The lambda captures `this`, so a Harness must stay where it was built for its log to fill.
    options.logf = [this](std::string_view line) { log.emplace_back(line); };
  }
  // The run's error, if any; `result` keeps what the run collected.
  base::Status Run(const base::Context& ctx = *base::Context::Background()) {
    auto out = agent::Run(ctx, options);
    result = out.value();
    return out.status();
  }
};

// Tokens are summed over turns (5 + 7 = 12) while eval_tps is the last turn's 20. A call without
// an id gets "call_1_search", built from the turn number and the tool name.
TEST(RunTest, AnswersToolCallsUntilAPlainReply) {
  Harness h({Reply("let me look",
                   {{.id = "c1", .name = "calc", .arguments = R"({"x":1})"},
                    {.name = "search", .arguments = "{}"}},
                   5, 10),
             Reply("done", {}, 7, 20)});
  h.options.request = {
      .model_path = "m.gguf", .prompt = "hi", .system = "be brief", .max_tokens = 64, .chat = true};
  h.options.tools = {{.name = "calc"}, {.name = "search", .description = "web"}};
  auto calc = Answering({"calc"}, "2");
  // Each executor handles one tool; the search answer is marked as an error result.
  h.options.executors = {calc, Answering({"search"}, "Error: offline", true)};

  ASSERT_TRUE(h.Run());
  const Result& r = h.result;
  EXPECT_EQ(r.text, "done");
  EXPECT_EQ(r.turns, 2);
  EXPECT_EQ(r.tokens_out, 12);
  EXPECT_EQ(r.eval_tps, 20);
  EXPECT_EQ(r.backend, "llama.cpp/server");
  EXPECT_EQ(r.device, "cpu");

  std::vector<Message> added = {
      {.role = "assistant",
       .content = "let me look",
       .tool_calls = {{.id = "c1", .name = "calc", .arguments = R"({"x":1})"},
                      {.name = "search", .arguments = "{}"}}},
      {.role = "tool", .content = "2", .tool_call_id = "c1", .name = "calc"},
      {.role = "tool",
       .content = "Error: offline",
       .tool_call_id = "call_1_search",
       .name = "search"},
      {.role = "assistant", .content = "done"},
  };
  EXPECT_EQ(r.messages, added);
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].turn, 1);
  EXPECT_EQ(r.steps[0].tool, "calc");
  EXPECT_EQ(r.steps[0].args, R"({"x":1})");
  EXPECT_EQ(r.steps[0].result, "2");
  EXPECT_FALSE(r.steps[0].is_error);
  EXPECT_TRUE(r.steps[1].is_error);
  EXPECT_EQ(r.steps[1].result, "Error: offline");

  // Every turn sends the whole conversation with the tools, never the
  // prompt or system text of its own.
  ASSERT_EQ(h.backend->requests.size(), 2u);
  std::vector<Message> start = {{.role = "system", .content = "be brief"},
                                {.role = "user", .content = "hi"}};
  for (const auto& req : h.backend->requests) {
    EXPECT_TRUE(req.prompt.empty());
    EXPECT_TRUE(req.system.empty());
    EXPECT_EQ(req.tools, h.options.tools);
    EXPECT_EQ(req.model_path, "m.gguf");
    EXPECT_EQ(req.max_tokens, 64);
    EXPECT_TRUE(req.chat);
  }
  EXPECT_EQ(h.backend->requests[0].messages, start);
  std::vector<Message> second = start;
  // The second request holds the starting messages, the first assistant reply and both tool
  // messages, but not the final "done".
  second.insert(second.end(), added.begin(), added.end() - 1);
  EXPECT_EQ(h.backend->requests[1].messages, second);

  // "→" is logged before each call, then "✓" for a normal result or "✗" for an error result.
  EXPECT_EQ(h.log, (std::vector<std::string>{
                       R"(  → calc({"x":1}))",
                       "  ✓ calc — 2",
                       "  → search({})",
                       "  ✗ search — Error: offline",
                   }));
  EXPECT_EQ(calc->calls.size(), 1u);
}

// An unknown tool does not end the run: the model gets an error listing the offered tool names,
// not the executor's, so no offer gives an empty list. The quote in the name is escaped with a
// backslash, and three messages follow: the call, the error, the reply.
TEST(RunTest, UnknownToolIsReportedToTheModel) {
  struct Case {
    std::vector<ToolDef> offered;
    std::string content;
  } cases[] = {
      {{{.name = "calc"}, {.name = "search"}},
       R"(Error: there is no tool named "no\"pe". Available tools: calc, search)"},
      {{}, R"(Error: there is no tool named "no\"pe". Available tools: )"},
  };
  for (const auto& c : cases) {
    Harness h({Reply("", {{.name = "no\"pe", .arguments = "{}"}}), Reply("sorry")});
    h.options.tools = c.offered;
    h.options.executors = {Answering({"calc"}, "2")};
    ASSERT_TRUE(h.Run());
    EXPECT_EQ(h.result.text, "sorry");
    ASSERT_EQ(h.result.messages.size(), 3u);
    EXPECT_EQ(h.result.messages[1], (Message{.role = "tool",
                                             .content = c.content,
                                             .tool_call_id = "call_1_no\"pe",
                                             .name = "no\"pe"}));
    ASSERT_EQ(h.result.steps.size(), 1u);
    EXPECT_TRUE(h.result.steps[0].is_error);
    EXPECT_EQ(h.log, std::vector<std::string>{"  ✗ no\"pe — no such tool"});
  }
}

// The script repeats one tool-calling turn forever, so only the limit stops it; zero and negative
// limits both give 8 generations. Every turn but the last runs both calls, giving 2(g − 1) steps,
// and adds an assistant message and two tool messages, except the last, which adds only its
// assistant message: 3g − 2, so 7 for g = 3.
TEST(RunTest, TurnLimit) {
  struct Case {
    int max_turns;
    int64_t generations;
  } cases[] = {{1, 1}, {3, 3}, {0, 8}, {-2, 8}};
  for (const auto& c : cases) {
    Harness h({Reply("thinking", {{.name = "calc", .arguments = R"({"x":1})"},
                                  {.id = "b", .name = "other", .arguments = "{}"}})});
    h.options.max_turns = c.max_turns;
    h.options.executors = {Answering({"calc", "other"}, "ok")};
    auto st = h.Run();
    // Streaming the limit names the failing case.
    ASSERT_FALSE(st) << c.max_turns;
    // The doubled braces are fmt escapes for literal braces in the JSON arguments.
    EXPECT_EQ(st.error().message(),
              fmt::format("stopped after {} turns with the model still calling tools "
                          R"((calc({{"x":1}}), other({{}})) — raise --max-turns if the task )"
                          "really needs more",
                          c.generations));
    EXPECT_EQ(h.result.turns, c.generations);
    EXPECT_EQ(h.backend->requests.size(), static_cast<size_t>(c.generations));
    EXPECT_EQ(h.result.text, "thinking");
    // The last turn's calls are not run.
    EXPECT_EQ(h.result.steps.size(), static_cast<size_t>(2 * (c.generations - 1)));
    EXPECT_EQ(h.result.messages.size(), static_cast<size_t>(3 * c.generations - 2));
    EXPECT_EQ(h.result.messages.back().role, "assistant");
  }
}

// The failing call ends the run at once: the third call is never executed, and the failing one
// leaves no step and no tool message, so two messages remain (the assistant call and calc's
// answer). The error is prefixed "tool fail: ".
TEST(RunTest, ExecutorErrorEndsTheRun) {
  Harness h({Reply("", {{.name = "calc", .arguments = "{}"},
                        {.name = "fail", .arguments = "{}"},
                        {.name = "calc", .arguments = "{}"}}),
             Reply("never")});
  auto exec = std::make_shared<FakeExecutor>(std::set<std::string>{"calc", "fail"},
                                             [](const ToolCall& c) -> base::Result<ToolOutput> {
                                               if (c.name == "fail")
                                                 return base::Fail("exec: permission denied");
                                               return ToolOutput{"4"};
                                             });
  h.options.executors = {exec};
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tool fail: exec: permission denied");
  EXPECT_EQ(h.backend->requests.size(), 1u);
  EXPECT_EQ(exec->calls.size(), 2u);
  EXPECT_EQ(h.result.turns, 1);
  EXPECT_EQ(h.result.text, "");
  ASSERT_EQ(h.result.steps.size(), 1u);  // the failed call has no step
  EXPECT_EQ(h.result.messages.size(), 2u);
  EXPECT_EQ(h.log, (std::vector<std::string>{"  → calc({})", "  ✓ calc — 4", "  → fail({})"}));
}

// The second generation fails; its error comes back unchanged while the result keeps the first
// turn's tokens, messages and step.
TEST(RunTest, BackendErrorIsReturnedUnchanged) {
  Turn broken;
  broken.error = "llama-server: exit status 1";
  Harness h({Reply("", {{.name = "calc", .arguments = "{}"}}, 4), broken});
  h.options.executors = {Answering({"calc"}, "4")};
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "llama-server: exit status 1");
  EXPECT_EQ(h.result.turns, 1);
  EXPECT_EQ(h.result.tokens_out, 4);
  EXPECT_EQ(h.result.text, "");
  EXPECT_EQ(h.result.messages.size(), 2u);
  EXPECT_EQ(h.result.steps.size(), 1u);
}

// Both turns' pieces reach options.stream in order and the request's own stream never sees any.
TEST(RunTest, StreamsEveryTurnThroughTheGivenFunction) {
  Turn first = Reply("", {{.name = "calc", .arguments = "{}"}});
  first.pieces = {"Let me ", "check."};
  Turn second = Reply("It is 4.");
  second.pieces = {"It is ", "4."};
  std::vector<std::string> request_own;

  // With a stream function, it replaces the request's own on every turn.
  Harness h({first, second});
  h.options.executors = {Answering({"calc"}, "4")};
  h.options.request.stream = [&](std::string_view s) { request_own.emplace_back(s); };
  std::string streamed;
  h.options.stream = [&](std::string_view s) { streamed += s; };
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(streamed, "Let me check.It is 4.");
  EXPECT_TRUE(request_own.empty());

  // Without one, the backend gets no stream at all.
  Harness quiet({first, second});
  quiet.options.executors = {Answering({"calc"}, "4")};
  quiet.options.request.stream = [&](std::string_view s) { request_own.emplace_back(s); };
  ASSERT_TRUE(quiet.Run());
  for (const auto& req : quiet.backend->requests) EXPECT_FALSE(req.stream);
  EXPECT_TRUE(request_own.empty());
}

// Given messages are sent as they stand and prompt and system are ignored; otherwise a system
// message comes first when there is system text, then the prompt as a user message. An empty
// request sends no messages at all. The result holds only the messages the run added.
TEST(RunTest, StartingConversation) {
  std::vector<Message> history = {{.role = "user", .content = "earlier"},
                                  {.role = "assistant", .content = "yes"}};
  struct Case {
    engine::Request request;
    std::vector<Message> want;
  } cases[] = {
      {{.prompt = "ignored", .system = "ignored", .messages = history}, history},
      {{.prompt = "hi", .system = "sys"},
       {{.role = "system", .content = "sys"}, {.role = "user", .content = "hi"}}},
      {{.prompt = "hi"}, {{.role = "user", .content = "hi"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Harness h({Reply("ok")});
    h.options.request = c.request;
    ASSERT_TRUE(h.Run());
    ASSERT_EQ(h.backend->requests.size(), 1u);
    EXPECT_EQ(h.backend->requests[0].messages, c.want);
    EXPECT_EQ(h.result.messages, (std::vector<Message>{{.role = "assistant", .content = "ok"}}));
  }
}

// A null executor is skipped and the first one that has the tool takes every call, so the second
// is never called. Generated ids name only turn and tool, so both calls of turn 2 share
// "call_2_calc".
TEST(RunTest, CallIdentifiersAndExecutorOrder) {
  Harness h({Reply("a", {{.name = "calc", .arguments = "{}"}}),
             Reply("b", {{.name = "calc", .arguments = "{}"}, {.name = "calc", .arguments = "{}"}}),
             Reply("c")});
  auto first = Answering({"calc"}, "from first");
  auto second = Answering({"calc"}, "from second");
  h.options.executors = {nullptr, first, second};
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(first->calls.size(), 3u);
  EXPECT_TRUE(second->calls.empty());
  std::vector<std::string> ids;
  for (const auto& m : h.result.messages) {
    if (m.role == "tool") ids.push_back(m.tool_call_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"call_1_calc", "call_2_calc", "call_2_calc"}));
  // Steps are numbered across turns: step 2 is the first call of turn 2.
  EXPECT_EQ(h.result.steps[2].turn, 2);
}

// The preview trims surrounding white space, shows the line feed as a blank and is cut here to
// "first line " plus 88 x's before "…", while the step and the tool message keep the full
// untrimmed text.
TEST(RunTest, LogPreviewIsOneShortLine) {
  std::string long_text = "first line\n" + std::string(289, 'x');  // 300 bytes
  Harness h({Reply("", {{.name = "dump", .arguments = "{}"}}), Reply("ok")});
  h.options.executors = {Answering({"dump"}, "  " + long_text + "\n")};
  ASSERT_TRUE(h.Run());
  ASSERT_EQ(h.log.size(), 2u);
  EXPECT_EQ(h.log[1], "  ✓ dump — first line " + std::string(88, 'x') + "…");
  EXPECT_EQ(h.result.steps[0].result, "  " + long_text + "\n");
  EXPECT_EQ(h.result.messages[1].content, "  " + long_text + "\n");
}

// A context cancelled beforehand fails before any request; one cancelled inside a tool call stops
// the run before the second call, keeping the first call's step.
TEST(RunTest, CancelledContextStopsBeforeTheNextStep) {
  base::Context ctx;
  ctx.Cancel();
  Harness before({Reply("ok")});
  auto st = before.Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(before.backend->requests.empty());

  base::Context live;
  Harness during(
      {Reply("", {{.name = "stop", .arguments = "{}"}, {.name = "stop", .arguments = "{}"}})});
  auto stopper = std::make_shared<FakeExecutor>(std::set<std::string>{"stop"},
                                                [&](const ToolCall&) -> base::Result<ToolOutput> {
                                                  live.Cancel();
                                                  return ToolOutput{"stopped"};
                                                });
  during.options.executors = {stopper};
  st = during.Run(live);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(stopper->calls.size(), 1u);
  EXPECT_EQ(during.result.steps.size(), 1u);
}

TEST(ResultTest, JsonForm) {
  Result r;
  r.text = "4 <ok>";
  r.messages = {{.role = "assistant", .content = "4 <ok>"}};
  r.turns = 1;
  r.tokens_out = 3;
  r.eval_tps = 12.5;
  r.backend = "ollama";
  r.device = "auto";
  EXPECT_EQ(
      base::ToJSON(ToJson(r), -1),
      R"({"text":"4 \u003cok\u003e","messages":[{"role":"assistant","content":"4 \u003cok\u003e"}],)"
      R"("turns":1,"tokens_out":3,"eval_tokens_per_sec":12.5,"backend":"ollama","device":"auto"})");

  // "took" is written in nanoseconds (1500 ms gives 1500000000) and "is_error" appears only when
  // true.
  r.steps = {{.turn = 1,
              .tool = "calc",
              .args = "{}",
              .result = "4",
              .took = std::chrono::milliseconds(1500)},
             {.turn = 2, .tool = "x", .args = "", .result = "Error: no", .is_error = true}};
  base::Json steps = ToJson(r)["steps"];
  EXPECT_EQ(base::ToJSON(steps, -1),
            R"([{"turn":1,"tool":"calc","args":"{}","result":"4","took":1500000000},)"
            R"({"turn":2,"tool":"x","args":"","result":"Error: no","is_error":true,"took":0}])");
}

// Empty and null arguments become an empty object, any other non-object is wrapped under "value",
// a 20-digit integer keeps every digit, trailing text is rejected, and the error quotes the input
// trimmed of surrounding blanks.
TEST(ParseArgsTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // compact JSON, or the error text
    bool ok;
  } cases[] = {
      {"", "{}", true},
      {"  null ", "{}", true},
      {R"( {"a": [1, 2], "b": "x"} )", R"({"a":[1,2],"b":"x"})", true},
      {"[1,2]", R"({"value":[1,2]})", true},
      {"\"text\"", R"({"value":"text"})", true},
      {"12345678901234567890", R"({"value":12345678901234567890})", true},
      {"{bad", "arguments are not valid JSON: {bad", false},
      {" {\"a\":1} trailing ", "arguments are not valid JSON: {\"a\":1} trailing", false},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(base::ToJSON(*got, -1), c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kelto::agent
