// Preparing a release on a host, end to end: the artifact fetched through
// the fleet service stand-in from docker-registry into the release home,
// verified offline, and its acceptance suite run on a runtime package, the
// real llama.cpp or the llama-server stand-in (replying on cue); with
// candidates chosen under a cgroup memory limit, and hostile artifacts,
// runtimes and interruptions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/native.h"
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
using testing::MustRun;

// A suite of `cases` cases c1, c2, ... whose answers must hold "ok"
// (`shape_only`: any answer of at most 1000 words), the first with the input
// evals/in.txt.
std::string Suite(int cases, bool shape_only) {
  std::string s =
      "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: acceptance\n"
      "max_tokens: 8\ncases:\n";
  for (int i = 1; i <= cases; ++i) {
    s += fmt::format("  - name: c{0}\n    prompt: Question {0}\n", i);
    if (i == 1) s += "    input: in.txt\n";
    s += shape_only ? "    expect: {max_words: 1000}\n" : "    expect: {contains: [ok]}\n";
  }
  return s;
}

// The blob names (hex) under units/blobs/sha256 of a release home.
std::set<std::string> Blobs(const std::string& release_home) {
  auto names = base::ReadDirNamesIfAny(base::JoinPath(release_home, "units/blobs/sha256"));
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700));
    host_ = peers_.SeedEnrolled("h1", 64000);
    enrollment_ = Enrollment{.host_id = host_.id,
                             .name = "h1",
                             .repository = peers_.Reference(),
                             .channel = "production",
                             .token = host_.token};
  }

  // The unit folder `name`: one model entry (`models`, YAML of its keys
  // after "id: main"), the suite, the input "hello\n" and `extra` manifest
  // text.
  std::string Unit(const std::string& name, const std::string& models, const std::string& suite,
                   const std::string& extra = "") {
    const std::string dir = peers_.tmp.Join(name);
    kelto::testing::WriteUnit(dir, name, "1.0.0",
                              "models:\n  - id: main\n" + models +
                                  "entrypoint:\n  system_prompt: Be brief.\n" +
                                  "installation:\n  targets:\n"
                                  "    - {os: linux, arch: amd64, device: cpu}\n" +
                                  extra);
    WriteTestFile(dir + "/evals/suite.yaml", suite);
    WriteTestFile(dir + "/evals/in.txt", "hello\n");
    return dir;
  }

  // A weights file of `size` bytes of `fill` under the test folder.
  std::string Weights(const std::string& name, size_t size, char fill) {
    const std::string path = peers_.tmp.Join("weights/" + name);
    WriteTestFile(path, std::string(size, fill));
    return path;
  }

  Release ReleaseOf(const std::string& digest, const std::string& runtime_id) {
    static int n = 0;
    return Release{.id = fmt::format("0a1b2c3d-0000-4000-8000-{:012d}", ++n),
                   .repository = "support",
                   .channel = "production",
                   .digest = digest,
                   .runtime_id = runtime_id,
                   .status = "canary"};
  }

  std::string StandInRuntime() {
    const std::string archive = peers_.tmp.Join("stand-in.tar.gz");
    testing::PackRuntime(testing::StandInLlamaBin(peers_.tmp.path()), archive);
    return testing::ImportRuntime(Home(), archive);
  }

  Outcome Prepare(const Release& release, const base::Context& ctx, HostFacts facts = {}) {
    return NativePrepare(Home(), facts)(ctx, enrollment_, release, {});
  }

  // A cgroup v2 fixture limiting this process to `mb` MB.
  CgroupFiles MemoryLimit(int64_t mb) {
    WriteTestFile(peers_.tmp.Join("cgroup/self"), "0::/fleet\n");
    WriteTestFile(peers_.tmp.Join("cgroup/fs/fleet/memory.max"), std::to_string(mb * kMiB) + "\n");
    return CgroupFiles{.membership = peers_.tmp.Join("cgroup/self"),
                       .root = peers_.tmp.Join("cgroup/fs")};
  }

  std::string Home() const { return peers_.tmp.Join("host"); }

  // What is left of the agents' working folders.
  std::vector<std::string> AgentFolders() const {
    std::vector<std::string> out;
    auto names = base::ReadDirNamesIfAny(tmpdir_);
    if (names)
      for (const auto& n : *names)
        if (n.starts_with("kelto-fleet-")) out.push_back(n);
    return out;
  }

  base::ContextPtr ctx_ = base::Context::Background();
  FleetPeers peers_;
  std::string tmpdir_ = peers_.tmp.Join("tmp");
  ScopedEnv env_{{"TMPDIR", tmpdir_},
                 {"KELTO_FAKE_REPLIES", std::nullopt},
                 {"KELTO_FAKE_LOG", std::nullopt},
                 {"KELTO_FAKE_LOAD_MS", "50"}};
  FleetPeers::Host host_;
  Enrollment enrollment_;
};

TEST_F(PrepareTest, SingleModelOnTheRealLlamaCpp) {
  const std::string bin = kelto::testing::PeerLlamaBin();
  const std::string model = kelto::testing::PeerTinyModel();
  ASSERT_NE(bin, "");
  ASSERT_NE(model, "");
  const std::string quiet = base::JoinPath(base::DirPath(model), "tiny-chat-quiet.gguf");
  const std::string dir = Unit("support", "    source: " + quiet + "\n    context: 512\n",
                               Suite(2, /*shape_only=*/true));
  const std::string digest = peers_.Publish(dir, "builder", "1.0.0");
  const std::string archive = peers_.tmp.Join("llama.tar.gz");
  testing::PackRuntime(bin, archive);
  const Release release = ReleaseOf(digest, testing::ImportRuntime(Home(), archive));

  Outcome o = Prepare(release, *ctx_);
  EXPECT_EQ(o.code, "ok") << o.detail;
  EXPECT_EQ(o.detail, "");
  EXPECT_EQ(o.passed, 2);
  EXPECT_EQ(o.total, 2);
  EXPECT_FALSE(o.selection);
  ASSERT_TRUE(o.suite);
  std::string want = MustRun(
      {"sh", "-c",
       "(cat " + dir + "/evals/suite.yaml; printf '\\0input 6 in.txt 6\\0hello\\n') | sha256sum"});
  EXPECT_EQ(o.suite->digest, "sha256:" + want.substr(0, 64));
  ASSERT_EQ(o.suite->cases.size(), 2u);
  EXPECT_EQ(o.suite->cases[0], (CaseOutcome{.name = "c1", .passed = true}));

  // The release home holds the manifest, config, source and model; no
  // server child and no working folder is left.
  EXPECT_EQ(Blobs(ReleaseHome(Home(), release.id)).size(), 4u);
  EXPECT_TRUE(Blobs(ReleaseHome(Home(), release.id)).count(Hex(ReadTestFile(quiet))));
  EXPECT_EQ(AgentFolders(), std::vector<std::string>{});
  EXPECT_EQ(kelto::testing::ProcessesWith(Home()), std::vector<pid_t>{});
}

TEST(SuiteDigestTest, InputsAreFramed) {
  const std::string suite = "name: s\n";
  std::string want = suite + std::string("\0input 6 in.txt 6\0hello\n", 24);
  EXPECT_EQ(SuiteDigest(suite, {{"in.txt", "hello\n"}}), crypto::DigestOf(want)->str());
  EXPECT_EQ(SuiteDigest(suite, {}), crypto::DigestOf(suite)->str());
  // Framing keeps a path's end and the data's beginning apart.
  EXPECT_NE(SuiteDigest(suite, {{"a", "bc"}}), SuiteDigest(suite, {{"ab", "c"}}));
}

// Three candidates A (2 MiB), B (3 MiB) and C (12 MiB) on the llama-server
// stand-in under an 8 MB memory limit: B answers one case wrong, C does not
// fit.
class CandidatesTest : public PrepareTest {
 protected:
  void SetUp() override {
    PrepareTest::SetUp();
    a_ = Weights("a.gguf", 2 * kMiB, 'A');
    b_ = Weights("b.gguf", 3 * kMiB, 'B');
    c_ = Weights("c.gguf", 12 * kMiB, 'C');
    const std::string dir = Unit("support",
                                 "    candidates:\n      - source: " + a_ +
                                     "\n      - source: " + b_ + "\n      - source: " + c_ + "\n",
                                 Suite(3, /*shape_only=*/false));
    digest_ = peers_.Publish(dir, "builder", "1.0.0");
    runtime_ = StandInRuntime();
    // Every answer is "ok", but B's to the second case.
    WriteTestFile(
        peers_.tmp.Join("replies.json"),
        base::ToJSON(
            base::Json{
                {"replies",
                 {{{"model", Hex(ReadTestFile(b_))}, {"match", "Question 2"}, {"text", "wrong"}},
                  {{"text", "ok"}}}}},
            -1));
    env_.Set("KELTO_FAKE_REPLIES", peers_.tmp.Join("replies.json"));
    env_.Set("KELTO_FAKE_LOG", peers_.tmp.Join("fake.log"));
  }

  std::string a_, b_, c_, digest_, runtime_;
};

TEST_F(CandidatesTest, BestFittingCandidateIsKept) {
  const Release release = ReleaseOf(digest_, runtime_);
  Outcome o = Prepare(release, *ctx_, {.cgroup = MemoryLimit(8)});
  EXPECT_EQ(o.code, "ok") << o.detail;
  EXPECT_EQ(o.passed, 3);
  EXPECT_EQ(o.total, 3);
  ASSERT_TRUE(o.selection);
  EXPECT_EQ(Summary(*o.selection),
            a_ + " selected 3/3; " + b_ + " failed (tests) 2/3; " + c_ + " skipped (memory)");
  EXPECT_EQ(o.selection->model, a_);
  EXPECT_EQ(o.selection->layer, "sha256:" + Hex(ReadTestFile(a_)));
  EXPECT_EQ(o.selection->strategy, "best_eval_score");
  EXPECT_EQ(o.selection->candidates[0].tok_per_sec, 100);

  // C's layer was never fetched; B's was, and is gone again.
  std::vector<std::string> gets = BlobGets(peers_.service.Log());
  EXPECT_EQ(std::count(gets.begin(), gets.end(), Hex(ReadTestFile(c_))), 0);
  EXPECT_EQ(std::count(gets.begin(), gets.end(), Hex(ReadTestFile(b_))), 1);
  std::set<std::string> blobs = Blobs(ReleaseHome(Home(), release.id));
  EXPECT_TRUE(blobs.count(Hex(ReadTestFile(a_))));
  EXPECT_FALSE(blobs.count(Hex(ReadTestFile(b_))));
  EXPECT_FALSE(blobs.count(Hex(ReadTestFile(c_))));
  EXPECT_EQ(AgentFolders(), std::vector<std::string>{});
}

TEST_F(CandidatesTest, NothingFits) {
  Outcome o = Prepare(ReleaseOf(digest_, runtime_), *ctx_, {.cgroup = MemoryLimit(1)});
  EXPECT_EQ(o.code, "hardware");
  EXPECT_EQ(o.detail, "no candidate model can run on this host: " + a_ + " skipped (memory); " +
                          b_ + " skipped (memory); " + c_ + " skipped (memory)");
  ASSERT_TRUE(o.selection);
  // Only the unit's config was fetched, to read its candidates.
  EXPECT_EQ(BlobGets(peers_.service.Log()).size(), 1u);
}

TEST_F(CandidatesTest, InterruptedDuringTheSecondCandidate) {
  // B's first answer waits for a file that never comes; the test cancels
  // once B's server has been asked.
  WriteTestFile(peers_.tmp.Join("replies.json"),
                base::ToJSON(base::Json{{"replies",
                                         {{{"model", Hex(ReadTestFile(b_))},
                                           {"hold_file", peers_.tmp.Join("never")},
                                           {"text", "ok"}},
                                          {{"text", "ok"}}}}},
                             -1));
  auto ctx = ctx_->WithCancel();
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    const std::string b_hex = Hex(ReadTestFile(b_));
    while (!stop) {
      auto log = base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24);
      if (log && log->find(b_hex) != std::string::npos &&
          log->find("/v1/chat/completions", log->find(b_hex)) != std::string::npos) {
        ctx->Cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Outcome o = Prepare(ReleaseOf(digest_, runtime_), *ctx, {.cgroup = MemoryLimit(8)});
  stop = true;
  canceller.join();
  EXPECT_EQ(o.code, "cancelled");
  EXPECT_EQ(o.detail, "");
  ASSERT_TRUE(o.selection);
  EXPECT_EQ(o.selection->candidates[0].status, "passed");
  EXPECT_EQ(o.selection->candidates[0].passed, 3);
  EXPECT_EQ(o.selection->candidates[1].status, "");
  EXPECT_EQ(o.selection->candidates[2].status, "skipped");
  EXPECT_EQ(kelto::testing::ProcessesWith(Home()), std::vector<pid_t>{});
  EXPECT_EQ(AgentFolders(), std::vector<std::string>{});
}

// One model on the llama-server stand-in.
class OutcomesTest : public PrepareTest {
 protected:
  void SetUp() override {
    PrepareTest::SetUp();
    weights_ = Weights("m.gguf", 64 << 10, 'M');
    runtime_ = StandInRuntime();
    WriteTestFile(
        peers_.tmp.Join("replies.json"),
        base::ToJSON(
            base::Json{{"replies", {{{"match", "Question 2"}, {"text", "no"}}, {{"text", "ok"}}}}},
            -1));
    env_.Set("KELTO_FAKE_REPLIES", peers_.tmp.Join("replies.json"));
    env_.Set("KELTO_FAKE_LOG", peers_.tmp.Join("fake.log"));
  }

  Release Published(int cases, const std::string& extra = "") {
    const std::string dir =
        Unit("support", "    source: " + weights_ + "\n", Suite(cases, false), extra);
    return ReleaseOf(peers_.Publish(dir, "builder", "1.0.0"), runtime_);
  }

  std::string weights_, runtime_;
};

TEST_F(OutcomesTest, FailingCase) {
  Outcome o = Prepare(Published(3), *ctx_);
  EXPECT_EQ(o.code, "evaluation");
  EXPECT_EQ(o.detail, "failed: c2");
  EXPECT_EQ(o.passed, 2);
  EXPECT_EQ(o.total, 3);
  ASSERT_TRUE(o.suite);
  EXPECT_FALSE(o.suite->cases[1].passed);
}

TEST_F(OutcomesTest, AlteredRuntimeStartsNothing) {
  const Release release = Published(1);
  auto rt = runtime::Resolve(Home(), release.runtime_id);
  ASSERT_TRUE(rt);
  const std::string server = runtime::Abs(rt->path, rt->metadata.executable);
  std::string bytes = ReadTestFile(server);
  bytes[bytes.size() / 2] ^= 1;
  WriteTestFile(server, bytes);

  Outcome o = Prepare(release, *ctx_);
  EXPECT_EQ(o.code, "runtime");
  EXPECT_EQ(o.detail, "pinned fleet runtime is unavailable or corrupt");
  EXPECT_FALSE(base::Exists(peers_.tmp.Join("fake.log"))) << "a server was started";
  EXPECT_FALSE(base::Exists(ReleaseHome(Home(), release.id)));
}

TEST_F(OutcomesTest, MissingRuntimeAndOtherPlatforms) {
  Release release = Published(1);
  release.runtime_id = "llama.cpp/b1/linux/amd64/" + std::string(64, 'f');
  Outcome missing = Prepare(release, *ctx_);
  EXPECT_EQ(missing.code, "runtime");
  EXPECT_EQ(missing.detail, "pinned fleet runtime is unavailable or corrupt");

  for (HostPlatform other : {HostPlatform{"windows", "amd64"}, HostPlatform{"linux", "arm64"}}) {
    Outcome o = Prepare(Published(1), *ctx_, {.platform = other});
    EXPECT_EQ(o.code, "runtime") << other.os << "/" << other.arch;
    EXPECT_EQ(o.detail, "fleet execution requires Linux amd64");
  }
  EXPECT_FALSE(base::Exists(Root(Home()))) << "nothing is written";
}

TEST_F(OutcomesTest, ModelBlobChangedOnDisk) {
  const Release release = Published(1);
  // A model blob already in the release home is not fetched again; one
  // whose bytes changed is caught by the offline check, removed and
  // fetched again.
  const std::string hex = Hex(ReadTestFile(weights_));
  const std::string blob = ReleaseHome(Home(), release.id) + "/units/blobs/sha256/" + hex;
  std::string bytes = ReadTestFile(weights_);
  bytes[100] ^= 1;
  WriteTestFile(blob, bytes);
  Outcome o = Prepare(release, *ctx_);
  EXPECT_EQ(o.code, "ok") << o.detail;
  EXPECT_EQ(Hex(ReadTestFile(blob)), hex);
  std::vector<std::string> gets = BlobGets(peers_.service.Log());
  EXPECT_EQ(std::count(gets.begin(), gets.end(), hex), 1);

  // The offline check itself removes a blob that does not match, so that
  // the next pull fetches it.
  WriteTestFile(blob, bytes);
  auto st = store::OpenRoot(ReleaseHome(Home(), release.id));
  ASSERT_TRUE(st);
  auto checked = CheckCandidate(*ctx_, *st, {"sha256:" + hex}, release);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "artifact integrity check failed");
  EXPECT_FALSE(base::Exists(blob)) << "the damaged blob was kept";
}

TEST_F(OutcomesTest, ArtifactRefusals) {
  // Not sealed: the artifact's shape is refused before any layer comes.
  const std::string linked = peers_.tmp.Join("linked");
  kelto::testing::WriteUnit(linked, "support", "2.0.0",
                            "models:\n  - id: main\n    source: " + weights_ +
                                "\nentrypoint:\n  system_prompt: Be brief.\n");
  auto built = peers_.Kelto("builder", {"build", linked}, {}, false);
  ASSERT_EQ(built.status, 0) << built.err;
  auto pushed = peers_.Kelto(
      "builder", {"push", "support:2.0.0", peers_.registry.Host() + "/acme/support:2.0.0"}, {},
      false);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  std::string sum = MustRun({"sh", "-c",
                             "skopeo inspect --raw --tls-verify=false docker://" +
                                 peers_.registry.Host() + "/acme/support:2.0.0 | sha256sum"});
  Outcome unsealed = Prepare(ReleaseOf("sha256:" + sum.substr(0, 64), runtime_), *ctx_);
  EXPECT_EQ(unsealed.code, "artifact");
  EXPECT_EQ(unsealed.detail, "fleet release requires sealed model weights");

  Outcome absent = Prepare(ReleaseOf("sha256:" + std::string(64, '5'), runtime_), *ctx_);
  EXPECT_EQ(absent.code, "artifact");
  EXPECT_EQ(absent.detail, "fleet artifact download failed");
}

TEST_F(OutcomesTest, DocumentsAppWithoutDocuments) {
  // A documents app must ship its documents: the offline check refuses it.
  const Release release = Published(1, "capabilities: [documents]\n");
  Outcome o = Prepare(release, *ctx_);
  EXPECT_EQ(o.code, "artifact");
  EXPECT_EQ(o.detail,
            "offline package is incomplete for linux/amd64/cpu:\n  - a documents release answers "
            "from the documents it ships; list them in documents.sources");

  // Opened all the same, it has nothing to answer its suite from: a
  // finding about the release, whatever engine would run it.
  auto agent = OpenAgent(*ctx_, Home(), release, "");
  ASSERT_TRUE(agent) << agent.error().message();
  auto suite = LoadAcceptanceSuite((*agent)->Dir());
  ASSERT_TRUE(suite) << suite.error().message();
  auto tested = (*agent)->Test(*ctx_, suite->suite, suite->digest);
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_EQ(tested->outcome.code, "evaluation");
  EXPECT_EQ(tested->outcome.detail,
            "the acceptance suite lists no documents and the release ships none");
  EXPECT_TRUE(tested->outcome.judged);
  EXPECT_TRUE(tested->hard_failure);
  const std::string dir = (*agent)->Dir();
  agent->reset();
  EXPECT_FALSE(base::Exists(dir));
}

TEST_F(OutcomesTest, DeadlineDuringTheTest) {
  WriteTestFile(
      peers_.tmp.Join("replies.json"),
      base::ToJSON(
          base::Json{{"replies", {{{"hold_file", peers_.tmp.Join("never")}, {"text", "ok"}}}}},
          -1));
  const Release release = Published(1);
  auto ctx = ctx_->WithTimeout(std::chrono::seconds(4));
  Outcome o = Prepare(release, *ctx);
  EXPECT_EQ(o.code, "cancelled");
  EXPECT_EQ(o.detail, "");
  EXPECT_EQ(kelto::testing::ProcessesWith(Home()), std::vector<pid_t>{});
  EXPECT_EQ(AgentFolders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::fleet
