#include "platform/seccomp.h"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/file.h"

#if defined(__linux__)
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#endif

namespace kelto::platform {

#if defined(__linux__)
namespace {

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif
#ifndef TIOCLINUX
#define TIOCLINUX 0x541C
#endif

// The namespace flags of clone(); CLONE_NEWTIME shares its bit with the
// exit signal there and is a flag of unshare() only.
constexpr uint64_t kCloneNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The calls that reach kernel objects every process of the user shares by
// name or number: keyrings, System V IPC (and the i386 multiplexer of it)
// and POSIX message queues.
constexpr const char* kSharedObjectCalls[] = {
    "keyctl", "add_key", "request_key", "shmget",
    "shmat",  "shmdt",   "shmctl",      "msgget",
    "msgsnd", "msgrcv",  "msgctl",      "semget",
    "semop",  "semctl",  "semtimedop",  "semtimedop_time64",
    "ipc",    "mq_open", "mq_unlink"};

// The socket type as the kernel reads it: the low four bits of the type
// argument (the bits above are flags, SOCK_NONBLOCK and SOCK_CLOEXEC, or
// make the call fail).
constexpr uint64_t kSocketTypeBits = 0xf;

// A filter being built. libseccomp turns rules into one filter for every
// architecture added, each with its own call numbers; calls without a rule
// are allowed. A rule says when a call is refused, so a call allowed only
// for some arguments is refused for the others, range by range.
class Builder {
 public:
  Builder() : ctx_(::seccomp_init(SCMP_ACT_ALLOW)) {}
  ~Builder() {
    if (ctx_ != nullptr) ::seccomp_release(ctx_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The first failure of any step, as "seccomp: <what>: <cause>".
  base::Status Check(int rc, std::string_view what) {
    if (rc == 0 || !status_) return status_;
    status_ = base::Fail("seccomp: " + std::string(what) + ": " + base::ErrnoText(-rc),
                         base::ErrnoCode(-rc));
    return status_;
  }

  // Every call of another architecture is refused as missing; so is every
  // x32 call, since the x32 ABI is never added.
  void Setup() {
    if (ctx_ == nullptr) {
      (void)Check(-ENOMEM, "init");
      return;
    }
    (void)Check(::seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)),
                "refuse other architectures");
    (void)Check(::seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_TSYNC, 1), "bind every thread");
    // A call's rules are found by a binary search rather than a list.
    (void)::seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_OPTIMIZE, 2);
#if defined(__x86_64__)
    // The i386 calls a 64-bit process can still make (int 0x80).
    (void)Check(::seccomp_arch_add(ctx_, SCMP_ARCH_X86), "add i386");
#elif defined(__aarch64__)
    (void)Check(::seccomp_arch_add(ctx_, SCMP_ARCH_ARM), "add arm");
#endif
  }

  // Refuses `call` with `err` when every comparison holds (always without
  // any). A call an architecture lacks is left out there.
  void Refuse(int err, const char* call, std::initializer_list<scmp_arg_cmp> when = {}) {
    if (!status_) return;
    int nr = ::seccomp_syscall_resolve_name(call);
    if (nr == __NR_SCMP_ERROR) {
      status_ = base::Fail("seccomp: unknown system call " + std::string(call));
      return;
    }
    (void)Check(::seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(static_cast<uint32_t>(err)), nr,
                                         static_cast<unsigned>(when.size()), when.begin()),
                call);
  }

  base::Status Load() {
    if (!status_) return status_;
    return Check(::seccomp_load(ctx_), "load");
  }

 private:
  scmp_filter_ctx ctx_;
  base::Status status_ = base::Ok();
};

scmp_arg_cmp Masked(unsigned arg, uint64_t mask, uint64_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}
scmp_arg_cmp Cmp(unsigned arg, scmp_compare op, uint64_t value) { return {arg, op, value, 0}; }

// socket(family, type, protocol) with the network: AF_INET or AF_INET6, of
// SOCK_STREAM with protocol 0 or TCP, or SOCK_DGRAM with 0 or UDP. Each
// argument is compared whole, so a value with high bits set (which the
// kernel would cut to an allowed one) is refused too.
void RefuseSocketsButTCPAndUDP(Builder& b) {
  constexpr int kNo = EACCES;
  static_assert(AF_INET == 2 && AF_INET6 == 10 && SOCK_STREAM == 1 && SOCK_DGRAM == 2 &&
                IPPROTO_TCP == 6 && IPPROTO_UDP == 17);
  // Families other than 2 and 10: below 2, 3, 4 to 7, 8 and 9, above 10.
  for (scmp_arg_cmp family :
       {Cmp(0, SCMP_CMP_LT, 2), Cmp(0, SCMP_CMP_EQ, 3), Masked(0, ~uint64_t{3}, 4),
        Masked(0, ~uint64_t{1}, 8), Cmp(0, SCMP_CMP_GT, 10)})
    b.Refuse(kNo, "socket", {family});
  // Types other than 1 and 2: 0, 3, 4 to 7, 8 to 15.
  for (scmp_arg_cmp type : {Masked(1, kSocketTypeBits, 0), Masked(1, kSocketTypeBits, 3),
                            Masked(1, 0xc, 4), Masked(1, 0x8, 8)})
    b.Refuse(kNo, "socket", {type});
  // A stream's protocols other than 0 and 6: 1, 2 and 3, 4 and 5, above 6.
  const scmp_arg_cmp stream = Masked(1, kSocketTypeBits, SOCK_STREAM);
  for (scmp_arg_cmp protocol : {Cmp(2, SCMP_CMP_EQ, 1), Masked(2, ~uint64_t{1}, 2),
                                Masked(2, ~uint64_t{1}, 4), Cmp(2, SCMP_CMP_GT, 6)})
    b.Refuse(kNo, "socket", {stream, protocol});
  // A datagram's protocols other than 0 and 17: 1, 2 and 3, 4 to 7, 8 to
  // 15, 16, above 17.
  const scmp_arg_cmp datagram = Masked(1, kSocketTypeBits, SOCK_DGRAM);
  for (scmp_arg_cmp protocol :
       {Cmp(2, SCMP_CMP_EQ, 1), Masked(2, ~uint64_t{1}, 2), Masked(2, ~uint64_t{3}, 4),
        Masked(2, ~uint64_t{7}, 8), Cmp(2, SCMP_CMP_EQ, 16), Cmp(2, SCMP_CMP_GT, 17)})
    b.Refuse(kNo, "socket", {datagram, protocol});
}

// socketpair(family, type, protocol, fds): AF_UNIX of SOCK_STREAM or
// SOCK_SEQPACKET only.
void RefusePairsButConnectedUnix(Builder& b) {
  constexpr int kNo = EACCES;
  static_assert(AF_UNIX == 1 && SOCK_SEQPACKET == 5);
  for (scmp_arg_cmp family : {Cmp(0, SCMP_CMP_LT, 1), Cmp(0, SCMP_CMP_GT, 1)})
    b.Refuse(kNo, "socketpair", {family});
  // Types other than 1 and 5: 0, 2 and 3, 4, 6 and 7, 8 to 15.
  for (scmp_arg_cmp type : {Masked(1, kSocketTypeBits, 0), Masked(1, 0xe, 2),
                            Masked(1, kSocketTypeBits, 4), Masked(1, 0xe, 6), Masked(1, 0x8, 8)})
    b.Refuse(kNo, "socketpair", {type});
}

}  // namespace

SeccompStatus ProbeSeccomp() {
  // With filters built in, a filter at a null address is refused as a bad
  // address; without them the mode itself is refused.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) == 0 || errno == EFAULT)
    return {.available = true};
  return {.reason = "this kernel cannot filter system calls (seccomp)"};
}

base::Status InstallSyscallFilter(SyscallFilter filter) {
  Builder b;
  b.Setup();
  // ioctl's request is an unsigned int to the kernel: its high bits are
  // not looked at.
  for (unsigned long request : {TIOCSTI, TIOCLINUX})
    b.Refuse(EPERM, "ioctl", {Masked(1, 0xffffffff, request)});
  for (const char* call : {"bind", "listen", "socketcall"}) b.Refuse(EACCES, call);
  for (const char* call : {"io_uring_setup", "io_uring_enter", "io_uring_register", "clone3"})
    b.Refuse(ENOSYS, call);
  for (uint64_t bit = 1; bit != 0; bit <<= 1) {
    if ((kCloneNamespaces & bit) != 0) b.Refuse(EPERM, "clone", {Masked(0, bit, bit)});
    if (((kCloneNamespaces | CLONE_NEWTIME) & bit) != 0)
      b.Refuse(EPERM, "unshare", {Masked(0, bit, bit)});
  }
  b.Refuse(EPERM, "setns");
  for (const char* call : kSharedObjectCalls) b.Refuse(ENOSYS, call);
  if (filter.network) {
    RefuseSocketsButTCPAndUDP(b);
  } else {
    b.Refuse(EACCES, "socket");
  }
  RefusePairsButConnectedUnix(b);
  return b.Load();
}

#else

SeccompStatus ProbeSeccomp() { return {.reason = "system call filters need Linux"}; }
base::Status InstallSyscallFilter(SyscallFilter) {
  return base::Fail("system call filters need Linux");
}

#endif

}  // namespace kelto::platform
