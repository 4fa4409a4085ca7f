#pragma once

// Confinement of unit code with Linux Landlock: a process confines itself to
// a policy and then becomes the command it was asked to run, so the command's
// working folder, environment, standard streams and exit status are the
// caller's. Confinement never falls back to running the command unconfined.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/landlock.h"

namespace kelto::platform {

// What a confined command may reach besides the system's programs and
// libraries (/usr, /etc, ... read and execute; /dev/null and friends read
// and write) and the folders of the programs it is started with.
struct SandboxPolicy {
  std::string workdir;             // everything: read, write, create, remove, execute
  bool workdir_read_only = false;  // `workdir` only read and executed, never changed
  std::string home;                // the user's real home; reachable only with `storage`
  bool network = false;            // outbound TCP connections
  bool storage = false;            // everything under `home`
  std::vector<std::string> read;   // read only (folders or files)
};

// Why `policy` cannot be enforced on this host, or "" when it can. Without
// Landlock nothing can be confined; before Landlock ABI 4 network access
// cannot be blocked, so only a policy that grants the network can be.
std::string SandboxRefusal(const LandlockStatus& status, const SandboxPolicy& policy);

// The state of confinement as people read it (the doctor's sandboxing line):
// the Landlock summary, and what an old ABI cannot do.
std::string SandboxSummary(const LandlockStatus& status);

// One path rule: the Landlock access rights granted beneath `path`.
using SandboxRule = LandlockRule;

// The rules `policy` becomes for `argv` under Landlock ABI `abi`, in the
// order they are added; paths that do not exist are left out.
std::vector<SandboxRule> SandboxRules(const SandboxPolicy& policy,
                                      const std::vector<std::string>& argv, int abi);

// Confines this process to `policy` and replaces it with `argv` (argv[0]
// found on the PATH of this process's environment). Returns only on
// failure: "sandboxed execution requires Linux" where Landlock is not a
// facility of the platform, "sandboxed execution requires Linux Landlock: ..."
// with SandboxRefusal's reason, a kernel call's error, or the program's
// lookup or exec error.
base::Error ExecConfined(const SandboxPolicy& policy, const std::vector<std::string>& argv);

}  // namespace kelto::platform
