// The MCP client against the real server-everything and against a
// stand-in that misbehaves on purpose.

#include "mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "mcp_testing.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::mcp {
namespace {

using kelto::testing::Bg;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::NodeServer;
using testing::PidIn;

platform::SpawnOptions Command(std::vector<std::string> argv) {
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  return opts;
}

platform::SpawnOptions Everything() {
  return Command({"node", NodeServer("server-everything"), "stdio"});
}

platform::SpawnOptions Fake(std::vector<std::string> args) {
  args.insert(args.begin(), FakeServer());
  return Command(std::move(args));
}

// Connects or fails the test.
std::unique_ptr<Client> MustConnect(std::string name, platform::SpawnOptions cmd,
                                    LogFn debug = nullptr) {
  auto c = Client::Connect(Bg(), std::move(name), std::move(cmd), std::move(debug));
  // ASSERT_* may only be used in functions returning void, so the failure is recorded with
  // EXPECT_TRUE and nullptr is returned; every caller follows with ASSERT_TRUE on the pointer to
  // stop there.
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The peak resident memory of this process, in bytes.
uint64_t PeakRSS() {
  // VmHWM in /proc/self/status is given in kB, so a line "VmHWM:   20480 kB" yields 20480 * 1024
  // bytes; stoull skips the leading spaces and stops at " kB". A missing line or unreadable file
  // gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(ClientEverything, EchoRoundTrip) {
  // The debug callback and the test body may touch traffic from different threads, so every access
  // to the vector holds mu, including the final scan below.
  std::mutex mu;
  std::vector<std::string> traffic;
  auto c = MustConnect("everything", Everything(), [&](std::string_view line) {
    std::lock_guard lock(mu);
    traffic.emplace_back(line);
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), "everything");
  EXPECT_EQ(c->ServerName(), "mcp-servers/everything");
  EXPECT_FALSE(c->ServerVersion().empty());
  std::vector<std::string> names;
  for (const Tool& t : c->Tools()) names.push_back(t.name);
  // Tools() must come back sorted by name, whatever order the server listed them in.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());

  // The message carries <, > and & so the round trip shows they reach the server and come back
  // unaltered. A limit of 0s is used for calls that are expected to finish by themselves.
  auto r = c->Call(Bg(), "echo", base::Json{{"message", "hi <there> & you"}}, 0s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text(), "Echo: hi <there> & you");
  EXPECT_FALSE(r->is_error);

  // The pid is read before Close so the test can check afterwards that Close left no process
  // behind.
  int pid = c->Pid();
  c->Close();
  EXPECT_FALSE(platform::ProcessAlive(pid));
  // The server announces things on its own; they reach the debug lines and
  // nothing else.
  std::lock_guard lock(mu);
  // Debug lines are prefixed "[<name>] " and an arrow: the right arrow for what the client sent,
  // the left arrow for what it received. A received line carrying a notifications/ method proves
  // unsolicited messages were read and logged rather than taken for answers.
  bool saw_notification = false;
  for (const auto& l : traffic)
    if (l.starts_with("[everything] \u2190 ") && base::Contains(l, "\"method\":\"notifications/"))
      saw_notification = true;
  EXPECT_TRUE(saw_notification);
  ASSERT_FALSE(traffic.empty());
  // The very first line sent must be the initialize request with id 1, before tools/list or any
  // call.
  EXPECT_TRUE(traffic[0].starts_with(
      "[everything] \u2192 {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
      "{\"capabilities\":{\"tools\":{}},\"clientInfo\":{\"name\":\"keltovan\",\"version\":\"1\"},"
      "\"protocolVersion\":\"2024-11-05\"}}"))
      << traffic[0];
}

TEST(ClientEverything, ImageResultAddsNoText) {
  auto c = MustConnect("everything", Everything());
  ASSERT_TRUE(c);
  auto r = c->Call(Bg(), "get-tiny-image", base::Json::object(), 0s);
  ASSERT_TRUE(r) << r.error().message();
  bool has_image = false;
  std::vector<std::string> texts;
  for (const Content& item : r->content) {
    if (item.type == "image") has_image = true;
    if (!item.text.empty()) texts.push_back(item.text);
  }
  EXPECT_TRUE(has_image);
  // Text() joins the non-empty text items with "\n", so an image item adds neither a line nor any
  // of its data.
  EXPECT_EQ(r->Text(), base::Join(texts, "\n"));
  EXPECT_FALSE(base::Contains(r->Text(), "iVBOR"));
}

TEST(ClientEverything, CallPastItsDeadlineAndNotificationsBetweenAnswers) {
  auto c = MustConnect("everything", Everything());
  ASSERT_TRUE(c);
  // Logging notifications arrive between the answers from now on.
  ASSERT_TRUE(c->Call(Bg(), "toggle-simulated-logging", base::Json::object(), 0s));
  auto start = std::chrono::steady_clock::now();
  // The 300ms limit is shorter than this operation, so the call must end with the deadline error
  // well under 3s instead of waiting for the server to finish.
  auto r = c->Call(Bg(), "trigger-long-running-operation",
                   base::Json{{"duration", 1}, {"steps", 2}}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The abandoned call's late answer and the logging notifications now arrive among these answers;
  // each of the 20 echoes must still get the text it sent.
  for (int i = 0; i < 20; ++i) {
    auto e = c->Call(Bg(), "echo", base::Json{{"message", std::to_string(i)}}, 0s);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->Text(), "Echo: " + std::to_string(i));
  }
  // Off again, so the server ends with its input.
  ASSERT_TRUE(c->Call(Bg(), "toggle-simulated-logging", base::Json::object(), 0s));
}

// One call to a stand-in server and what it must give.
struct Misbehaviour {
  const char* what;
  std::vector<std::string> args;
  const char* tool;
  // Cases that expect the deadline error use 200ms; the rest pass 0s.
  base::Duration limit;
  std::string want_text;   // when the call succeeds
  std::string want_error;  // when it fails
  // Checked only on the success branch, against CallResult::is_error.
  bool want_is_error = false;
};

TEST(ClientFake, MisbehavingServers) {
  // In the string-id case the answer's id does not match the pending numeric id, so it is ignored
  // and the call times out. In the clash case the server sends a request reusing the pending id;
  // the call must still return the real answer's "real", not the request.
  const Misbehaviour cases[] = {
      {"garbage lines around every answer", {"--garbage", "--notify"}, "echo", 0s, "hi", ""},
      {"a server that never answers",
       {"--tools", "hang"},
       "hang",
       200ms,
       "",
       "context deadline exceeded"},
      {"a server that exits mid-call",
       {"--tools", "die"},
       "die",
       0s,
       "",
       "mcp server fake stopped responding: server closed its output"},
      {"a request carrying the pending call's id", {"--tools", "clash"}, "clash", 0s, "real", ""},
      {"an answer with a string id",
       {"--tools", "stringid"},
       "stringid",
       200ms,
       "",
       "context deadline exceeded"},
      {"an answer without result",
       {"--tools", "noresult"},
       "noresult",
       0s,
       "",
       "decode tools/call answer from fake: the answer has no result"},
      {"an error answer", {"--tools", "fail"}, "fail", 0s, "", "mcp error -32000: tool exploded"},
      {"a result flagged as an error",
       {"--tools", "iserror"},
       "iserror",
       0s,
       "bad input",
       "",
       true},
      {"an empty result", {"--tools", "empty"}, "empty", 0s, "", ""},
      {"text around an image", {"--tools", "image"}, "image", 0s, "x\ny", ""},
  };
  // Each case starts its own server, so one that hangs, dies or clashes cannot disturb the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = MustConnect("fake", Fake(tc.args));
    ASSERT_TRUE(c);
    auto r = c->Call(Bg(), tc.tool, base::Json{{"message", "hi"}}, tc.limit);
    // An empty want_error selects the success branch; "an empty result" expects success with text
    // "" and is_error false.
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Text(), tc.want_text);
      EXPECT_EQ(r->is_error, tc.want_is_error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want_error);
    }
    int pid = c->Pid();
    // Destroying the client must end its server even in the hang and clash cases, where the server
    // is still running.
    c.reset();
    EXPECT_FALSE(platform::ProcessAlive(pid));
  }
}

TEST(ClientFake, OverlongLineStopsTheReaderWithBoundedMemory) {
  auto c = MustConnect("fake", Fake({"--tools", "huge"}));
  ASSERT_TRUE(c);
  uint64_t before = PeakRSS();
  // VmHWM is a high-water mark, so it is sampled just before the call. The bound 80u << 20 is 80
  // MiB: above the 32 MiB line limit plus string growth, below the 100 MB line.
  auto r = c->Call(Bg(), "huge", base::Json::object(), 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "mcp server fake stopped responding: read server output: line longer than 32 MiB");
  // The line is 100 MB; no more than the reader's limit (and the string's
  // growth past it) was held.
  EXPECT_LT(PeakRSS(), before + (80u << 20));
  // Later calls have nobody to answer them: the server dies of the closed
  // pipe, or lives on unheard.
  auto again = c->Call(Bg(), "huge", base::Json::object(), 200ms);
  // After the reader stops, the second call either waits out its 200ms or finds the pipe already
  // closed; both messages are accepted.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message() == "context deadline exceeded" ||
              again.error().message() ==
                  "write to mcp server fake: write server input: broken pipe")
      << again.error().message();
}

TEST(ClientFake, RequestsAndNotificationsOnTheWire) {
  base::TempDir dir = *base::TempDir::Make("mcp-wire-");
  std::string log = dir.path() + "/log";
  // --log makes the fake server write each line it receives to log. Tools are given as "b,a" so
  // that the checks below show the client sorting them into a, b.
  auto c = MustConnect("fake", Fake({"--tools", "b,a", "--log", log}));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Tools().size(), 2u);
  EXPECT_EQ(c->Tools()[0].name, "a");
  EXPECT_EQ(c->Tools()[1].name, "b");
  EXPECT_EQ(c->Tools()[0].description, "Tool a\nSecond line.");
  EXPECT_EQ(base::ToJSON(c->Tools()[0].input_schema, -1), R"({"type":"object"})");
  ASSERT_TRUE(c->Call(Bg(), "a", base::Json{{"z", "<&>"}, {"b", {{"y", 1}, {"x", 2}}}}, 0s));
  ASSERT_TRUE(c->Call(Bg(), "b", nullptr, 0s));
  c->Close();
  // TrimRight removes the final newline so Split does not yield an empty last element.
  auto lines = base::Split(base::TrimRight(kelto::testing::ReadTestFile(log), "\n"), "\n");
  // Five lines: initialize (id 1), the initialized notification (no id), tools/list (id 2) and the
  // two calls (ids 3 and 4); ids advance only for requests.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},)"
      R"("clientInfo":{"name":"keltovan","version":"1"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":)"
                      R"({"b":{"x":2,"y":1},"z":"\u003c\u0026\u003e"},"name":"a"}})");
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{},"name":"b"}})");
}

TEST(ClientFake, ConcurrentCallsGetTheirOwnAnswers) {
  auto c = MustConnect("fake", Fake({"--notify"}));
  ASSERT_TRUE(c);
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  // 8 threads × 25 calls = 200 calls in flight on one client, with --notify adding notifications
  // among the answers.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string msg = std::to_string(t) + "-" + std::to_string(i);
        auto r = c->Call(Bg(), "echo", base::Json{{"message", msg}}, 5s);
        // Only an answer carrying this thread's own message counts, so any answer delivered to the
        // wrong caller keeps ok below 200.
        if (r && r->Text() == msg) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 200);
}

TEST(ClientFake, ConnectFailures) {
  base::TempDir dir = *base::TempDir::Make("mcp-connect-");
  std::string pid_file = dir.path() + "/pid";

  // A command that cannot be started fails Connect with a message prefixed "start mcp server
  // <name>: ".
  auto missing = Client::Connect(Bg(), "gone", Command({dir.path() + "/no-such-server"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("start mcp server gone: "))
      << missing.error().message();

  // The fake server prints to stderr and exits before answering; the error appends each stderr
  // line on its own line, indented by two spaces, after "fake said: ".
  auto said = Client::Connect(Bg(), "fake",
                              Fake({"--pid-file", pid_file, "--stderr-exit", "missing token"}));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().message(),
            "mcp handshake with fake failed: mcp server fake stopped responding: server closed "
            "its output\n  fake said: starting up\n  missing token");
  // No Client exists after a failed Connect, so the pid the fake server wrote to pid_file is the
  // only way to check that it was ended.
  EXPECT_FALSE(platform::ProcessAlive(PidIn(pid_file)));

  // A server that never answers the handshake ends with the caller's deadline.
  auto ctx = Bg().WithTimeout(300ms);
  auto silent = Client::Connect(*ctx, "fake", Fake({"--pid-file", pid_file, "--silent"}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "mcp handshake with fake failed: context deadline exceeded");
  EXPECT_FALSE(platform::ProcessAlive(PidIn(pid_file)));
}

TEST(ClientFake, CloseEndsTheServer) {
  // With --ignore-eof the server keeps running after its input closes. Close taking at least 2.9s
  // and under 6s, with the process gone after it, shows Close waits about three seconds for such a
  // server before ending it.
  auto c = MustConnect("fake", Fake({"--ignore-eof"}));
  ASSERT_TRUE(c);
  int pid = c->Pid();
  auto start = std::chrono::steady_clock::now();
  c->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(platform::ProcessAlive(pid));
  start = std::chrono::steady_clock::now();
  // A second Close returns within 100ms.
  c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // Calls after Close fail at once with "is closed" instead of writing to the ended server.
  auto r = c->Call(Bg(), "echo", base::Json::object(), 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp server fake is closed");
}

TEST(ClientFake, EndingTheContextKillsTheServer) {
  auto ctx = Bg().WithCancel();
  // Cancelling the context given to Connect must end the server. The call below uses Bg() and a
  // 10s limit, so it sees the server's output close rather than a deadline.
  auto c = Client::Connect(*ctx, "fake", Fake({"--tools", "hang"}));
  ASSERT_TRUE(c) << c.error().message();
  int pid = (*c)->Pid();
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto r = (*c)->Call(Bg(), "hang", base::Json::object(), 10s);
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp server fake stopped responding: server closed its output");
  // c is a Result holding a unique_ptr; c->reset() destroys the Client itself.
  c->reset();
  EXPECT_FALSE(platform::ProcessAlive(pid));
}

TEST(ClientText, HelpersCutAndJoin) {
  // Trailing empty lines are dropped before the last n are kept, and the kept lines are joined
  // with "\n  ": "a\nb\nc\nd\n\n" with n=2 gives "c\n  d". Input with fewer lines than n is
  // returned whole.
  EXPECT_EQ(TailLines("a\nb\nc\nd\n\n", 2), "c\n  d");
  EXPECT_EQ(TailLines("only", 5), "only");
  // Truncate appends an ellipsis only when the text is longer than the limit: "abcdef" at 3 gives
  // "abc…", "abc" at 3 stays "abc".
  EXPECT_EQ(Truncate("abcdef", 3), "abc\u2026");
  EXPECT_EQ(Truncate("abc", 3), "abc");
  // Content items are {type, text}, followed by is_error. The image item with empty text adds
  // nothing, so Text() is "x\ny".
  CallResult r{{{"text", "x"}, {"image", ""}, {"text", "y"}}, true};
  EXPECT_EQ(r.Text(), "x\ny");
  EXPECT_EQ(CallResult{}.Text(), "");
}

}  // namespace
}  // namespace kelto::mcp
