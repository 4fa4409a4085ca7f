/*
 * Maps the Resource enum to rlimit numbers and wraps getrlimit and setrlimit. It also holds the
 * steps a process takes to confine itself: no new privileges, dropping capabilities, and leaving
 * the terminal. Separately, it tunes glibc malloc, either by re-executing the program with a
 * tunable in its environment or through mallopt. Error builders read errno first, before any later
 * call can change it, and carry its text and code.
 */
#include "platform/limits.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace kelto::platform {
namespace {

int Which(Resource r) {
  switch (r) {
    case Resource::kProcesses:
      return RLIMIT_NPROC;
    case Resource::kAddressSpace:
      return RLIMIT_AS;
    case Resource::kCoreSize:
      return RLIMIT_CORE;
    case Resource::kFileSize:
      return RLIMIT_FSIZE;
    case Resource::kOpenFiles:
      return RLIMIT_NOFILE;
  }
  // Reached only for a value outside the enum.
  return RLIMIT_AS;
}

const char* Name(Resource r) {
  switch (r) {
    case Resource::kProcesses:
      return "processes";
    case Resource::kAddressSpace:
      return "address space";
    case Resource::kCoreSize:
      return "core size";
    case Resource::kFileSize:
      return "file size";
    case Resource::kOpenFiles:
      return "open files";
  }
  return "";
}

base::Error LimitError(const char* op, Resource r) {
  int err = errno;
  return base::Error(std::string(op) + " " + Name(r) + ": " + base::ErrnoText(err),
                     base::ErrnoCode(err));
}

}  // namespace

int SystemResource(Resource resource) { return Which(resource); }

base::Status SetLimit(Resource resource, uint64_t value) {
  rlimit lim{};
  if (::getrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("getrlimit", resource));
  // UINT64_MAX stands for no limit. A value above a finite hard limit is lowered to it, since
  // raising a hard limit needs privilege. For example, hard 1024 and value 4096 set both limits to
  // 1024.
  rlim_t v = value == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(value);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < v) v = lim.rlim_max;
  lim.rlim_cur = v;
  lim.rlim_max = v;
  if (::setrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("setrlimit", resource));
  return {};
}

base::Status RaiseToHardLimit(Resource resource) {
  rlimit lim{};
  if (::getrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("getrlimit", resource));
  // Nothing to change when the soft limit already equals the hard one.
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("setrlimit", resource));
  return {};
}

base::Result<uint64_t> GetLimit(Resource resource) {
  rlimit lim{};
  if (::getrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("getrlimit", resource));
  // RLIM_INFINITY maps back to UINT64_MAX, the value SetLimit takes for no limit.
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

base::Status ForbidNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    int err = errno;
    return base::Fail("prctl(PR_SET_NO_NEW_PRIVS): " + base::ErrnoText(err), base::ErrnoCode(err));
  }
  return {};
}

base::Status DropCapabilities() {
  auto fail = [](const char* what) {
    int err = errno;
    return base::Fail(std::string("drop capabilities: ") + what + ": " + base::ErrnoText(err),
                      base::ErrnoCode(err));
  };
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return fail("capget");
  // Dropping from the bounding set needs CAP_SETPCAP in the effective set; without it the loop
  // below does nothing.
  const bool may_drop_bounding = (data[0].effective & (1U << CAP_SETPCAP)) != 0;
  // 63 unless the kernel reports its last capability; a reported value of 64 or more is ignored.
  int last = 63;
  if (auto text = base::ReadFileLimited("/proc/sys/kernel/cap_last_cap", 64)) {
    if (auto n = base::ParseUint(base::TrimSpace(*text)); n && *n < 64) last = static_cast<int>(*n);
  }
  for (int cap = 0; cap <= last && may_drop_bounding; ++cap) {
    // Capabilities not in the set, or unknown to the kernel, return something other than 1 and are
    // passed over.
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return fail("bounding set");
  }
  // EINVAL is tolerated because kernels without ambient capabilities reject this option.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return fail("ambient set");
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  // Zeroed data clears the effective, permitted and inheritable sets in one call.
  if (::syscall(SYS_capset, &header, none) != 0) return fail("capset");
  return {};
}

base::Status LeaveTerminal() {
  if (::setsid() < 0) {
    // Leading a process group already: give the terminal up instead.
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      (void)::ioctl(tty, TIOCNOTTY);
      ::close(tty);
    }
  }
  // Checks the outcome: /dev/tty opens only while a controlling terminal remains.
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ::close(tty);
    return base::Fail("leave the terminal: /dev/tty still opens");
  }
  return {};
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void RestartWithLargeFreeCache() {
  constexpr char kTunables[] = "GLIBC_TUNABLES";
  if (::getenv(kTunables) != nullptr) return;
  auto cmdline = base::ReadFileLimited("/proc/self/cmdline", 1 << 20);
  // The arguments, each ended by a NUL.
  if (!cmdline || cmdline->empty() || cmdline->back() != '\0') return;
  std::vector<char*> argv;
  // Each step moves past the next NUL; the final NUL makes find land on the last byte, ending the
  // loop. For example, "a\0bc\0" gives arguments starting at 0 and 2.
  for (size_t at = 0; at < cmdline->size(); at = cmdline->find('\0', at) + 1)
    argv.push_back(cmdline->data() + at);
  argv.push_back(nullptr);
  std::string tunable = std::string(kTunables) + "=glibc.malloc.tcache_count=4096";
  std::vector<char*> envp;
  // Copies the environment's pointers, not the strings, then appends the tunable, which lives in a
  // local string until execve.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(tunable.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), envp.data());
}

void KeepFreedMemory() {
  // With a 256 MiB trim threshold, free space at the heap top goes back to the system only beyond
  // that amount. The 16 MiB top pad is extra room requested each time the heap grows.
  constexpr int kTrimThreshold = 256 << 20;
  constexpr int kTopPad = 16 << 20;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace kelto::platform
