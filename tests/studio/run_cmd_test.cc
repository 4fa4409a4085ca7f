// Workflow runs through a running `kelto studio`, read with `curl -N` as a
// page reads them: lines arrive as the child prints them, and a client that
// goes away or a studio that is interrupted leaves no process behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class StudioRunCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));
    proj_ = dir_.Join("proj");
    // The model lives in the project, so the stand-in's command line names
    // the project too.
    model_ = proj_ + "/models/tiny.gguf";
    auto tiny = base::ReadRegularFile(testing::PeerTinyModel(), 1ull << 32);
    ASSERT_TRUE(tiny);
    testing::WriteTestFile(model_, *tiny);
    for (const char* a : {"a", "b"})
      testing::WriteUnit(proj_ + "/agents/" + a, a, "1.0.0", testing::ChatUnitBody(model_));
    testing::WriteTestFile(proj_ + "/kelto-compose.yaml",
                           "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: ab\n"
                           "version: 0.1.0\nagents:\n  a: {unit: ./agents/a}\n"
                           "  b: {unit: ./agents/b}\nrouting:\n  - {from: a, to: b}\n");
    Replies(1000);
    auto port = platform::FreeLoopbackPort();
    auto dead = platform::FreeLoopbackPort();
    ASSERT_TRUE(port && dead);
    const std::string fakes = testing::FakesDir();
    std::map<std::string, std::string> env = {
        {"KELTOVAN_HOME", dir_.Join("home")},
        {"KELTOVAN_MODEL_DIRS", ""},
        {"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
        {"KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server")},
        {"KELTOVAN_ADDR", "127.0.0.1:" + std::to_string(*dead)},
        {"OLLAMA_HOST", "http://127.0.0.1:9"},
        {"PATH", "/usr/bin:/bin"},
        {"TMPDIR", dir_.Join("tmp")},
        {"KELTO_FAKE_REPLIES", dir_.Join("replies.json")}};
    auto child = testing::StartKelto(
        {"studio", "--no-browser", "--addr", "127.0.0.1:" + std::to_string(*port), proj_}, env,
        dir_.Join("studio.out"), dir_.Join("studio.err"));
    ASSERT_TRUE(child) << child.error().message();
    studio_ = std::move(*child);
    const std::regex link(R"(http://(127\.0\.0\.1:[0-9]+)/#token=([0-9a-f]{64}))");
    testing::WaitUntil([&] {
      std::smatch m;
      const std::string out = base::ReadFileLimited(dir_.Join("studio.out"), 1 << 20).value_or("");
      if (!std::regex_search(out, m, link)) return false;
      addr_ = m[1];
      token_ = m[2];
      return true;
    });
    ASSERT_FALSE(token_.empty())
        << base::ReadFileLimited(dir_.Join("studio.err"), 1 << 20).value_or("");
  }
  void TearDown() override {
    if (studio_.running()) {
      studio_.Signal(SIGKILL);
      (void)studio_.Wait();
    }
  }

  // Every agent answers after `delay_ms`.
  void Replies(int delay_ms) {
    testing::WriteTestFile(dir_.Join("replies.json"), R"({"replies":[{"text":"fine","delay_ms":)" +
                                                          std::to_string(delay_ms) + "}]}");
  }

  platform::SpawnOptions Curl() const {
    platform::SpawnOptions o;
    o.argv = {"curl",
              "-N",
              "-sS",
              "-X",
              "POST",
              "http://" + addr_ + "/api/run",
              "-H",
              "Authorization: Bearer " + token_,
              "-H",
              "Content-Type: application/json",
              "--data-binary",
              R"({"input":"hi"})"};
    return o;
  }

  // Starts a run with curl and waits until an agent has started.
  platform::Child StartRun() {
    auto curl = platform::Spawn(Curl());
    EXPECT_TRUE(curl) << curl.error().message();
    std::string seen;
    char buf[4096];
    auto until = Clock::now() + std::chrono::seconds(30);
    while (seen.find("agent_start") == std::string::npos && Clock::now() < until) {
      pollfd p = {curl->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(curl->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_THAT(seen, HasSubstr("agent_start"));
    // The stand-in is answering the first agent.
    EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessesWith(model_).empty(); }));
    return std::move(*curl);
  }

  // Whether the run's children go: the workflow child (its arguments name
  // the project) and the stand-in (they name the model).
  bool ChildrenGone() {
    const std::string compose = std::string("up\0-f\0", 6) + proj_;
    return testing::WaitUntil([&] {
      return testing::ProcessesWith(compose).empty() && testing::ProcessesWith(model_).empty();
    });
  }

  testing::TempHome dir_;
  std::string proj_, model_, addr_, token_;
  platform::Child studio_;
};

// The second agent answers only once curl has shown the first one's event:
// a run whose events reached the client only at its end would never get
// there.
TEST_F(StudioRunCmd, CurlSeesEachEventWhenItHappens) {
  const std::string hold = dir_.Join("hold");
  testing::WriteTestFile(dir_.Join("replies.json"),
                         R"({"replies":[{"match":"from a","text":"fine","hold_file":")" + hold +
                             R"("},{"text":"from a"}]})");
  auto curl = platform::Spawn(Curl());
  ASSERT_TRUE(curl) << curl.error().message();
  std::string seen;
  bool ended = false;
  // Reads what curl prints until `what` is in it or curl is done.
  auto read_until = [&](std::string_view what) {
    testing::WaitUntil(
        [&] {
          pollfd p = {curl->stdout_fd(), POLLIN, 0};
          if (!ended && ::poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = ::read(curl->stdout_fd(), buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
            ended = n <= 0;
          }
          return ended || seen.find(what) != std::string::npos;
        },
        std::chrono::minutes(2));
    return seen.find(what) != std::string::npos;
  };
  const std::string done = "\"event\":\"agent_done\"";
  ASSERT_TRUE(read_until(done)) << seen;
  EXPECT_EQ(seen.find(done, seen.find(done) + 1), std::string::npos) << seen;
  testing::WriteTestFile(hold, "");
  read_until("\"event\":\"done\"");
  auto status = curl->Wait();
  ASSERT_TRUE(status && status->Success()) << seen;
  auto lines = base::Split(base::TrimRight(seen, "\n"), "\n");
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex(R"(\{"event":"done".*"ok":true\})"));
  EXPECT_NE(seen.find(done, seen.find(done) + 1), std::string::npos) << seen;
}

TEST_F(StudioRunCmd, AClientThatGoesStopsTheRun) {
  Replies(60000);
  platform::Child curl = StartRun();
  curl.Kill();
  (void)curl.Wait();
  EXPECT_TRUE(ChildrenGone());
  // The studio is free again.
  Replies(0);
  auto again = testing::RunProgram(Curl().argv);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("\"ok\":true"));
}

TEST_F(StudioRunCmd, AnInterruptedStudioLeavesNoChild) {
  Replies(60000);
  platform::Child curl = StartRun();
  studio_.Signal(SIGINT);
  auto status = studio_.WaitFor(std::chrono::seconds(25));
  ASSERT_TRUE(status) << "the studio did not stop";
  EXPECT_TRUE(ChildrenGone());
  (void)curl.WaitFor(std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelto::studio
