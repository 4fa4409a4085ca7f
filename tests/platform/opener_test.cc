// Programs started without waiting: the argument reaches them untouched,
// nothing is left behind as our child, and only a failure to start is
// reported.

#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>

#include "base/file.h"
#include "base/path.h"

namespace kelto::platform {
namespace {

TEST(StartDetached, RunsUnwaitedAndLeavesNoChild) {
  auto dir = base::TempDir::Make("kelto-opener-");
  ASSERT_TRUE(dir);
  const std::string out = base::JoinPath(dir->path(), "got");
  const std::string arg = "https://x.example/a?b=$(id)&c='d'; rm -rf /";
  // Sleeps first, so the call returning proves it did not wait.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      StartDetached({"sh", "-c", "sleep 3; printf '%s' \"$1\" > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"",
                     "sh", arg, out}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child of ours, running or dead
  for (int i = 0; i < 3000 && !base::Exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto got = base::ReadRegularFile(out, 1 << 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, arg);
}

// The program starts as from a shell: nothing blocked, and SIGPIPE (which
// this program ignores) back at its default.
TEST(StartDetached, ProgramStartsWithDefaultSignals) {
  auto dir = base::TempDir::Make("kelto-opener-");
  ASSERT_TRUE(dir);
  const std::string out = base::JoinPath(dir->path(), "status");
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto started = StartDetached(
      {"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
       "sh", out});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(started) << started.error().message();
  for (int i = 0; i < 3000 && !base::Exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto got = base::ReadRegularFile(out, 1 << 10);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("SigBlk:\t0000000000000000\n"), std::string::npos) << *got;
  auto ign = got->find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::stoull(got->substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << *got;
}

TEST(StartDetached, ReportsOnlyAFailureToStart) {
  auto missing = StartDetached({"kelto-no-such-opener", "https://x.example"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"kelto-no-such-opener\": executable file not found in $PATH");
  auto dir = base::TempDir::Make("kelto-opener-");
  ASSERT_TRUE(dir);
  const std::string bad = base::JoinPath(dir->path(), "not-a-program");
  ASSERT_TRUE(base::WriteFile(bad,
                              "\x7f"
                              "ELF junk",
                              0755));
  auto refused = StartDetached({bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fork/exec " + bad + ": Exec format error");
  // A program that starts and fails is not our concern.
  EXPECT_TRUE(StartDetached({"false"}));
}

}  // namespace
}  // namespace kelto::platform
