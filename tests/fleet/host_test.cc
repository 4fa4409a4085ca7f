// The host's fleet commands through the real kelto binary against the
// fleet service stand-in: enrollment, status and the serve-mode key, the
// update loop's flags, signals and lock, and a rollout to two hosts on the
// real llama.cpp; and the host side's refusals on other platforms.

#include "fleet/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/attest.h"
#include "fleet/state.h"
#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using testing::FleetPeers;
using testing::ModeOf;

// This counts newline characters only, so a final line still being written is not counted until
// its '\n' arrives.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class HostTest : public ::testing::Test {
 protected:
  // Each test starts only if both the registry and the service came up.
  void SetUp() override { ASSERT_TRUE(peers_.ok()); }

  kelto::testing::CmdResult Fleet(const std::string& home, std::vector<std::string> args,
                                  std::map<std::string, std::string> extra = {}) {
    // Callers pass only the subcommand. TMPDIR is set to the fixture's own folder so tests can
    // check it for leftover temporary files, but a TMPDIR in `extra` still wins because emplace
    // does not overwrite.
    args.insert(args.begin(), "fleet");
    extra.emplace("TMPDIR", Tmp());
    return peers_.Kelto(home, args, extra);
  }

  // Enrolls tmp/<home> as `name`.
  void Join(const std::string& home, const std::string& name) {
    auto r = Fleet(home, {"join", peers_.Reference(), "--name", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // This maps a short home name such as "h1" to its absolute path inside the fixture's temporary
  // folder.
  std::string Home(const std::string& home) const { return peers_.tmp.Join(home); }

  // Every helper that needs the folder goes through this call, so the folder exists whichever of
  // them runs first.
  std::string Tmp() {
    const std::string dir = peers_.tmp.Join("tmp");
    EXPECT_TRUE(base::MakeDirs(dir, 0700));
    return dir;
  }

  FleetPeers peers_;
};

// After a join, the fleet root must be 0700, and the enrollment and host key must each be 0600.
TEST_F(HostTest, JoinStatusAndKey) {
  auto joined = Fleet("h1", {"join", peers_.Reference(), "--name", "h1"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  const std::string enrollment_file = EnrollmentPath(Home("h1"));
  EXPECT_EQ(ModeOf(Root(Home("h1"))), 0700u);
  EXPECT_EQ(ModeOf(enrollment_file), 0600u);
  EXPECT_EQ(ModeOf(HostKeyPath(Home("h1"))), 0600u);
  auto e = LoadEnrollment(Home("h1"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->name, "h1");
  EXPECT_EQ(e->channel, "production");
  EXPECT_EQ(e->repository, peers_.Reference());

  // The service got the key's public half.
  auto key = LoadHostKey(Home("h1"));
  ASSERT_TRUE(key);
  // No request has been made since the join, so the last body the service saw is the enrollment
  // request.
  auto sent = base::ParseJSON(peers_.service.LastBody());
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["publicKey"], EncodePublicKey(key->public_key));
  EXPECT_EQ((*sent)["repository"], "support");
  EXPECT_EQ((*sent)["hardware"]["os"], "linux");

  auto status = Fleet("h1", {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  const std::string fingerprint = Fingerprint(EncodePublicKey(key->public_key));
  // The status output is compared byte for byte. Keys come in sorted order, and "active" and
  // "previous" are null because nothing has been released yet.
  EXPECT_EQ(status.out,
            "{\"active\":null,\"channel\":\"production\",\"hostID\":\"" + e->host_id +
                "\",\"hostKey\":\"" + fingerprint +
                "\",\"lastCode\":\"\",\"name\":\"h1\",\"previous\":null,\"reportPending\":false,"
                "\"repository\":\"" +
                peers_.Reference() + "\"}\n");
  EXPECT_NE(joined.out.find(fingerprint), std::string::npos) << joined.out;

  // Two runs must print the same 48 bytes, so the printed key depends only on the stored host key.
  auto k1 = Fleet("h1", {"key"});
  auto k2 = Fleet("h1", {"key"});
  EXPECT_EQ(k1.out.size(), 48u) << k1.out;
  EXPECT_EQ(k1.out, k2.out);

  // The host token must appear in neither stdout nor stderr of any of these commands.
  for (const auto& r : {joined, status, k1})
    EXPECT_EQ((r.out + r.err).find(e->token), std::string::npos) << "the host token was shown";
}

TEST_F(HostTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string kNames = "kelto: a valid --name and --channel are required\n";
  const std::string kRange = "kelto: timeout must be 1s-1h and interval at least 5s\n";
  const std::string kEnroll = "kelto: enroll this host with kelto fleet join first\n";
  // Every case runs in the home "none", which was never joined. Flag checks come first, so an
  // out-of-range timeout or interval gives kRange, while the boundary values 1s, 1h and 5s pass
  // and reach the enrollment check. run -p hi fails on the missing active release rather than on
  // enrollment.
  const Case cases[] = {
      {{"join", peers_.Reference(), "--name", "a/b"}, kNames},
      {{"join", peers_.Reference(), "--name", "-x"}, kNames},
      {{"join", peers_.Reference(), "--name", "h1", "--channel", "Prod"}, kNames},
      {{"join", peers_.Reference()}, "kelto: required flag(s) \"name\" not set\n"},
      {{"status"}, "kelto: this KeltoVan home has no readable fleet enrollment\n"},
      {{"key"}, kEnroll},
      {{"sync"}, kEnroll},
      {{"sync", "--timeout", "500ms"}, kRange},
      {{"sync", "--timeout", "2h"}, kRange},
      {{"watch", "--interval", "4s"}, kRange},
      {{"sync", "--timeout", "1s"}, kEnroll},
      {{"sync", "--timeout", "1h", "--interval", "5s"}, kEnroll},
      {{"watch", "--timeout", "1h0m0s", "--interval", "5s"}, kEnroll},
      {{"run"}, "kelto: required flag(s) \"prompt\" not set\n"},
      {{"run", "-p", "hi"}, "kelto: no fleet release is active on this host\n"},
      {{"run", "-p", "hi", "-n", "0"}, "kelto: --max-tokens must be at least 1\n"},
      {{"run", "-p", "hi", "--max-tokens", "-5"}, "kelto: --max-tokens must be at least 1\n"},
      {{"run", "-p", ""}, "kelto: --prompt is empty: give the question to send\n"},
  };
  // Every refusal must print nothing on stdout, the exact message on stderr, and exit with status
  // 1.
  for (const Case& c : cases) {
    auto r = Fleet("none", c.args);
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "") << base::Join(c.args, " ");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(HostTest, HelpListsTheCommandsInOrder) {
  auto r = kelto::testing::RunKelto({"fleet", "--help"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> names;
  // A row is a two-space indent, a lowercase name, spaces, then a capital letter starting the
  // description. This picks the command names out of help text in the order they are listed.
  std::regex row("\n  ([a-z]+) +[A-Z]");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), row);
       it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1].str());
  EXPECT_EQ(names, (std::vector<std::string>{"join", "sync", "watch", "run", "status", "list",
                                             "release", "rollback", "pause", "remove", "serve",
                                             "key", "record", "verify"}))
      << r.out;
}

// A 5s interval is the smallest one allowed. Waiting for two complete lines means two cycles have
// run before the interrupt.
TEST_F(HostTest, WatchEndsOnInterruptAfterItsCycles) {
  Join("h1", "h1");
  const std::string out = peers_.tmp.Join("watch.out"), err = peers_.tmp.Join("watch.err");
  auto child = kelto::testing::StartKelto(
      {"fleet", "watch", "--interval", "5s"},
      kelto::testing::WithoutRegistryEnv({{"KELTOVAN_HOME", Home("h1")}}), out, err);
  ASSERT_TRUE(child);
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return Lines(base::ReadFileLimited(out, 1 << 20).value_or("")) >= 2;
  })) << ReadTestFile(err);
  // SIGINT must end watch with a success status and an empty stderr, and each cycle must have
  // printed one line.
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
  EXPECT_EQ(ReadTestFile(out), "{\"status\":\"current\"}\n{\"status\":\"current\"}\n");
  EXPECT_EQ(ReadTestFile(err), "");
}

TEST_F(HostTest, SecondJoinNeedsReplace) {
  Join("h1", "h1");
  auto first = LoadEnrollment(Home("h1"));
  ASSERT_TRUE(first);
  const std::string key = ReadTestFile(HostKeyPath(Home("h1")));
  // What the first enrollment ran and had yet to report.
  State state;
  // This state mimics a host that ran a release and has a report still pending, along with that
  // release's folder, so the test can check whether the replace drops them.
  state.last_code = "ok";
  state.pending = Evaluation{.release_id = "0a1b2c3d-0000-4000-8000-000000000001", .code = "ok"};
  ASSERT_TRUE(WritePrivate(StatePath(Home("h1")), state));
  WriteTestFile(ReleaseHome(Home("h1"), "0a1b2c3d-0000-4000-8000-000000000001") + "/outcome.json",
                "{}");

  // Without --replace, the join must fail and leave the key, the enrollment and the state exactly
  // as they were.
  auto again = Fleet("h1", {"join", peers_.Reference(), "--name", "h2", "--channel", "beta"});
  EXPECT_EQ(again.err, "kelto: this host is already enrolled as h1 (host " + first->host_id +
                           "); give --replace to enroll it again in its place, which drops its "
                           "releases and state (the old host stays registered until kelto fleet "
                           "remove)\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ReadTestFile(HostKeyPath(Home("h1"))), key);
  EXPECT_EQ(LoadEnrollment(Home("h1"))->host_id, first->host_id);
  EXPECT_TRUE(base::Exists(StatePath(Home("h1"))));

  // With --replace, the host gets a new ID and key, and its state and releases folder are removed.
  auto replaced =
      Fleet("h1", {"join", peers_.Reference(), "--name", "h2", "--channel", "beta", "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  auto second = LoadEnrollment(Home("h1"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->host_id, first->host_id);
  EXPECT_EQ(second->name, "h2");
  EXPECT_EQ(second->channel, "beta");
  EXPECT_NE(ReadTestFile(HostKeyPath(Home("h1"))), key);
  EXPECT_FALSE(base::Exists(StatePath(Home("h1"))));
  EXPECT_FALSE(base::Exists(base::JoinPath(Root(Home("h1")), "releases")));
  auto status = Fleet("h1", {"status"});
  EXPECT_NE(status.out.find("\"active\":null"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"reportPending\":false"), std::string::npos) << status.out;
}

// A desired release in the host's channel, the fault the stand-in answers
// the next check-in with.
std::string DesiredBody(const std::string& channel) {
  // The desired release is serialized first and then nested as a string under "body", which is the
  // form the service's fault control answers the next check-in with.
  base::Json desired = {{"desired",
                         {{"id", "0a1b2c3d-0000-4000-8000-000000000001"},
                          {"repository", "support"},
                          {"channel", channel},
                          {"digest", "sha256:" + std::string(64, 'a')},
                          {"runtimeID", testing::SomeRuntimeID()},
                          {"status", "canary"},
                          {"previousID", nullptr},
                          {"canaryHosts", nullptr},
                          {"createdAt", "2025-01-01T00:00:00Z"}}},
                        {"activate", true}};
  return base::ToJSON(base::Json{{"body", base::ToJSON(desired, -1)}}, -1);
}

// Each case spoils the host key in one way and then checks that sync stops before it prepares
// anything or records a report.
TEST_F(HostTest, UnreadableHostKeyStopsTheCycle) {
  Join("h1", "h1");
  const std::string path = HostKeyPath(Home("h1"));
  const std::string key = ReadTestFile(path);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  } cases[] = {
      {"readable by others", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); },
       "fleet state must be a private regular file"},
      {"missing", [&] { ASSERT_TRUE(base::RemoveFile(path)); }, ""},
      {"not a key", [&] { WriteTestFile(path, "{\"seed\": \"c2hvcnQ=\"}"); },
       "invalid fleet host key"},
  };
  // The fault is set again for every case because it answers only the next check-in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    peers_.service.Control("fault", DesiredBody("production"));
    auto r = Fleet("h1", {"sync"});
    EXPECT_EQ(r.out, "{\"status\":\"\"}\n");
    EXPECT_TRUE(r.err.starts_with("kelto: cannot sign this host's reports with " + path + ": "))
        << r.err;
    // The "missing" case has no fixed cause, so only the message prefix is checked for it.
    if (!c.cause.empty()) {
      EXPECT_TRUE(r.err.ends_with(": " + c.cause + "\n")) << r.err;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(base::Exists(base::JoinPath(Root(Home("h1")), "releases"))) << "it prepared";
    auto state = LoadState(Home("h1"));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->pending) << "an unsigned report waits";
    (void)base::RemoveFile(path);
    WriteTestFile(path, key);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
}

// The release is for beta while the host is in production, so it must be refused.
TEST_F(HostTest, DesiredReleaseOfAnotherChannelIsRefused) {
  Join("h1", "h1");
  State before;
  before.last_code = "ok";
  ASSERT_TRUE(WritePrivate(StatePath(Home("h1")), before));
  peers_.service.Control("fault", DesiredBody("beta"));
  // The state is read after the fault is set and before sync, and it must still be byte-identical
  // after the refusal.
  const std::string state = ReadTestFile(StatePath(Home("h1")));
  auto r = Fleet("h1", {"sync"});
  EXPECT_EQ(r.out, "{\"status\":\"\"}\n");
  EXPECT_EQ(r.err, "kelto: invalid fleet release or assignment\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadTestFile(StatePath(Home("h1"))), state);
  EXPECT_FALSE(base::Exists(base::JoinPath(Root(Home("h1")), "releases")));
}

// A host enrolled in h1 with the llama-server stand-in's runtime and a
// release of a one-model unit whose answers wait for a file that never
// comes, so that its preparation lasts until it is stopped.
class HeldPreparationTest : public HostTest {
 protected:
  // The fake llama programs are packed and imported into h1, and the imported ID must equal the
  // packer's ID. The single reply waits on a file that is never created, so the eval suite's
  // request hangs.
  void SetUp() override {
    HostTest::SetUp();
    Join("h1", "h1");
    const std::string archive = peers_.tmp.Join("stand-in.tar.gz");
    const std::string id =
        testing::PackRuntime(testing::StandInLlamaBin(peers_.tmp.path()), archive);
    ASSERT_EQ(testing::ImportRuntime(Home("h1"), archive), id);
    auto released =
        peers_.PublishRelease("1.0.0", std::string(4096, 'm'), "hi", id, {{"TMPDIR", Tmp()}});
    ASSERT_EQ(released.status, 0) << released.err;
    WriteTestFile(
        peers_.tmp.Join("replies.json"),
        base::ToJSON(
            base::Json{{"replies", {{{"hold_file", peers_.tmp.Join("never")}, {"text", "ok"}}}}},
            -1));
    env_ = {{"KELTO_FAKE_REPLIES", peers_.tmp.Join("replies.json")},
            {"KELTO_FAKE_LOG", peers_.tmp.Join("fake.log")},
            {"KELTO_FAKE_LOAD_MS", "50"},
            {"TMPDIR", Tmp()}};
  }

  // Starts `kelto fleet sync` on h1; gives it once its engine was asked.
  platform::Child StartHeldSync(const std::string& out, const std::string& err) {
    // The fixture map is copied so that adding KELTOVAN_HOME does not change it for later starts.
    auto env = env_;
    env["KELTOVAN_HOME"] = Home("h1");
    auto child = kelto::testing::StartKelto({"fleet", "sync"},
                                            kelto::testing::WithoutRegistryEnv(env), out, err);
    EXPECT_TRUE(child) << child.error().message();
    // The fake's log showing the chat request means preparation has reached the engine and is
    // blocked on the held reply.
    EXPECT_TRUE(kelto::testing::WaitUntil([&] {
      return base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 20)
                 .value_or("")
                 .find("/v1/chat/completions") != std::string::npos;
    })) << ReadTestFile(err);
    return child ? std::move(*child) : platform::Child();
  }

  std::map<std::string, std::string> env_;
};

TEST_F(HeldPreparationTest, TerminatedDuringPreparation) {
  const std::string out = peers_.tmp.Join("sync.out"), err = peers_.tmp.Join("sync.err");
  platform::Child child = StartHeldSync(out, err);
  ASSERT_TRUE(child.running());
  // SIGTERM arrives while the reply is still held. sync must exit unsuccessfully and print one
  // cancelled result with a 36-character release ID.
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  auto status = child.Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
  const std::string line = ReadTestFile(out);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\{"status":"cancelled","releaseID":"[0-9a-f-]{36}","code":"cancelled"\}
)"))) << line
      << ReadTestFile(err);
  // No process may remain for h1's home afterwards, and no kelto-fleet- entry may be left in
  // TMPDIR.
  EXPECT_EQ(kelto::testing::ProcessesWith(Home("h1")), std::vector<pid_t>{});
  auto leftovers = base::ReadDirNamesIfAny(Tmp());
  ASSERT_TRUE(leftovers);
  for (const auto& name : *leftovers) EXPECT_FALSE(name.starts_with("kelto-fleet-")) << name;
  auto state = LoadState(Home("h1"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_code, "cancelled");
  // Stopped, it judged nothing: the service is not told it failed.
  EXPECT_FALSE(state->pending);
}

TEST_F(HeldPreparationTest, SecondSyncFailsAtOnceOnTheLock) {
  const std::string out = peers_.tmp.Join("sync.out"), err = peers_.tmp.Join("sync.err");
  platform::Child first = StartHeldSync(out, err);
  ASSERT_TRUE(first.running());
  // The state is captured while the first sync holds the lock, so the check below proves the
  // second sync changed nothing.
  const std::string state = base::ReadFileLimited(StatePath(Home("h1")), 1 << 20).value_or("");
  // This sync does not wait. It fails at once, naming the lock file.
  auto second = Fleet("h1", {"sync"});
  EXPECT_EQ(second.out, "{\"status\":\"\"}\n");
  EXPECT_EQ(second.err, "kelto: another fleet command is using this host's fleet files (" +
                            base::JoinPath(Root(Home("h1")), "lock") +
                            "); try again when it has finished\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(base::ReadFileLimited(StatePath(Home("h1")), 1 << 20).value_or(""), state);
  ::kill(first.pid(), SIGTERM);
  (void)first.Wait();
}

TEST(HostPlatformTest, OtherPlatformsRefuse) {
  kelto::testing::TempHome home;
  // None of these three platforms is linux/amd64, so each of them must be refused.
  for (HostPlatform other : {HostPlatform{"windows", "amd64"}, HostPlatform{"linux", "arm64"},
                             HostPlatform{"darwin", "arm64"}}) {
    auto lock = Lock(home.path(), other);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "fleet enrollment and updates require Linux amd64");

    // If Sync checks in, this control fails the test, so the refusal must happen before the
    // service is contacted.
    struct NoControl : Control {
      base::Status Checkin(const base::Context&, const fleet::Checkin&, Desired*) override {
        ADD_FAILURE() << "checked in";
        return base::Ok();
      }
    } control;
    auto ctx = base::Context::Background();
    auto r = Sync(*ctx, home.path(), control, Hardware{}, NativePrepare(home.path()), other);
    EXPECT_FALSE(r.ok());
    // A refused Sync still holds an empty Result next to its error.
    EXPECT_EQ(r.value(), Result{});
    EXPECT_EQ(r.error().message(), "fleet enrollment and updates require Linux amd64");

    auto ran = fleet::Run(*ctx, home.path(), "hi", 8, other);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "fleet enrollment and updates require Linux amd64");

    // CheckJoin takes the platform from the request's hardware, and its message names enrollment
    // only.
    auto join = CheckJoin(JoinRequest{
        .name = "h1", .channel = "production", .hardware = {.os = other.os, .arch = other.arch}});
    ASSERT_FALSE(join);
    EXPECT_EQ(join.error().message(), "fleet enrollment requires Linux amd64");
  }
  // None of the refusals may create the fleet root inside the home.
  EXPECT_FALSE(base::Exists(Root(home.path())));
}

}  // namespace
}  // namespace kelto::fleet
