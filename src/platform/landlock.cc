#include "platform/landlock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif

namespace kelto::platform {

namespace {

constexpr unsigned kCreateRulesetVersion = 1U << 0;

}  // namespace

uint64_t LandlockFsRights(int abi) {
  if (abi < 1) return 0;
  uint64_t rights = (1ULL << 13) - 1;  // execute .. make_sym
  if (abi >= 2) rights |= kLandlockFsRefer;
  if (abi >= 3) rights |= kLandlockFsTruncate;
  if (abi >= 5) rights |= kLandlockFsIoctlDev;
  return rights;
}

LandlockStatus ProbeLandlock() {
  LandlockStatus st;
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi > 0) {
    st.abi = static_cast<int>(abi);
    return st;
  }
  int err = abi < 0 ? errno : 0;
  switch (err) {
    case ENOSYS:
      st.reason = "this kernel has no Landlock support";
      break;
    case EOPNOTSUPP:
      st.reason = "Landlock is disabled in this kernel (add landlock to the lsm= boot option)";
      break;
    case 0:
      st.reason = "the kernel reported no Landlock ABI version";
      break;
    default:
      st.reason = "landlock_create_ruleset: " + base::ErrnoText(err);
      break;
  }
  return st;
}

std::string LandlockSummary(const LandlockStatus& status) {
  if (status.Available())
    return "available (Linux Landlock ABI v" + std::to_string(status.abi) + ")";
  return "unavailable (" + status.reason + ")";
}

}  // namespace kelto::platform
