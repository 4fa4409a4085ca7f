// kelto compose up and the pipe mode through the real binary, on the
// llama.cpp stand-in: the event stream, the result as text and JSON, a
// retry wait ended by an interrupt, built workflows and units, and units
// given relative to the project folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "compose_stand_in.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A reply rule of the stand-in: a prompt holding `match` gets `text`.
std::string Replies(const std::vector<std::pair<std::string, std::string>>& rules) {
  // The rules keep their order in the "replies" list, and each rule is one object with "match" and
  // "text". For example, {{"hi", "x"}} gives a list holding {"match":"hi","text":"x"}.
  base::Json list = base::Json::array();
  for (const auto& [match, text] : rules) list.push_back({{"match", match}, {"text", text}});
  return base::ToJSON(base::Json{{"replies", list}}, -1);
}

class ComposeRun : public ComposeStandIn {
 protected:
  // The two rules chain the agents. a is given "hi" and answers "notes from a". That answer holds
  // "notes", so b, given it as its prompt, answers "article by b".
  const std::string replies_ = Replies({{"hi", "notes from a"}, {"notes", "article by b"}});
};

TEST_F(ComposeRun, EventsTextAndJson) {
  const std::string proj = TwoAgents("ab");
  // From another folder: the project's own units run.
  auto r =
      Kelto({"compose", "up", "-f", proj, "--events", "-i", "hi"}, replies_, dir_.Join("empty"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = base::Split(base::TrimRight(r.out, "\n"), "\n");
  // Seven lines, one per event: the run's start, a's start and done, the route from a to b, b's
  // start and done, and the run's done.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  std::vector<std::string> kinds;
  for (const std::string& line : lines) {
    auto j = base::ParseJSON(line);
    ASSERT_TRUE(j) << line;
    kinds.push_back((*j)["event"]);
  }
  EXPECT_THAT(kinds, ElementsAre("start", "agent_start", "agent_done", "route", "agent_start",
                                 "agent_done", "done"));
  EXPECT_EQ(lines[0], R"({"event":"start","order":["a","b"]})");
  EXPECT_EQ(lines[3], R"({"event":"route","from":"a","to":"b","fired":true})");
  EXPECT_THAT(lines[5],
              StartsWith(R"({"event":"agent_done","agent":"b","output":"article by b",)"));
  // took_ms may be absent, so the pattern accepts the done line with or without it. ok must still
  // be true.
  EXPECT_THAT(lines[6], MatchesRegex(R"(\{"event":"done",("took_ms":[0-9]+,)?"ok":true\})"));
  EXPECT_THAT(Prompts(), ElementsAre("hi", "notes from a"));
  // The run's messages went to the project's log, not to one here.
  EXPECT_TRUE(base::Exists(proj + "/.kelto/state.jsonl"));
  EXPECT_FALSE(base::Exists(dir_.Join("empty/.kelto")));

  // Without --events, only the last agent's output goes to stdout. The per-agent progress and the
  // finishing time go to stderr.
  r = Kelto({"compose", "up", "-f", proj, "-i", "hi"}, replies_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "article by b\n");
  EXPECT_THAT(r.err, HasSubstr("\u25b6 a (./agents/a)\n"));
  EXPECT_THAT(r.err, MatchesRegex("(.|\n)*workflow ab:0\\.1\\.0 finished in [0-9.]+m?s\n"));

  // --stages prints every agent's output under a ruled heading naming the agent and its unit path,
  // with blank lines around each block.
  r = Kelto({"compose", "up", "-f", proj, "-i", "hi", "--stages"}, replies_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n\u2500\u2500 a (./agents/a) \u2500\u2500\nnotes from a\n\n"
            "\u2500\u2500 b (./agents/b) \u2500\u2500\narticle by b\n\n");

  r = Kelto({"compose", "up", "-f", proj, "-i", "hi", "--json", "--stages"}, replies_);
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["workflow"], "ab:0.1.0");
  EXPECT_EQ((*doc)["output"], "article by b");
  // The first message is a's message to b. Its route has no condition, so it is recorded as
  // "always", matched, with no transform.
  EXPECT_EQ((*doc)["messages"][0]["routing_context"], base::Json({{"condition", "always"},
                                                                  {"condition_matched", true},
                                                                  {"transform_applied", false}}));
  EXPECT_EQ((*doc)["agents"][1]["backend"], "llama.cpp");

  // The log holds both runs' messages; jq reads every line.
  auto jq = testing::RunProgram({"jq", "-c", ".from", proj + "/.kelto/state.jsonl"});
  ASSERT_EQ(jq.status, 0) << jq.err;
  // Four lines because four runs have succeeded on this project so far: events, plain, --stages,
  // and --json with --stages. Each run logged one message from a.
  EXPECT_EQ(jq.out, "\"a\"\n\"a\"\n\"a\"\n\"a\"\n");

  // --only with a comma is one unknown name; nothing is printed on stdout.
  r = Kelto({"compose", "up", "-f", proj, "--events", "--only", "a,b"}, replies_);
  // The run fails before any agent starts, so no start event reaches stdout.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("kelto: --only names \"a,b\", which is not an agent in this "
                               "workflow\n"));
}

TEST_F(ComposeRun, InputFileAndFailures) {
  const std::string proj = TwoAgents("ab");
  testing::WriteTestFile(dir_.Join("in.txt"), "hi from a file");
  auto r = Kelto({"compose", "up", "-f", proj, "--input-file", dir_.Join("in.txt"), "-i", "x"},
                 replies_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Prompts()[0], "hi from a file");

  // b answers only blanks: the run fails, and --json still prints what ran.
  const std::string blank = Replies({{"hi", "notes from a"}, {"notes", " \n "}});
  r = Kelto({"compose", "up", "-f", proj, "-i", "hi", "--json"}, blank);
  EXPECT_EQ(r.status, 1);
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // agents[1] is b. Its entry carries the error, while a's entry still records what a produced.
  EXPECT_EQ((*doc)["agents"][1]["error"], "produced no output");
  EXPECT_THAT(r.err, HasSubstr("kelto: agent \"b\" produced no output; nothing to route onward\n"));
}

TEST_F(ComposeRun, AnInterruptEndsARetryWait) {
  // The extra text gives each agent a restart limit of 5. The reply rule fails every prompt with
  // exit code 3 and no text, so a keeps being retried.
  const std::string proj = TwoAgents("ab", ", restart: 5");
  const std::string fails = R"({"replies": [{"text": "", "exit": 3}]})";
  auto child = testing::StartKelto({"compose", "up", "-f", proj, "--events", "-i", "hi"},
                                   Env(fails), dir_.Join("out"), dir_.Join("err"));
  ASSERT_TRUE(child) << child.error().message();
  // Interrupted in the fourth wait, of four seconds: it ends well before
  // that wait would have, however busy the machine.
  const bool waiting = testing::WaitUntil(
      [&] {
        // Each read of the error file is capped at 1 MiB, both while polling and in the failure
        // message.
        return base::Contains(base::ReadFileLimited(dir_.Join("err"), 1 << 20).value_or(""),
                              "retry 4/5 in 4s");
      },
      std::chrono::minutes(2));
  ASSERT_TRUE(waiting) << base::ReadFileLimited(dir_.Join("err"), 1 << 20).value_or("");
  const auto start = std::chrono::steady_clock::now();
  child->Signal(SIGINT);
  auto status = child->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // The interrupted wait was of four seconds, so ending within three shows the signal cut the wait
  // short rather than the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(status->code, 1);
  const std::string out = base::ReadFileLimited(dir_.Join("out"), 1 << 20).value_or("");
  std::vector<std::string> lines = base::Split(base::TrimRight(out, "\n"), "\n");
  // The run ends with a done event whose ok is false and whose text names the canceled context.
  EXPECT_THAT(lines.back(), HasSubstr(R"("ok":false)"));
  EXPECT_THAT(lines.back(), HasSubstr("context canceled"));
}

TEST_F(ComposeRun, BuiltWorkflowOfBuiltUnits) {
  for (const std::string name : {"a", "b"}) {
    // Each unit is built from its own folder. The workflow below refers to the built units as
    // "a:1.0.0" and "b:1.0.0".
    ASSERT_EQ(Kelto({"build", Unit(dir_.Join("units/" + name), name)}).status, 0);
  }
  testing::WriteTestFile(dir_.Join("flow/kelto-compose.yaml"),
                         "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: ab\nversion: 0.1.0\n"
                         "agents:\n  a: {unit: 'a:1.0.0'}\n  b: {unit: 'b:1.0.0'}\n"
                         "routing:\n  - {from: a, to: b}\n");
  ASSERT_EQ(Kelto({"compose", "build", "-f", dir_.Join("flow")}).status, 0);
  // -f here takes the built workflow's reference, not a folder. The run starts from an empty
  // folder, so nothing local can supply the workflow.
  auto r = Kelto({"compose", "up", "-f", "ab:0.1.0", "-i", "hi"}, replies_, dir_.Join("empty"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "article by b\n");

  // The pipe mode on the same units.
  r = Kelto({"compose", "a:1.0.0", "b:1.0.0", "-i", "hi"}, replies_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "article by b\n");
  // "12 chars" is the length of a's output, "notes from a". b's output, "article by b", is also 12
  // characters, which is why the same count appears for stage 2.
  EXPECT_THAT(r.err, StartsWith("[1/2] a:1.0.0\n      12 chars \u00b7 "));
  EXPECT_THAT(r.err, HasSubstr("\n[2/2] b:1.0.0\n      12 chars \u00b7 "));
  EXPECT_THAT(r.err, MatchesRegex("(.|\n)*\npipeline finished in [0-9.]+m?s\n"));

  const std::string blank = Replies({{"hi", "notes from a"}, {"notes", "\n\t "}});
  // b's reply is only whitespace, so stage 2 yields nothing to pass on and the pipeline exits with
  // 1.
  r = Kelto({"compose", "a:1.0.0", "b:1.0.0", "-i", "hi", "--stages"}, blank);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\n\u2500\u2500 stage 1: a:1.0.0 \u2500\u2500\nnotes from a\n\n"
            "\u2500\u2500 stage 2: b:1.0.0 \u2500\u2500\n\n\n");
  EXPECT_THAT(r.err, HasSubstr("kelto: stage 2 (b:1.0.0) produced no output; nothing to pipe "
                               "onward\n"));
}

}  // namespace
}  // namespace kelto
