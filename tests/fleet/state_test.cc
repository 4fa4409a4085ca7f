// The host's private fleet files: how they are written, what reading
// refuses, the loaders and the serve-mode API key.

#include "fleet/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/client.h"
#include "fleet/host.h"
#include "fleet/prefixes.h"
#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ErrorOf;
using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using testing::ModeOf;

void WritePrivateText(const std::string& path, std::string_view text, mode_t mode = 0600) {
  WriteTestFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

Enrollment GoodEnrollment() {
  return Enrollment{.host_id = "0a1b2c3d-0000-4000-8000-00000000000f",
                    .name = "edge-1",
                    .repository = "127.0.0.1:5000/acme/support",
                    .channel = "production",
                    .token = std::string(kHostTokenPrefix) + std::string(43, 'Z')};
}

// The names in `dir` that begin ".fleet-".
std::set<std::string> Temporaries(const std::string& dir) {
  std::set<std::string> out;
  auto names = base::ReadDirNamesIfAny(dir);
  if (names)
    for (const auto& n : *names)
      if (n.starts_with(".fleet-")) out.insert(n);
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  std::string Home() const { return home_.path(); }
  kelto::testing::TempHome home_;
};

TEST_F(StateTest, WrittenPrivatelyAndReadBack) {
  State s;
  s.last_code = "ok";
  s.pending = Evaluation{
      .release_id = "r", .status = "tested", .passed = 2, .total = 3, .code = "evaluation"};
  ASSERT_TRUE(WritePrivate(StatePath(Home()), s));
  EXPECT_EQ(ModeOf(Root(Home())), 0700u);
  EXPECT_EQ(ModeOf(StatePath(Home())), 0600u);
  EXPECT_EQ(ReadTestFile(StatePath(Home())),
            "{\n  \"active\": null,\n  \"previous\": null,\n  \"pending\": {\n"
            "    \"releaseID\": \"r\",\n    \"status\": \"tested\",\n    \"passed\": 2,\n"
            "    \"total\": 3,\n    \"code\": \"evaluation\"\n  },\n  \"lastCode\": \"ok\"\n}\n");
  auto back = LoadState(Home());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(Temporaries(Root(Home())).empty());
}

TEST_F(StateTest, MissingFiles) {
  auto state = LoadState(Home());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, State{});
  auto enrollment = LoadEnrollment(Home());
  ASSERT_FALSE(enrollment);
  EXPECT_TRUE(enrollment.error().Is(base::Code::kNotFound)) << enrollment.error().message();
}

TEST_F(StateTest, HostileFiles) {
  const std::string path = StatePath(Home());
  const std::string target = Root(Home()) + "/elsewhere.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  };
  const std::string huge_ok = "{\"lastCode\":\"" + std::string((1 << 20) - 15, 'x') + "\"}";
  const Case cases[] = {
      {"group-readable", [&] { WritePrivateText(path, "{}", 0640); },
       "fleet state must be a private regular file"},
      {"other-writable", [&] { WritePrivateText(path, "{}", 0602); },
       "fleet state must be a private regular file"},
      {"symbolic link to a private file",
       [&] {
         WritePrivateText(target, "{}");
         ASSERT_TRUE(base::Symlink(target, path));
       },
       "fleet state must be a private regular file"},
      {"folder", [&] { ASSERT_TRUE(base::MakeDirs(path, 0700)); },
       "fleet state must be a private regular file"},
      {"one byte over 1 MiB", [&] { WritePrivateText(path, huge_ok + " "); },
       "fleet state is too large"},
      {"not JSON", [&] { WritePrivateText(path, "{\"active\":"); }, "invalid fleet state"},
      {"JSON of another shape", [&] { WritePrivateText(path, "[]"); }, "invalid fleet state"},
      {"a field of the wrong kind", [&] { WritePrivateText(path, R"({"lastCode":7})"); },
       "invalid fleet state"},
      {"exactly 1 MiB", [&] { WritePrivateText(path, huge_ok); }, nullptr},
  };
  ASSERT_EQ(huge_ok.size(), 1u << 20);
  for (const Case& c : cases) {
    (void)base::RemoveAll(Root(Home()));
    ASSERT_TRUE(base::MakeDirs(Root(Home()), 0700));
    c.make();
    auto got = LoadState(Home());
    EXPECT_EQ(ErrorOf(got), c.error ? c.error : "(no error)") << c.what;
  }
}

TEST_F(StateTest, Enrollment) {
  ASSERT_TRUE(WritePrivate(EnrollmentPath(Home()), GoodEnrollment()));
  auto e = LoadEnrollment(Home());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, GoodEnrollment());

  struct Case {
    const char* what;
    void (*change)(Enrollment&);
    const char* error;
  };
  const Case cases[] = {
      {"host ID", [](Enrollment& x) { x.host_id = "host-1"; }, "invalid fleet enrollment"},
      {"name", [](Enrollment& x) { x.name = "../edge"; }, "invalid fleet enrollment"},
      {"channel", [](Enrollment& x) { x.channel = "Prod"; }, "invalid fleet enrollment"},
      {"token prefix", [](Enrollment& x) { x.token[0] = 'x'; }, "invalid fleet enrollment"},
      {"token length", [](Enrollment& x) { x.token.pop_back(); }, "invalid fleet enrollment"},
      {"repository", [](Enrollment& x) { x.repository = "127.0.0.1:5000/acme"; },
       "repository must be registry/organization/repository, without a tag or digest"},
      {"registry", [](Enrollment& x) { x.repository = "u@h/acme/support"; },
       "invalid registry host"},
  };
  for (const Case& c : cases) {
    Enrollment bad = GoodEnrollment();
    c.change(bad);
    ASSERT_TRUE(WritePrivate(EnrollmentPath(Home()), bad));
    EXPECT_EQ(ErrorOf(LoadEnrollment(Home())), c.error) << c.what;
  }
}

TEST_F(StateTest, FailedWriteKeepsTheOldFile) {
  const std::string path = StatePath(Home());
  State old;
  old.last_code = "ok";
  ASSERT_TRUE(WritePrivate(path, old));
  const std::string before = ReadTestFile(path);

  // A child whose files may not grow past 64 bytes cannot write the new
  // document; root included.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    State big;
    big.last_code = std::string(4096, 'x');
    ::_exit(WritePrivate(path, big) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write should have failed";
  EXPECT_EQ(ReadTestFile(path), before);
  EXPECT_TRUE(Temporaries(Root(Home())).empty());

  // A rename that cannot happen (a folder holds the name) leaves nothing.
  ASSERT_TRUE(base::MakeDirs(APIKeyPath(Home()) + "/x", 0700));
  EXPECT_FALSE(WritePrivate(APIKeyPath(Home()), old));
  EXPECT_TRUE(Temporaries(Root(Home())).empty());
}

TEST_F(StateTest, APIKeyIsMadeOnce) {
  auto first = APIKey(Home());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 47u);
  EXPECT_TRUE(first->starts_with(kAPIKeyPrefix)) << *first;
  EXPECT_EQ(
      first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                               kAPIKeyPrefix.size()),
      std::string::npos);
  EXPECT_EQ(ModeOf(APIKeyPath(Home())), 0600u);
  auto second = APIKey(Home());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(StateTest, ShortAPIKeyIsRefusedAndKept) {
  const std::string text =
      "{\"key\": \"" + std::string(kAPIKeyPrefix) + std::string(42, 'k') + "\"}\n";
  WritePrivateText(APIKeyPath(Home()), text);
  EXPECT_EQ(ErrorOf(APIKey(Home())), "invalid fleet API key file");
  EXPECT_EQ(ReadTestFile(APIKeyPath(Home())), text);
  WritePrivateText(APIKeyPath(Home()), text, 0644);
  EXPECT_EQ(ErrorOf(APIKey(Home())), "fleet state must be a private regular file");
}

TEST_F(StateTest, ConcurrentFirstKeysAgree) {
  constexpr int kProcs = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcs; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)::read(go[0], &c, 1);  // all start together
      auto key = APIKey(Home());
      std::string line = key ? *key : "error: " + key.error().message();
      (void)::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  std::set<std::string> keys;
  for (auto [pid, fd] : children) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    keys.insert(got);
  }
  ASSERT_EQ(keys.size(), 1u) << *keys.begin() << " / " << *keys.rbegin();
  auto now = APIKey(Home());
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, *keys.begin());
  EXPECT_TRUE(Temporaries(Root(Home())).empty());
}

// A control service that wants one release on the host, not yet to be
// activated, and keeps every check-in.
class OneRelease : public Control {
 public:
  base::Status Checkin(const base::Context&, const fleet::Checkin& checkin,
                       Desired* desired) override {
    checkins.push_back(checkin);
    *desired = Desired{.release = release};
    return base::Ok();
  }

  Release release{.id = "0a1b2c3d-0000-4000-8000-000000000001",
                  .repository = "support",
                  .channel = "production",
                  .digest = "sha256:" + std::string(64, 'a'),
                  .runtime_id = "llama.cpp/b4600/linux/amd64/" + std::string(64, 'e'),
                  .status = "canary"};
  std::vector<fleet::Checkin> checkins;
};

// The update cycle over what it keeps in the host's files, with a
// preparation that gives a set outcome.
class CycleTest : public StateTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WritePrivate(EnrollmentPath(Home()), GoodEnrollment()));
    auto pair = crypto::Ed25519Generate();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(WritePrivateJson(HostKeyPath(Home()),
                                 base::Json{{"seed", base::Base64Encode(pair->seed)}}));
  }

  // One cycle on `ram_mb` MB in which preparing the release (counted)
  // runs `during` and finds `found`.
  base::Result<Result> CycleWith(const Outcome& found, int64_t ram_mb,
                                 const std::function<void()>& during = {},
                                 const RetryPolicy& retry = {},
                                 const base::Context* ctx = nullptr) {
    PrepareFn prepare = [&](const base::Context&, const Enrollment&, const Release&,
                            const BeforeTest&) {
      ++prepared_;
      if (during) during();
      return found;
    };
    return Cycle(ctx ? *ctx : *ctx_, Home(), control_,
                 Hardware{.os = "linux", .arch = "amd64", .cores = 4, .ram_mb = ram_mb}, prepare,
                 {}, retry);
  }

  // What the host keeps of the release's last preparation.
  base::Json Kept() {
    auto text = base::ReadFileLimited(OutcomePath(Home(), control_.release.id), 1 << 20);
    return text ? base::ParseJSON(*text).value_or(base::Json()) : base::Json();
  }

  // The reports of the release the service was sent.
  int Reports() {
    int n = 0;
    for (const auto& c : control_.checkins)
      if (c.report && c.report->release_id == control_.release.id) ++n;
    return n;
  }

  static Outcome Failed(std::string_view code, bool judged, bool candidates) {
    Outcome o = Outcome::Of(code, "failed: c1");
    o.total = 1;
    o.judged = judged;
    if (candidates)
      o.selection =
          Selection{.strategy = "best_eval_score",
                    .candidates = {CandidateResult{.source = "m.gguf",
                                                   .layer = "sha256:" + std::string(64, 'b'),
                                                   .size_mb = 2,
                                                   .status = "failed",
                                                   .reason = "tests"}}};
    return o;
  }

  base::ContextPtr ctx_ = base::Context::Background();
  OneRelease control_;
  int prepared_ = 0;
};

TEST_F(CycleTest, KeptFailureHoldsOnlyOnItsMemory) {
  struct Case {
    const char* name;
    Outcome found;
    int64_t next_mb;  // the first cycle ran on 8000 MB
    bool prepared_again;
  } cases[] = {
      {"judged failure of one model, more memory", Failed("evaluation", true, false), 16000, false},
      {"judged failure among candidates, same memory", Failed("evaluation", true, true), 8000,
       false},
      {"judged failure among candidates, more memory", Failed("evaluation", true, true), 16000,
       true},
      {"no candidate fits, more memory", Failed("hardware", true, true), 16000, true},
      {"engine failure, same memory", Failed("evaluation", false, false), 8000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.release.id = fmt::format("0a1b2c3d-0000-4000-8000-{:012d}", ++n);
    prepared_ = 0;
    auto first = CycleWith(c.found, 8000);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->status, "failed");
    auto next = CycleWith(c.found, c.next_mb);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->status, "failed");
    EXPECT_EQ(next->detail, "failed: c1");
    EXPECT_EQ(prepared_, c.prepared_again ? 2 : 1);
  }
}

TEST_F(CycleTest, ReportOutlivesAFailedStateWrite) {
  const Outcome found = Failed("evaluation", true, false);
  // While the release is prepared, a folder takes state.json's name: the
  // cycle cannot record the pending report.
  auto first =
      CycleWith(found, 8000, [&] { EXPECT_TRUE(base::MakeDirs(StatePath(Home()), 0700)); });
  ASSERT_FALSE(first);
  ASSERT_TRUE(base::RemoveAll(StatePath(Home())));

  // The next cycle finds nothing that claims the result was reported: it
  // prepares the release again and the report waits for the check-in after.
  auto next = CycleWith(found, 8000);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(prepared_, 2);
  auto state = LoadState(Home());
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->pending);

  auto last = CycleWith(found, 8000);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(prepared_, 2);
  ASSERT_TRUE(control_.checkins.back().report);
  EXPECT_EQ(control_.checkins.back().report->release_id, control_.release.id);
  EXPECT_EQ(control_.checkins.back().report->code, "evaluation");
}

// A release that fails here without a finding about it (its engine did not
// start) is held back: not prepared again until the wait is over, the wait
// doubling with each failure for the same cause up to an hour, starting
// over for another cause; it is reported once per cause.
TEST_F(CycleTest, FailureWithoutAFindingIsHeldBackLongerEachTime) {
  using std::chrono::milliseconds;
  const Outcome engine = Failed("evaluation", /*judged=*/false, false);
  const RetryPolicy retry{.first = milliseconds(300)};
  auto first = CycleWith(engine, 8000, {}, retry);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, "failed");
  EXPECT_FALSE(first->held_back);
  EXPECT_EQ(first->retry_in, milliseconds(300));
  EXPECT_EQ(Kept()["failures"], 1);

  auto held = CycleWith(engine, 8000, {}, retry);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->held_back);
  EXPECT_EQ(held->status, "failed");
  EXPECT_EQ(held->code, "evaluation");
  EXPECT_EQ(held->detail, "failed: c1");
  EXPECT_LE(held->retry_in, milliseconds(300));
  EXPECT_EQ(prepared_, 1);

  // Asked until the wait is over; then it fails again, and waits twice as
  // long.
  base::Result<Result> again = base::Fail("not asked");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    again = CycleWith(engine, 8000, {}, retry);
    return again && !again->held_back;
  }));
  EXPECT_EQ(prepared_, 2);
  EXPECT_EQ(again->retry_in, milliseconds(600));
  EXPECT_EQ(Kept()["failures"], 2);

  // Another cause starts over.
  const Outcome runtime = Failed("runtime", false, false);
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    again = CycleWith(runtime, 8000, {}, retry);
    return again && !again->held_back;
  }));
  EXPECT_EQ(again->code, "runtime");
  EXPECT_EQ(again->retry_in, milliseconds(300));
  EXPECT_EQ(Kept()["failures"], 1);

  // Each cause went to the service once: the first failure's report, and
  // the second cause's (delivered at the next check-in).
  ASSERT_TRUE(CycleWith(runtime, 8000, {}, retry));
  EXPECT_EQ(Reports(), 2);

  // The wait never passes an hour (a release of its own, its waits made
  // over at once).
  control_.release.id = "0a1b2c3d-0000-4000-8000-0000000000ff";
  const RetryPolicy slow{.first = std::chrono::minutes(25)};
  for (auto want : {std::chrono::minutes(25), std::chrono::minutes(50), std::chrono::minutes(60)}) {
    auto r = CycleWith(runtime, 8000, {}, slow);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->held_back);
    EXPECT_EQ(r->retry_in, want);
    base::Json kept = Kept();
    kept["retryAt"] = "2000-01-01T00:00:00Z";
    ASSERT_TRUE(WritePrivateJson(OutcomePath(Home(), control_.release.id), kept));
  }

  // Asked without a policy (sync), it is prepared whenever asked.
  const int before = prepared_;
  ASSERT_TRUE(CycleWith(runtime, 8000));
  EXPECT_EQ(prepared_, before + 1);
}

// A preparation stopped or out of time judged nothing: the cycle says
// "cancelled" and the service is not told it failed. A stopped one leaves
// nothing behind; one out of time is held back like any failure without a
// finding.
TEST_F(CycleTest, StoppedOrOutOfTimePreparationIsNotReported) {
  const RetryPolicy retry{.first = std::chrono::hours(1)};
  int n = 0;
  for (const bool out_of_time : {false, true}) {
    SCOPED_TRACE(out_of_time ? "out of time" : "stopped");
    control_.release.id = fmt::format("0a1b2c3d-0000-4000-8000-{:012d}", ++n);
    prepared_ = 0;
    base::ContextPtr ctx =
        out_of_time ? base::Context::Background()->WithTimeout(std::chrono::milliseconds(1))
                    : base::Context::Background()->WithCancel();
    auto end = [&] {
      if (!out_of_time) ctx->Cancel();
      ASSERT_TRUE(kelto::testing::WaitUntil([&] { return ctx->Done(); }));
    };
    auto r = CycleWith(Outcome::Of(kCodeCancelled), 8000, end, retry, ctx.get());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, "cancelled");
    EXPECT_EQ(r->code, "cancelled");
    EXPECT_EQ(r->detail, out_of_time ? "the preparation ran out of time" : "");
    auto state = LoadState(Home());
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_FALSE(state->pending) << "reported as a failure";
    EXPECT_EQ(state->last_code, "cancelled");
    EXPECT_EQ(Kept().is_null(), !out_of_time);

    auto next = CycleWith(Outcome::Of(kCodeOK), 8000, {}, retry);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->held_back, out_of_time);
    EXPECT_EQ(prepared_, out_of_time ? 1 : 2);
    EXPECT_EQ(Reports(), 0);
  }
}

}  // namespace
}  // namespace kelto::fleet
