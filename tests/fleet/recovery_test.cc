// Hosts that recover through the update cycle, against the fleet service
// stand-in in front of docker-registry and the llama-server stand-in: what a
// preparation found is kept only while it still holds, a model blob damaged
// in a release home is fetched again, and killed commands leave nothing in
// the temporary folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "fleet/client.h"
#include "fleet/host.h"
#include "fleet/state.h"
#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::WriteTestFile;
using testing::BlobGets;
using testing::FleetPeers;
using testing::Hex;
using testing::kMiB;
using testing::kOperatorPassword;

// The hex digest of a stored model blob is its file name: its bytes with
// one flipped no longer match it.
void FlipAByte(const std::string& path) {
  std::string bytes = ReadTestFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[bytes.size() / 2] ^= 1;
  WriteTestFile(path, bytes);
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700));
    archive_ = peers_.tmp.Join("stand-in.tar.gz");
    testing::PackRuntime(testing::StandInLlamaBin(peers_.tmp.path()), archive_);
  }

  std::string Home(const std::string& name) const { return peers_.tmp.Join(name); }

  // Enrolls the home `name` in `channel` (in this process, as `fleet join`
  // does) with the stand-in's runtime installed; gives its host client.
  Client Enroll(const std::string& name, const std::string& channel) {
    auto admin = NewClient(peers_.Reference(), kOperatorPassword);
    EXPECT_TRUE(admin);
    auto e = Join(*ctx_, Home(name), *admin, peers_.Reference(),
                  JoinRequest{.name = name,
                              .channel = channel,
                              .hardware = {.os = "linux", .arch = "amd64", .cores = 4}});
    EXPECT_TRUE(e) << e.error().message();
    runtime_ = testing::ImportRuntime(Home(name), archive_);
    auto client = NewClient(e->repository, e->token);
    EXPECT_TRUE(client);
    return *client;
  }

  // Publishes the unit folder `dir` and releases it in `channel` on the
  // stand-in's runtime.
  void Release(const std::string& dir, const std::string& channel) {
    const std::string digest = peers_.Publish(dir, "builder", channel);
    auto r = peers_.Kelto("operator", {"fleet", "release", peers_.Reference(), "--channel", channel,
                                       "--digest", digest, "--runtime", runtime_});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A unit with `models` (YAML of the model entry's keys after "id: main")
  // whose suite has `cases` cases: c1 asks "Question", c2 "Question 2", ...,
  // each expecting "ok"; without cases it has no suite.
  std::string Unit(const std::string& name, const std::string& models, int cases = 1) {
    const std::string dir = peers_.tmp.Join(name);
    kelto::testing::WriteUnit(dir, "support", "1.0.0",
                              "models:\n  - id: main\n" + models +
                                  "entrypoint:\n  system_prompt: Be brief.\n"
                                  "installation:\n  targets:\n"
                                  "    - {os: linux, arch: amd64, device: cpu}\n");
    if (cases == 0) return dir;
    std::string suite = "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: a\ncases:\n";
    for (int i = 1; i <= cases; ++i)
      suite +=
          fmt::format("  - name: c{}\n    prompt: Question{}\n    expect: {{contains: [ok]}}\n", i,
                      i == 1 ? "" : " " + std::to_string(i));
    WriteTestFile(dir + "/evals/suite.yaml", suite);
    return dir;
  }

  // A cgroup v2 fixture of its own limiting the host to `mb` MB.
  CgroupFiles MemoryLimit(const std::string& name, int64_t mb) {
    const std::string dir = peers_.tmp.Join("cgroup-" + name);
    WriteTestFile(dir + "/self", "0::/fleet\n");
    WriteTestFile(dir + "/fs/fleet/memory.max", std::to_string(mb * kMiB) + "\n");
    return CgroupFiles{.membership = dir + "/self", .root = dir + "/fs"};
  }

  // The llama-server starts the stand-in logged.
  size_t EngineStarts() const {
    size_t n = 0;
    for (const std::string& line : base::Split(ReadLog(), "\n"))
      if (line.find("\"argv\"") != std::string::npos) ++n;
    return n;
  }
  std::string ReadLog() const { return base::ReadFileLimited(log_, 1 << 24).value_or(""); }

  // The manifest fetches the fleet service stand-in logged: one per pull.
  size_t ManifestGets() const {
    size_t n = 0;
    for (const std::string& line : base::Split(peers_.service.Log(), "\n"))
      if (line.starts_with("GET /v2/") && line.find("/manifests/") != std::string::npos) ++n;
    return n;
  }

  // The owned folders and engine logs left in the temporary folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name :
         base::ReadDirNamesIfAny(tmpdir_).value_or(std::vector<std::string>{}))
      if (name.starts_with("kelto-fleet-agent-") || name.starts_with("kelto-llama-server-"))
        out.push_back(name);
    return out;
  }

  base::ContextPtr ctx_ = base::Context::Background();
  FleetPeers peers_;
  std::string archive_, runtime_;
  const std::string tmpdir_ = peers_.tmp.Join("tmp");
  const std::string log_ = peers_.tmp.Join("fake.log");
  const std::string replies_ = peers_.tmp.Join("replies.json");
  ScopedEnv env_{{"TMPDIR", tmpdir_},
                 {"KELTO_FAKE_REPLIES", replies_},
                 {"KELTO_FAKE_LOG", log_},
                 {"KELTO_FAKE_LOAD_MS", "50"},
                 {"KELTO_FAKE_LOAD_FAIL", std::nullopt}};
};

// Each case: a host and a release in a channel of their own; a first cycle
// that fails, then the next cycle in better (or the same) conditions. Only
// a finding about the release on the same inputs is kept: a release
// prepared again is tested again (and `fleet serve` unloads its own for it).
TEST_F(RecoveryTest, NextCycleOverKeptOutcomes) {
  struct Case {
    const char* name;
    std::string models;  // after the source lines of the model entry
    bool candidates;     // the release chooses among candidate models
    int cases;           // of its suite; 0: it has none
    bool engine_fails;   // the engine cannot load in the first cycle
    bool case_fails;     // the engine fails the second case in the first cycle
    bool answers_wrong;  // the engine answers the case wrong, always
    int64_t first_mb;    // usable memory in the first cycle (0: the host's)
    int64_t next_mb;     // and in the next
    const char* first_code;
    const char* next_status;
    bool prepared_again;  // the next cycle prepared (and will report) anew
  } cases[] = {
      {"engine start failure, then healthy", "", false, 1, true, false, false, 0, 0, "evaluation",
       "activated", true},
      {"engine failure in a later case, then healthy", "", false, 2, false, true, false, 0, 0,
       "evaluation", "activated", true},
      {"hardware, then more memory", "", true, 1, false, false, false, 1, 64, "hardware",
       "activated", true},
      {"judged test failure", "", false, 1, false, false, true, 0, 0, "evaluation", "failed",
       false},
      {"no acceptance suite", "", false, 0, false, false, false, 0, 0, "evaluation", "failed",
       false},
      {"no candidate with the context asked", "    requirements: {min_context: 8192}\n", true, 1,
       false, false, false, 0, 0, "evaluation", "failed", false},
  };
  base::Json replies = base::Json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string weights = std::string(2 * kMiB, static_cast<char>('a' + i));
    if (cases[i].answers_wrong) replies.push_back({{"model", Hex(weights)}, {"text", "no"}});
  }
  replies.push_back({{"text", "ok"}});
  WriteTestFile(replies_, base::ToJSON(base::Json{{"replies", replies}}, -1));
  const std::string failing_replies = peers_.tmp.Join("failing-replies.json");
  WriteTestFile(failing_replies, R"({"replies": [
      {"match": "Question 2", "error": "the engine is overloaded", "status": 500},
      {"text": "ok"}]})");

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(i);
    const std::string weights_file = peers_.tmp.Join("weights/" + name + ".gguf");
    WriteTestFile(weights_file, std::string(2 * kMiB, static_cast<char>('a' + i)));
    Client client = Enroll(name, name);
    Release(Unit("unit-" + name,
                 (c.candidates ? "    candidates:\n      - source: " + weights_file +
                                     "\n        context: 512\n"
                               : "    source: " + weights_file + "\n") +
                     c.models,
                 c.cases),
            name);
    int tests_started = 0;  // the preparations that reached their tests
    auto cycle = [&](int64_t mb) {
      HostFacts facts;
      if (mb > 0) facts.cgroup = MemoryLimit(name, mb);
      auto lock = Lock(Home(name));
      EXPECT_TRUE(lock) << lock.error().message();
      return Cycle(*ctx_, Home(name), client,
                   Hardware{.os = "linux", .arch = "amd64", .cores = 4, .ram_mb = mb},
                   NativePrepare(Home(name), facts), [&](int64_t) { ++tests_started; });
    };

    std::string first_detail;
    {
      ScopedEnv fault;
      if (c.engine_fails) fault.Set("KELTO_FAKE_LOAD_FAIL", "1");
      if (c.case_fails) fault.Set("KELTO_FAKE_REPLIES", failing_replies);
      auto first = cycle(c.first_mb);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(first->status, "failed");
      EXPECT_EQ(first->code, c.first_code) << first->detail;
      first_detail = first->detail;
    }
    const size_t starts = EngineStarts();
    const size_t gets = BlobGets(peers_.service.Log()).size();
    const size_t fetches = ManifestGets();
    ASSERT_GT(fetches, 0u) << peers_.service.Log();
    const int tested = tests_started;

    auto next = cycle(c.next_mb);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->status, c.next_status) << next->detail;
    if (c.prepared_again) {
      EXPECT_GT(EngineStarts(), starts);
    } else {
      EXPECT_EQ(next->detail, first_detail);
      EXPECT_EQ(tests_started, tested) << "prepared for a test again";
      EXPECT_EQ(EngineStarts(), starts) << "tested again";
      EXPECT_EQ(ManifestGets(), fetches) << "fetched again";
      EXPECT_EQ(BlobGets(peers_.service.Log()).size(), gets) << "fetched again";
    }
    // The first cycle's report went out with this check-in; only a new
    // finding waits for the next one.
    auto state = LoadState(Home(name));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->pending.has_value(), c.prepared_again);
  }
}

// A host that is not a canary waits with the release it tested. A model
// blob damaged meanwhile is noticed once the host may activate: it is
// fetched again, and the release activates in that same cycle.
class WaitingHostTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    canary_ = peers_.SeedEnrolled("canary", 64000);
    auto joined = Fleet({"join", peers_.Reference(), "--name", "h1"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    runtime_ = testing::ImportRuntime(Home("h1"), archive_);
    WriteTestFile(replies_, R"({"replies": [{"text": "ok"}]})");
    weights_ = std::string(64 << 10, 'w');
    auto released = peers_.PublishRelease("1.0.0", weights_, "hi", runtime_, {{"TMPDIR", tmpdir_}});
    ASSERT_EQ(released.status, 0) << released.err;
  }

  kelto::testing::CmdResult Fleet(std::vector<std::string> args) {
    args.insert(args.begin(), "fleet");
    return peers_.Kelto("h1", args,
                        {{"TMPDIR", tmpdir_},
                         {"KELTO_FAKE_REPLIES", replies_},
                         {"KELTO_FAKE_LOG", log_},
                         {"KELTO_FAKE_LOAD_MS", "50"}});
  }

  // The status word of a `fleet sync` that must succeed.
  std::string SyncStatus() {
    auto r = Fleet({"sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = base::ParseJSON(r.out);
    return doc && doc->is_object() ? doc->value("status", "") : r.out;
  }

  // The canary reports that the release passed, so every host may
  // activate it.
  void CanaryPasses() {
    auto client = NewClient(peers_.Reference(), canary_.token);
    ASSERT_TRUE(client);
    Desired desired;
    ASSERT_TRUE(client->Checkin(*ctx_, Checkin{}, &desired));
    ASSERT_TRUE(desired.release);
    Checkin report{.report = Evaluation{.release_id = desired.release->id,
                                        .status = "passed",
                                        .passed = 1,
                                        .total = 1,
                                        .code = "ok"}};
    ASSERT_TRUE(client->Checkin(*ctx_, report, &desired));
  }

  std::string ModelBlob() {
    auto state = LoadState(Home("h1"));
    EXPECT_TRUE(state);
    auto names = base::ReadDirNamesIfAny(base::JoinPath(Root(Home("h1")), "releases"));
    EXPECT_TRUE(names && names->size() == 1u);
    if (!names || names->empty()) return "";
    return base::JoinPath(ReleaseHome(Home("h1"), names->front()),
                          "units/blobs/sha256/" + Hex(weights_));
  }

  FleetPeers::Host canary_;
  std::string weights_;
};

TEST_F(WaitingHostTest, DamagedModelBlobIsFetchedAgainAtActivation) {
  ASSERT_EQ(SyncStatus(), "waiting");
  const std::string blob = ModelBlob();
  ASSERT_EQ(Hex(ReadTestFile(blob)), Hex(weights_));
  auto model_gets = [&] {
    auto gets = BlobGets(peers_.service.Log());
    return std::count(gets.begin(), gets.end(), Hex(weights_));
  };
  ASSERT_EQ(model_gets(), 1);

  FlipAByte(blob);
  const size_t starts = EngineStarts();
  EXPECT_EQ(SyncStatus(), "waiting");
  EXPECT_EQ(model_gets(), 1);
  EXPECT_EQ(EngineStarts(), starts) << "a waiting host tested its release again";

  CanaryPasses();
  EXPECT_EQ(SyncStatus(), "activated");
  EXPECT_EQ(model_gets(), 2);
  EXPECT_EQ(Hex(ReadTestFile(blob)), Hex(weights_));
  auto state = LoadState(Home("h1"));
  ASSERT_TRUE(state && state->active);
  EXPECT_EQ(state->last_code, "ok");
}

TEST_F(WaitingHostTest, NothingLeftInTheTemporaryFolder) {
  // A sync killed while its engine answers the suite leaves its agent's
  // folder, with the engine's log.
  WriteTestFile(
      replies_,
      base::ToJSON(
          base::Json{{"replies", {{{"hold_file", peers_.tmp.Join("never")}, {"text", "ok"}}}}},
          -1));
  auto child = kelto::testing::StartKelto(
      {"fleet", "sync"},
      kelto::testing::WithoutRegistryEnv({{"KELTOVAN_HOME", Home("h1")},
                                          {"TMPDIR", tmpdir_},
                                          {"KELTO_FAKE_REPLIES", replies_},
                                          {"KELTO_FAKE_LOG", log_},
                                          {"KELTO_FAKE_LOAD_MS", "50"}}),
      peers_.tmp.Join("sync.out"), peers_.tmp.Join("sync.err"));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return ReadLog().find("/v1/chat/completions") != std::string::npos;
  })) << ReadTestFile(peers_.tmp.Join("sync.err"));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->Wait();
  EXPECT_FALSE(Leftovers().empty()) << "the killed sync left nothing to sweep";

  // Twenty cycles in one process, as `fleet watch` runs them: the first
  // prepares the release again, the others find it waiting.
  WriteTestFile(replies_, R"({"replies": [{"text": "ok"}]})");
  auto e = LoadEnrollment(Home("h1"));
  ASSERT_TRUE(e);
  auto client = NewClient(e->repository, e->token);
  ASSERT_TRUE(client);
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto r = Sync(*ctx_, Home("h1"), *client, HostHardware(), NativePrepare(Home("h1")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().status, "waiting") << cycle;
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(kelto::testing::ProcessesWith(Home("h1")), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kelto::fleet
