// The system call filter as code under it meets it: each call made by a
// process of its own (this test program started again, since a filter
// binds for good), its errno compared with what the filter must give.

#include "platform/seccomp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "platform/limits.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

#ifndef CLONE_NEWTIME
// Defined here only when the system headers lack it, so that the "unshare time" row still builds
// and still puts this flag in front of the filter.
#define CLONE_NEWTIME 0x00000080
#endif
#ifndef IPPROTO_MPTCP
// Defined only when the headers lack it, so that the MPTCP row can pass this protocol number to
// socket.
#define IPPROTO_MPTCP 262
#endif

// With a 64-bit long, this is 0x100000000. OR'd into an argument that the kernel reads as a 32-bit
// int, it leaves the low half unchanged: kHighBits | AF_INET is 0x100000002, and the kernel reads
// it as 2. The "high bits" rows therefore expect the same answer as the plain value.
constexpr long kHighBits = 1L << 32;

// The errno of a call that gave `rc`; 0 when it went through.
int Outcome(long rc) { return rc >= 0 ? 0 : errno; }

// Calls socket through syscall() rather than the libc wrapper, whose int parameters would drop the
// high bits. This way each argument reaches the filter as a full long. Any descriptor it gets is
// closed at once, so the many rows leave nothing open, and only the errno is returned.
int OpenSocket(long family, long type, long protocol) {
  long fd = ::syscall(SYS_socket, family, type, protocol);
  int err = Outcome(fd);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return err;
}

// Calls socketpair with protocol 0 and returns 0 or the errno. Both ends are closed only when the
// call returned 0, since fds is not filled otherwise.
int OpenPair(long family, long type) {
  int fds[2];
  long rc = ::syscall(SYS_socketpair, family, type, 0, fds);
  int err = Outcome(rc);
  if (rc == 0) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  return err;
}

#if defined(__x86_64__)
// An i386 call made from this 64-bit process (int 0x80): its errno.
int I386(long nr, long a = 0, long b = 0, long c = 0) {
  long rc;
  // eax carries the call number in and the result out, and ebx, ecx and edx carry the first three
  // i386 arguments. The memory clobber stops the compiler from keeping memory values in registers
  // across the trap.
  asm volatile("int $0x80" : "=a"(rc) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
  // The i386 entry sets no errno and returns -errno itself. Only -4095 to -1 mean failure, so a
  // positive result such as getpid's pid counts as 0.
  return rc < 0 && rc > -4096 ? static_cast<int>(-rc) : 0;
}

// Whether this kernel runs i386 calls at all (without its emulation, int
// 0x80 ends the process): asked by a child of this process.
bool I386Runs() {
  // The probe runs in a child because an int 0x80 that the kernel cannot run kills the caller.
  // Only the child dies then, and WIFEXITED comes back false.
  pid_t pid = ::fork();
  // The child leaves with _exit, so it runs none of the parent's atexit or gtest teardown.
  if (pid == 0) {
    (void)I386(20 /* getpid */);
    ::_exit(0);
  }
  int status = 0;
  // The answer is false when fork failed (pid -1), when waitpid failed, or when the child ended by
  // a signal.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}
#endif

// The calls, by name, each giving its errno.
std::vector<std::pair<std::string, std::function<int()>>> Calls(bool i386) {
  // Each name is the key that the helper prints and that the parent test looks up in its table of
  // expectations.
  std::vector<std::pair<std::string, std::function<int()>>> calls = {
      {"socket inet stream", [] { return OpenSocket(AF_INET, SOCK_STREAM, 0); }},
      {"socket inet stream tcp", [] { return OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }},
      {"socket inet stream flags",
       [] { return OpenSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }},
      {"socket inet dgram udp", [] { return OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }},
      {"socket inet6 stream", [] { return OpenSocket(AF_INET6, SOCK_STREAM, 0); }},
      {"socket inet6 dgram", [] { return OpenSocket(AF_INET6, SOCK_DGRAM, 0); }},
      {"socket inet raw", [] { return OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP); }},
      {"socket inet dgram icmp", [] { return OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP); }},
      {"socket inet stream mptcp", [] { return OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP); }},
      {"socket inet stream sctp", [] { return OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_SCTP); }},
      {"socket inet seqpacket", [] { return OpenSocket(AF_INET, SOCK_SEQPACKET, 0); }},
      {"socket inet dgram tcp", [] { return OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_TCP); }},
      {"socket unix stream", [] { return OpenSocket(AF_UNIX, SOCK_STREAM, 0); }},
      {"socket netlink", [] { return OpenSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }},
      {"socket packet", [] { return OpenSocket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)); }},
      // High bits the kernel would cut away, leaving an allowed value.
      {"socket family high bits", [] { return OpenSocket(kHighBits | AF_INET, SOCK_STREAM, 0); }},
      {"socket protocol high bits",
       [] { return OpenSocket(AF_INET, SOCK_STREAM, kHighBits | IPPROTO_TCP); }},
      {"socketpair unix stream", [] { return OpenPair(AF_UNIX, SOCK_STREAM); }},
      {"socketpair unix seqpacket", [] { return OpenPair(AF_UNIX, SOCK_SEQPACKET); }},
      {"socketpair unix dgram", [] { return OpenPair(AF_UNIX, SOCK_DGRAM); }},
      {"socketpair inet", [] { return OpenPair(AF_INET, SOCK_STREAM); }},
      {"bind",
       [] {
         // fd 0 need not be a socket here. Both modes expect EACCES, which the kernel itself would
         // not give for a bad descriptor, so that answer is the filter's.
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         return Outcome(::bind(0, reinterpret_cast<sockaddr*>(&a), sizeof a));
       }},
      {"listen", [] { return Outcome(::listen(0, 1)); }},
      {"ioctl tiocsti",
       [] {
         char c = 'x';
         // Goes through syscall() so that the request argument stays a full long, the same path
         // the high-bits row takes.
         return Outcome(::syscall(SYS_ioctl, 0, TIOCSTI, &c));
       }},
      {"ioctl tiocsti high bits",
       [] {
         char c = 'x';
         // The request carries bit 32 on top of TIOCSTI. The row expects EPERM, just like the
         // plain request.
         return Outcome(::syscall(SYS_ioctl, 0, kHighBits | TIOCSTI, &c));
       }},
      {"ioctl tioclinux",
       [] {
         char c = 0;
         return Outcome(::syscall(SYS_ioctl, 0, 0x541C, &c));
       }},
      {"ioctl fionread",
       [] {
         int n = 0;
         // FIONREAD is expected to reach the kernel. Whatever the kernel then says about fd 1, a
         // pipe or a terminal, must not be one of the filter's errnos.
         return Outcome(::ioctl(1, FIONREAD, &n));
       }},
      {"keyctl", [] { return Outcome(::syscall(SYS_keyctl, 0 /* get keyring id */, -4, 0)); }},
      {"add_key", [] { return Outcome(::syscall(SYS_add_key, "user", "k", "v", 1, -3)); }},
      {"request_key", [] { return Outcome(::syscall(SYS_request_key, "user", "k", nullptr, 0)); }},
      {"shmget", [] { return Outcome(::syscall(SYS_shmget, 0 /* IPC_PRIVATE */, 4096, 0600)); }},
      {"msgget", [] { return Outcome(::syscall(SYS_msgget, 0, 0600)); }},
      {"semget", [] { return Outcome(::syscall(SYS_semget, 0, 1, 0600)); }},
      {"mq_open",
       [] { return Outcome(::syscall(SYS_mq_open, "kelto-test", O_RDONLY, 0, nullptr)); }},
      {"unshare none", [] { return Outcome(::unshare(0)); }},
      {"unshare user", [] { return Outcome(::unshare(CLONE_NEWUSER)); }},
      {"unshare time", [] { return Outcome(::unshare(CLONE_NEWTIME)); }},
      {"clone new user",
       [] {
         long rc = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
         // If the clone ever succeeded, the child would return 0 here. It leaves at once, rather
         // than running the rest of the list a second time and printing it again.
         if (rc == 0) ::_exit(0);
         return Outcome(rc);
       }},
      {"clone3", [] { return Outcome(::syscall(435, nullptr, 0)); }},
      {"setns", [] { return Outcome(::syscall(SYS_setns, -1, 0)); }},
      {"io_uring_setup", [] { return Outcome(::syscall(425, 1, nullptr)); }},
      {"x32 getpid", [] { return Outcome(::syscall(0x40000000 | SYS_getpid)); }},
  };
#if defined(__x86_64__)
  // Without i386 support the int 0x80 rows are left out, since the first of them would kill the
  // helper. The parent sees "i386 getpid" missing and skips those checks.
  if (!i386) return calls;
  calls.push_back({"i386 getpid", [] { return I386(20); }});
  calls.push_back({"i386 socketcall", [] { return I386(102, 1 /* SYS_SOCKET */); }});
  calls.push_back({"i386 socket", [] { return I386(359, AF_UNIX, SOCK_STREAM, 0); }});
  calls.push_back({"i386 keyctl", [] { return I386(288); }});
  calls.push_back({"i386 add_key", [] { return I386(286); }});
  calls.push_back({"i386 shmget", [] { return I386(395, 0, 4096, 0600); }});
  calls.push_back({"i386 ipc", [] { return I386(117, 23 /* SHMGET */, 0, 4096); }});
  calls.push_back({"i386 semtimedop_time64", [] { return I386(420); }});
  calls.push_back({"i386 unshare user", [] { return I386(310, CLONE_NEWUSER); }});
#endif
  return calls;
}

// Runs in the process started below: installs the filter (with the network
// when KELTO_TEST_SECCOMP is "network") and prints "<call>=<errno>" lines.
TEST(SeccompHelper, ReportUnderTheFilter) {
  // Only the spawned copy has the variable set. In a plain test run this test skips, so the filter
  // is never installed on the test runner itself.
  const std::string mode = base::Getenv("KELTO_TEST_SECCOMP");
  if (mode.empty()) GTEST_SKIP() << "runs only as another test's helper";
#if defined(__x86_64__)
  // The probe is asked before the filter goes on, so its fork and its int 0x80 meet the kernel
  // alone.
  const bool i386 = I386Runs();
#else
  const bool i386 = false;
#endif
  // no_new_privs comes first because the kernel refuses a seccomp filter from an unprivileged
  // process that has not set it.
  ASSERT_TRUE(ForbidNewPrivileges());
  ASSERT_TRUE(InstallSyscallFilter({.network = mode == "network"}));
  std::string out;
  // Every errno is read right after its call. The lines are gathered and written with a single
  // fputs at the end.
  for (const auto& [name, call] : Calls(i386)) out += name + "=" + std::to_string(call()) + "\n";
  std::fputs(out.c_str(), stdout);
}

// Starts this test binary again with only the helper test selected and KELTO_TEST_SECCOMP set to
// mode. It then reads the helper's "name=errno" lines into a map.
std::map<std::string, int> UnderTheFilter(const std::string& mode) {
  SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=SeccompHelper.ReportUnderTheFilter"};
  o.env = std::vector<std::string>{"KELTO_TEST_SECCOMP=" + mode};
  auto r = kelto::testing::RunCaptured(o);
  EXPECT_TRUE(r) << kelto::testing::ErrorOf(r);
  std::map<std::string, int> got;
  // When the spawn fails, the map is empty, and every row then fails its contains check.
  if (!r) return got;
  // A nonzero status means a helper ASSERT failed or a call ended the helper. Its output is
  // attached to explain which.
  EXPECT_EQ(r->status.code, 0) << r->out << r->err;
  // A line is skipped unless it holds a '=' and ParseInt accepts what follows the first one.
  // gtest's own lines are dropped this way.
  for (const std::string& line : base::Split(r->out, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (auto n = base::ParseInt(line.substr(eq + 1)))
      got[line.substr(0, eq)] = static_cast<int>(*n);
  }
  return got;
}

// What every confined process meets, and what the network grant opens: TCP
// and UDP sockets out, nothing else. "passes" is any outcome but the
// filter's own (the kernel may still refuse, on a host without IPv6 say).
TEST(Seccomp, RefusesWhatConfinedCodeMustNeverHave) {
  // -1 can be neither an errno nor the 0 of success, so it can mark rows where any answer but the
  // filter's own will do.
  constexpr int kPasses = -1;
  struct Row {
    const char* call;
    int without_network;
    int with_network;
  } rows[] = {
      {"socket inet stream", EACCES, kPasses},
      {"socket inet stream tcp", EACCES, kPasses},
      {"socket inet stream flags", EACCES, kPasses},
      {"socket inet dgram udp", EACCES, kPasses},
      {"socket inet6 stream", EACCES, kPasses},
      {"socket inet6 dgram", EACCES, kPasses},
      {"socket inet raw", EACCES, EACCES},
      {"socket inet dgram icmp", EACCES, EACCES},
      {"socket inet stream mptcp", EACCES, EACCES},
      {"socket inet stream sctp", EACCES, EACCES},
      {"socket inet seqpacket", EACCES, EACCES},
      {"socket inet dgram tcp", EACCES, EACCES},
      {"socket unix stream", EACCES, EACCES},
      {"socket netlink", EACCES, EACCES},
      {"socket packet", EACCES, EACCES},
      {"socket family high bits", EACCES, EACCES},
      {"socket protocol high bits", EACCES, EACCES},
      {"socketpair unix stream", 0, 0},
      {"socketpair unix seqpacket", 0, 0},
      {"socketpair unix dgram", EACCES, EACCES},
      {"socketpair inet", EACCES, EACCES},
      {"bind", EACCES, EACCES},
      {"listen", EACCES, EACCES},
      {"ioctl tiocsti", EPERM, EPERM},
      {"ioctl tiocsti high bits", EPERM, EPERM},
      {"ioctl tioclinux", EPERM, EPERM},
      {"ioctl fionread", kPasses, kPasses},
      {"keyctl", ENOSYS, ENOSYS},
      {"add_key", ENOSYS, ENOSYS},
      {"request_key", ENOSYS, ENOSYS},
      {"shmget", ENOSYS, ENOSYS},
      {"msgget", ENOSYS, ENOSYS},
      {"semget", ENOSYS, ENOSYS},
      {"mq_open", ENOSYS, ENOSYS},
      {"unshare none", 0, 0},
      {"unshare user", EPERM, EPERM},
      {"unshare time", EPERM, EPERM},
      {"clone new user", EPERM, EPERM},
      {"clone3", ENOSYS, ENOSYS},
      {"setns", EPERM, EPERM},
      {"io_uring_setup", ENOSYS, ENOSYS},
      {"x32 getpid", ENOSYS, ENOSYS},
  };
  // Each mode gets a fresh helper process and a fresh map.
  for (const std::string mode : {"none", "network"}) {
    std::map<std::string, int> got = UnderTheFilter(mode);
    for (const Row& row : rows) {
      int want = mode == "network" ? row.with_network : row.without_network;
      // A missing name means the helper never printed it, for example because it died before the
      // end of the list.
      ASSERT_TRUE(got.contains(row.call)) << row.call;
      // For rows that must pass, the filter's three errnos are ruled out and any other result is
      // accepted, 0 included.
      if (want == kPasses) {
        for (int refused : {EACCES, EPERM, ENOSYS})
          EXPECT_NE(got[row.call], refused) << row.call << " (" << mode << ")";
      } else {
        EXPECT_EQ(got[row.call], want) << row.call << " (" << mode << ")";
      }
    }
#if defined(__x86_64__)
    // The i386 entry points, where this kernel runs i386 code at all.
    if (!got.contains("i386 getpid")) continue;
    // getpid through the i386 entry must still go through, so the checks that follow show refusals
    // of particular calls, not of the whole i386 entry.
    EXPECT_EQ(got["i386 getpid"], 0);
    for (const char* call : {"i386 socketcall", "i386 socket"})
      EXPECT_EQ(got[call], EACCES) << call << " (" << mode << ")";
    for (const char* call :
         {"i386 keyctl", "i386 add_key", "i386 shmget", "i386 ipc", "i386 semtimedop_time64"})
      EXPECT_EQ(got[call], ENOSYS) << call << " (" << mode << ")";
    EXPECT_EQ(got["i386 unshare user"], EPERM) << mode;
#endif
  }
}

}  // namespace
}  // namespace kelto::platform
