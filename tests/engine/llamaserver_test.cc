/*
 * Tests the llama-server backend in two layers: the helpers that turn a Request into an HTTP path
 * and JSON body and parse whole or streamed replies, and LlamaServer itself, run against the fake
 * llama-server that KELTOVAN_LLAMA_SERVER names. The fake appends one JSON entry per start (argv,
 * pid, api_key_env) and per request (path, body, authorized) to calls.log, and the tests read that
 * log back with ReadLog to check what was started and sent. The fixture's ScopedEnv points the
 * fake at that log and clears every fault switch, so each test turns on only the ones it needs.
 * The tests cover instance reuse, thread and context sizing, error wording, eviction, failed
 * starts and cleanup when the owning process dies.
 */
#include "engine/llamaserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "engine/engine_testing.h"
#include "engine/llamacpp.h"
#include "platform/cpus.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::engine {
namespace {

using base::Json;
using testenv::Fake;
using testenv::J;
using testenv::ReadLog;
using testenv::ScopedEnv;
using testenv::Strings;

// Plain requests go to /completion with the system text joined before the prompt by a blank line
// ("sys\n\nhi"). Setting chat, or giving any tools, switches to /v1/chat/completions, where a
// schema is wrapped in response_format. Unset fields show the defaults: 256 tokens and temperature
// 0.0.
TEST(ServerRequestTest, Forms) {
  struct Case {
    Request req;
    const char* path;
    const char* body;
  } cases[] = {
      {Request{.prompt = "hi", .system = "sys", .json_schema = R"({"type":"object"})"},
       "/completion",
       R"({"prompt":"sys\n\nhi","n_predict":256,"temperature":0.0,"json_schema":{"type":"object"}})"},
      {Request{.prompt = "hi", .max_tokens = 9, .temperature = 0.5}, "/completion",
       R"({"prompt":"hi","n_predict":9,"temperature":0.5})"},
      {Request{.prompt = "hi", .chat = true, .json_schema = R"({"type":"object"})"},
       "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"temperature":0.0,)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"reply",)"
       R"("schema":{"type":"object"}}}})"},
      {Request{.prompt = "hi", .tools = {{.name = "t"}}}, "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"temperature":0.0,)"
       R"("tools":[{"type":"function","function":{"name":"t","parameters":{"type":"object",)"
       R"("properties":{}}}}]})"},
      {Request{.prompt = "hi", .chat = true, .stop = {"\n\n", "END"}}, "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"temperature":0.0,)"
       R"("stop":["\n\n","END"]})"},
      {Request{.prompt = "hi", .stop = {"END"}}, "/completion",
       R"({"prompt":"hi","n_predict":256,"temperature":0.0,"stop":["END"]})"},
  };
  for (const auto& c : cases) {
    auto sr = BuildServerRequest(c.req);
    // The builder's own error message is printed, so a failing case shows why it was refused.
    ASSERT_TRUE(sr) << sr.error().message();
    EXPECT_EQ(sr->path, c.path);
    EXPECT_EQ(sr->body, J(c.body)) << c.body;
  }
  // A request with a stream asks for events, and for the counts at the end.
  auto streamed =
      BuildServerRequest(Request{.prompt = "hi", .chat = true, .stream = [](std::string_view) {}});
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body,
            J(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"temperature":0.0,)"
              R"("stream":true,"stream_options":{"include_usage":true}})"));
  // A json_schema that does not parse makes building fail, rather than being sent on as raw text.
  EXPECT_FALSE(BuildServerRequest(Request{.prompt = "x", .json_schema = "{not json"}));
}

// Both reply shapes are parsed. The chat form takes its text from choices[0].message and its count
// from usage.completion_tokens; the completion form takes content, timings.predicted_n and the two
// per-second rates. A server error object becomes an error prefixed "llama-server: ", and a body
// that is not JSON gets a decode prefix.
TEST(ServerReplyTest, Parse) {
  auto chat = ParseServerReply(
      R"({"choices":[{"message":{"content":"checking","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"get_time","arguments":"{}"}}]}}],"usage":{"completion_tokens":7}})");
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(chat->text, "checking");
  ASSERT_EQ(chat->tool_calls.size(), 1u);
  EXPECT_EQ(chat->tool_calls[0].Summary(), "get_time({})");
  EXPECT_EQ(chat->tokens, 7);

  auto completion =
      ParseServerReply(R"({"content":"Paris","timings":{"predicted_n":3,"prompt_per_second":250.5,)"
                       R"("predicted_per_second":42.25}})");
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->text, "Paris");
  EXPECT_EQ(completion->tokens, 3);
  EXPECT_DOUBLE_EQ(completion->prompt_tps, 250.5);
  EXPECT_DOUBLE_EQ(completion->eval_tps, 42.25);

  auto err = ParseServerReply(R"({"error":{"code":500,"message":"context overflow"}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "llama-server: context overflow");
  auto bad = ParseServerReply("<html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode llama-server response: "));
}

// A local httplib server sends every event in one event-stream body. Tool-call deltas with the
// same index are concatenated: "" + "{\"a\":" + "2}" gives {"a":2}. Only content deltas reach the
// callback, so the first event's null content produces no piece.
TEST(ServerReplyTest, StreamedToolCallsArePiecedTogether) {
  // llama-server's events: a tool call's name first, its arguments in
  // pieces, a second call, then the finish, the timings and the usage.
  const std::vector<std::string> events = {
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"Let me"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":" check."}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
      R"("function":{"name":"add","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"2}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c2","type":"function",)"
      R"("function":{"name":"now","arguments":"{}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],)"
      R"("timings":{"prompt_n":3,"cache_n":9,"predicted_n":7,"predicted_per_second":50.0}})",
      R"({"choices":[],"usage":{"completion_tokens":7,"prompt_tokens":12,"total_tokens":19}})",
      "[DONE]"};
  httplib::Server svr;
  svr.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::string body;
    // Each event, the final [DONE] included, is framed as "data: <event>" followed by a blank
    // line.
    for (const auto& e : events) body += "data: " + e + "\n\n";
    res.set_content(body, "text/event-stream");
  });
  svr.set_keep_alive_max_count(1);
  // Binding before the serving thread runs gives the port needed for the URL; a result of 0 or
  // less means no port was bound.
  int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { svr.listen_after_bind(); });
  std::vector<std::string> pieces;
  auto r =
      StreamServerReply(*base::Context::Background(),
                        "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                        Json::object(), "", [&](std::string_view p) { pieces.emplace_back(p); });
  // The server is stopped and its thread joined before any ASSERT can return early, because a
  // std::thread destroyed while still joinable terminates the program.
  svr.stop();
  serving.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pieces, (std::vector<std::string>{"Let me", " check."}));
  EXPECT_EQ(r->text, "Let me check.");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "c1");
  EXPECT_EQ(r->tool_calls[0].Summary(), "add({\"a\":2})");
  EXPECT_EQ(r->tool_calls[1].Summary(), "now({})");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  // A count of 7 agrees with both timings.predicted_n and usage.completion_tokens, but
  // prompt_tokens 12 can only come from usage, since the timings carry prompt_n 3.
  EXPECT_EQ(r->tokens, 7);
  EXPECT_EQ(r->prompt_tokens, 12);
  EXPECT_DOUBLE_EQ(r->eval_tps, 50);
}

class LlamaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a model file holding just the bytes "GGUF", plus the log path the fake writes
    // to.
    model_ = dir_.Join("model.gguf");
    log_ = dir_.Join("calls.log");
    kelto::testing::WriteTestFile(model_, "GGUF");
  }
  // Server starts recorded by the stand-in.
  std::vector<Json> Starts() {
    std::vector<Json> out;
    // Entries with argv are server starts; request entries carry path instead and are skipped.
    for (auto& e : ReadLog(log_)) {
      if (e.contains("argv")) out.push_back(e);
    }
    return out;
  }
  kelto::testing::TempHome dir_;
  std::string model_, log_;
  // env_ is declared after dir_, so dir_ is already constructed when its Join is called here, and
  // env_ is destroyed first. The std::nullopt entries unset those variables for the test's scope.
  ScopedEnv env_{{"KELTOVAN_LLAMA_SERVER", Fake("llama-server")},
                 {"KELTO_FAKE_LOG", dir_.Join("calls.log")},
                 {"KELTO_FAKE_LOAD_MS", "300"},
                 {"TMPDIR", dir_.path()},
                 {"KELTO_FAKE_LOAD_FAIL", std::nullopt},
                 {"KELTO_FAKE_ELSEWHERE", std::nullopt},
                 {"KELTO_FAKE_REPLIES", std::nullopt},
                 {"KELTO_FAKE_LLAMA_DEVICES", std::nullopt},
                 {"LLAMA_ARG_THREADS", std::nullopt}};
};

// This thread's CPU affinity narrowed to its first `n` processors for a
// scope, as `taskset` narrows a command's.
class ScopedAffinity {
 public:
  // Takes the first n processors of the current mask in ascending order. If sched_getaffinity
  // fails, or the mask allows fewer than n processors, ok_ stays false and the affinity is left
  // unchanged.
  explicit ScopedAffinity(int n) {
    CPU_ZERO(&before_);
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      CPU_SET(cpu, &narrow);
      ++taken;
    }
    // CPU_COUNT must equal n before sched_setaffinity is tried; for example, with only one
    // processor allowed and n = 2 the count is 1 and nothing is set.
    ok_ = CPU_COUNT(&narrow) == n && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~ScopedAffinity() {
    // The saved mask is restored only if narrowing actually took effect.
    if (ok_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// Under a 2-processor affinity both llama.cpp backends run their engine
// with 2 threads, whatever the machine has; a thread count the environment
// names (LLAMA_ARG_THREADS, which llama.cpp reads) is left to the engine.
TEST_F(LlamaServerTest, EnginesGetTheProcessorsThisProcessMayUse) {
  env_.Set("KELTOVAN_LLAMA_CLI", Fake("llama-cli"));
  env_.Set("KELTOVAN_HOME", dir_.Join("home"));
  // Returns the value after "-t", "none" when there is no -t, and "missing" when -t is the last
  // argument.
  auto threads = [](const std::vector<std::string>& argv) -> std::string {
    auto t = std::find(argv.begin(), argv.end(), "-t");
    if (t == argv.end()) return "none";
    return t + 1 == argv.end() ? "missing" : *(t + 1);
  };
  // Each round clears the log, runs the one-shot LlamaCPP backend first and then the server
  // backend, so the log lists llama-cli's start before llama-server's. The server is shut down so
  // the next round starts a new process and logs a new argv.
  auto run_both = [&] {
    ASSERT_TRUE(base::RemoveAll(log_));
    Request req{.model_path = model_, .prompt = "hi", .device = "cpu"};
    LlamaCPP one_shot;
    auto a = one_shot.Generate(*base::Context::Background(), req);
    ASSERT_TRUE(a) << a.error().message();
    LlamaServer server;
    server.set_private(true);
    auto b = server.Generate(*base::Context::Background(), req);
    server.Shutdown();
    ASSERT_TRUE(b) << b.error().message();
  };
  auto started = [&] {
    std::vector<std::string> seen;
    for (const Json& e : ReadLog(log_))
      if (e.contains("argv")) seen.push_back(threads(Strings(e["argv"])));
    return seen;
  };
  {
    // Leaving this block destroys the ScopedAffinity and restores the full mask before the last
    // round runs.
    ScopedAffinity two(2);
    if (!two.ok()) GTEST_SKIP() << "this machine lets the test use fewer than 2 processors";
    run_both();
    EXPECT_EQ(started(), (std::vector<std::string>{"2", "2"}));
    // When the environment names a thread count, neither backend passes -t.
    env_.Set("LLAMA_ARG_THREADS", "1");
    run_both();
    EXPECT_EQ(started(), (std::vector<std::string>{"none", "none"}));
    // The variable is cleared inside the block so that the unrestricted round runs without it.
    env_.Set("LLAMA_ARG_THREADS", std::nullopt);
  }
  run_both();
  // UsableCPUs is read only after the affinity has been restored, so it reflects the full mask the
  // last round ran under.
  const std::string all = std::to_string(platform::UsableCPUs());
  EXPECT_EQ(started(), (std::vector<std::string>{all, all}));
}

TEST_F(LlamaServerTest, ReusesOneInstanceAndKeepsTheKeyOffTheCommandLine) {
  LlamaServer b;
  b.set_private(true);
  Request req{.model_path = model_, .prompt = "what is the capital", .device = "cpu"};
  auto first = b.Generate(*base::Context::Background(), req);
  ASSERT_TRUE(first) << first.error().message();
  // The fake prefixes "echo: " to the prompt, and the test expects 5 tokens out at 100 tokens per
  // second.
  EXPECT_EQ(first->text, "echo: what is the capital");
  EXPECT_EQ(first->backend, "llama.cpp/server");
  EXPECT_EQ(first->tokens_out, 5);
  EXPECT_DOUBLE_EQ(first->eval_tps, 100);
  EXPECT_TRUE(b.IsWarm(model_, "cpu"));
  auto warm = b.Warm();
  ASSERT_EQ(warm.size(), 1u);

  ASSERT_TRUE(b.Generate(*base::Context::Background(), req));
  // Warm entries include the port (see the "port " prefix checked at the end of the eviction
  // test), so an unchanged list means the second call reused the same process.
  EXPECT_EQ(b.Warm(), warm) << "same instance, same port";

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  auto argv = Strings(starts[0]["argv"]);
  // argv[5] is the port chosen at start and is compared with itself. Everything else is fixed: the
  // context 4096, one slot, -ngl 0 for the cpu device, and -t set to the usable processor count.
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", model_, "--host", "127.0.0.1", "--port", argv[5],
                                            "-c", "4096", "-np", "1", "-ngl", "0", "-t",
                                            std::to_string(platform::UsableCPUs())}));
  // api_key_env is true and no key appears in argv, so the key reached the server only through its
  // environment.
  EXPECT_TRUE(starts[0]["api_key_env"].get<bool>());
  // Every logged request (entries carrying a path) must have been sent with authorization.
  for (const auto& e : ReadLog(log_)) {
    if (e.contains("path")) {
      EXPECT_TRUE(e["authorized"].get<bool>()) << e.dump();
    }
  }
  b.Shutdown();
  EXPECT_FALSE(platform::ProcessAlive(starts[0]["pid"].get<int>()));
  EXPECT_TRUE(b.Warm().empty());
}

// A server answering several requests at once gives each slot the whole
// context a request names: its cache is that context times the slots, so a
// prompt that fits the context alone fits beside others, and one longer
// than the context is refused as it is with one slot.
TEST_F(LlamaServerTest, EachSlotHoldsTheWholeContext) {
  struct Case {
    int parallel;
    int64_t context;
    std::vector<std::string> args;  // -c and -np as started
  } cases[] = {
      {1, 0, {"-c", "4096", "-np", "1"}},
      {4, 0, {"-c", "16384", "-np", "4"}},
      {4, 8, {"-c", "32", "-np", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parallel);
    // The log is truncated so that Starts sees only this case's start.
    kelto::testing::WriteTestFile(log_, "");
    LlamaServer b;
    b.set_private(true);
    b.set_parallel(c.parallel);
    auto fits = b.Generate(*base::Context::Background(),
                           Request{.model_path = model_,
                                   .prompt = "one two three four five six seven",
                                   .context = c.context,
                                   .device = "cpu"});
    ASSERT_TRUE(fits) << fits.error().message();
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    auto argv = Strings(starts[0]["argv"]);
    // argv[6..9] hold -c, its value, -np and its value. Traced through the cases: the default 4096
    // times 1 slot is 4096, 4096 times 4 slots is 16384, and a context of 8 times 4 slots is 32.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.begin() + 10), c.args);
    // Only a case with an explicit context has a limit small enough to test refusal against.
    if (c.context == 0) continue;
    // A seven-word prompt fits a context of 8, but a nine-word one is refused with
    // kReasonContextExceeded even though the server's cache is 32, because the limit applies per
    // request.
    auto overlong = b.Generate(*base::Context::Background(),
                               Request{.model_path = model_,
                                       .prompt = "one two three four five six seven eight nine",
                                       .context = c.context,
                                       .device = "cpu"});
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error().reason(), kReasonContextExceeded) << overlong.error().message();
  }
}

// A generation that ends without the server's answer says why in words,
// never with the transport's text, which names the server's address.
TEST_F(LlamaServerTest, FailedExchangesNameNoAddress) {
  // A reply matching "held" waits on a file named "never" that nothing creates, so the answer
  // never arrives and each case's ending decides the outcome.
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"match":"held","hold_file":")" +
                                     dir_.Join("never") + R"(","text":"late"}]})");
  struct Case {
    const char* name;
    bool stream;
    const char* end;  // "kill", "cancel" or "deadline"
    std::string want;
  } cases[] = {
      {"server killed", false, "kill", "the engine stopped answering: llama-server exited"},
      {"server killed while streaming", true, "kill",
       "the engine stopped answering: llama-server exited"},
      {"interrupted", false, "cancel", "interrupted"},
      {"interrupted while streaming", true, "cancel", "interrupted"},
      {"out of time", true, "deadline", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LlamaServer b;
    b.set_private(true);
    // Started and warm first, so that the case's end meets the answer.
    ASSERT_TRUE(b.Generate(*base::Context::Background(),
                           Request{.model_path = model_, .prompt = "hi", .device = "cpu"}));
    const std::string end = c.end;
    // The deadline case gets a 1-second timeout; the others get a context that the ender thread
    // can cancel.
    base::ContextPtr ctx = end == "deadline"
                               ? base::Context::Background()->WithTimeout(std::chrono::seconds(1))
                               : base::Context::Background()->WithCancel();
    // True once the newest log entry's body contains "held", so the kill or cancel happens only
    // after the request has reached the server.
    auto asked = [&] {
      auto log = ReadLog(log_);
      return !log.empty() &&
             log.back().value("body", Json::object()).dump().find("held") != std::string::npos;
    };
    std::thread ender([&] {
      // In the deadline case the timeout alone ends the exchange, so this thread has nothing to
      // do.
      if (end == "deadline") return;
      ASSERT_TRUE(kelto::testing::WaitUntil(asked));
      if (end == "kill") {
        (void)platform::SignalProcess(Starts().back()["pid"].get<int>(), SIGKILL);
      } else {
        ctx->Cancel();
      }
    });
    Request req{.model_path = model_, .prompt = "held", .device = "cpu"};
    if (c.stream) req.stream = [](std::string_view) {};
    auto r = b.Generate(*ctx, req);
    // The ender is joined before the asserts, so an early return cannot leave it joinable.
    ender.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(LlamaServerTest, PromptWithInvalidUTF8IsSentWithReplacementCharacters) {
  LlamaServer b;
  b.set_private(true);
  // Text read from a Latin-1 file: the stray byte becomes U+FFFD on the wire.
  auto r =
      b.Generate(*base::Context::Background(),
                 Request{.model_path = model_, .prompt = "caf\xe9 <au> lait", .device = "cpu"});
  ASSERT_TRUE(r) << r.error().message();
  // The stray byte \xe9 becomes U+FFFD and the rest of the text, angle brackets included, arrives
  // unchanged.
  EXPECT_EQ(r->text, "echo: caf\uFFFD <au> lait");
  b.Shutdown();
}

TEST_F(LlamaServerTest, ToolModeIsItsOwnInstance) {
  // A reply matching "time" returns no text and one get_time call, so the tools request can be
  // checked on its own.
  env_.Set("KELTO_FAKE_REPLIES",
           R"({"replies":[{"match":"time","text":"","tool_calls":[{"id":"c1","name":"get_time",)"
           R"("arguments":{"tz":"UTC"}}]}]})");
  LlamaServer b;
  ASSERT_TRUE(b.Generate(*base::Context::Background(),
                         Request{.model_path = model_, .prompt = "hi", .device = "gpu"}));
  auto r = b.Generate(*base::Context::Background(),
                      Request{.model_path = model_,
                              .device = "gpu",
                              .messages = {{.role = "user", .content = "what time is it"}},
                              .tools = {{.name = "get_time"}}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "c1");
  EXPECT_EQ(r->tool_calls[0].Summary(), R"(get_time({"tz":"UTC"}))");

  auto starts = Starts();
  // The plain request and the tools request each started their own process: two starts for one
  // model and one device.
  ASSERT_EQ(starts.size(), 2u);
  auto plain = Strings(starts[0]["argv"]);
  auto tools = Strings(starts[1]["argv"]);
  // Index 11 is the value after -ngl; the gpu device gives "999" where the cpu device gave "0".
  EXPECT_EQ(plain[11], "999");
  EXPECT_NE(plain.back(), "--jinja");
  EXPECT_EQ(tools.back(), "--jinja");
  // Both instances count as warm for this model and device, and Shutdown clears them all.
  EXPECT_TRUE(b.IsWarm(model_, "gpu"));
  EXPECT_EQ(b.Warm().size(), 2u);
  b.Shutdown();
  EXPECT_FALSE(b.IsWarm(model_, "gpu"));
}

// Eight threads hit a cold backend at once; a single logged start shows they shared one server.
// Each thread checks that it got its own echo back, so no replies were crossed.
TEST_F(LlamaServerTest, ConcurrentColdRequestsStartOneServer) {
  LlamaServer b;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = b.Generate(
          *base::Context::Background(),
          Request{
              .model_path = model_, .prompt = "question " + std::to_string(i), .device = "cpu"});
      if (r && r->text == "echo: question " + std::to_string(i)) {
        ++ok;
      } else {
        ADD_FAILURE() << (r ? r->text : r.error().message());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Starts().size(), 1u);
  b.Shutdown();
}

// Whether a process runs (a zombie waiting to be reaped counts as ended).
bool Running(int pid) {
  auto stat = base::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", 64 << 20);
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

// A process that owns a warm server and is then killed outright (no chance
// to shut anything down) takes the server with it. The owner is this test
// binary run again in the owner role.
TEST_F(LlamaServerTest, KilledOwnerLeavesNoServerBehind) {
  // The same test plays two roles. When the variable is set, it is the child: it starts a warm
  // server, writes a .ready marker and then sleeps until the parent kills it.
  if (std::string log = base::Getenv("KELTO_TEST_SERVER_OWNER_LOG"); !log.empty()) {
    env_.Set("KELTO_FAKE_LOG", log);
    LlamaServer b;
    b.set_private(true);
    ASSERT_TRUE(b.Generate(*base::Context::Background(),
                           Request{.model_path = model_, .prompt = "x", .device = "cpu"}));
    ASSERT_TRUE(base::WriteFile(log + ".ready", "", 0600));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  // The parent re-runs this binary, filtered to this one test, with the role variable added to a
  // copy of its environment and the child's output discarded.
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  platform::SpawnOptions opts;
  opts.argv = {*self, "--gtest_filter=LlamaServerTest.KilledOwnerLeavesNoServerBehind"};
  opts.env = base::Environ();
  opts.env->push_back("KELTO_TEST_SERVER_OWNER_LOG=" + log_);
  opts.out = platform::Stdio::kNull;
  opts.err = platform::Stdio::kNull;
  auto owner = platform::Spawn(opts);
  ASSERT_TRUE(owner) << owner.error().message();
  // WaitUntil's result is ignored here; the next line checks the marker itself so a failure gives
  // a clear message.
  kelto::testing::WaitUntil([&] { return base::Exists(log_ + ".ready"); });
  ASSERT_TRUE(base::Exists(log_ + ".ready")) << "the owner did not get a warm server";
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  int server = starts[0]["pid"].get<int>();
  ASSERT_TRUE(Running(server));

  ASSERT_TRUE(platform::SignalProcess(owner->pid(), SIGKILL));
  (void)owner->Wait();
  kelto::testing::WaitUntil([&] { return !Running(server); });
  EXPECT_FALSE(Running(server)) << "llama-server outlived the process that started it";
  // If the server outlived its owner, it is killed so it does not linger after a failed test.
  if (Running(server)) (void)platform::SignalProcess(server, SIGKILL);
}

// A server that does not come up fails its start far sooner than the
// readiness deadline (minutes), however busy the machine, with the tail of
// its log; the log file stays, private to the user.
TEST_F(LlamaServerTest, ServerThatDoesNotComeUpFailsFastWithItsLog) {
  struct Case {
    const char* name;
    const char* fault;  // the stand-in's switch
    int start_check_s;  // 0: the default
    std::string starts_with;
    std::vector<std::string> holds;
  };
  const Case cases[] = {
      // Runs but never answers at its port: the start check says so, and
      // its log says where it does listen.
      {"listening elsewhere",
       "KELTO_FAKE_ELSEWHERE",
       1,
       "llama-server did not become ready: nothing answered on its port within 1s of the start\n",
       {"main: HTTP server is listening"}},
      // Exits while loading: the exit ends the wait.
      {"dying while loading",
       "KELTO_FAKE_LOAD_FAIL",
       0,
       "llama-server did not become ready: process exited during startup\n",
       {"main: exiting due to model loading error"}},
  };
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's fault switch is set to "1" for this iteration only.
    ScopedEnv fault(c.fault, "1");
    LlamaServer b;
    // The listening-elsewhere case shortens the start check to 1 s, which is the time its expected
    // message names.
    if (c.start_check_s > 0) b.set_start_check(std::chrono::seconds(c.start_check_s));
    auto start = std::chrono::steady_clock::now();
    auto r = b.Generate(*base::Context::Background(),
                        Request{.model_path = model_, .prompt = "x", .device = "cpu"});
    ++started;
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with(c.starts_with)) << msg;
    for (const std::string& part : c.holds) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    EXPECT_TRUE(b.Warm().empty());

    // Each failed start leaves one kelto-llama-server-*.log file in TMPDIR (dir_), so the count
    // must equal the number of cases run so far. Each file must have exactly owner read and write
    // permissions.
    int logs = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("kelto-llama-server-") || !name.ends_with(".log")) continue;
      ++logs;
      EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(logs, started);
  }
}

TEST_F(LlamaServerTest, CancelWhileLoadingKillsTheServer) {
  // The load the stand-in fakes outlasts the test.
  env_.Set("KELTO_FAKE_LOAD_MS", "600000");
  LlamaServer b;
  b.set_private(true);
  // Cancelled once the stand-in has started and noted its start, however
  // long that takes on a busy machine.
  auto ctx = base::Context::Background()->WithCancel();
  std::thread canceller([&] {
    // Polls for up to 3000 × 20 ms = 60 s for a logged start, then cancels whether or not one
    // appeared.
    for (int i = 0; i < 3000 && Starts().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ctx->Cancel();
  });
  auto r = b.Generate(*ctx, Request{.model_path = model_, .prompt = "x", .device = "cpu"});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llama-server did not become ready: context canceled");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  // Cancelling while the server loads must also kill the process that was started.
  EXPECT_FALSE(platform::ProcessAlive(starts[0]["pid"].get<int>()));
}

TEST_F(LlamaServerTest, EvictIdleSparesBusyAndRecentInstances) {
  std::string hold = dir_.Join("release-slow");
  // A reply matching "slow" is held until the file hold exists, which keeps a request in flight on
  // other.
  env_.Set("KELTO_FAKE_REPLIES",
           Json{{"replies",
                 Json::array({Json{{"match", "slow"}, {"text", "done"}, {"hold_file", hold}}})}}
               .dump());
  std::string other = dir_.Join("other.gguf");
  kelto::testing::WriteTestFile(other, "GGUF");
  LlamaServer b;
  b.set_private(true);
  ASSERT_TRUE(b.Generate(*base::Context::Background(),
                         Request{.model_path = model_, .prompt = "x", .device = "cpu"}));
  ASSERT_TRUE(b.Generate(*base::Context::Background(),
                         Request{.model_path = other, .prompt = "x", .device = "cpu"}));
  // A request in flight on `other` keeps it, however small the idle limit:
  // the stand-in holds its answer until the test lets it go.
  std::thread busy([&] {
    EXPECT_TRUE(b.Generate(*base::Context::Background(),
                           Request{.model_path = other, .prompt = "slow", .device = "cpu"}));
  });
  auto slow_arrived = [&] {
    for (const auto& e : ReadLog(log_)) {
      if (e.contains("path") && e["body"].dump().find("slow") != std::string::npos) return true;
    }
    return false;
  };
  bool arrived = kelto::testing::WaitUntil(slow_arrived);
  EXPECT_TRUE(arrived);
  // A 10-minute limit evicts nothing, since both instances were used moments ago.
  EXPECT_EQ(b.EvictIdle(std::chrono::minutes(10)), 0);
  // `model_` goes once it has been idle for the limit; `other` never while
  // its request is held.
  int evicted = 0;
  // The 100 ms limit is retried until something goes; the test expects exactly model_'s instance,
  // because other is busy.
  EXPECT_TRUE(kelto::testing::WaitUntil([&] {
    evicted += b.EvictIdle(std::chrono::milliseconds(100));
    return evicted > 0;
  }));
  EXPECT_EQ(evicted, 1);
  // Even a zero limit spares other while its request is held.
  EXPECT_EQ(b.EvictIdle(std::chrono::milliseconds(0)), 0);
  // Creating the hold file releases the held answer, so the busy thread can finish and be joined.
  kelto::testing::WriteTestFile(hold, "");
  busy.join();
  EXPECT_FALSE(b.IsWarm(model_, "cpu"));
  EXPECT_TRUE(b.IsWarm(other, "cpu"));
  ASSERT_EQ(b.Warm().size(), 1u);
  // A Warm entry starts with the model's file name and its device, followed by the port.
  EXPECT_TRUE(b.Warm()[0].starts_with("other.gguf (cpu, port "));
  b.Shutdown();
}

TEST_F(LlamaServerTest, Probe) {
  env_.Set("KELTO_FAKE_LLAMA_DEVICES", "Vulkan0: AMD Radeon RX 7900 XTX (24560 MiB)");
  LlamaServer b;
  Capability c = b.Probe();
  EXPECT_TRUE(c.available);
  EXPECT_TRUE(c.supports_tools);
  EXPECT_TRUE(c.accepts_model_path);
  // Once the fake reports a device, both gpu and cpu are offered, gpu listed first.
  EXPECT_EQ(c.devices, (std::vector<std::string>{"gpu", "cpu"}));
  EXPECT_EQ(c.detail, "GPU offload available; keeps models warm between runs");
  EXPECT_EQ(c.version, "4589 (1a2b3c4d)");

  // A path that does not exist makes the backend unavailable, and the detail carries the stat
  // error.
  env_.Set("KELTOVAN_LLAMA_SERVER", "/nonexistent/llama-server");
  LlamaServer missing;
  c = missing.Probe();
  EXPECT_FALSE(c.available);
  EXPECT_EQ(c.detail,
            "llama-server at /nonexistent/llama-server is not usable: stat "
            "/nonexistent/llama-server: no such file or directory");
  auto r = missing.Generate(*base::Context::Background(), Request{.model_path = model_});
  ASSERT_FALSE(r);
  // Generate on that backend fails at the start step, with the prefix "start llama-server: ".
  EXPECT_TRUE(r.error().message().starts_with("start llama-server: ")) << r.error().message();
}

}  // namespace
}  // namespace kelto::engine
