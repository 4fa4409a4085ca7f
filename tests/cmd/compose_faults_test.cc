// compose up, logs, down and list on what an unlucky user or an attacker
// leaves in their way: a pipe or a way out of the project at the bus path,
// names that climb out of the records' folder, a stale copy of a record,
// an input that is a pipe, and a reader of the event stream that goes away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "compose_stand_in.h"
#include "platform/process.h"
#include "platform/process_mark.h"
#include "store/store.h"
#include "testing/testing.h"
#include "workflow/session.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ComposeFaults : public ComposeStandIn {
 protected:
  // Runs kelto in the test's folder; one still running after a minute is
  // killed, so a hang fails the test rather than stall it.
  testing::CmdResult Within(const std::vector<std::string>& args, const std::string& input,
                            const std::string& replies) {
    platform::SpawnOptions opts = testing::KeltoOptions(args, Env(replies));
    opts.dir = dir_.path();
    opts.in = input.empty() ? platform::Stdio::kNull : platform::Stdio::kPipe;
    const base::ContextPtr ctx = base::Context::Background()->WithTimeout(std::chrono::minutes(1));
    auto r = testing::RunCaptured(*ctx, opts, input);
    if (!r) return {.err = r.error().message()};
    return {.out = r->out, .err = r->err, .status = r->status.code};
  }
  // Waits up to 30 s for the stand-in to have been given `prompt`.
  bool Ran(const std::string& prompt) const {
    for (int i = 0; i < 300; ++i) {
      for (const std::string& p : Prompts())
        if (p == prompt) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static std::string RecordText(const std::string& name, int64_t pid, int64_t ticks) {
    workflow::Session s{.name = name,
                        .ref = name + ":0.1.0",
                        .file = "/somewhere/" + name,
                        .pid = pid,
                        .started = base::Time::Now().Local(),
                        .start_ticks = ticks};
    return base::ToJSON(base::EncodeJson(s), 2) + "\n";
  }
};

TEST_F(ComposeFaults, WhatStandsInTheWay) {
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(base::MakeDirs(outside, 0755));
  const std::string home = dir_.Join("home");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::function<void(const std::string& proj)> arrange;
    std::string input;
    int status = 1;
    // Standard error whole, with <proj> for the project's folder; or, for
    // a run that succeeds, its standard output.
    std::string want;
    std::function<void(const std::string& proj)> check;
  };
  const auto mkfifo = [](const std::string& path) {
    ASSERT_TRUE(base::MakeDirs(base::DirPath(path), 0755));
    auto r = testing::RunProgram({"mkfifo", path});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  const auto link = [](const std::string& target, const std::string& at) {
    auto r = testing::RunProgram({"ln", "-s", target, at});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  const auto nothing_ran = [this](const std::string&) { EXPECT_TRUE(Prompts().empty()); };
  const std::vector<Case> cases = {
      {.what = "a pipe at the bus path: up",
       .args = {"compose", "up", "-f", "<proj>", "-i", "hi"},
       .arrange = [&](const std::string& p) { mkfifo(p + "/.kelto/state.jsonl"); },
       .want = "kelto: open <proj>/.kelto/state.jsonl: not a regular file\n",
       .check = nothing_ran},
      {.what = "a pipe at the bus path: logs",
       .args = {"compose", "logs", "--file", "<proj>"},
       .arrange = [&](const std::string& p) { mkfifo(p + "/.kelto/state.jsonl"); },
       .want = "kelto: open <proj>/.kelto/state.jsonl: not a regular file\n"},
      {.what = "the bus folder links out of the project",
       .args = {"compose", "up", "-f", "<proj>", "-i", "hi"},
       .arrange = [&](const std::string& p) { link(outside, p + "/.kelto"); },
       .want = "kelto: shared_state.path \"./.kelto/state.jsonl\" leads outside <proj>: mkdir "
               ".kelto: path leads outside the folder\n",
       .check = nothing_ran},
      {.what = "the bus file links out of the project",
       .args = {"compose", "logs", "--file", "<proj>"},
       .arrange =
           [&](const std::string& p) {
             ASSERT_TRUE(base::MakeDirs(p + "/.kelto", 0755));
             link("../../outside/state.jsonl", p + "/.kelto/state.jsonl");
           },
       .want = "kelto: shared_state.path \"./.kelto/state.jsonl\" leads outside <proj>: open "
               "<proj>/.kelto/state.jsonl: path leads outside the folder\n"},
      {.what = "down with a name that climbs out of the records",
       .args = {"compose", "down", "../x"},
       .arrange =
           [&](const std::string&) {
             testing::WriteTestFile(home + "/x.json", RecordText("x", 0, 0));
           },
       .want = "kelto: name \"../x\" must be lowercase alphanumeric with hyphens\n",
       .check = [&](const std::string&) { EXPECT_TRUE(base::Exists(home + "/x.json")); }},
      {.what = "logs with a name that climbs out of the records",
       .args = {"compose", "logs", "../x"},
       .arrange =
           [&](const std::string&) {
             testing::WriteTestFile(home + "/x.json", RecordText("x", 0, 0));
           },
       .want = "kelto: name \"../x\" must be lowercase alphanumeric with hyphens\n"},
      {.what = "the input read from a pipe",
       .args = {"compose", "up", "-f", "<proj>", "--input-file", "/dev/stdin"},
       .input = "piped words",
       .status = 0,
       .want = "echo: echo: piped words\n",
       .check =
           [&](const std::string&) {
             EXPECT_THAT(Prompts(), ::testing::ElementsAre("piped words", "echo: piped words"));
           }},
      {.what = "a stale copy of a live run's record",
       .args = {"compose", "ls"},
       .arrange =
           [&](const std::string&) {
             // This test's own process stands for the live run.
             const pid_t live = ::getpid();
             const auto ticks = static_cast<int64_t>(platform::MarkOf(live)->start);
             testing::WriteTestFile(workflow::SessionPath(store_, "p1"),
                                    RecordText("p1", live, ticks));
             testing::WriteTestFile(workflow::SessionPath(store_, "old-copy"),
                                    RecordText("p1", live, ticks + 1));
           },
       .status = 0,
       .check =
           [&](const std::string&) {
             EXPECT_TRUE(base::Exists(workflow::SessionPath(store_, "p1")));
             EXPECT_FALSE(base::Exists(workflow::SessionPath(store_, "old-copy")));
           }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    (void)base::RemoveFile(dir_.Join("fake.jsonl"));
    const std::string proj = TwoAgents("case" + std::to_string(i));
    if (c.arrange) c.arrange(proj);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(base::ReplaceAll(a, "<proj>", proj));
    const testing::CmdResult r = Within(args, c.input, "");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      if (!c.want.empty()) {
        EXPECT_EQ(r.out, c.want);
      }
    } else {
      EXPECT_EQ(r.err, base::ReplaceAll(c.want, "<proj>", proj));
      EXPECT_EQ(r.out, "");
    }
    if (c.check) c.check(proj);
    EXPECT_TRUE(base::ReadDirNamesIfAny(outside)->empty()) << "nothing is written outside";
  }
}

// The reader of `compose up --events` going away ends the run: the agent
// at work is stopped, no later agent starts, and the process ends quietly
// by SIGPIPE, as a Unix tool whose reader has gone.
TEST_F(ComposeFaults, TheEventsReaderGoingAwayEndsTheRun) {
  const std::string proj = TwoAgents("gone");
  const std::string replies = base::ToJSON(
      base::Json{{"replies",
                  {{{"match", "hi"}, {"text", std::string(140, 'a')}, {"delay_ms", 300}},
                   {{"text", "b was here"}}}}},
      -1);
  platform::SpawnOptions opts =
      testing::KeltoOptions({"compose", "up", "-f", proj, "-i", "hi", "--events"}, Env(replies));
  opts.dir = dir_.path();
  opts.out = platform::Stdio::kPipe;
  opts.err_file = dir_.Join("err");
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  // Read up to a's start, then go away while a is at work.
  base::FileSource events = base::FileSource::Borrow(child->stdout_fd(), "events");
  std::string seen;
  char buf[4096];
  while (!base::Contains(seen, "\"event\":\"agent_start\"")) {
    auto n = events.Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << seen;
    seen.append(buf, *n);
  }
  ASSERT_TRUE(Ran("hi"));
  child->CloseStdout();
  auto status = child->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the run went on without its reader";
  EXPECT_EQ(status->signal, SIGPIPE) << status->Text();
  EXPECT_THAT(testing::ReadTestFile(dir_.Join("err")), Not(HasSubstr("kelto: ")));
  EXPECT_THAT(Prompts(), ::testing::ElementsAre("hi")) << "b never started";
}

}  // namespace
}  // namespace kelto
