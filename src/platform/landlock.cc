/*
 * Probes and applies Linux Landlock through raw syscalls, defining the syscall numbers when the
 * system headers lack them. ProbeLandlock asks the kernel for its ABI version and turns failures
 * into a readable reason. LandlockRestrictSelf builds a ruleset sized to that ABI, adds one
 * path-beneath rule per existing path, forbids new privileges and then restricts the process.
 * LandlockFsRights gives the filesystem rights a version knows, which masks both what is handled
 * and what each rule grants.
 */
#include "platform/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/file.h"
#include "base/io.h"
#include "platform/limits.h"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace kelto::platform {

namespace {

// The flag that makes landlock_create_ruleset return the ABI version instead of creating a
// ruleset.
constexpr unsigned kCreateRulesetVersion = 1U << 0;

base::Error SysCallError(const std::string& op) {
  int err = errno;
  return base::Error(op + ": " + base::ErrnoText(err), base::ErrnoCode(err));
}

}  // namespace

uint64_t LandlockFsRights(int abi) {
  if (abi < 1) return 0;
  // Bits 0 to 12, the thirteen rights of ABI 1. For example, ABI 3 gives those plus refer and
  // truncate.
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
  // A zero return leaves errno meaningless, so it takes the case 0 reason.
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

base::Status LandlockRestrictSelf(const LandlockRuleset& set, int abi) {
  LandlockRulesetAttr attr;
  attr.handled_access_fs = set.handled_fs & LandlockFsRights(abi);
  // Below ABI 4 the kernel sees only handled_access_fs, because the size passed ends where
  // handled_access_net starts.
  size_t attr_size = offsetof(LandlockRulesetAttr, handled_access_net);
  if (abi >= 4) {
    attr.handled_access_net = set.handled_net;
    attr_size = offsetof(LandlockRulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = set.scoped;
    attr_size = sizeof attr;
  }
  base::UniqueFd ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0U)));
  if (!ruleset.valid()) return base::Unexpected(SysCallError("landlock_create_ruleset"));
  for (const auto& rule : set.rules) {
    base::UniqueFd own;
    // A rule opened in advance is used as it is. Otherwise its path is opened now, and a path that
    // stat cannot find is skipped.
    int fd = rule.opened ? rule.opened->get() : -1;
    if (fd < 0) {
      struct stat st {};
      if (::stat(rule.path.c_str(), &st) != 0) continue;
      own = base::UniqueFd(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
      if (!own.valid()) return base::Unexpected(SysCallError("open " + rule.path));
      fd = own.get();
    }
    // The rights that apply to what is open, as it is now.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Unexpected(SysCallError("stat " + rule.path));
    uint64_t access = rule.access & attr.handled_access_fs;
    // Folder-only rights are dropped for a non-folder, since the kernel rejects them there. For
    // example, read-dir plus read-file on a regular file leaves only read-file.
    if (!S_ISDIR(st.st_mode)) access &= kLandlockFileRights;
    if (access == 0) continue;
    LandlockPathBeneathAttr beneath;
    beneath.allowed_access = access;
    beneath.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), kLandlockRulePathBeneath, &beneath, 0U) !=
        0)
      return base::Unexpected(SysCallError("landlock_add_rule " + rule.path));
  }
  // Landlock requires no-new-privileges before restrict_self for a process without CAP_SYS_ADMIN.
  KELTO_TRY(ForbidNewPrivileges());
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0)
    return base::Unexpected(SysCallError("landlock_restrict_self"));
  return {};
}

std::string LandlockSummary(const LandlockStatus& status) {
  if (status.Available())
    return "available (Linux Landlock ABI v" + std::to_string(status.abi) + ")";
  return "unavailable (" + status.reason + ")";
}

}  // namespace kelto::platform
