// kelto compose list, down and logs through the real binary: records of
// detached runs (live, ended, forged and damaged), and the messages of a
// workflow's state log, once and followed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "platform/process_mark.h"
#include "store/store.h"
#include "testing/testing.h"
#include "workflow/bus.h"
#include "workflow/run.h"
#include "workflow/session.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each test gets a fresh temporary home with a store opened in it, plus an empty folder; spawned
// sleepers are kept in children_ so TearDown can end them.
class ComposeSessions : public ::testing::Test {
 protected:
  // The store is opened on the same home/ that Kelto passes as KELTOVAN_HOME, so records saved
  // through store_ are the ones the binary reads.
  void SetUp() override {
    auto st = store::OpenRoot(dir_.Join("home"));
    ASSERT_TRUE(st);
    store_ = *st;
    // "empty" has no kelto-compose.yaml, so commands run there cannot take a workflow name from a
    // file.
    ASSERT_TRUE(base::MakeDirs(dir_.Join("empty"), 0755));
  }
  // Kills any sleeper still running, so a failed assertion does not leave a 600-second sleep
  // behind.
  void TearDown() override {
    // A sleeper already ended by `compose down` reports not running and is skipped.
    for (auto& c : children_)
      if (c.running()) c.Kill();
  }
  // KELTOVAN_HOME is always overwritten with the fixture's home, whatever `env` holds; an empty
  // `where` runs the command in the test's folder.
  testing::CmdResult Kelto(const std::vector<std::string>& args, const std::string& where = "",
                           std::map<std::string, std::string> env = {}) {
    env["KELTOVAN_HOME"] = dir_.Join("home");
    return testing::RunKelto(args, env, {}, where.empty() ? dir_.path() : where);
  }
  // A process of our own that runs until killed, leading its own group.
  platform::Child& Sleeper() {
    // The returned reference points into children_, so use it before the next Sleeper call, since
    // push_back may move the vector's elements.
    platform::SpawnOptions opts;
    opts.argv = {"sleep", "600"};
    auto child = platform::Spawn(opts);
    EXPECT_TRUE(child) << child.error().message();
    children_.push_back(std::move(*child));
    return children_.back();
  }
  // `ticks` is the start mark stored in the record, which the binary compares with the live
  // process's mark; `age_seconds` backdates `started`, so 75 gives an uptime of about 1m15s.
  workflow::Session Record(const std::string& name, int64_t pid, uint64_t ticks,
                           int64_t age_seconds = 0) {
    workflow::Session s{.name = name,
                        .ref = name + ":0.1.0",
                        .file = "/somewhere/" + name,
                        .pid = pid,
                        .state_path = dir_.Join(name + ".jsonl"),
                        .started = base::Time::Now().Add(-std::chrono::seconds(age_seconds)).Local(),
                        .start_ticks = static_cast<int64_t>(ticks)};
    // Saving straight through the store lets a test write records that `compose up` never would,
    // such as a mismatched mark or a zero pid.
    EXPECT_TRUE(workflow::SaveSession(store_, s));
    return s;
  }
  // A workflow folder with a file bus (or the memory one).
  std::string Flow(const std::string& name, const std::string& backend = "file",
                   const std::string& extra = "") {
    const std::string dir = dir_.Join(name);
    // `extra` is spliced inside the shared_state braces right after the backend, so it must begin
    // with a comma, as in ", encryption: aes256-gcm".
    testing::WriteTestFile(dir + "/kelto-compose.yaml",
                           "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: " + name +
                               "\nversion: 0.1.0\nagents:\n  a: {unit: 'a:1'}\n"
                               "shared_state: {backend: " + backend + extra + "}\n");
    return dir;
  }
  // Fixed metadata (7 tokens, llama.cpp on cpu) gives the text form of `compose logs` known
  // fields; `transformed` sets transform_applied, which shows as "(transformed)".
  static workflow::Message Sample(const std::string& content, bool transformed = false) {
    workflow::Message m;
    m.id = workflow::NewMessageID();
    m.from = "a";
    m.to = "b";
    m.timestamp = base::Time::Now().UTC();
    m.payload.content = content;
    m.payload.metadata = {.tokens_used = 7, .runtime = "llama.cpp", .device = "cpu"};
    m.routing_context = {.condition = "always", .condition_matched = true,
                         .transform_applied = transformed};
    return m;
  }

  testing::TempHome dir_;
  store::Store store_;
  std::vector<platform::Child> children_;
};

// A record is listed only while its pid is alive with the recorded start mark; other readable
// records are deleted, and an unreadable one is left alone.
TEST_F(ComposeSessions, ListKeepsLiveRunsOnly) {
  auto r = Kelto({"compose", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no records, the command prints a hint instead of an empty table.
  EXPECT_EQ(r.out, "No workflows running. Start one with `kelto compose up -d`.\n");

  platform::Child& live = Sleeper();
  // MarkOf gives the sleeper's start mark, which the live records must match exactly.
  const uint64_t ticks = platform::MarkOf(live.pid())->start;
  // Both this record and the next name the same process; ages 75 and 3600 give 1m15s and 1h0m0s,
  // and the regex allows one more second for the time the command takes.
  Record("live", live.pid(), ticks, 75);
  Record("older", live.pid(), ticks, 3600);
  // Ended: a pid nobody has, and our sleeper under another start time.
  Record("ended", 0x3ffffff0, ticks);
  // The pid is alive, but the mark is off by one, so the record counts as ended.
  Record("forged", live.pid(), ticks + 1);
  // A zero mark never matches, so an unmarked record also counts as ended.
  Record("unmarked", live.pid(), 0);
  // Truncated JSON that cannot be parsed as a session.
  testing::WriteTestFile(workflow::SessionPath(store_, "damaged"), "{\"name\": ");

  // The test uses both spellings, "ls" and "list".
  r = Kelto({"compose", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pid = std::to_string(live.pid());
  EXPECT_THAT(r.out, MatchesRegex(
                         "WORKFLOW                 PID      UPTIME     FILE\n"
                         "live:0\\.1\\.0               " + pid + " +1m1[56]s +/somewhere/live\n"
                         "older:0\\.1\\.0              " + pid + " +1h0m[01]s +/somewhere/older\n"));
  // Listing deletes the records of ended runs.
  for (const std::string gone : {"ended", "forged", "unmarked"})
    EXPECT_FALSE(base::Exists(workflow::SessionPath(store_, gone))) << gone;
  // A record that cannot be read is neither listed nor deleted.
  EXPECT_TRUE(base::Exists(workflow::SessionPath(store_, "damaged")));
  // Listing only reads process state and never signals the process.
  EXPECT_TRUE(live.running());
}

TEST_F(ComposeSessions, DownStopsOnlyWhatTheRecordNames) {
  platform::Child& forged = Sleeper();
  // A record whose mark does not match the process it names: down must clear the record and leave
  // the process alone.
  Record("forged", forged.pid(), platform::MarkOf(forged.pid())->start + 1);
  auto r = Kelto({"compose", "down", "forged"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "forged was not running; cleared its record.\n");
  // TryWait returning false means the sleeper has not exited.
  EXPECT_FALSE(forged.TryWait()) << "a process another record merely names is never killed";

  platform::Child& live = Sleeper();
  Record("live", live.pid(), platform::MarkOf(live.pid())->start);
  // The name comes from the workflow file when none is given.
  testing::WriteTestFile(dir_.Join("here/kelto-compose.yaml"),
                         "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: live\n"
                         "version: 0.1.0\nagents:\n  a: {unit: 'a:1'}\n");
  // Run from "here", so the name "live" comes from the workflow file.
  r = Kelto({"compose", "down"}, dir_.Join("here"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped live.\n");
  // The kill is asynchronous to the test, so wait up to a minute for the exit status.
  auto status = live.WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // down ends a matching run with SIGKILL, as the exit status shows.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(base::Exists(workflow::SessionPath(store_, "live")));

  // An unknown name exits 1 and points to `kelto compose ls`.
  r = Kelto({"compose", "down", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: no detached run named \"x\" \u2014 `kelto compose ls` shows what is "
                   "running\n");
  // With neither a name nor a readable workflow file, the error begins with the reason the file
  // could not be read.
  r = Kelto({"compose", "down"}, dir_.Join("empty"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("kelto: no workflow name given and "
                                           "kelto-compose.yaml could not be read: "));
}

TEST_F(ComposeSessions, LogsOnceAndFollowed) {
  const std::string flow = Flow("ab");
  // A workflow that never ran has an empty log.
  auto r = Kelto({"compose", "logs", "--file", flow});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Even a run that prints nothing leaves the log at .kelto/state.jsonl under the workflow folder.
  const std::string log = flow + "/.kelto/state.jsonl";
  EXPECT_TRUE(base::Exists(log));

  // The test publishes to the same file bus the command reads, as a running workflow would.
  auto bus = workflow::OpenBus("file", log, "", "");
  ASSERT_TRUE(bus);
  // The content has leading spaces and two lines; the expected text shows each body line at a
  // two-space indent under a header with time, route, "(transformed)", runtime/device and tokens.
  ASSERT_TRUE((*bus)->Publish(Sample("  first\nsecond line\n", true)));
  r = Kelto({"compose", "logs"}, flow);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  a \u2192 b  \\(transformed\\)"
                                  "  \\[llama\\.cpp/cpu, 7 tok\\]\n  first\n  second line\n\n\n"));
  // --json prints each message exactly as EncodeMessage gives it, one per line.
  r = Kelto({"compose", "logs", "--json"}, flow);
  ASSERT_EQ(r.status, 0) << r.err;
  auto first = (*bus)->Messages();
  ASSERT_TRUE(first && first->size() == 1u);
  EXPECT_EQ(r.out, workflow::EncodeMessage((*first)[0]) + "\n");

  // By the name of a detached run: the recorded log.
  Record("ab", 0, 0);
  workflow::Session s = *workflow::LoadSession(store_, "ab");
  s.state_path = log;
  s.file = flow;
  ASSERT_TRUE(workflow::SaveSession(store_, s));
  r = Kelto({"compose", "logs", "ab", "--json"}, dir_.Join("empty"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one line: the single message published so far.
  EXPECT_EQ(base::Split(base::TrimRight(r.out, "\n"), "\n").size(), 1u);

  // Followed: every message once, across several polls.
  auto follower = testing::StartKelto({"compose", "logs", "ab", "-f", "--json"},
                                      {{"KELTOVAN_HOME", dir_.Join("home")}}, dir_.Join("out"),
                                      dir_.Join("err"));
  ASSERT_TRUE(follower) << follower.error().message();
  // Each message is published once the follower has shown the ones before.
  auto shown = [&](size_t lines) {
    // Each poll reads at most 1 MiB of the output and counts newlines, one per JSON message.
    return testing::WaitUntil([&] {
      std::string out = base::ReadFileLimited(dir_.Join("out"), 1 << 20).value_or("");
      return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines;
    });
  };
  // The first message must be shown before more are published, so each later message arrives in a
  // poll of its own.
  ASSERT_TRUE(shown(1));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE((*bus)->Publish(Sample("later " + std::to_string(i))));
    // After the i-th later message, 2 + i lines in all: the first one plus i + 1 later ones.
    ASSERT_TRUE(shown(2 + i));
  }
  // SIGINT ends following, and the command exits 0.
  follower->Signal(SIGINT);
  auto status = follower->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  auto all = (*bus)->Messages();
  ASSERT_TRUE(all);
  std::string want;
  // The output must equal every message in bus order, so a message shown twice or skipped fails
  // the test.
  for (const auto& m : *all) want += workflow::EncodeMessage(m) + "\n";
  EXPECT_EQ(base::ReadFileLimited(dir_.Join("out"), 1 << 20).value_or(""), want);
  // jq must be on PATH; it also proves each output line is valid JSON.
  auto jq = testing::RunProgram({"jq", "-c", ".payload.content", dir_.Join("out")});
  ASSERT_EQ(jq.status, 0) << jq.err;
  EXPECT_EQ(jq.out, "\"  first\\nsecond line\\n\"\n\"later 0\"\n\"later 1\"\n\"later 2\"\n"
                    "\"later 3\"\n");

  // A memory bus keeps nothing to read.
  r = Kelto({"compose", "logs", "--file", Flow("mem", "memory")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: this workflow uses the memory state bus, which keeps nothing after "
                   "the run \u2014 set shared_state.backend to \"file\" to get a log\n");
}

TEST_F(ComposeSessions, SealedLogsNeedTheKey) {
  const std::string flow = Flow("sealed", "file", ", encryption: aes256-gcm");
  {
    // The key is set only inside this block, so the bus encrypts with k1 and each later command
    // gets its key solely through its own env.
    testing::ScopedEnv key("KELTO_STATE_KEY", "k1");
    // With no log path and the flow folder given, the sealed log lands in the flow's
    // .kelto/state.jsonl, as the error below shows.
    auto bus = workflow::OpenBus("file", "", "aes256-gcm", flow);
    ASSERT_TRUE(bus) << bus.error().message();
    ASSERT_TRUE((*bus)->Publish(Sample("secret words")));
  }
  // The matching key decrypts, and the plaintext shows up in the JSON output.
  auto r = Kelto({"compose", "logs", "--file", flow, "--json"}, "", {{"KELTO_STATE_KEY", "k1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("secret words"));
  // A different key fails at the first line of the log, and the error names the variable.
  r = Kelto({"compose", "logs", "--file", flow}, "", {{"KELTO_STATE_KEY", "k2"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("/.kelto/state.jsonl line 1: decrypt failed \u2014 "
                               "KELTO_STATE_KEY does not match the key this state was written "
                               "with\n"));
  // An empty value is reported the same as an unset variable.
  r = Kelto({"compose", "logs", "--file", flow}, "", {{"KELTO_STATE_KEY", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("KELTO_STATE_KEY is not set"));
}

}  // namespace
}  // namespace kelto
