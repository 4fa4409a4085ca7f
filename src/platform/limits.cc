#include "platform/limits.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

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

void KeepFreedMemory() {
  constexpr int kTrimThreshold = 256 << 20;
  constexpr int kTopPad = 16 << 20;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace kelto::platform
