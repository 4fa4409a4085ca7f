#include "platform/containment.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/opener.h"
#include "platform/process_mark.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

// A child that leaves a process in a session of its own and one behind a
// double fork, writes their ids to `dir`, and ends.
constexpr char kLeaver[] =
    "setsid sh -c 'echo $$ > left-setsid; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
    "sh -c '(sh -c \"echo \\$\\$ > left-double; exec sleep 300\" </dev/null >/dev/null 2>&1 &)'\n"
    "while [ ! -s left-setsid ] || [ ! -s left-double ]; do sleep 0.01; done\n";

std::vector<pid_t> LeftPids(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const char* name : {"left-setsid", "left-double"}) {
    auto text = base::ReadFileLimited(base::JoinPath(dir, name), 64);
    EXPECT_TRUE(text) << name;
    if (auto n = text ? base::ParseUint(base::TrimSpace(*text)) : std::nullopt)
      pids.push_back(static_cast<pid_t>(*n));
  }
  return pids;
}

// Starts the leaver in a containment, ends the containment, and tells
// what is still running: "" when nothing is.
std::string LeftRunning(Containment::Use use) {
  kelto::testing::TempHome tmp;
  Containment contained = Containment::Open(kUnitProcessLimit, use);
  if (use == Containment::Use::kSessions && contained.kind() != Containment::Kind::kSessions)
    return "not a containment of sessions";
  SpawnOptions opts{.argv = {"sh", "-c", kLeaver}, .dir = tmp.path()};
  contained.Prepare(opts);
  auto ran = platform::Run(kelto::testing::Bg(), opts);
  if (!ran || !ran->Success()) return "the leaver failed: " + kelto::testing::ErrorOf(ran);
  std::vector<pid_t> left = LeftPids(tmp.path());
  if (left.size() != 2) return "the leaver left no ids";
  for (pid_t pid : left)
    if (!MarkOf(pid)) return "gone before the end: " + std::to_string(pid);
  contained.End();
  std::string running;
  for (pid_t pid : left) {
    if (MarkOf(pid)) running += " " + std::to_string(pid);
    ::kill(pid, SIGKILL);
  }
  return running;
}

TEST(ContainmentTest, EndsWhatItsChildrenLeft) {
  EXPECT_EQ(LeftRunning(Containment::Use::kBest), "");
}

// Without a cgroup this process becomes a subreaper for good, so such a
// case runs in a process of its own: `check` tells what went wrong ("" when
// nothing did).
void WithoutACgroup(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string why = check();
        std::fprintf(stderr, "%s", why.empty() ? "as it should" : why.c_str());
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "as it should");
}

TEST(ContainmentTest, EndsWhatItsChildrenLeftWithoutACgroup) {
  WithoutACgroup([] { return LeftRunning(Containment::Use::kSessions); });
}

// Where no cgroup can be had, one run's end leaves another run's processes
// alone: a child the other run is starting at that moment, and an orphan
// in one of its sessions. Tells what went wrong ("" when nothing did).
std::string AnotherRunsProcessesSurvive() {
  kelto::testing::TempHome tmp;
  Containment a = Containment::Open(kUnitProcessLimit, Containment::Use::kSessions);
  Containment b = Containment::Open(kUnitProcessLimit, Containment::Use::kSessions);
  if (a.kind() != Containment::Kind::kSessions) return "not a containment of sessions";
  // A session of a's own, so that its end looks through the processes.
  SpawnOptions first{.argv = {"true"}};
  a.Prepare(first);
  if (auto ran = platform::Run(kelto::testing::Bg(), first); !ran || !ran->Success())
    return "a's child failed";

  // b's code leaves a process behind a double fork, in b's session.
  SpawnOptions leaver{
      .argv = {"sh", "-c",
               "sh -c '(sh -c \"echo \\$\\$ > orphan; exec sleep 300\" </dev/null >/dev/null "
               "2>&1 &)'\nwhile [ ! -s orphan ]; do sleep 0.01; done\n"},
      .dir = tmp.path()};
  b.Prepare(leaver);
  auto left = platform::Run(kelto::testing::Bg(), leaver);
  if (!left || !left->Success()) return "the leaver failed: " + kelto::testing::ErrorOf(left);
  auto text = base::ReadFileLimited(tmp.Join("orphan"), 64);
  auto orphan = text ? base::ParseUint(base::TrimSpace(*text)) : std::nullopt;
  if (!orphan) return "the leaver left no id";
  a.End();
  bool kept = MarkOf(static_cast<pid_t>(*orphan)).has_value();
  b.End();
  bool ended = !MarkOf(static_cast<pid_t>(*orphan));
  if (!ended) ::kill(static_cast<pid_t>(*orphan), SIGKILL);
  if (!kept) return "a's end took b's orphan";
  if (!ended) return "b's end left its orphan";

  // b starts children while a ends again and again.
  std::atomic<bool> stop{false};
  std::thread ender([&] {
    while (!stop) a.End();
  });
  std::string failed;
  for (int i = 0; i < 300 && failed.empty(); ++i) {
    SpawnOptions child{.argv = {"true"}};
    b.Prepare(child);
    // A child collected behind its back would be waited for for ever.
    auto bounded = kelto::testing::Bg().WithTimeout(std::chrono::seconds(30));
    auto ran = platform::Run(*bounded, child);
    if (!ran) {
      failed = "start " + std::to_string(i) + ": " + ran.error().message();
    } else if (!ran->Success()) {
      failed = "start " + std::to_string(i) + ": " + ran->Text();
    }
  }
  stop = true;
  ender.join();
  return failed;
}

TEST(ContainmentTest, OneRunsEndLeavesAnotherRunsProcessesWithoutACgroup) {
  WithoutACgroup(AnotherRunsProcessesSurvive);
}

// A program this process lets go on purpose (the browser it opens) is left
// alone by a run's end where no cgroup can be had, though it is orphaned
// to this process like what unit code leaves behind.
std::string ALetGoProgramSurvives() {
  kelto::testing::TempHome tmp;
  Containment run = Containment::Open(kUnitProcessLimit, Containment::Use::kSessions);
  if (run.kind() != Containment::Kind::kSessions) return "not a containment of sessions";
  SpawnOptions first{.argv = {"true"}};
  run.Prepare(first);
  if (auto ran = platform::Run(kelto::testing::Bg(), first); !ran || !ran->Success())
    return "the run's child failed";
  const std::string note = tmp.Join("opened");
  if (auto started = StartDetached({"sh", "-c", "echo $$ > " + note + "; exec sleep 300"});
      !started)
    return "start: " + started.error().message();
  std::optional<uint64_t> opened;
  kelto::testing::WaitUntil([&] {
    auto text = base::ReadFileLimited(note, 64);
    opened = text && text->ends_with("\n") ? base::ParseUint(base::TrimSpace(*text)) : std::nullopt;
    return opened.has_value();
  });
  if (!opened) return "the program left no id";
  const pid_t pid = static_cast<pid_t>(*opened);
  // Orphaned to this process, the subreaper, once its middle process went.
  kelto::testing::WaitUntil([&] {
    auto stat = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return true;
    auto fields = base::Fields(stat->substr(stat->rfind(')') + 1));
    return fields.size() > 1 && fields[1] == std::to_string(::getpid());
  });
  run.End();
  auto stat = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  const bool kept = stat && base::Fields(stat->substr(stat->rfind(')') + 1))[0] != "Z";
  ::kill(pid, SIGKILL);
  return kept ? "" : "the run's end took the program let go";
}

TEST(ContainmentTest, AProgramLetGoOutlivesARunsEndWithoutACgroup) {
  WithoutACgroup(ALetGoProgramSurvives);
}

// A user with no account and no process of its own, for what only binds a
// user that is not root (RLIMIT_NPROC): distinct per test process, so that
// tests running side by side do not count each other's processes.
uid_t SpareUid() { return static_cast<uid_t>(61000 + ::getpid() % 1000); }

// In a process of its own (WithoutACgroup): leaves root for SpareUid, so
// that RLIMIT_NPROC binds. "" when done, else why not.
std::string LeaveRoot() {
  if (::geteuid() != 0) return "";
  const uid_t uid = SpareUid();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    return "cannot become user " + std::to_string(uid);
  return "";
}

// Without a pids cgroup the limit is RLIMIT_NPROC, whose refusals the
// kernel reports nowhere: a containment still tells when its code reached
// it, and only then.
TEST(ContainmentTest, TheLimitIsReportedWithoutACgroup) {
  WithoutACgroup([]() -> std::string {
    if (std::string why = LeaveRoot(); !why.empty()) return why;
    for (int wanted : {5, 100}) {
      Containment contained = Containment::Open(20, Containment::Use::kSessions);
      SpawnOptions opts{.argv = {base::JoinPath(kelto::testing::FakesDir(), "sandbox-probe"),
                                 "--fork", std::to_string(wanted)}};
      contained.Prepare(opts);
      auto got = kelto::testing::RunCaptured(opts);
      if (!got) return "the probe did not start: " + got.error().message();
      contained.End();
      const bool refused = !got->status.Success();
      if (refused != (wanted == 100)) return "forking " + std::to_string(wanted) + ": " + got->out;
      if (contained.LimitReached() != refused)
        return "forking " + std::to_string(wanted) + " (" + std::string(base::TrimSpace(got->out)) +
               "): LimitReached says " + (refused ? "no" : "yes");
    }
    return "";
  });
}

// What a kelto killed outright (SIGKILL) left running, by the record its
// containment kept: the next command ends the processes of the recorded
// sessions and those descended from them, a session of their own included;
// nothing whose id was taken over, no other user's record, nothing of a
// kelto that still runs.
std::string TheNextCommandEndsWhatAKilledKeltoLeft() {
  kelto::testing::TempHome tmp;
  const std::string records = tmp.Join("containments");
  Containment contained =
      Containment::Open(kUnitProcessLimit, Containment::Use::kSessions, records);
  if (contained.kind() != Containment::Kind::kSessions) return "not a containment of sessions";
  // The leader stays; one process leaves its session, one its parent, and
  // one both (a daemon).
  SpawnOptions opts{
      .argv = {"sh", "-c",
               "echo $$ > leader\n"
               "setsid sh -c 'echo $$ > left-setsid; exec sleep 300' </dev/null >/dev/null 2>&1 "
               "&\n"
               "sh -c '(sh -c \"echo \\$\\$ > left-double; exec sleep 300\" </dev/null "
               ">/dev/null 2>&1 &)'\n"
               "sh -c '(setsid sh -c \"echo \\$\\$ > left-daemon; exec sleep 300\" </dev/null "
               ">/dev/null 2>&1 &)'\n"
               "exec sleep 300\n"},
      .dir = tmp.path()};
  contained.Prepare(opts);
  auto leader = platform::Spawn(opts);
  if (!leader) return "start: " + leader.error().message();
  const std::vector<const char*> files = {"leader", "left-setsid", "left-double", "left-daemon"};
  std::vector<pid_t> left;
  kelto::testing::WaitUntil([&] {
    left.clear();
    for (const char* name : files) {
      auto text = base::ReadFileLimited(tmp.Join(name), 64);
      auto pid =
          text && text->ends_with("\n") ? base::ParseUint(base::TrimSpace(*text)) : std::nullopt;
      if (pid) left.push_back(static_cast<pid_t>(*pid));
    }
    return left.size() == files.size();
  });
  if (left.size() != files.size()) return "the leaver left no ids";

  // The record as this process keeps it, once it names the daemon's
  // session too; and the same under the mark of a process that is gone
  // (this one, started a tick later).
  auto names = base::ReadDirNames(records);
  if (!names || names->size() != 1) return "no record of the containment";
  const std::string record = base::JoinPath(records, names->front());
  if (!kelto::testing::WaitUntil([&] {
        return base::Contains(kelto::testing::ReadTestFile(record),
                              "\nsession " + std::to_string(left.back()) + " ");
      }))
    return "the record never named the daemon's session: " + kelto::testing::ReadTestFile(record);
  const std::string text = kelto::testing::ReadTestFile(record);
  ProcessMark gone = SelfMark();
  gone.start += 1;
  const std::string dead = base::JoinPath(records, gone.Text() + "-0");
  // Never acted on: records naming the session of a process of ours as
  // another user's, with another start (the id taken over), of another
  // boot, or of another pid namespace.
  auto other = platform::Spawn(SpawnOptions{.argv = {"sleep", "300"}, .new_session = true});
  if (!other) return "start: " + other.error().message();
  auto other_mark = MarkOf(other->pid());
  if (!other_mark) return "no mark of the other process";
  std::map<std::string, std::string> head;  // uid, boot, pidns as this process writes them
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() == 2 && f[0] != "session") head[f[0]] = f[1];
  }
  if (head.size() != 3) return "no uid, boot and pidns in the record: " + text;
  auto write = [&](const std::string& name, std::map<std::string, std::string> changed,
                   uint64_t start) {
    for (auto& [key, value] : changed) head.at(key).swap(value);
    std::string record;
    for (const auto& [key, value] : head) record += key + " " + value + "\n";
    record += "session " + std::to_string(other->pid()) + " " + std::to_string(start) + "\n";
    kelto::testing::WriteTestFile(base::JoinPath(records, gone.Text() + "-" + name), record);
    for (auto& [key, value] : changed) head.at(key).swap(value);
  };
  write("user", {{"uid", std::to_string(::getuid() + 1)}}, other_mark->start);
  write("taken", {}, other_mark->start - 1);
  write("boot", {{"boot", "00000000-0000-0000-0000-000000000000"}}, other_mark->start);
  write("pidns", {{"pidns", "pid:[1]"}}, other_mark->start);
  kelto::testing::WriteTestFile(dead, text);

  Containment::EndLeftovers(records);
  std::string running;
  for (pid_t pid : left)
    if (MarkOf(pid)) running += " " + std::to_string(pid);
  const bool other_kept = MarkOf(other->pid()).has_value();
  ::kill(other->pid(), SIGKILL);
  (void)other->Wait();
  (void)leader->Wait();
  if (!running.empty()) return "still running:" + running;
  if (!other_kept) return "ended a process no record held";
  // The records it acted on go, and one of another boot; what a running
  // kelto keeps, another user's and another namespace's stay.
  auto kept = base::ReadDirNames(records);
  std::vector<std::string> want = {names->front(), gone.Text() + "-pidns", gone.Text() + "-user"};
  std::sort(want.begin(), want.end());
  if (!kept || *kept != want)
    return "records left: " + base::Join(kept.value_or(std::vector<std::string>{}), ", ");
  return "";
}

TEST(ContainmentTest, TheNextCommandEndsWhatAKilledKeltoLeft) {
  WithoutACgroup(TheNextCommandEndsWhatAKilledKeltoLeft);
}

// On a cgroup v2 host this process's own cgroup holds processes (its own,
// and on a desktop the terminal's): enabling a controller below it would
// make it a threaded domain whose new children hold no process, so it is
// never written to.
TEST(ContainmentTest, ACgroupV2BaseIsNeverWrittenTo) {
  kelto::testing::TempHome v1, v2;
  kelto::testing::WriteTestFile(v2.Join("cgroup.controllers"), "cpu io memory pids\n");
  kelto::testing::WriteTestFile(v2.Join("cgroup.subtree_control"), "");
  kelto::testing::WriteTestFile(v2.Join("cgroup.procs"), std::to_string(::getpid()) + "\n");
  CgroupBase base = ChooseCgroupBase("", v2.path());
  EXPECT_EQ(base.dir, v2.path());
  EXPECT_TRUE(base.v2);
  EXPECT_EQ(kelto::testing::ReadTestFile(v2.Join("cgroup.subtree_control")), "");
  // The pids hierarchy of v1 comes first where the host has one.
  base = ChooseCgroupBase(v1.path(), v2.path());
  EXPECT_EQ(base.dir, v1.path());
  EXPECT_FALSE(base.v2);
  EXPECT_EQ(ChooseCgroupBase("", "").dir, "");
}

// A cgroup v2 made below a threaded one is "domain invalid" and refuses
// every process: only a domain holds a containment (else it holds sessions).
TEST(ContainmentTest, OnlyADomainCgroupV2HoldsAContainment) {
  struct Case {
    std::optional<std::string> type;  // nullopt: no cgroup.type file
    bool v2;
    bool usable;
  } cases[] = {
      {"domain\n", true, true},           {"domain invalid\n", true, false},
      {"domain threaded\n", true, false}, {"threaded\n", true, false},
      {std::nullopt, true, false},        {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    kelto::testing::TempHome dir;
    if (c.type) kelto::testing::WriteTestFile(dir.Join("cgroup.type"), *c.type);
    EXPECT_EQ(UsableCgroup(dir.path(), c.v2), c.usable) << c.type.value_or("(none)") << c.v2;
  }
}

// A containment replaced by another takes its cgroup along, as one that
// goes does.
TEST(ContainmentTest, AReplacedContainmentRemovesItsCgroup) {
  Containment contained = Containment::Open();
  if (contained.kind() != Containment::Kind::kCgroup)
    GTEST_SKIP() << "this host gives this user no cgroup";
  std::string dir = contained.cgroup();
  contained = Containment::Open();
  EXPECT_FALSE(base::Exists(dir)) << dir;
  EXPECT_TRUE(base::Exists(contained.cgroup()));
}

// This process's cgroup v2 folder, where the host mounts cgroup v2: "" if
// it does not.
std::string OwnCgroupV2() {
  std::string own;
  for (const std::string& line :
       base::Split(base::ReadFileLimited("/proc/self/cgroup", 1 << 16).value_or(""), "\n"))
    if (line.starts_with("0::")) own = line.substr(3);
  if (own.empty()) return "";
  for (const std::string& line :
       base::Split(base::ReadFileLimited("/proc/self/mountinfo", 1 << 20).value_or(""), "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() > 8 && f[3] == "/" && f[f.size() - 3] == "cgroup2")
      return base::CleanPath(f[4] + "/" + own);
  }
  return "";
}

// Where the host's cgroup offers cgroup.kill (v2, Linux 5.14 on), one write
// ends the processes of the cgroup and of the cgroups below it, which a
// look at its own members alone would miss; elsewhere there is none, and
// the containment signals its processes one by one.
TEST(ContainmentTest, CgroupKillEndsTheCgroupAndTheOnesBelow) {
  kelto::testing::TempHome plain;
  EXPECT_FALSE(KillCgroup(plain.path()));
  const std::string v2 = OwnCgroupV2();
  if (v2.empty()) GTEST_SKIP() << "this host has no cgroup v2";
  const std::string outer = base::JoinPath(v2, "kelto-kill-test-" + std::to_string(::getpid()));
  const std::string inner = base::JoinPath(outer, "inner");
  if (::mkdir(outer.c_str(), 0755) != 0) GTEST_SKIP() << "this host gives this user no cgroup v2";
  base::ScopeGuard remove([&] {
    ::rmdir(inner.c_str());
    ::rmdir(outer.c_str());
  });
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  if (!base::Exists(base::JoinPath(outer, "cgroup.kill")))
    GTEST_SKIP() << "this kernel's cgroup v2 has no cgroup.kill";
  std::vector<Child> children;
  for (const std::string& dir : {outer, inner}) {
    base::UniqueFd procs(::open(base::JoinPath(dir, "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(procs.valid()) << dir;
    auto child = Spawn({.argv = {"sleep", "300"}, .cgroup_procs = procs.get()});
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  EXPECT_TRUE(KillCgroup(outer));
  for (Child& child : children) {
    auto status = child.WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "pid " << child.pid() << " still runs";
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

TEST(ContainmentTest, ChildrenLeadASessionWithoutCoreDumps) {
  Containment contained = Containment::Open();
  SpawnOptions opts{.argv = {"sh", "-c", "ps -o sid= -p $$; ulimit -c"}};
  contained.Prepare(opts);
  auto got = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> lines = base::Split(base::TrimSpace(got->out), "\n");
  ASSERT_EQ(lines.size(), 2u) << got->out;
  EXPECT_NE(base::TrimSpace(lines[0]), std::to_string(::getsid(0))) << got->out;
  EXPECT_EQ(lines[1], "0");
}

TEST(ContainmentTest, APidsCgroupStopsAForkBomb) {
  Containment contained = Containment::Open(20);
  if (!contained.cgroup_limit()) GTEST_SKIP() << "this host gives this user no pids cgroup";
  EXPECT_FALSE(contained.LimitReached());
  SpawnOptions opts{
      .argv = {base::JoinPath(kelto::testing::FakesDir(), "sandbox-probe"), "--fork", "100"}};
  contained.Prepare(opts);
  auto got = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status.code, 1);
  EXPECT_EQ(got->out, "forked 19 of 100\n");
  EXPECT_TRUE(contained.LimitReached());
  std::string dir = contained.cgroup();
  contained.End();
  auto members = base::ReadFileLimited(dir + "/cgroup.procs", 1 << 20);
  EXPECT_TRUE(members && members->empty());
  // The cgroup goes with the containment.
  { Containment gone = std::move(contained); }
  EXPECT_FALSE(base::Exists(dir)) << dir;
}

}  // namespace
}  // namespace kelto::platform
