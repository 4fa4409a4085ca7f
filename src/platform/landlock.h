#pragma once

// Whether Linux Landlock can confine processes here, and the access-right
// constants of every ABI version (the system headers of older distributions
// stop at ABI 2). The script sandbox and the doctor command share this probe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kelto::platform {

// Filesystem access rights (landlock_ruleset_attr.handled_access_fs).
inline constexpr uint64_t kLandlockFsExecute = 1ULL << 0;
inline constexpr uint64_t kLandlockFsWriteFile = 1ULL << 1;
inline constexpr uint64_t kLandlockFsReadFile = 1ULL << 2;
inline constexpr uint64_t kLandlockFsReadDir = 1ULL << 3;
inline constexpr uint64_t kLandlockFsRemoveDir = 1ULL << 4;
inline constexpr uint64_t kLandlockFsRemoveFile = 1ULL << 5;
inline constexpr uint64_t kLandlockFsMakeChar = 1ULL << 6;
inline constexpr uint64_t kLandlockFsMakeDir = 1ULL << 7;
inline constexpr uint64_t kLandlockFsMakeReg = 1ULL << 8;
inline constexpr uint64_t kLandlockFsMakeSock = 1ULL << 9;
inline constexpr uint64_t kLandlockFsMakeFifo = 1ULL << 10;
inline constexpr uint64_t kLandlockFsMakeBlock = 1ULL << 11;
inline constexpr uint64_t kLandlockFsMakeSym = 1ULL << 12;
inline constexpr uint64_t kLandlockFsRefer = 1ULL << 13;     // ABI 2
inline constexpr uint64_t kLandlockFsTruncate = 1ULL << 14;  // ABI 3
inline constexpr uint64_t kLandlockFsIoctlDev = 1ULL << 15;  // ABI 5
// The rights that apply to a file; the others apply to folders only.
inline constexpr uint64_t kLandlockFileRights = kLandlockFsExecute | kLandlockFsWriteFile |
                                                kLandlockFsReadFile | kLandlockFsTruncate |
                                                kLandlockFsIoctlDev;
// Network access rights (handled_access_net), ABI 4.
inline constexpr uint64_t kLandlockNetBindTCP = 1ULL << 0;
inline constexpr uint64_t kLandlockNetConnectTCP = 1ULL << 1;
// Scopes (scoped), ABI 6.
inline constexpr uint64_t kLandlockScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t kLandlockScopeSignal = 1ULL << 1;
// Rule types for landlock_add_rule.
inline constexpr int kLandlockRulePathBeneath = 1;
inline constexpr int kLandlockRuleNetPort = 2;  // ABI 4

// The filesystem rights a given ABI version knows (0 for versions < 1).
uint64_t LandlockFsRights(int abi);

// The ruleset attribute in its newest layout; the kernel takes the size it
// is given, so pass offsetof the first field an ABI lacks for older ones.
struct LandlockRulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;  // ABI 4
  uint64_t scoped = 0;              // ABI 6
};
struct __attribute__((packed)) LandlockPathBeneathAttr {
  uint64_t allowed_access = 0;
  int32_t parent_fd = -1;
};
struct LandlockNetPortAttr {
  uint64_t allowed_access = 0;
  uint64_t port = 0;
};

// What the kernel offers.
struct LandlockStatus {
  int abi = 0;         // the ABI version the kernel reports; 0 when unavailable
  std::string reason;  // why it is unavailable; empty when available
  bool Available() const { return abi > 0; }
};

// Asks the kernel for its Landlock ABI version. Never fails: an unusable
// Landlock comes back with abi 0 and the reason.
LandlockStatus ProbeLandlock();

// One path rule: the access rights granted beneath `path` (a folder) or on
// it (a file, which keeps only the rights that apply to files).
struct LandlockRule {
  std::string path;
  uint64_t access = 0;
  // What `path` named when the rule was made, opened then (O_PATH): the
  // rule is for it, whatever the path names by the time the rules are
  // added. Without it the path is opened when they are.
  std::shared_ptr<const base::UniqueFd> opened;
};

// What a process confines itself to: the rights it handles (everything
// handled and not granted by a rule is denied) and the rules that grant.
struct LandlockRuleset {
  uint64_t handled_fs = 0;
  uint64_t handled_net = 0;  // ABI 4; left out below it
  uint64_t scoped = 0;       // ABI 6; left out below it
  std::vector<LandlockRule> rules;
};

// Confines this process to `set` under the kernel's Landlock ABI `abi`
// (from ProbeLandlock): forbids new privileges, then restricts itself. It
// binds the calling thread and every thread and child started from it
// afterwards, so call it before starting threads. Paths of rules that do not
// exist are skipped. Fails with the kernel call's error
// ("landlock_add_rule <path>: ...").
base::Status LandlockRestrictSelf(const LandlockRuleset& set, int abi);

// The line that describes confinement to users: "available (Linux Landlock
// ABI v3)" or "unavailable (<reason>)".
std::string LandlockSummary(const LandlockStatus& status);

}  // namespace kelto::platform
