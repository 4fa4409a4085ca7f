// kelto compose up --detach through the real binary, on the llama.cpp
// stand-in slowed on cue: the child outlives the command, its messages are
// read back with compose logs (once, followed, sealed), compose down leaves
// no process of the run, and the refusals start nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "compose_stand_in.h"
#include "layout/workflows.h"
#include "platform/process.h"
#include "platform/process_mark.h"
#include "store/store.h"
#include "testing/testing.h"
#include "workflow/session.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A reply rule of the stand-in: a prompt holding `match` gets `text`, one
// piece of seven bytes every `delay_ms`, once `hold_file` exists (at once
// when empty).
struct PacedRule {
  std::string match;
  std::string text;
  int delay_ms = 0;
  std::string hold_file;
};
std::string PacedReplies(const std::vector<PacedRule>& rules) {
  base::Json list = base::Json::array();
  for (const PacedRule& r : rules) {
    base::Json rule = {{"match", r.match}, {"text", r.text}, {"delay_ms", r.delay_ms}};
    if (!r.hold_file.empty()) rule["hold_file"] = r.hold_file;
    list.push_back(rule);
  }
  return base::ToJSON(base::Json{{"replies", list}}, -1);
}

class ComposeDetach : public ComposeStandIn {
 protected:
  void SetUp() override {
    ComposeStandIn::SetUp();
    ASSERT_TRUE(base::MakeDirs(dir_.Join("elsewhere"), 0700));
  }
  // Whatever run a test left behind goes with it.
  void TearDown() override {
    auto live = workflow::Sessions(store_);
    if (!live) return;
    for (const workflow::Session& s : *live)
      (void)platform::SignalProcess(-static_cast<pid_t>(s.pid), SIGKILL);
  }

  // As ComposeStandIn's, with KELTO_STATE_KEY set to `state_key` (unset
  // when empty).
  std::map<std::string, std::string> Env(const std::string& replies,
                                         const std::string& state_key = "") const {
    auto env = ComposeStandIn::Env(replies);
    env["KELTO_STATE_KEY"] = state_key;
    return env;
  }
  testing::CmdResult Kelto(const std::vector<std::string>& args, const std::string& replies = "",
                           const std::string& where = "", const std::string& state_key = "") {
    return testing::RunKelto(args, Env(replies, state_key), {},
                             where.empty() ? dir_.path() : where);
  }
  // A project whose agents a, b and c run in a row; `shared` is its
  // shared_state mapping.
  std::string Project(const std::string& name, const std::string& shared = "{backend: file}") {
    const std::string proj = dir_.Join(name);
    for (const std::string agent : {"a", "b", "c"}) Unit(proj + "/agents/" + agent, agent);
    testing::WriteTestFile(
        proj + "/kelto-compose.yaml",
        "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: " + name +
            "\nversion: 0.1.0\n"
            "agents:\n  a: {unit: ./agents/a}\n  b: {unit: ./agents/b}\n  c: {unit: ./agents/c}\n"
            "routing:\n  - {from: a, to: b}\n  - {from: b, to: c}\n"
            "shared_state: " +
            shared + "\n");
    return proj;
  }
  // The record of the run `name`, once it names a live child.
  workflow::Session Running(const std::string& name) {
    auto s = workflow::LoadSession(store_, name);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    EXPECT_TRUE(workflow::Alive(*s)) << "pid " << s->pid;
    return *s;
  }
  // Waits (two minutes at most) for the run `name` to end.
  bool Ended(const std::string& name) {
    return testing::WaitUntil(
        [&] {
          auto s = workflow::LoadSession(store_, name);
          return !s || !workflow::Alive(*s);
        },
        std::chrono::minutes(2));
  }
  // Waits (two minutes at most) for the file to hold `text`.
  bool Holds(const std::string& file, const std::string& text) {
    return testing::WaitUntil(
        [&] { return base::Contains(base::ReadFileLimited(file, 64 << 20).value_or(""), text); },
        std::chrono::minutes(2));
  }
  // What the stand-in logged of its runs whose prompt holds `needle`.
  std::vector<base::Json> FakeRuns(const std::string& needle) const {
    std::vector<base::Json> out;
    auto text = base::ReadFileLimited(dir_.Join("fake.jsonl"), 64 << 20);
    for (const auto& line : base::Split(text.value_or(""), "\n")) {
      auto j = base::ParseJSON(line);
      if (j && j->contains("prompt") && base::Contains((*j)["prompt"].get<std::string>(), needle)) {
        out.push_back(*j);
      }
    }
    return out;
  }
  std::string Log(const std::string& name) const {
    return base::ReadFileLimited(layout::WorkflowLogPath(store_, name), 64 << 20).value_or("");
  }
};

TEST_F(ComposeDetach, RunsInTheBackgroundUntilDown) {
  const std::string proj = Project("abc");
  // a answers at once, b within a couple of seconds, c only after minutes.
  const std::string replies = PacedReplies({{"hi", "notes from a"},
                                            {"from a", "draft from b", 600},
                                            {"from b", std::string(700, 'z'), 1000}});
  auto r = Kelto({"compose", "up", "-d", "-f", proj, "-i", "hi"}, replies, dir_.Join("elsewhere"));
  ASSERT_EQ(r.status, 0) << r.err;
  const workflow::Session s = Running("abc");
  EXPECT_EQ(r.out, "Started abc:0.1.0 in the background (pid " + std::to_string(s.pid) +
                       ")\n  logs:  kelto compose logs abc\n  stop:  kelto compose down abc\n");
  EXPECT_EQ(s.file, proj);
  EXPECT_EQ(s.state_path, proj + "/.kelto/state.jsonl");

  auto follower = testing::StartKelto({"compose", "logs", "-f", "abc", "--json"}, Env(""),
                                      dir_.Join("follow.out"), dir_.Join("follow.err"));
  ASSERT_TRUE(follower) << follower.error().message();

  r = Kelto({"compose", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("WORKFLOW +PID +UPTIME +FILE\n"
                                  "abc:0\\.1\\.0 +" +
                                  std::to_string(s.pid) + " +[0-9ms]+s +" + proj + "\n"));

  // A second start while the first runs names the first.
  r = Kelto({"compose", "up", "-d", "-f", proj, "-i", "hi"}, replies);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: abc is already running (pid " + std::to_string(s.pid) +
                       ") \u2014 stop it with `kelto compose down abc`\n");
  EXPECT_EQ(workflow::LoadSession(store_, "abc")->pid, s.pid);

  // c has started: both messages are on the bus, and the follower saw
  // them over several polls.
  ASSERT_TRUE(Holds(dir_.Join("fake.jsonl"), "draft from b")) << Log("abc");
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::string out = base::ReadFileLimited(dir_.Join("follow.out"), 1 << 20).value_or("");
    return std::count(out.begin(), out.end(), '\n') >= 2;
  })) << "the follower did not show both messages";
  r = Kelto({"compose", "logs", "abc", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string once = r.out;
  EXPECT_EQ(base::Split(base::TrimRight(once, "\n"), "\n").size(), 2u) << once;
  testing::WriteTestFile(dir_.Join("once.jsonl"), once);
  auto jq =
      testing::RunProgram({"jq", "-c", "[.from, .to, .payload.content]", dir_.Join("once.jsonl")});
  ASSERT_EQ(jq.status, 0) << jq.err;
  EXPECT_EQ(jq.out, "[\"a\",\"b\",\"notes from a\"]\n[\"b\",\"c\",\"draft from b\"]\n");

  follower->Signal(SIGINT);
  auto status = follower->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << testing::ReadTestFile(dir_.Join("follow.err"));
  EXPECT_EQ(testing::ReadTestFile(dir_.Join("follow.out")), once);

  // Down stops the child and everything it started.
  const std::vector<base::Json> slow = FakeRuns("draft from b");
  ASSERT_EQ(slow.size(), 1u);
  const int64_t engine = slow[0]["pid"];
  ASSERT_TRUE(platform::MarkOf(engine)) << "the slow engine runs until stopped";
  r = Kelto({"compose", "down", "abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped abc.\n");
  EXPECT_FALSE(base::Exists(workflow::SessionPath(store_, "abc")));
  EXPECT_FALSE(platform::MarkOf(s.pid));
  // Ended ones may linger as zombies until whoever inherited them collects
  // them; none runs.
  auto pgrep = testing::RunProgram({"pgrep", "-g", std::to_string(s.pid), "-r", "R,S,D,T,t"});
  EXPECT_EQ(pgrep.status, 1) << pgrep.out;
  const bool engine_gone = testing::WaitUntil([&] { return !platform::MarkOf(engine); });
  EXPECT_TRUE(engine_gone) << "engine pid " << engine;
  // The child's output went to its log, nowhere else.
  EXPECT_THAT(Log("abc"), HasSubstr("\u25b6 a (./agents/a)\n"));
}

TEST_F(ComposeDetach, RefusalsStartNothing) {
  const std::string mem = Project("mem", "{backend: memory}");
  auto r = Kelto({"compose", "up", "-d", "-f", mem, "-i", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: a detached workflow needs a durable state bus so `kelto compose logs` has "
            "something to read \u2014 set shared_state.backend to \"file\" in " +
                mem + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(base::Exists(workflow::SessionPath(store_, "mem")));
  EXPECT_FALSE(base::Exists(layout::WorkflowLogPath(store_, "mem")));
  EXPECT_FALSE(base::Exists(dir_.Join("fake.jsonl")));
  EXPECT_TRUE(testing::ProcessesWith(mem).empty());
}

// A big input goes to the child in a private file of its own: it starts,
// finishes, and never shows in the process list nor in the home; once it
// has ended, a new start replaces its record.
TEST_F(ComposeDetach, BigInputGoesThroughAFile) {
  const std::string proj = Project("big");
  std::string input;
  while (input.size() < 300 << 10) input += "hi there, a long input line\n";
  testing::WriteTestFile(dir_.Join("in.txt"), input);
  // a answers only once the checks below are done, so the child is still
  // there to be looked at however slow the machine.
  const std::string release = dir_.Join("release-a");
  const std::string replies = PacedReplies(
      {{"hi there", "notes from a", 0, release}, {"from a", "draft from b"}, {"from b", "end"}});
  auto r = Kelto({"compose", "up", "-d", "-f", proj, "--input-file", dir_.Join("in.txt")}, replies);
  ASSERT_EQ(r.status, 0) << r.err;
  const workflow::Session first = Running("big");
  auto ps = testing::RunProgram({"ps", "-o", "args=", "-p", std::to_string(first.pid)});
  ASSERT_EQ(ps.status, 0) << ps.err;
  EXPECT_THAT(ps.out, HasSubstr("compose up -f " + proj));
  EXPECT_THAT(ps.out, Not(HasSubstr("hi there")));
  auto grep = testing::RunProgram({"grep", "-rl", "hi there", dir_.Join("home")});
  EXPECT_EQ(grep.status, 1) << grep.out;
  EXPECT_EQ(base::Stat(layout::WorkflowLogPath(store_, "big"))->mode & 0777, 0600u);
  testing::WriteTestFile(release, "");

  ASSERT_TRUE(Ended("big")) << Log("big");
  EXPECT_THAT(Log("big"), HasSubstr("workflow big:0.1.0 finished in "));
  EXPECT_THAT(Log("big"), HasSubstr("end\n"));
  const std::vector<base::Json> runs = FakeRuns("hi there");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["prompt"], input);

  r = Kelto({"compose", "up", "-d", "-f", proj, "-i", "hi there again"}, replies);
  ASSERT_EQ(r.status, 0) << r.err;
  const workflow::Session second = *workflow::LoadSession(store_, "big");
  EXPECT_NE(second.pid, first.pid);
  ASSERT_TRUE(Ended("big")) << Log("big");
  // Both runs appended to one log.
  const std::string log = Log("big");
  EXPECT_NE(log.find("finished in"), log.rfind("finished in"));
  r = Kelto({"compose", "down", "big"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "big was not running; cleared its record.\n");
}

// Three starts of one workflow at once: one starts, the others are refused
// naming its child, and the run that started got its own input.
TEST_F(ComposeDetach, ThreeStartsAtOnceStartOne) {
  const std::string proj = Project("race");
  // a stays busy until stopped.
  const std::string replies = PacedReplies({{"input ", std::string(700, 'z'), 1000}});
  std::vector<platform::Child> starts;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    auto start =
        testing::StartKelto({"compose", "up", "-d", "-f", proj, "-i", "input " + n}, Env(replies),
                            dir_.Join("start" + n + ".out"), dir_.Join("start" + n + ".err"));
    ASSERT_TRUE(start) << start.error().message();
    starts.push_back(std::move(*start));
  }
  int started = -1;
  for (int i = 0; i < 3; ++i) {
    auto status = starts[i].WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "start " << i << " still running";
    if (status->Success()) {
      EXPECT_EQ(started, -1) << "two starts succeeded";
      started = i;
    } else {
      EXPECT_EQ(status->code, 1) << status->Text();
    }
  }
  ASSERT_NE(started, -1);
  const workflow::Session s = Running("race");
  const std::string pid = std::to_string(s.pid);
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string out = testing::ReadTestFile(dir_.Join("start" + n + ".out"));
    const std::string err = testing::ReadTestFile(dir_.Join("start" + n + ".err"));
    if (i == started) {
      EXPECT_EQ(out, "Started race:0.1.0 in the background (pid " + pid +
                         ")\n  logs:  kelto compose logs race\n  stop:  kelto compose down race\n");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "kelto: race is already running (pid " + pid +
                         ") \u2014 stop it with `kelto compose down race`\n");
    }
  }
  // One child runs, and its first agent got the input of its own start.
  ASSERT_TRUE(Holds(dir_.Join("fake.jsonl"), "input ")) << Log("race");
  // (Once a is at work: a child about to run a program looks like its parent.)
  EXPECT_EQ(testing::ProcessesWith(std::string("up\0-f\0", 6) + proj),
            std::vector<pid_t>{static_cast<pid_t>(s.pid)});
  const std::vector<base::Json> runs = FakeRuns("input ");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["prompt"], "input " + std::to_string(started));
  auto r = Kelto({"compose", "down", "race"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped race.\n");
}

// A run cut off inside its record leaves half a line at the end of the
// bus log: the next run's records still start on lines of their own, and
// compose logs shows every whole record and names the damaged line.
TEST_F(ComposeDetach, ACutBusLineSpoilsOnlyItself) {
  const std::string proj = Project("cut");
  const std::string replies =
      PacedReplies({{"hi", "notes from a"}, {"from a", "draft from b"}, {"from b", "end"}});
  auto r = Kelto({"compose", "up", "-f", proj, "-i", "hi"}, replies);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = proj + "/.kelto/state.jsonl";
  const std::string first = testing::ReadTestFile(log);
  ASSERT_EQ(base::Split(base::TrimRight(first, "\n"), "\n").size(), 2u) << first;
  const std::string half = first.substr(0, first.find('\n') / 2);
  ASSERT_TRUE(base::AppendFile(log, half, 0600));

  r = Kelto({"compose", "up", "-f", proj, "-i", "hi again"},
            PacedReplies({{"hi", "more notes"}, {"more notes", "draft 2"}, {"draft 2", "end"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = base::Split(testing::ReadTestFile(log), "\n");
  ASSERT_EQ(lines.size(), 6u) << "five lines, each ended";
  EXPECT_EQ(lines[2], half);
  EXPECT_EQ(lines[5], "");
  r = Kelto({"compose", "logs", "--file", proj, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  testing::WriteTestFile(dir_.Join("logs.jsonl"), r.out);
  auto jq = testing::RunProgram({"jq", "-r", ".payload.content", dir_.Join("logs.jsonl")});
  ASSERT_EQ(jq.status, 0) << jq.err;
  EXPECT_EQ(jq.out, "notes from a\ndraft from b\nmore notes\ndraft 2\n");
  EXPECT_THAT(r.err, ::testing::StartsWith("warning: passed over a damaged record: " + log +
                                           " line 3: invalid JSON: "));
  EXPECT_EQ(base::Split(base::TrimRight(r.err, "\n"), "\n").size(), 1u) << r.err;
}

// A built workflow started from another folder: the child runs there and
// its bus log is that folder's; a sealed log reads back only with the key.
TEST_F(ComposeDetach, BuiltWorkflowSealedFromAnotherFolder) {
  const std::string proj = Project("sealed", "{backend: file, encryption: aes256-gcm}");
  for (const std::string agent : {"a", "b", "c"}) {
    testing::WriteTestFile(proj + "/kelto-compose.yaml",
                           base::ReplaceAll(testing::ReadTestFile(proj + "/kelto-compose.yaml"),
                                            "./agents/" + agent, agent + ":1.0.0"));
    auto built = Kelto({"build", proj + "/agents/" + agent});
    ASSERT_EQ(built.status, 0) << built.err;
  }
  auto r = Kelto({"compose", "build", "-f", proj});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string replies =
      PacedReplies({{"hi", "notes from a"}, {"from a", "draft from b"}, {"from b", "end"}});
  r = Kelto({"compose", "up", "-d", "-f", "sealed:0.1.0", "-i", "hi"}, replies,
            dir_.Join("elsewhere"), "k1");
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = workflow::LoadSession(store_, "sealed");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file, "sealed:0.1.0");
  EXPECT_EQ(s->state_path, dir_.Join("elsewhere/.kelto/state.jsonl"));
  ASSERT_TRUE(Ended("sealed")) << Log("sealed");
  EXPECT_THAT(Log("sealed"), HasSubstr("workflow sealed:0.1.0 finished in "));

  r = Kelto({"compose", "logs", "sealed"}, "", "", "k1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("[0-9:]{8}  a \u2192 b  \\[llama\\.cpp/cpu, [0-9]+ tok\\]\n"
                                  "  notes from a\n\n\n"
                                  "[0-9:]{8}  b \u2192 c  \\[llama\\.cpp/cpu, [0-9]+ tok\\]\n"
                                  "  draft from b\n\n\n"));
  EXPECT_THAT(testing::ReadTestFile(s->state_path), Not(HasSubstr("notes from a")));
  r = Kelto({"compose", "logs", "sealed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: shared_state.encryption is aes256-gcm but KELTO_STATE_KEY is not set "
            "\u2014 export a key, or drop the encryption field\n");
  r = Kelto({"compose", "logs", "sealed"}, "", "", "k2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: " + s->state_path +
                       " line 1: decrypt failed \u2014 KELTO_STATE_KEY does not match the key "
                       "this state was written with\n");
}

}  // namespace
}  // namespace kelto
