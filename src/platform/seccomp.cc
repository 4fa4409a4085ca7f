#include "platform/seccomp.h"

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/file.h"

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelto::platform {

#if defined(__linux__)
namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the system call filter knows x86-64 and arm64 only"
#endif

#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#define __NR_io_uring_enter 426
#define __NR_io_uring_register 427
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif
#ifndef TIOCLINUX
#define TIOCLINUX 0x541C
#endif

constexpr uint32_t Errno(int err) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
}
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = Errno(EACCES);
constexpr uint32_t kForbid = Errno(EPERM);
constexpr uint32_t kMissing = Errno(ENOSYS);

// The namespace flags of clone(); CLONE_NEWTIME shares its bit with the
// exit signal there and is a flag of unshare() only.
constexpr uint32_t kCloneNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
constexpr uint32_t kSocketFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;

using Program = std::vector<sock_filter>;

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }

Program Ret(uint32_t action) { return {Stmt(BPF_RET | BPF_K, action)}; }

// A = the low 32 bits of argument `i` (every argument read here is an int
// or an unsigned int to the kernel).
sock_filter LoadArg(int i) {
  return Stmt(BPF_LD | BPF_W | BPF_ABS,
              static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i +
                                    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0)));
}

void Append(Program& p, const Program& more) { p.insert(p.end(), more.begin(), more.end()); }

// Runs `then` (which ends in a return) when the test on A holds, else goes
// on after it with A unchanged.
void If(Program& p, uint16_t test, uint32_t k, const Program& then) {
  p.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, static_cast<uint8_t>(then.size())));
  Append(p, then);
}
void IfEq(Program& p, uint32_t k, const Program& then) { If(p, BPF_JEQ, k, then); }
void IfAnyBit(Program& p, uint32_t bits, const Program& then) { If(p, BPF_JSET, bits, then); }

// Protocol 0 or `proto`.
Program Protocol(uint32_t proto) {
  Program p{LoadArg(2)};
  IfEq(p, 0, Ret(kAllow));
  IfEq(p, proto, Ret(kAllow));
  Append(p, Ret(kRefuse));
  return p;
}

// socket(family, type, protocol).
Program SocketCall(SyscallFilter filter) {
  if (!filter.network) return Ret(kRefuse);
  Program inet{LoadArg(1), Stmt(BPF_ALU | BPF_AND | BPF_K, ~kSocketFlags)};
  IfEq(inet, SOCK_STREAM, Protocol(IPPROTO_TCP));
  IfEq(inet, SOCK_DGRAM, Protocol(IPPROTO_UDP));
  Append(inet, Ret(kRefuse));
  Program p{LoadArg(0)};
  IfEq(p, AF_INET, inet);
  IfEq(p, AF_INET6, inet);
  Append(p, Ret(kRefuse));
  return p;
}

// socketpair(family, type, protocol, fds).
Program SocketPairCall() {
  Program unix_pair{LoadArg(1), Stmt(BPF_ALU | BPF_AND | BPF_K, ~kSocketFlags)};
  IfEq(unix_pair, SOCK_STREAM, Ret(kAllow));
  IfEq(unix_pair, SOCK_SEQPACKET, Ret(kAllow));
  Append(unix_pair, Ret(kRefuse));
  Program p{LoadArg(0)};
  IfEq(p, AF_UNIX, unix_pair);
  Append(p, Ret(kRefuse));
  return p;
}

// ioctl(fd, request, ...).
Program IoctlCall() {
  Program p{LoadArg(1)};
  IfEq(p, TIOCSTI, Ret(kForbid));
  IfEq(p, TIOCLINUX, Ret(kForbid));
  Append(p, Ret(kAllow));
  return p;
}

// A call whose first argument is a set of flags, refused when it holds any
// of `bits`.
Program FlagsCall(uint32_t bits) {
  Program p{LoadArg(0)};
  IfAnyBit(p, bits, Ret(kForbid));
  Append(p, Ret(kAllow));
  return p;
}

// The numbers of the calls the filter looks at, for one architecture; -1
// for a call the architecture lacks.
struct CallNumbers {
  int socket, socketpair, bind, listen, ioctl, io_uring_setup, io_uring_enter, io_uring_register,
      unshare, clone, clone3, setns, socketcall;
};

// The calls of one architecture, with A holding the call's number. Every
// call not named here is allowed.
Program Calls(const CallNumbers& n, SyscallFilter filter) {
  Program p{Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  IfEq(p, n.socket, SocketCall(filter));
  IfEq(p, n.socketpair, SocketPairCall());
  IfEq(p, n.ioctl, IoctlCall());
  IfEq(p, n.clone, FlagsCall(kCloneNamespaces));
  IfEq(p, n.unshare, FlagsCall(kCloneNamespaces | CLONE_NEWTIME));
  for (int nr : {n.bind, n.listen, n.socketcall}) {
    if (nr >= 0) IfEq(p, nr, Ret(kRefuse));
  }
  IfEq(p, n.setns, Ret(kForbid));
  for (int nr : {n.io_uring_setup, n.io_uring_enter, n.io_uring_register, n.clone3})
    IfEq(p, nr, Ret(kMissing));
  Append(p, Ret(kAllow));
  return p;
}

constexpr CallNumbers kNative = {
    .socket = __NR_socket,
    .socketpair = __NR_socketpair,
    .bind = __NR_bind,
    .listen = __NR_listen,
    .ioctl = __NR_ioctl,
    .io_uring_setup = __NR_io_uring_setup,
    .io_uring_enter = __NR_io_uring_enter,
    .io_uring_register = __NR_io_uring_register,
    .unshare = __NR_unshare,
    .clone = __NR_clone,
    .clone3 = __NR_clone3,
    .setns = __NR_setns,
    .socketcall = -1,
};

#if defined(__x86_64__)
// The i386 calls a 64-bit process can still make (int 0x80).
constexpr CallNumbers kCompat = {
    .socket = 359,
    .socketpair = 360,
    .bind = 361,
    .listen = 363,
    .ioctl = 54,
    .io_uring_setup = 425,
    .io_uring_enter = 426,
    .io_uring_register = 427,
    .unshare = 310,
    .clone = 120,
    .clone3 = 435,
    .setns = 346,
    .socketcall = 102,
};
#endif

// The whole filter: each architecture's block, entered when the call is of
// that architecture; calls of any other are refused.
base::Result<Program> Filter(SyscallFilter filter) {
  Program p{Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))};
  auto block = [&p](uint32_t arch, const Program& calls) -> base::Status {
    if (calls.size() > 255) return base::Fail("seccomp: the filter block is too long");
    IfEq(p, arch, calls);
    return {};
  };
  Program native;
#if defined(__x86_64__)
  // The x32 calls (numbers with bit 30 set) are refused whole.
  native.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  If(native, BPF_JGE, 0x40000000U, Ret(kMissing));
#endif
  Append(native, Calls(kNative, filter));
  KELTO_TRY(block(kNativeArch, native));
#if defined(__x86_64__)
  KELTO_TRY(block(AUDIT_ARCH_I386, Calls(kCompat, filter)));
#endif
  Append(p, Ret(kMissing));
  return p;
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
  KELTO_TRY_ASSIGN(Program program, Filter(filter));
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
    int err = errno;
    return base::Fail("seccomp: " + base::ErrnoText(err), base::ErrnoCode(err));
  }
  return {};
}

#else

SeccompStatus ProbeSeccomp() { return {.reason = "system call filters need Linux"}; }
base::Status InstallSyscallFilter(SyscallFilter) {
  return base::Fail("system call filters need Linux");
}

#endif

}  // namespace kelto::platform
