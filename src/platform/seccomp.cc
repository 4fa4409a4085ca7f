#include "platform/seccomp.h"

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/file.h"

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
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
#error "the socket filter knows x86-64 and arm64 only"
#endif

#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif

constexpr uint32_t Errno(int err) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
}
constexpr uint32_t kRefuse = Errno(EACCES);
constexpr uint32_t kMissing = Errno(ENOSYS);

using Program = std::vector<sock_filter>;

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// "if the loaded number is `nr`, answer `action`".
void Answer(Program& p, uint32_t nr, uint32_t action) {
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
  p.push_back(Stmt(BPF_RET | BPF_K, action));
}

void LoadNr(Program& p) { p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); }

// System calls of this architecture.
Program NativeCalls() {
  Program p;
  LoadNr(p);
#if defined(__x86_64__)
  // The x32 calls (numbers with bit 30 set) are refused whole.
  p.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
  p.push_back(Stmt(BPF_RET | BPF_K, kMissing));
#endif
  Answer(p, __NR_socket, kRefuse);
  Answer(p, __NR_io_uring_setup, kMissing);
  p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}

#if defined(__x86_64__)
// The i386 calls a 64-bit process can still make (int 0x80), where sockets
// are also made through socketcall(SYS_SOCKET, ...).
Program CompatCalls() {
  constexpr uint32_t kSocket = 359, kSocketCall = 102, kIoUringSetup = 425;
  Program p;
  LoadNr(p);
  Answer(p, kSocket, kRefuse);
  Answer(p, kIoUringSetup, kMissing);
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kSocketCall, 0, 3));
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  Answer(p, SYS_SOCKET, kRefuse);
  p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}
#endif

// The whole filter: each architecture's block, entered when the call is of
// that architecture; calls of any other are refused.
Program SocketFilter() {
  Program p;
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  auto block = [&p](uint32_t arch, const Program& calls) {
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, static_cast<uint8_t>(calls.size())));
    p.insert(p.end(), calls.begin(), calls.end());
  };
  block(kNativeArch, NativeCalls());
#if defined(__x86_64__)
  block(AUDIT_ARCH_I386, CompatCalls());
#endif
  p.push_back(Stmt(BPF_RET | BPF_K, kMissing));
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

base::Status RefuseSockets() {
  Program filter = SocketFilter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
    int err = errno;
    return base::Fail("seccomp: " + base::ErrnoText(err), base::ErrnoCode(err));
  }
  return {};
}

#else

SeccompStatus ProbeSeccomp() { return {.reason = "system call filters need Linux"}; }
base::Status RefuseSockets() { return base::Fail("system call filters need Linux"); }

#endif

}  // namespace kelto::platform
