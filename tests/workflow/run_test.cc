// Workflow runs with a scripted executor: the events, the prompts each
// agent got, the messages on the bus and the result, case by case.

#include "workflow/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "workflow/bus.h"
#include "workflow/spec.h"

namespace kelto::workflow {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kHead =
    "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: flow\nversion: 0.1.0\n";

// A failed parse records a test failure and returns an empty Spec, so the test goes on instead of
// dereferencing the error.
Spec MustParse(std::string_view body) {
  auto spec = Parse(std::string(kHead) + std::string(body));
  EXPECT_TRUE(spec) << spec.error().message();
  return spec ? *spec : Spec{};
}

// Per agent, the answers its calls get in turn (the last one repeats); an
// answer starting with "!" fails with the rest as its error.
struct Script {
  // Keyed by agent name and read with at(), which throws std::out_of_range, so every agent that
  // can be called needs an entry even when its answer is never used.
  std::map<std::string, std::vector<std::string>> answers;
  // Every request in arrival order, failed ones included; the executor counts earlier entries to
  // pick the next answer, and PromptOf and the tests read prompts, names, max_tokens and env from
  // it.
  std::vector<AgentRequest> calls;

  // The returned executor captures this, so the Script must outlive every run that uses it.
  Executor Exec() {
    return [this](const base::Context&, const AgentRequest& req) -> base::Result<AgentResult> {
      const auto& list = answers.at(req.name);
      // made is the number of earlier calls to this agent. For example, a third call with two
      // scripted answers gives made = 2 and min(2, 1) = 1, so the last answer repeats.
      size_t made = 0;
      for (const auto& c : calls) made += c.name == req.name;
      // The request is recorded before the answer is chosen, so failing attempts count toward the
      // next call's answer.
      calls.push_back(req);
      const std::string& a = list[std::min(made, list.size() - 1)];
      // "!boom 1" fails with the message "boom 1", which the run reports verbatim in logs, events
      // and its final error.
      if (a.starts_with("!")) return base::Fail(a.substr(1));
      // Fixed metrics: 3 tokens at 12.5 tok/s on llama.cpp/cpu, which the expected events, log
      // lines and message metadata repeat.
      return AgentResult{.output = a,
                         .tokens_out = 3,
                         .tok_per_sec = 12.5,
                         .backend = "llama.cpp",
                         .device = "cpu"};
    };
  }
  // Returns the first call's prompt only, so on a retried agent it shows the first attempt's
  // prompt.
  std::string PromptOf(std::string_view agent) const {
    for (const auto& c : calls)
      if (c.name == agent) return c.prompt;
    return "(not called)";
  }
};

// A bus that refuses every message.
class RefusingBus : public Bus {
 public:
  // Close and Messages succeed with nothing recorded. Only Publish fails, so a test can check that
  // a refused publish is reported as a warning rather than as a run failure.
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<Message>> Messages() override { return std::vector<Message>{}; }
  base::Status Publish(const Message&) override { return base::Fail("disk full"); }
};

// Everything one scripted run produced, gathered through the RunOptions callbacks installed by
// RunIt.
struct Ran {
  Outcome outcome;
  std::vector<std::string> events;  // compact JSON, took_ms zeroed
  // Only the event names, for tests that check order but not content.
  std::vector<std::string> kinds;
  // Each human-readable line the run logged, in order.
  std::vector<std::string> log;
  std::vector<int64_t> waits;  // seconds asked for
};

// Fills only the options the caller left unset, except exec, bus, log and on_event, which are
// always replaced. A caller-supplied wait is kept.
Ran RunIt(const Spec& spec, Script& script, RunOptions o = {}, Bus* bus = nullptr) {
  Ran ran;
  std::unique_ptr<Bus> memory;
  if (bus == nullptr) {
    // The in-memory bus lives in memory until RunIt returns, which is after the run ends.
    memory = std::move(*OpenBus("memory", "", "", ""));
    bus = memory.get();
  }
  o.exec = script.Exec();
  o.bus = bus;
  // An unset input becomes "hi", which is why a first agent's prompt is "hi".
  if (o.input.empty()) o.input = "hi";
  // Zero counts as unset: 64 becomes the default that OneAgent sees, and an agent's own max_tokens
  // (9 in the route test) still takes precedence.
  if (o.max_tokens == 0) o.max_tokens = 64;
  o.log = [&](std::string_view line) { ran.log.emplace_back(line); };
  o.on_event = [&](const Event& e) {
    Event copy = e;
    // Timing varies between runs, so took_ms is zeroed before the event is serialised, letting
    // whole JSON strings be compared exactly.
    copy.took_ms = 0;
    ran.kinds.push_back(e.event);
    ran.events.push_back(base::ToJSON(ToJson(copy), -1));
  };
  if (!o.wait) {
    // Records the requested backoff in whole seconds and returns false without sleeping. The run
    // still retries afterwards, as the 1 s and 2 s waits in RetriesWaitLongerEachTime show.
    o.wait = [&](const base::Context&, base::Duration d) {
      ran.waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return false;
    };
  }
  ran.outcome = workflow::Run(*base::Context::Background(), spec, o);
  return ran;
}

// A single agent with no routes: its prompt is the run input, and its output is the result.
TEST(Run, OneAgent) {
  Spec spec = MustParse("agents:\n  a: {unit: 'u:1'}\n");
  Script s{.answers = {{"a", {"hello"}}}};
  Ran r = RunIt(spec, s);
  ASSERT_TRUE(r.outcome.status) << r.outcome.status.error().message();
  EXPECT_EQ(s.PromptOf("a"), "hi");
  EXPECT_THAT(r.events,
              ElementsAre(R"({"event":"start","order":["a"]})",
                          R"({"event":"agent_start","agent":"a","unit":"u:1","prompt":"hi"})",
                          R"({"event":"agent_done","agent":"a","output":"hello","tokens":3,)"
                          R"("tokens_per_sec":12.5,"backend":"llama.cpp","device":"cpu",)"
                          R"("attempts":1})",
                          R"({"event":"done","ok":true})"));
  const Result& res = *r.outcome.result;
  EXPECT_EQ(res.output, "hello");
  base::Json j = ToJson(res);
  // With no routes, no message is published, and the JSON carries null for messages.
  EXPECT_TRUE(j["messages"].is_null());
  // The workflow field is "name:version" from kHead.
  EXPECT_EQ(j["workflow"], "flow:0.1.0");
  EXPECT_EQ(j["outputs"]["a"], "hello");
  EXPECT_EQ(j["agents"][0]["attempts"], 1);
  EXPECT_TRUE(j["agents"][0].contains("took"));
  EXPECT_FALSE(j["agents"][0].contains("skipped"));
  EXPECT_EQ(s.calls[0].max_tokens, 64);
  EXPECT_EQ(r.log[0], "\u25b6 a (u:1)");
  // 5 chars is the length of "hello". Only this prefix is checked because the rest of the line
  // shows elapsed time.
  EXPECT_THAT(r.log[1],
              ::testing::StartsWith("  5 chars \u00b7 3 tokens \u00b7 12.5 tok/s \u00b7 "));
}

// Agent b has its own max_tokens and env, which must reach its request unchanged.
TEST(Run, RouteDeliversOutputAndRecordsAMessage) {
  Spec spec = MustParse(
      "agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'v:1', max_tokens: 9, env: {K: V}}\n"
      "routing:\n  - {from: a, to: b}\n");
  Script s{.answers = {{"a", {"out of a"}}, {"b", {"out of b"}}}};
  auto bus = std::move(*OpenBus("memory", "", "", ""));
  Ran r = RunIt(spec, s, {}, bus.get());
  ASSERT_TRUE(r.outcome.status);
  // A plain route delivers the sender's output unchanged as the receiver's prompt.
  EXPECT_EQ(s.PromptOf("b"), "out of a");
  EXPECT_EQ(s.calls[1].max_tokens, 9);
  EXPECT_EQ(s.calls[1].env.at("K"), "V");
  EXPECT_THAT(r.kinds, ElementsAre("start", "agent_start", "agent_done", "route", "agent_start",
                                   "agent_done", "done"));
  // The route event comes between a's agent_done and b's agent_start, with fired true.
  EXPECT_EQ(r.events[3], R"({"event":"route","from":"a","to":"b","fired":true})");
  const auto& msgs = r.outcome.result->messages;
  ASSERT_EQ(msgs.size(), 1u);
  // A route without a condition is recorded with condition "always".
  EXPECT_EQ(msgs[0].routing_context.condition, "always");
  EXPECT_TRUE(msgs[0].routing_context.condition_matched);
  EXPECT_FALSE(msgs[0].routing_context.transform_applied);
  EXPECT_EQ(msgs[0].payload.content, "out of a");
  EXPECT_EQ(msgs[0].payload.metadata.tokens_used, 3);
  EXPECT_EQ(msgs[0].payload.metadata.runtime, "llama.cpp");
  // IDs are "msg_" followed by 12 characters, 16 in total.
  EXPECT_TRUE(msgs[0].id.starts_with("msg_") && msgs[0].id.size() == 16) << msgs[0].id;
  // The bus holds exactly the messages the result reports, in the same order.
  EXPECT_EQ(*bus->Messages(), msgs);
  EXPECT_EQ(r.outcome.result->output, "out of b");
}

// A false condition skips its target, and an agent whose only sender did not run is skipped too.
TEST(Run, FalseConditionSkipsAndSkipsSpread) {
  Spec spec = MustParse(
      "agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:1'}\n  c: {unit: 'u:1'}\n"
      "routing:\n  - {from: a, to: b, condition: 'len(a.output) > 100'}\n"
      "  - {from: b, to: c}\n");
  // Only a is scripted; calling b or c would throw from answers.at.
  Script s{.answers = {{"a", {"short"}}}};
  Ran r = RunIt(spec, s);
  ASSERT_TRUE(r.outcome.status);
  EXPECT_THAT(r.events,
              ElementsAre(R"({"event":"start","order":["a","b","c"]})", ::testing::_, ::testing::_,
                          R"({"event":"route","from":"a","to":"b","fired":false})",
                          R"({"event":"agent_skipped","agent":"b","reason":"a → b: )"
                          R"(len(a.output) \u003e 100 was false"})",
                          R"({"event":"route","from":"b","to":"c","fired":false})",
                          R"({"event":"agent_skipped","agent":"c","reason":"b did not run"})",
                          R"({"event":"done","ok":true})"));
  EXPECT_EQ(r.log[2], "skip b \u2014 a \u2192 b: len(a.output) > 100 was false");
  // The only sink was skipped: every agent with output stands in.
  EXPECT_EQ(r.outcome.result->output, "short");
  // agents[1] is b, following the start order a, b, c.
  EXPECT_TRUE(r.outcome.result->agents[1].skipped);
}

// Agent c receives two routes and becomes one sink, d is the other sink, and the final output
// combines both sinks.
TEST(Run, PayloadsJoinAndSinksCombine) {
  Spec spec = MustParse(
      "agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:1'}\n  c: {unit: 'u:1'}\n"
      "  d: {unit: 'u:1'}\n"
      "routing:\n  - {from: b, to: c, transform: 'B said {{ .b.output }}'}\n"
      "  - {from: a, to: c}\n  - {from: a, to: d}\n");
  Script s{.answers = {{"a", {"A"}}, {"b", {"B"}}, {"c", {"  C out \n"}}, {"d", {"D"}}}};
  Ran r = RunIt(spec, s);
  ASSERT_TRUE(r.outcome.status);
  // c's prompt joins its payloads with a blank line. b's transformed payload comes first, in the
  // order its route is listed, and a's raw output follows.
  EXPECT_EQ(s.PromptOf("c"), "B said B\n\nA");
  const auto& msgs = r.outcome.result->messages;
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].routing_context.transform_applied);
  EXPECT_EQ(msgs[0].payload.content, "B said B");
  // Each sink's output is trimmed ("  C out \n" becomes "C out") and placed under a heading with
  // its name. Sink sections are separated by a blank line.
  EXPECT_EQ(r.outcome.result->output,
            "\u2500\u2500 c \u2500\u2500\nC out\n\n\u2500\u2500 d \u2500\u2500\nD");
}

// restart: 2 allows three attempts. The backoff before retry n is n seconds, so the waits are 1
// and 2, and the last failure becomes the run's error.
TEST(Run, RetriesWaitLongerEachTime) {
  Spec spec = MustParse("agents:\n  a: {unit: 'u:1', restart: 2}\n");
  Script s{.answers = {{"a", {"!boom 1", "!boom 2", "!boom 3"}}}};
  Ran r = RunIt(spec, s);
  ASSERT_FALSE(r.outcome.status);
  EXPECT_EQ(r.outcome.status.error().message(), "agent \"a\" failed after 3 attempt(s): boom 3");
  EXPECT_THAT(r.waits, ElementsAre(1, 2));
  EXPECT_THAT(r.log, ElementsAre("\u25b6 a (u:1)", "  retry 1/2 in 1s after: boom 1",
                                 "  retry 2/2 in 2s after: boom 2"));
  EXPECT_EQ(r.events[2], R"({"event":"agent_failed","agent":"a","attempts":3,"error":"boom 3"})");
  EXPECT_EQ(r.events[3],
            R"({"event":"done","error":"agent \"a\" failed after 3 attempt(s): boom 3",)"
            R"("ok":false})");
  EXPECT_EQ(r.outcome.result->agents[0].attempts, 3);
  // A failed run still returns a result, with an empty output.
  EXPECT_EQ(r.outcome.result->output, "");

  // A later attempt that succeeds ends the retries.
  Script ok{.answers = {{"a", {"!once", "fine"}}}};
  Ran r2 = RunIt(spec, ok);
  ASSERT_TRUE(r2.outcome.status);
  EXPECT_THAT(r2.waits, ElementsAre(1));
  EXPECT_EQ(r2.outcome.result->agents[0].attempts, 2);
}

// No wait is injected here, so the run's own wait is used. The first backoff is 1 s, yet the run
// must end within 900 ms because the cancel at 200 ms cuts the wait short.
TEST(Run, CancellingEndsARetryWaitAtOnce) {
  Spec spec = MustParse("agents:\n  a: {unit: 'u:1', restart: 3}\n");
  Script s{.answers = {{"a", {"!down"}}}};
  auto ctx = base::Context::Background()->WithCancel();
  RunOptions o{.exec = s.Exec(), .input = "hi"};
  std::vector<std::string> kinds;
  o.on_event = [&](const Event& e) { kinds.push_back(e.event); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Outcome out = workflow::Run(*ctx, spec, o);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "agent \"a\" failed after 1 attempt(s): context canceled");
  EXPECT_EQ(out.result->agents[0].attempts, 1);
  EXPECT_THAT(kinds, ElementsAre("start", "agent_start", "agent_failed", "done"));
}

// A run whose context ends between agents (its events' reader went away)
// starts no further agent.
TEST(Run, AnEndedContextStartsNoFurtherAgent) {
  // a routes to b, so b can only start after a's agent_done event.
  Spec spec = MustParse(
      "agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:2'}\n"
      "routing:\n  - {from: a, to: b}\n");
  Script s{.answers = {{"a", {"notes"}}, {"b", {"draft"}}}};
  auto ctx = base::Context::Background()->WithCancel();
  RunOptions o{.exec = s.Exec(), .input = "hi"};
  std::vector<std::string> kinds;
  o.on_event = [&](const Event& e) {
    kinds.push_back(e.event);
    // Cancelling from inside the event callback ends the context right after a finishes. b still
    // gets agent_start and the route event, but it is never called and is reported with 0
    // attempts.
    if (e.event == "agent_done") ctx->Cancel();
  };
  Outcome out = workflow::Run(*ctx, spec, o);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "agent \"b\" failed after 0 attempt(s): context canceled");
  // Only a reached the executor.
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].name, "a");
  EXPECT_THAT(kinds, ElementsAre("start", "agent_start", "agent_done", "route", "agent_start",
                                 "agent_failed", "done"));
}

// Each case fails on its first call even where restart allows retries, and the run still ends with
// a done event.
TEST(Run, FailuresThatAreNotRetried) {
  const struct {
    std::string body;
    std::map<std::string, std::vector<std::string>> answers;
    std::string error;
    size_t calls;
  } cases[] = {
      {"agents:\n  a: {unit: 'u:1', restart: 3}\n",
       {{"a", {" \n\t "}}},
       "agent \"a\" produced no output; nothing to route onward",
       1},
      {"agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:1', restart: 3}\n"
       "routing:\n  - {from: a, to: b, condition: \"matches(input, '(')\"}\n",
       {{"a", {"x"}}, {"b", {"y"}}},
       "agent \"b\": route a \u2192 b: condition \"matches(input, '(')\": matches(): missing ): (",
       1},
      {"agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:1'}\n"
       "routing:\n  - {from: a, to: b, transform: '{{ head -1 .a.output }}'}\n",
       {{"a", {"x"}}, {"b", {"y"}}},
       "agent \"b\": route a \u2192 b: render transform: transform:1:4: head: negative count -1",
       1},
  };
  // Case 1 is an output of blanks only, counted as no output. Case 2 is a condition whose regex
  // cannot compile. Case 3 is a transform whose function rejects -1. Only a is ever called in
  // cases 2 and 3.
  for (const auto& c : cases) {
    Spec spec = MustParse(c.body);
    Script s{.answers = c.answers};
    Ran r = RunIt(spec, s);
    ASSERT_FALSE(r.outcome.status) << c.error;
    EXPECT_EQ(r.outcome.status.error().message(), c.error);
    EXPECT_EQ(s.calls.size(), c.calls) << c.error;
    EXPECT_EQ(r.kinds.back(), "done");
    // The last agent's record carries the error text.
    EXPECT_TRUE(r.outcome.result->agents.back().error.size() > 0) << c.error;
  }
  // The condition's failure: its route reports not fired, and nothing
  // starts after it.
  Spec spec = MustParse(cases[1].body);
  Script s{.answers = cases[1].answers};
  Ran r = RunIt(spec, s);
  // A condition that errors stops the run right after its route event: b gets no agent_start and
  // no agent_failed.
  EXPECT_THAT(r.kinds, ElementsAre("start", "agent_start", "agent_done", "route", "done"));
  EXPECT_EQ(r.events[3], R"({"event":"route","from":"a","to":"b","fired":false})");
  // A blank output is reported as such.
  Spec blank = MustParse(cases[0].body);
  Script sb{.answers = cases[0].answers};
  Ran rb = RunIt(blank, sb);
  // The event carries the short "produced no output", while the run's error adds "nothing to route
  // onward".
  EXPECT_EQ(rb.events[2],
            R"({"event":"agent_failed","agent":"a","attempts":1,"error":"produced no output"})");
}

// Agent c is reached from b by a route, and b depends_on a, so only d falls outside what c needs.
TEST(Run, OnlyKeepsWhatTheNamedAgentsNeed) {
  Spec spec = MustParse(
      "agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:1', depends_on: [a]}\n"
      "  c: {unit: 'u:1'}\n  d: {unit: 'u:1'}\n"
      "routing:\n  - {from: b, to: c}\n");
  Script s{.answers = {{"a", {"A"}}, {"b", {"B"}}, {"c", {"C"}}, {"d", {"D"}}}};
  Ran r = RunIt(spec, s, {.only = {"c"}});
  ASSERT_TRUE(r.outcome.status);
  // The start order lists only the kept agents, and each is called once.
  EXPECT_EQ(r.events[0], R"({"event":"start","order":["a","b","c"]})");
  EXPECT_EQ(s.calls.size(), 3u);

  // "c,d" is refused as a single name, so entries are not split on commas.
  for (const std::string bad : {"zz", "c,d"}) {
    Script none{.answers = {}};
    Ran refused = RunIt(spec, none, {.only = {"c", bad}});
    ASSERT_FALSE(refused.outcome.status);
    EXPECT_EQ(refused.outcome.status.error().message(),
              "--only names \"" + bad + "\", which is not an agent in this workflow");
    // A bad --only name is refused before any event or executor call, and no result is returned.
    EXPECT_TRUE(refused.events.empty());
    EXPECT_FALSE(refused.outcome.result);
  }
}

// The refused publish becomes a logged warning that names the route and the bus error, and the run
// still succeeds.
TEST(Run, ABusThatRefusesOnlyWarns) {
  Spec spec = MustParse(
      "agents:\n  a: {unit: 'u:1'}\n  b: {unit: 'u:1'}\nrouting:\n  - {from: a, to: b}\n");
  Script s{.answers = {{"a", {"A"}}, {"b", {"B"}}}};
  RefusingBus bus;
  Ran r = RunIt(spec, s, {}, &bus);
  ASSERT_TRUE(r.outcome.status);
  EXPECT_THAT(r.log,
              ::testing::Contains("warning: could not record message a \u2192 b: disk full"));
  // The message counts in the result even though the bus did not keep it.
  EXPECT_EQ(r.outcome.result->messages.size(), 1u);
  EXPECT_EQ(r.outcome.result->output, "B");
}

// The cycle is built by editing a parsed Spec, because Parse refuses cycles. Run rejects it before
// emitting any event.
TEST(Run, FailsBeforeAnyEvent) {
  Spec cycle = MustParse("agents:\n  a: {unit: 'u:1'}\n");
  cycle.agents["a"].depends_on = {"b"};
  cycle.agents["b"] = Agent{.unit = "u:1", .depends_on = {"a"}};
  Script s;
  Ran r = RunIt(cycle, s);
  EXPECT_FALSE(r.outcome.status);
  EXPECT_TRUE(r.events.empty());

  // A bus that cannot be opened.
  Spec spec = MustParse("agents:\n  a: {unit: 'u:1'}\n");
  // An unsupported backend set directly on the Spec bypasses Parse's checks.
  spec.shared_state = {.backend = "redis"};
  // No bus is given here, so Run opens one from spec.shared_state and fails with this backend
  // before calling the executor.
  RunOptions o{.exec = s.Exec()};
  Outcome out = workflow::Run(*base::Context::Background(), spec, o);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "unsupported shared_state.backend \"redis\"");
  EXPECT_TRUE(s.calls.empty());
}

// Two consecutive IDs differ, and everything after the 4-character prefix is lowercase hex.
TEST(Run, NewMessageIDsDiffer) {
  const std::string a = NewMessageID(), b = NewMessageID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos) << a;
}

}  // namespace
}  // namespace kelto::workflow
