#include "platform/limits.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"

namespace kelto::platform {
namespace {

int Which(Resource r) {
  switch (r) {
    case Resource::kAddressSpace:
      return RLIMIT_AS;
    case Resource::kCoreSize:
      return RLIMIT_CORE;
    case Resource::kFileSize:
      return RLIMIT_FSIZE;
    case Resource::kOpenFiles:
      return RLIMIT_NOFILE;
  }
  return RLIMIT_AS;
}

const char* Name(Resource r) {
  switch (r) {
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

base::Status SetLimit(Resource resource, uint64_t value) {
  rlimit lim{};
  if (::getrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("getrlimit", resource));
  rlim_t v = value == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(value);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < v) v = lim.rlim_max;
  lim.rlim_cur = v;
  lim.rlim_max = v;
  if (::setrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("setrlimit", resource));
  return {};
}

base::Result<uint64_t> GetLimit(Resource resource) {
  rlimit lim{};
  if (::getrlimit(Which(resource), &lim) != 0)
    return base::Unexpected(LimitError("getrlimit", resource));
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

base::Status ForbidNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    int err = errno;
    return base::Fail("prctl(PR_SET_NO_NEW_PRIVS): " + base::ErrnoText(err), base::ErrnoCode(err));
  }
  return {};
}

void RestartWithLargeFreeCache() {
  constexpr char kTunables[] = "GLIBC_TUNABLES";
  if (::getenv(kTunables) != nullptr) return;
  auto cmdline = base::ReadFileLimited("/proc/self/cmdline", 1 << 20);
  // The arguments, each ended by a NUL.
  if (!cmdline || cmdline->empty() || cmdline->back() != '\0') return;
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline->size(); at = cmdline->find('\0', at) + 1)
    argv.push_back(cmdline->data() + at);
  argv.push_back(nullptr);
  std::string tunable = std::string(kTunables) + "=glibc.malloc.tcache_count=4096";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(tunable.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), envp.data());
}

void KeepFreedMemory() {
  constexpr int kTrimThreshold = 256 << 20;
  constexpr int kTopPad = 16 << 20;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace kelto::platform
