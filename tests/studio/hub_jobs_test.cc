// The Hub's jobs: the event log of one job, installs from reviewed plans
// and test runs of installed apps on the stand-in engine (answering the
// acceptance tests on cue, slowly when a test must stop one), their
// failures in the user's words, one job at a time, and rollback and
// removal beside them.

#include "studio/hub_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpd/httpd_testing.h"
#include "hub_fixture.h"
#include "platform/process.h"
#include "release_testing.h"
#include "studio/serve.h"

namespace kelto::studio {
namespace {

using testhub::HubImportBody;
using testhub::HubRoutes;
using testhub::RouteAnswer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Seconds = std::chrono::seconds;

// ---------------------------------------------------------------- the log

TEST(JobTest, KeepsTheNewestEventsAndUpdatesProgressInPlace) {
  // The cancellable context is the job's own, and Cancel stops it.
  Job job("j1", "install", "acme/notes", "1.0.0", base::Context::Background()->WithCancel());
  // Each step has its own message, so each Emit adds an event numbered i+1.
  for (int i = 0; i < 500; ++i) job.Emit("resolve", "running", "step " + std::to_string(i));
  base::Json all = job.Answer(0);
  // Only the newest 400 events are kept: of the 500 numbered 1 to 500, numbers 101 to 500 remain.
  ASSERT_EQ(all["events"].size(), 400u);
  EXPECT_EQ(all["events"][0]["sequence"], 101);
  EXPECT_EQ(all["events"][0]["message"], "step 100");
  EXPECT_EQ(all["sequence"], 500);
  EXPECT_EQ(all["status"], "running");
  EXPECT_EQ(all["tests"], nullptr);

  // Progress of one stage and message is one event with a rising number.
  job.Emit("download", "running", "Downloading the app source", 10, 100);
  // The first counted emit was a new event, numbered 501. This one has the same stage and message,
  // so it replaces event 501 and takes number 502.
  job.Emit("download", "running", "Downloading the app source", 60, 100);
  base::Json after = job.Answer(500);
  ASSERT_EQ(after["events"].size(), 1u) << after.dump();
  EXPECT_EQ(after["events"][0]["sequence"], 502);
  EXPECT_EQ(after["events"][0]["bytesCompleted"], 60);
  EXPECT_EQ(after["events"][0]["bytesTotal"], 100);
  // The update replaced an event without adding one, so the log is still capped at 400.
  EXPECT_EQ(job.Answer(0)["events"].size(), 400u);
  // Nothing new after the last number.
  EXPECT_EQ(job.Answer(502)["events"], base::Json::array());
  // A message without counts is a new event, even when it repeats.
  job.Emit("download", "running", "Downloading the app source");
  // Now numbered 503.
  base::Json plain = job.Answer(502);
  ASSERT_EQ(plain["events"].size(), 1u);
  EXPECT_FALSE(plain["events"][0].contains("bytesCompleted"));
  EXPECT_FALSE(plain["events"][0].contains("bytesTotal"));

  // Finish also appends a final event whose stage and status are the end status.
  job.Finish("failed", "it broke");
  job.Finish("completed", "");  // the first end stands
  base::Json end = job.Answer(503);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["stage"], "failed");
  EXPECT_EQ(end["error"], "it broke");
  ASSERT_EQ(end["events"].size(), 1u);
  EXPECT_EQ(end["events"][0]["stage"], "failed");
  EXPECT_EQ(end["events"][0]["status"], "failed");
  EXPECT_EQ(end["events"][0]["message"], "it broke");
  EXPECT_EQ(end["schemaVersion"], 1);
  EXPECT_EQ(end["jobId"], "j1");
  EXPECT_TRUE(base::ParseRFC3339(end["startedAt"].get<std::string>()));
  EXPECT_GE(end["elapsedMs"].get<int64_t>(), 0);
}

TEST(JobTest, CompletedJobsSayDone) {
  Job job("j2", "test", "acme/notes", "1.0.0", base::Context::Background()->WithCancel());
  // A completed job drops the given message: its error is empty and its final event says "Done".
  job.Finish("completed", "ignored");
  base::Json end = job.Answer(0);
  EXPECT_EQ(end["error"], "");
  EXPECT_EQ(end["events"][0]["message"], "Done");
  EXPECT_FALSE(job.Running());
}

// A job's answer, byte for byte; only its clock readings vary.
TEST(JobTest, AnswerKeepsItsBytes) {
  Job job("j3", "install", "acme/notes", "1.0.0", base::Context::Background()->WithCancel());
  job.Emit("download", "running", "Downloading", 10, 100);
  // Gathers the only varying values (startedAt, elapsedMs and each event's "at") so they can be
  // spliced into the expected text. The comparison then pins key order and every other byte.
  auto clocks = [](base::Json a) {
    std::vector<std::string> out = {a["startedAt"], std::to_string(a["elapsedMs"].get<int64_t>())};
    for (const auto& e : a["events"]) out.push_back(std::to_string(e["at"].get<int64_t>()));
    return out;
  };
  base::Json a = job.Answer(0);
  std::vector<std::string> c = clocks(a);
  // bytesCompleted and bytesTotal appear only because this event was emitted with counts.
  EXPECT_EQ(base::ToJSON(a, -1),
            R"({"schemaVersion":1,"jobId":"j3","kind":"install","app":"acme/notes",)"
            R"("version":"1.0.0","stage":"download","status":"running","error":"","events":[)"
            R"({"sequence":1,"stage":"download","status":"running","message":"Downloading",)"
            R"("bytesCompleted":10,"bytesTotal":100,"at":)" +
                c[2] + R"(}],"sequence":1,"tests":null,"startedAt":")" + c[0] +
                R"(","elapsedMs":)" + c[1] + "}");

  // "failed":0 shows up in the answer even though only `passed` was set.
  job.SetTests(install::Tests{.status = "passed", .passed = 1});
  job.Finish("failed", "it broke");
  // After number 1 only the final event, number 2, is returned, but the top-level fields describe
  // the whole job.
  a = job.Answer(1);
  c = clocks(a);
  EXPECT_EQ(base::ToJSON(a, -1),
            R"({"schemaVersion":1,"jobId":"j3","kind":"install","app":"acme/notes",)"
            R"("version":"1.0.0","stage":"failed","status":"failed","error":"it broke","events":[)"
            R"({"sequence":2,"stage":"failed","status":"failed","message":"it broke","at":)" +
                c[2] +
                R"(}],"sequence":2,"tests":{"status":"passed","passed":1,"failed":0},)"
                R"("startedAt":")" +
                c[0] + R"(","elapsedMs":)" + c[1] + "}");
}

class JobStateTest : public testhub::HubFixture {};

TEST_F(JobStateTest, OneJobAtATimeAndFinishedOnesPruned) {
  auto hub = State();
  std::atomic<bool> release = false;
  // The work loops until the test releases it or the job is cancelled, which keeps the hub busy.
  auto held = hub->StartJob("test", "acme/notes", "1.0.0", [&](const base::Context& ctx, Job&) {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Status();
  });
  ASSERT_TRUE(held);
  EXPECT_TRUE(hub->Busy());
  // A second start is refused while one is running, even with no work attached.
  auto refused = hub->StartJob("install", "acme/other", "2.0.0", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "test of acme/notes is still running; wait for it to finish or stop it");
  release = true;
  auto wait_idle = [&] { kelto::testing::WaitUntil([&] { return !hub->Busy(); }); };
  wait_idle();
  EXPECT_EQ((*held)->Answer(0)["status"], "completed");

  // Work that fails after a stop ends "cancelled"; otherwise "failed".
  auto stopped = hub->StartJob("test", "acme/notes", "1.0.0", [](const base::Context& ctx, Job&) {
    ctx.Wait();
    return base::Status(base::Fail("interrupted"));
  });
  ASSERT_TRUE(stopped);
  (*stopped)->Cancel();
  wait_idle();
  EXPECT_EQ((*stopped)->Answer(0)["status"], "cancelled");
  EXPECT_EQ((*stopped)->Answer(0)["error"], kJobStopped);

  std::vector<std::string> ids = {(*held)->id, (*stopped)->id};
  // Each pass waits until the hub is idle, or the next StartJob would be refused.
  for (int i = 0; i < 20; ++i) {
    auto job = hub->StartJob("test", "acme/notes", "1.0.0", [](const base::Context&, Job&) {
      return base::Status(base::Fail("no tests"));
    });
    ASSERT_TRUE(job);
    ids.push_back((*job)->id);
    wait_idle();
  }
  EXPECT_EQ(hub->FindJob(ids.back())->Answer(0)["error"], "no tests");
  // The map held 21 jobs when the last one started: every finished one
  // went.
  EXPECT_EQ(hub->FindJob(ids[0]), nullptr);
  // `ids[20]` is the second-to-last job. It had finished, so it was pruned when the last one
  // started.
  EXPECT_EQ(hub->FindJob(ids[20]), nullptr);
  EXPECT_NE(hub->FindJob(ids[21]), nullptr);
}

TEST_F(JobStateTest, ShutdownStopsRunningJobs) {
  auto hub = State();
  // The work ends only when its context is cancelled.
  auto job = hub->StartJob("install", "acme/notes", "1.0.0", [](const base::Context& ctx, Job&) {
    ctx.Wait();
    return ctx.Check();
  });
  ASSERT_TRUE(job);
  // Shutdown cancels the job, and the thread is gone by the time it returns.
  hub->ShutdownJobs();
  EXPECT_FALSE(hub->JobThreadsLeft());
  EXPECT_FALSE(hub->Busy());
  EXPECT_EQ((*job)->Answer(0)["status"], "cancelled");
}

// ---------------------------------------------------------------- work

const std::string kWeights = "stand-in weights for the acceptance tests";
// The revision in the source is 40 'd's. The digest and size come from kWeights, so the blob SetUp
// writes matches this pin.
const hub::Model kJobModel{.name = "Tiny Chat",
                           .source = "hf:acme/tiny-chat@" + std::string(40, 'd') + "/tiny.gguf",
                           .digest = crypto::DigestOf(kWeights)->str(),
                           .bytes = static_cast<int64_t>(kWeights.size()),
                           .license = "Apache-2.0"};

class HubJobsTest : public testhub::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // TMPDIR points at this folder, which keeps the engines' temporary files inside `dir_`.
    ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));
    const std::string fakes = kelto::testing::FakesDir();
    // The llama binaries point at the test engines from FakesDir, and they reply from
    // replies.json. KELTO_FAKE_LOG and KELTOVAN_MODEL_DIRS are given no value.
    engine_env_ = std::make_unique<kelto::testing::ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server")},
            {"KELTO_FAKE_REPLIES", dir_.Join("replies.json")},
            {"KELTO_FAKE_LOG", std::nullopt},
            {"KELTOVAN_MODEL_DIRS", std::nullopt},
            {"TMPDIR", dir_.Join("tmp")}});
    // By default every acceptance case passes.
    Answer(testhub::Answers::kPass);
    // The pinned model is already in the store.
    kelto::testing::WriteTestFile(
        base::JoinPath(home_, "blobs/sha256/" + kJobModel.digest.substr(7)), kWeights);
  }
  // Resets the routes first, so the hub is shut down before the environment and the temporary
  // directory go away.
  void TearDown() override { routes_.reset(); }

  void Answer(testhub::Answers a) { testhub::WriteAnswers(dir_.Join("replies.json"), a); }
  // Lets the held engine answer.
  void Go() { kelto::testing::WriteTestFile(dir_.Join("replies.json.go"), ""); }
  // Every archive in this suite pins kJobModel.
  static std::string SuiteArchive(const std::string& version) {
    return HubFixture::SuiteArchive(version, kJobModel);
  }

  // Publishes acme/notes with `versions` (sources made by SuiteArchive),
  // opens the routes and stores the verified catalog.
  void Open(const std::vector<std::string>& versions, base::Json extra = {}) {
    // Releases are built from the same SuiteArchive bytes that ImportPlan uploads later, so their
    // digests match. `extra` is merged into every release and overrides keys that are already
    // there.
    std::vector<base::Json> releases;
    for (const std::string& v : versions) {
      base::Json r = ReleaseOf(v, SuiteArchive(v), kJobModel);
      if (!extra.is_null()) r.update(extra);
      releases.push_back(r);
    }
    catalog_json_ =
        hubtest::CatalogOf(1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes", releases)});
    Publish(catalog_json_);
    routes_ = std::make_unique<HubRoutes>(home_, catalog_);
    // A 200 shows that the catalog signed in Publish verified against the trust file set in SetUp.
    ASSERT_EQ(routes_->Call("GET", "/api/hub/catalog").status, 200);
  }
  // Installs `version` directly, as an earlier install would have.
  void InstallDirectly(const std::string& version) {
    // Reads the catalog that Open stored, so Open must run first. Find and Release are
    // dereferenced as if they always succeed.
    auto loaded = State()->LoadStored(*base::Context::Background());
    ASSERT_TRUE(loaded);
    const hub::App* app = *loaded->Find("acme/notes");
    Install(*app, **app->Release(version), SuiteArchive(version));
  }

  // A plan for the app source file of `version`.
  std::string ImportPlan(const std::string& version) {
    // The import leaves a `.import-` file in the hub folder, which the install later uses up. The
    // plan is empty when the answer has none.
    RouteAnswer r = routes_->Call("POST", "/api/hub/import",
                                  HubImportBody("notes.tar.gz", SuiteArchive(version)));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("plan", "");
  }
  RouteAnswer Post(const std::string& path, const base::Json& body) {
    return routes_->Call("POST", path, body.dump());
  }
  // Starts installing `plan`; gives the job id.
  std::string StartInstall(const std::string& plan) {
    RouteAnswer r = Post("/api/hub/install", {{"plan", plan}});
    EXPECT_EQ(r.status, 202) << r.body;
    // Pins the exact body: the id alone, followed by a newline.
    EXPECT_EQ(r.body, "{\"jobId\":\"" + r.json.value("jobId", "") + "\"}\n");
    return r.json.value("jobId", "");
  }
  std::string StartTest() {
    RouteAnswer r = Post("/api/hub/apps/test", {{"app", "acme/notes"}});
    EXPECT_EQ(r.status, 202) << r.body;
    return r.json.value("jobId", "");
  }
  base::Json Poll(const std::string& job, const std::string& after = "0") {
    // `after` is sent as a query parameter, and only events numbered above it come back.
    RouteAnswer r = routes_->Call("GET", "/api/hub/jobs/" + job, "", {{"after", after}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
  // Polls until the job has ended.
  base::Json WaitEnd(const std::string& job) {
    // 1200 polls 50 ms apart wait for at most about a minute.
    for (int i = 0; i < 1200; ++i) {
      base::Json a = Poll(job);
      if (a["status"] != "running") return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << job << " did not end";
    return {};
  }
  // Polls until the job has logged an event of `stage`.
  void WaitStage(const std::string& job, const std::string& stage) {
    for (int i = 0; i < 1200; ++i) {
      base::Json a = Poll(job);
      for (const base::Json& e : a["events"]) {
        if (e["stage"] == stage) return;
      }
      // A job that ended without reaching `stage` fails at once instead of waiting out the minute.
      // The ASSERT returns only from this helper.
      ASSERT_EQ(a["status"], "running") << a.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "job " << job << " never reached " << stage;
  }
  // `kelto hub list --json`.
  base::Json Listed() {
    // Runs the built kelto command-line tool, which reads the same home through KELTOVAN_HOME.
    kelto::testing::CmdResult r = kelto::testing::RunKelto({"hub", "list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::ParseJSON(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : base::Json();
  }
  std::optional<hub::Installed> Record() {
    auto r = hub::Get(home_, "acme/notes");
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Names in the app folder beginning with ".".
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const std::string& n : base::ReadDirNamesIfAny(hub::AppDir(home_, "acme/notes"))
                                    .value_or(std::vector<std::string>{})) {
      if (n.starts_with(".")) out.push_back(n);
    }
    return out;
  }
  // Collapses repeats that follow one another: resolve, resolve, verify gives resolve, verify.
  static std::vector<std::string> Stages(const base::Json& answer) {
    std::vector<std::string> out;
    for (const base::Json& e : answer["events"]) {
      std::string s = e["stage"];
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<kelto::testing::ScopedEnv> engine_env_;
  std::unique_ptr<HubRoutes> routes_;
  base::Json catalog_json_;
};

TEST_F(HubJobsTest, InstallsAnImportedPlan) {
  Open({"1.0.0"});
  const std::string plan = ImportPlan("1.0.0");
  const std::string job = StartInstall(plan);
  base::Json end = WaitEnd(job);
  EXPECT_EQ(end["status"], "completed") << end.dump(2);
  EXPECT_EQ(end["error"], "");
  EXPECT_EQ(end["kind"], "install");
  EXPECT_EQ(end["app"], "acme/notes");
  EXPECT_EQ(end["version"], "1.0.0");
  // The tests run in "evaluate", before "activate".
  EXPECT_THAT(Stages(end), ElementsAre("resolve", "verify", "prepare_runtime", "evaluate",
                                       "activate", "completed"))
      << end.dump(2);
  EXPECT_EQ(end["events"].back()["message"], "Done");
  EXPECT_EQ(end["tests"]["status"], "passed");
  EXPECT_EQ(end["tests"]["passed"], 1);
  base::Json listed = Listed();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "acme/notes");
  EXPECT_EQ(listed[0]["version"], "1.0.0");
  EXPECT_EQ(listed[0]["evaluation"]["gatePassed"], true);
  // The imported file went with the job.
  EXPECT_THAT(ImportFiles(), IsEmpty());

  // Polling from the last number gives nothing new; a malformed number
  // counts as 0.
  const std::string last = std::to_string(end["sequence"].get<int64_t>());
  EXPECT_EQ(Poll(job, last)["events"], base::Json::array());
  // "x1" and "" are both read as 0, so every kept event comes back.
  EXPECT_EQ(Poll(job, "x1")["events"], end["events"]);
  EXPECT_EQ(Poll(job, "")["events"], end["events"]);

  // A plan is used once.
  RouteAnswer again = Post("/api/hub/install", {{"plan", plan}});
  // 410 means gone: the plan was used up by the first install.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.json["error"], "this install plan has expired; review it again");
}

TEST_F(HubJobsTest, RefusedPlansAndUnknownJobs) {
  // A release that asks for the network cannot be installed from here.
  Open({"1.0.0"}, {{"capabilities", base::Json::array({"network"})}});
  const std::string plan = ImportPlan("1.0.0");
  ASSERT_EQ(ImportFiles().size(), 1u);
  RouteAnswer r = Post("/api/hub/install", {{"plan", plan}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"],
            "This app asks for access Studio does not grant yet (network). Install it with the "
            "kelto command instead.");
  EXPECT_THAT(ImportFiles(), IsEmpty());
  // The refused install still used up the plan and removed its import file.
  EXPECT_EQ(Post("/api/hub/install", {{"plan", plan}}).status, 410);

  // An unknown job answers differently on GET and on cancel. A malformed app id gets 404 on every
  // route. A well-formed id that is not installed gets 404 from test but 409 from rollback and
  // remove.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/hub/install", R"({"plan":"nope"})", 410,
       "this install plan has expired; review it again"},
      {"GET", "/api/hub/jobs/0123456789abcdef01234567", "", 404,
       "no such job; it may have finished before Studio restarted"},
      {"POST", "/api/hub/jobs/0123456789abcdef01234567/cancel", "", 404, "no such job"},
      {"POST", "/api/hub/apps/test", R"({"app":"acme/notes"})", 404, "acme/notes is not installed"},
      {"POST", "/api/hub/apps/test", R"({"app":"a/../../x"})", 404, "a/../../x is not installed"},
      {"POST", "/api/hub/apps/rollback", R"({"app":"a/../../x"})", 404,
       "a/../../x is not installed"},
      {"POST", "/api/hub/apps/remove", R"({"app":"a/../../x"})", 404, "a/../../x is not installed"},
      {"POST", "/api/hub/apps/rollback", R"({"app":"acme/notes"})", 409,
       "acme/notes is not installed"},
      {"POST", "/api/hub/apps/remove", R"({"app":"acme/notes"})", 409,
       "acme/notes is not installed"},
  };
  for (const Case& c : cases) {
    r = routes_->Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.json["error"], c.error) << c.path;
  }
  for (const char* path : {"/api/hub/install", "/api/hub/apps/test", "/api/hub/apps/rollback",
                           "/api/hub/apps/remove"}) {
    // The body mixes fields from different routes and adds an unknown one. Every route answers
    // 400.
    r = routes_->Call("POST", path, R"({"plan":"x","app":"y","more":1})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_THAT(r.json["error"].get<std::string>(), StartsWith("invalid request: ")) << path;
  }
}

TEST_F(HubJobsTest, StopDuringTheTestsKeepsTheEarlierVersion) {
  Open({"1.0.0", "1.1.0"});
  InstallDirectly("1.0.0");
  // The engine holds its reply, so the job stays in "evaluate" until it is cancelled.
  Answer(testhub::Answers::kHeld);
  const std::string job = StartInstall(ImportPlan("1.1.0"));
  WaitStage(job, "evaluate");
  // WaitStage's ASSERT returns only from the helper, so the test has to check for a failure itself
  // before it goes on.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Post("/api/hub/jobs/" + job + "/cancel", base::Json::object()).status, 200);
  base::Json end = WaitEnd(job);
  EXPECT_EQ(end["status"], "cancelled") << end.dump(2);
  EXPECT_EQ(end["error"], kJobStopped);
  EXPECT_EQ(end["events"].back()["stage"], "cancelled");
  EXPECT_EQ(end["events"].back()["message"], kJobStopped);
  base::Json listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["version"], "1.0.0");
  // The stop leaves no hidden staging entries and no 1.1.0 folder.
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_FALSE(base::Exists(base::JoinPath(hub::AppDir(home_, "acme/notes"), "1.1.0")));
  // No process matching the home is still running after the stop.
  EXPECT_THAT(kelto::testing::ProcessesWith(home_), IsEmpty());
  // Cancelling a finished job is harmless.
  EXPECT_EQ(Post("/api/hub/jobs/" + job + "/cancel", base::Json::object()).status, 200);
  EXPECT_EQ(Poll(job)["status"], "cancelled");
}

TEST_F(HubJobsTest, FailingTestsSayWhatStaysActive) {
  Open({"1.0.0", "1.1.0"});
  InstallDirectly("1.0.0");
  Answer(testhub::Answers::kFail);
  base::Json end = WaitEnd(StartInstall(ImportPlan("1.1.0")));
  EXPECT_EQ(end["status"], "failed");
  // The error names the version that stays active, taken from the record that is kept.
  EXPECT_EQ(end["error"],
            "Meeting Notes 1.1.0 did not pass its acceptance tests on this computer (0 of 1 cases "
            "passed; at least 1 must). 1.0.0 stays active.")
      << end.dump(2);
  EXPECT_EQ(end["tests"]["status"], "failed");
  EXPECT_EQ(Record()->version, "1.0.0");
  EXPECT_THAT(Leftovers(), IsEmpty());

  // Installing the active version again runs its tests on the installed
  // copy; failing, it changes nothing.
  end = WaitEnd(StartInstall(ImportPlan("1.0.0")));
  // This time no earlier version is named; the message says nothing changed.
  EXPECT_EQ(end["status"], "failed");
  EXPECT_THAT(end["error"].get<std::string>(), HasSubstr("). Nothing was activated."));
  EXPECT_EQ(Record()->version, "1.0.0");
  // InstallDirectly stored no evaluation, and a failed retest of the active version does not add
  // one.
  EXPECT_EQ(Record()->evaluation, std::nullopt);
}

TEST_F(HubJobsTest, OneJobAtATime) {
  Open({"1.0.0", "1.1.0"});
  InstallDirectly("1.0.0");
  Answer(testhub::Answers::kHeld);
  const std::string test = StartTest();
  WaitStage(test, "evaluate");
  // Importing is allowed while a test runs; only starting an install is refused.
  const std::string plan = ImportPlan("1.1.0");
  RouteAnswer r = Post("/api/hub/install", {{"plan", plan}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"],
            "test of acme/notes is still running; wait for it to finish or stop it");
  // The refused install removed the import file and used up the plan.
  EXPECT_THAT(ImportFiles(), IsEmpty());
  EXPECT_EQ(Post("/api/hub/install", {{"plan", plan}}).status, 410);
  // Rollback and remove refuse with a general message that does not name the running job.
  for (const char* path : {"/api/hub/apps/rollback", "/api/hub/apps/remove"}) {
    r = Post(path, {{"app", "acme/notes"}});
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.json["error"], "an install or test is running; wait for it to finish") << path;
  }
  r = Post("/api/hub/apps/test", {{"app", "acme/notes"}});
  EXPECT_EQ(r.status, 409);
  ASSERT_EQ(Post("/api/hub/jobs/" + test + "/cancel", base::Json::object()).status, 200);
  EXPECT_EQ(WaitEnd(test)["status"], "cancelled");
  // A stopped test keeps what was stored.
  EXPECT_EQ(Record()->evaluation, std::nullopt);

  // Two installs at once: one starts (and is held in its tests until both
  // have been answered, however slow the machine).
  Answer(testhub::Answers::kHeld);
  // Two separate plans for the same version, so each request has a plan of its own.
  const std::string a = ImportPlan("1.1.0"), b = ImportPlan("1.1.0");
  RouteAnswer ra, rb;
  // Both requests run at once. Held replies keep the winner in "evaluate", so the loser cannot
  // arrive after the winner has already finished.
  std::thread ta([&] { ra = Post("/api/hub/install", {{"plan", a}}); });
  std::thread tb([&] { rb = Post("/api/hub/install", {{"plan", b}}); });
  ta.join();
  tb.join();
  // Lets the winner's tests reply once both requests have been answered.
  Go();
  std::vector<int> statuses = {ra.status, rb.status};
  // Sorted because either thread may win.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_THAT(statuses, ElementsAre(202, 409)) << ra.body << rb.body;
  const RouteAnswer& started = ra.status == 202 ? ra : rb;
  EXPECT_EQ(WaitEnd(started.json["jobId"])["status"], "completed");
  EXPECT_EQ(Record()->version, "1.1.0");

  // Rolled back: the earlier record, then gone.
  r = Post("/api/hub/apps/rollback", {{"app", "acme/notes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Rollback reports the newly active version and the record it replaced.
  EXPECT_EQ(r.json["version"], "1.0.0");
  EXPECT_EQ(r.json["previous"]["version"], "1.1.0");
  EXPECT_EQ(Record()->version, "1.0.0");
  r = Post("/api/hub/apps/remove", {{"app", "acme/notes"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(Listed().empty());
}

TEST_F(HubJobsTest, TestJobsStoreTheirResult) {
  Open({"1.0.0"});
  InstallDirectly("1.0.0");
  base::Json end = WaitEnd(StartTest());
  EXPECT_EQ(end["status"], "completed") << end.dump(2);
  EXPECT_EQ(end["kind"], "test");
  EXPECT_EQ(end["tests"]["status"], "passed");
  // A test job stores its evaluation on the installed record, along with the model digest it ran.
  ASSERT_TRUE(Record()->evaluation);
  EXPECT_TRUE(Record()->evaluation->gate_passed);
  EXPECT_EQ(Record()->evaluation->model_digest, kJobModel.digest);

  Answer(testhub::Answers::kFail);
  end = WaitEnd(StartTest());
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"],
            "the acceptance tests did not pass on this computer: 0 of 1 cases passed; at least 1 "
            "must");
  ASSERT_TRUE(Record()->evaluation);
  EXPECT_FALSE(Record()->evaluation->gate_passed);
  // Kept so a later refused test can be checked against it.
  const hub::LocalEvaluation stored = *Record()->evaluation;

  // A changed app folder: the tests do not run, and nothing is stored.
  const std::string manifest = base::JoinPath(Record()->dir, "kelto.yaml");
  // Makes the manifest writable so the next line can change it.
  ASSERT_EQ(::chmod(manifest.c_str(), 0644), 0);
  // Appending a newline changes the file's bytes. The next test fails the file check before any
  // case runs and leaves the stored evaluation untouched.
  kelto::testing::WriteTestFile(manifest, kelto::testing::ReadTestFile(manifest) + "\n");
  Answer(testhub::Answers::kPass);
  end = WaitEnd(StartTest());
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"],
            "acme/notes@1.0.0 has files that differ from the verified release; install it again to "
            "repair it");
  EXPECT_EQ(end["tests"], nullptr);
  EXPECT_EQ(*Record()->evaluation, stored);
}

TEST_F(HubJobsTest, AClosedPageLeavesTheStudioRunningWhileAJobRuns) {
  Open({"1.0.0"});
  InstallDirectly("1.0.0");
  Answer(testhub::Answers::kHeld);
  Shared& shared = routes_->shared();
  // The page never pinged: long past its first-ping limit.
  shared.live.Start(Clock::now() - std::chrono::hours(1));
  // While this test job is held in its tests, the studio must stay up even though the page is
  // silent.
  const std::string test = StartTest();
  auto ctx = base::Context::Background()->WithCancel();
  std::atomic<bool> stopped = false;
  // WatchLiveness checks every 5 ms and calls the callback when it decides to stop the studio.
  std::thread watcher(
      [&] { WatchLiveness(shared, *ctx, std::chrono::milliseconds(5), [&] { stopped = true; }); });
  // 200 ms gives the watcher about forty checks to stop the studio wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped) << "stopped during a test job";
  ASSERT_EQ(Post("/api/hub/jobs/" + test + "/cancel", base::Json::object()).status, 200);
  EXPECT_EQ(WaitEnd(test)["status"], "cancelled");
  // Once the job has ended, nothing holds the studio up, and the watcher stops it.
  kelto::testing::WaitUntil([&] { return stopped.load(); });
  EXPECT_TRUE(stopped);
  // Cancelling the context lets WatchLiveness return so the thread can be joined.
  ctx->Cancel();
  watcher.join();
}

}  // namespace
}  // namespace kelto::studio
