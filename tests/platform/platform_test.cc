#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/random_access_file.h"
#include "platform/signals.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;

// How a child ran: its exit and both streams whole.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

base::Result<Captured> Capture(const base::Context& ctx, const SpawnOptions& o,
                               std::string_view input = {}) {
  base::StringSink out, err;
  KELTO_TRY_ASSIGN(ExitStatus status,
                   platform::Run(ctx, o, {.input = input, .out = &out, .err = &err}));
  return Captured{status, std::move(out.data()), std::move(err.data())};
}

TEST(Process, RunCollectsOutputAndStatus) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "read x; echo out:$x; echo err >&2; exit 3"};
  o.in = Stdio::kPipe;
  auto r = Capture(*base::Context::Background(), o, "hello\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out:hello\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.Text(), "exit status 3");
}

TEST(Process, ErrorIntoOutputKeepsTheOrderWritten) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo one; echo two >&2; echo three"};
  o.err_to_out = true;
  auto r = Capture(*base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, ExplicitEnvironmentAndDir) {
  auto dir = base::TempDir::Make("kelto-proc-");
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$ONLY|$HOME|$(pwd)\""};
  o.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  o.dir = dir->path();
  auto r = Capture(*base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1||" + dir->path() + "\n");
}

TEST(Process, MissingProgram) {
  SpawnOptions o;
  o.argv = {"no-such-program-kelto"};
  auto r = Spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exec: \"no-such-program-kelto\": executable file not found in $PATH");
}

// Whatever this process blocks, ignores or handles, the new program starts
// with nothing blocked and SIGPIPE at its default; a failed exec comes back
// with its reason.
TEST(Process, ChildStartsCleanAndExecFailuresAreReported) {
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  struct sigaction old_usr1;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_usr1), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);

  SpawnOptions o;
  o.argv = {"sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"};
  auto r = Capture(*base::Context::Background(), o);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r->out;
  auto ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << r->out;

  auto dir = base::TempDir::Make("kelto-proc-");
  std::string not_a_program = base::JoinPath(dir->path(), "data");
  ASSERT_TRUE(base::WriteFile(not_a_program, "\x7f\x01\x02 not a program", 0755));
  o.argv = {not_a_program};
  auto failed = Spawn(o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fork/exec " + not_a_program + ": exec format error");
}

// A start that fails after its pipes and files were made leaves none of
// them open, whichever step refuses it.
TEST(Process, FailedStartLeavesNoDescriptorOpen) {
  auto dir = base::TempDir::Make("kelto-proc-");
  ASSERT_TRUE(dir);
  const std::string log = base::JoinPath(dir->path(), "out.log");
  const std::string not_a_program = base::JoinPath(dir->path(), "data");
  ASSERT_TRUE(base::WriteFile(not_a_program, "\x7f\x01\x02 not a program", 0755));
  auto open_fds = [] {
    return base::ReadDirNames("/proc/self/fd").value_or(std::vector<std::string>{}).size();
  };
  SpawnOptions piped;
  piped.argv = {"true"};
  piped.in = Stdio::kPipe;
  piped.out = Stdio::kPipe;
  piped.err = Stdio::kPipe;
  SpawnOptions too_many_limits = piped;
  too_many_limits.limits.assign(9, {Resource::kCoreSize, 0});
  SpawnOptions err_file_refused = piped;
  err_file_refused.out_file = log;
  err_file_refused.err_file = base::JoinPath(dir->path(), "missing", "err.log");
  SpawnOptions exec_refused = piped;
  exec_refused.argv = {not_a_program};
  struct Case {
    const char* what;
    const SpawnOptions& opts;
    std::string error;
  } cases[] = {
      {"too many limits", too_many_limits, "spawn: too many limits"},
      {"error file", err_file_refused,
       "open " + err_file_refused.err_file + ": no such file or directory"},
      {"exec", exec_refused, "fork/exec " + not_a_program + ": exec format error"},
  };
  for (const Case& c : cases) {
    const size_t before = open_fds();
    auto r = Spawn(c.opts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(open_fds(), before) << c.what;
  }
}

TEST(Process, DeadlineKillsTheGroup) {
  SpawnOptions o;
  // The grandchild holds stdout open; killing the group ends both.
  o.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  auto ctx = base::Context::Background()->WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Capture(*ctx, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The child closes its output long before it ends: the wait for its exit
// still ends with the context.
TEST(Process, WaitUntilEndsWithTheContext) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "exec >&- 2>&-; sleep 30"};
  auto ctx = base::Context::Background()->WithCancel();
  std::thread stop([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Capture(*ctx, o);
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto child = Spawn(SpawnOptions{.argv = {"sh", "-c", "exit 4"}});
  ASSERT_TRUE(child);
  auto st = child->WaitUntil(*base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);
  auto sleeper = Spawn(SpawnOptions{.argv = {"sleep", "30"}});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->WaitFor(20ms));
  EXPECT_FALSE(sleeper->WaitUntil(*base::Context::Background()->WithTimeout(20ms)));
  EXPECT_TRUE(sleeper->running());
}

// A sink that refuses more stops the child at once, and its error is the
// run's; a capture that drops the rest lets the child write on to its end.
TEST(Process, SinkLimits) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "while :; do echo 0123456789; done"};
  base::StringSink kept;
  base::LimitedSink refusing(kept, 1000, base::Error("too much output"));
  auto start = std::chrono::steady_clock::now();
  auto r = platform::Run(*base::Context::Background(), o, {.out = &refusing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too much output");
  EXPECT_EQ(kept.data().size(), 1000u);
  EXPECT_TRUE(refusing.over());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  o.argv = {"sh", "-c", "head -c 300000 /dev/zero; echo done >&2"};
  base::StringSink first, err;
  base::LimitedSink dropping(first, 100, base::LimitedSink::PastLimit::kDrop);
  auto all = platform::Run(*base::Context::Background(), o, {.out = &dropping, .err = &err});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->Success());
  EXPECT_EQ(first.data(), std::string(100, '\0'));
  EXPECT_EQ(dropping.dropped(), 300000u - 100);
  EXPECT_EQ(err.data(), "done\n");
}

// Stopped with a signal and a grace, a child that handles the signal ends
// on its own with its last words read; one that ignores it is killed when
// the grace runs out.
TEST(Process, StopPolicySignalsThenKills) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    const char* last_words;
  } cases[] = {
      {"trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done", 10s, "bye\n"},
      {"trap '' TERM; echo ready; while :; do sleep 0.05; done", 300ms, ""},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = {"sh", "-c", c.script};
    auto ctx = base::Context::Background()->WithCancel();
    std::string out;
    base::FunctionSink watch([&](std::string_view piece) -> base::Status {
      out.append(piece);
      if (out == "ready\n") ctx->Cancel();
      return {};
    });
    auto start = std::chrono::steady_clock::now();
    auto r = platform::Run(*ctx, o, {.out = &watch, .stop = {.signal = SIGTERM, .grace = c.grace}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_EQ(out, std::string("ready\n") + c.last_words) << c.script;
    EXPECT_LT(took, 5s) << c.script;
    if (c.grace < 1s) {
      EXPECT_GE(took, c.grace) << c.script;
    }
  }
}

// A child that reads its input only once its work is done gets the signal
// then, while it waits for more input: never before, and never when it ends
// without reading.
TEST(Process, SignalWhenInputRead) {
  struct Case {
    const char* script;
    int signal;
    const char* out;
  } cases[] = {
      {"echo working; sleep 0.2; echo done; exec cat >/dev/null", SIGINT, "working\ndone\n"},
      {"echo working; sleep 0.2; echo done", 0, "working\ndone\n"},
  };
  // A child keeps an interrupt this process ignores (as one started in the
  // background of a script does): the case needs it to reach `cat`.
  struct DefaultInterrupt {
    struct sigaction before = {};
    DefaultInterrupt() {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGINT, &dfl, &before);
    }
    ~DefaultInterrupt() { ::sigaction(SIGINT, &before, nullptr); }
  } default_interrupt;
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = {"sh", "-c", c.script};
    o.in = Stdio::kPipe;
    base::StringSink out;
    auto bounded = base::Context::Background()->WithTimeout(std::chrono::minutes(1));
    auto r = platform::Run(*bounded, o, {.out = &out, .signal_when_input_read = SIGINT});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(out.data(), c.out) << c.script;
  }
}

// A child that ends while a descendant still holds its output: the stream
// is read for the after-exit time, then the group is killed and the run
// ends with the child's own status. Without the setting the run waits for
// the descendant.
TEST(Process, StopPolicyBoundsStreamsHeldAfterExit) {
  auto dir = base::TempDir::Make("kelto-proc-");
  ASSERT_TRUE(dir);
  // The descendant writes "late" only once the child has gone: it waits for
  // the end of a fifo that only the child holds open for writing.
  SpawnOptions o;
  o.argv = {"sh", "-c",
            "mkfifo \"$1\"; (read x <\"$1\"; echo late; sleep 30) & exec 4>\"$1\"; "
            "echo start; exit 3",
            "sh", base::JoinPath(dir->path(), "gone")};
  std::string out;
  base::FunctionSink collect([&](std::string_view piece) -> base::Status {
    out.append(piece);
    return {};
  });
  auto start = std::chrono::steady_clock::now();
  auto r =
      platform::Run(*base::Context::Background(), o, {.out = &collect, .stop = {.after_exit = 1s}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(out, "start\nlate\n");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

// A detached child leads a session of its own, appends its output to the
// log, and is collected when it ends (no zombie stays behind).
TEST(Process, DetachedChildHasItsOwnSessionAndLog) {
  auto dir = base::TempDir::Make("kelto-proc-");
  ASSERT_TRUE(dir);
  const std::string log = base::JoinPath(dir->path(), "run.log");
  ASSERT_TRUE(base::WriteFile(log, "before\n", 0600));
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo out; echo err >&2; read x || echo no-input; sleep 0.2"};
  auto pid = StartDetached(o, log);
  ASSERT_TRUE(pid) << pid.error().message();
  auto stat = base::ReadFileLimited("/proc/" + std::to_string(*pid) + "/stat", 4096);
  ASSERT_TRUE(stat);
  auto fields = base::Fields(stat->substr(stat->rfind(')') + 2));
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[3], std::to_string(*pid)) << *stat;  // the session
  kelto::testing::WaitUntil([&] { return !ProcessAlive(*pid); });
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_EQ(base::ReadFileLimited(log, 1 << 16).value_or(""), "before\nout\nerr\nno-input\n");

  auto missing = StartDetached(o, base::JoinPath(dir->path(), "no/such/folder.log"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
}

TEST(Process, SignalText) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"exit 0", "exit status 0"},
      {"exit 255", "exit status 255"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = {"sh", "-c", c.script};
    auto r = Capture(*base::Context::Background(), o);
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status.Text(), c.want) << c.script;
  }
}

// Started by a process whose own standard streams are closed (a daemon), the
// child still gets its pipes, and a failed start is still reported.
TEST(Process, OwnStandardStreamsClosed) {
  int saved_in = ::dup(0), saved_out = ::dup(1);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(0);
  ::close(1);
  SpawnOptions echo;
  echo.argv = {"sh", "-c", "read x; echo got:$x"};
  echo.in = Stdio::kPipe;
  auto r = Capture(*base::Context::Background(), echo, "hi\n");
  SpawnOptions missing_dir;
  missing_dir.argv = {"sh", "-c", "exit 0"};
  missing_dir.in = Stdio::kInherit;
  missing_dir.out = Stdio::kNull;
  missing_dir.err = Stdio::kInherit;
  missing_dir.dir = "/no/such/kelto/dir";
  auto started = Spawn(missing_dir);
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "got:hi\n");
  EXPECT_FALSE(started);
}

TEST(Process, DestructorKillsChild) {
  pid_t pid;
  {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    auto c = Spawn(o);
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_TRUE(ProcessAlive(pid));
  }
  EXPECT_FALSE(ProcessAlive(pid));
}

// A program replaced or removed while it runs (an upgrade under a running
// server) still starts itself again. The test runs a copy of this test
// program that removes its own file and then starts itself.
TEST(Process, SelfExecPathOutlivesTheFile) {
  SpawnOptions again;
  again.argv = {"", "--gtest_filter=-*"};
  if (!base::Getenv("KELTO_TEST_SELF_REMOVED").empty()) {
    auto own = ExecutablePath();
    ASSERT_TRUE(own);
    ASSERT_EQ(::unlink(own->c_str()), 0);
    auto self = SelfExecPath();
    ASSERT_TRUE(self) << self.error().message();
    again.argv[0] = *self;
    auto r = Capture(*base::Context::Background(), again);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 0) << r->err;
    return;
  }
  auto dir = base::TempDir::Make("kelto-self-");
  ASSERT_TRUE(dir);
  const std::string copy = base::JoinPath(dir->path(), "copy");
  auto own = ExecutablePath();
  ASSERT_TRUE(own);
  auto bytes = base::ReadRegularFile(*own, 1ull << 30);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(base::WriteFile(copy, *bytes, 0755));
  SpawnOptions o;
  o.argv = {copy, "--gtest_filter=Process.SelfExecPathOutlivesTheFile"};
  o.env = std::vector<std::string>{"KELTO_TEST_SELF_REMOVED=1"};
  auto r = Capture(*base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  EXPECT_FALSE(base::Exists(copy));
}

TEST(FileLock, SecondHolderRefused) {
  auto dir = base::TempDir::Make("kelto-lock-");
  std::string p = base::JoinPath(dir->path(), "lock");
  auto a = FileLock::Acquire(p, FileLock::Wait::kNo);
  ASSERT_TRUE(a);
  auto b = FileLock::Acquire(p, FileLock::Wait::kNo);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(base::Code::kExists));
  a->Release();
  EXPECT_TRUE(FileLock::Acquire(p, FileLock::Wait::kNo));
}

TEST(FileLock, RemovedOnReleaseAndTakenOverWhenLeftBehind) {
  auto dir = base::TempDir::Make("kelto-lock-");
  std::string p = base::JoinPath(dir->path(), "lock.pid");
  {
    auto a = FileLock::Acquire(p, FileLock::Wait::kNo, FileLock::Remove::kYes);
    ASSERT_TRUE(a);
    EXPECT_TRUE(base::Exists(p));
    auto b = FileLock::Acquire(p, FileLock::Wait::kNo, FileLock::Remove::kYes);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(base::Code::kExists));
  }
  EXPECT_FALSE(base::Exists(p));
  // A file left by a holder that died is not held by anyone.
  ASSERT_TRUE(base::WriteFile(p, "", 0600));
  auto c = FileLock::Acquire(p, FileLock::Wait::kNo, FileLock::Remove::kYes);
  ASSERT_TRUE(c);
  c->Release();
  EXPECT_FALSE(base::Exists(p));
}

TEST(RandomAccessFile, ReadsRegularFilesAtAnyOffset) {
  auto dir = base::TempDir::Make("kelto-read-at-");
  std::string p = base::JoinPath(dir->path(), "data");
  ASSERT_TRUE(base::WriteFile(p, "some stored bytes", 0600));
  auto f = RandomAccessFile::Open(p);
  ASSERT_TRUE(f) << f.error().message();
  // The open file outlives the name.
  ASSERT_TRUE(base::RemoveAll(p));
  EXPECT_EQ(f->size(), 17u);
  std::string got(6, '\0');
  ASSERT_TRUE(f->ReadAt(5, 6, got.data()));
  EXPECT_EQ(got, "stored");
  ASSERT_TRUE(f->ReadAt(0, 0, got.data()));
  // Past the end is refused, not read short.
  EXPECT_FALSE(f->ReadAt(12, 6, got.data()));
  EXPECT_FALSE(f->ReadAt(100, 1, got.data()));

  auto missing = RandomAccessFile::Open(p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
  auto folder = RandomAccessFile::Open(dir->path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir->path() + ": not a regular file");
}

TEST(Random, FillsLongRequestsWhole) {
  // Longer than one getrandom call promises to fill, so short reads are
  // carried on; two draws of this size never agree.
  std::string a(4096, '\0'), b(4096, '\0');
  ASSERT_TRUE(FillRandom(a.data(), a.size()));
  ASSERT_TRUE(FillRandom(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a.find_first_not_of('\0', 3000), std::string::npos);
  EXPECT_TRUE(FillRandom(nullptr, 0));
}

TEST(Fs, FreeSpaceAndMemory) {
  auto f = FreeSpace("/");
  ASSERT_TRUE(f);
  EXPECT_GT(*f, 0u);
  EXPECT_GT(TotalMemory(), 0u);
}

}  // namespace
}  // namespace kelto::platform

namespace kelto::platform {
namespace {

TEST(Signals, InterruptCancelsTheContext) {
  auto ctx = base::Context::Background()->WithCancel();
  {
    CancelOnSignals guard(ctx);
    ::kill(::getpid(), SIGINT);
    kelto::testing::WaitUntil([&] { return ctx->Done(); });
    EXPECT_TRUE(ctx->Done());
    EXPECT_EQ(guard.received(), SIGINT);
  }
}

TEST(Signals, AnInterruptDuringTheFirstWorkCancelsWhenItEnds) {
  auto ctx = base::Context::Background()->WithCancel();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_ran{false};
  {
    CancelOnSignals guard(ctx, CancelOnSignals::Grace::kAfterTerminate, [&, released] {
      released.wait();
      first_ran = true;
    });
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(50ms);
    // The watch's thread is still busy with the first work: the signal
    // waits for it.
    EXPECT_FALSE(ctx->Done());
    release.set_value();
    kelto::testing::WaitUntil([&] { return ctx->Done(); });
    EXPECT_TRUE(first_ran);
    EXPECT_TRUE(ctx->Done());
    EXPECT_EQ(guard.received(), SIGINT);
  }
}

}  // namespace
}  // namespace kelto::platform

namespace kelto::platform {
namespace {

// Children of a group of their own are out of reach of a signal sent to
// ours from their very start: this test binary, run again in a group of
// its own, keeps interrupting that group while it starts children, as a
// Ctrl+C or a studio stopping a run would, and none may die of it.
TEST(Process, AnInterruptOfOurGroupNeverReachesAChildStartingInItsOwn) {
  SpawnOptions helper;
  helper.argv = {"/proc/self/exe",
                 "--gtest_filter=ProcessHelper.StartChildrenWhileOurGroupIsInterrupted"};
  helper.env = base::Environ();
  helper.env->push_back("KELTO_INTERRUPTED_GROUP=1");
  auto ran = Capture(*base::Context::Background()->WithTimeout(120s), helper);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->status.Success()) << ran->status.Text() << "\n" << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
}

TEST(ProcessHelper, StartChildrenWhileOurGroupIsInterrupted) {
  if (base::Getenv("KELTO_INTERRUPTED_GROUP").empty())
    GTEST_SKIP() << "runs only as another test's helper";
  // Caught, as a command that cancels its work on an interrupt does.
  struct sigaction caught = {};
  caught.sa_handler = [](int) {};
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &caught, nullptr), 0);
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop) ::kill(0, SIGINT);
  });
  constexpr int kChildren = 300;
  int interrupted = 0;
  for (int i = 0; i < kChildren; ++i) {
    SpawnOptions o;
    o.argv = {"true"};
    auto r = Capture(*base::Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    if (r->status.signal == SIGINT) ++interrupted;
  }
  stop = true;
  interrupter.join();
  EXPECT_EQ(interrupted, 0) << "of " << kChildren << " children";
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  Child child;
  std::thread([&] {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    auto c = Spawn(o);
    ASSERT_TRUE(c);
    child = std::move(*c);
  }).join();
  // The starting thread has ended; the child must still run.
  EXPECT_FALSE(child.WaitFor(std::chrono::milliseconds(300)));
  EXPECT_TRUE(child.running());
  child.Kill();
}

}  // namespace
}  // namespace kelto::platform
