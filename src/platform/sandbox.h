#pragma once

// Confinement of unit code with Linux Landlock and a seccomp filter: a
// process confines itself to a policy and then becomes the command it was
// asked to run, so the command's working folder, environment, standard
// streams and exit status are the caller's. Confinement never falls back to
// running the command unconfined.
//
// What a confined command reaches:
// - its working folder (everything, or read and execute only), each `read`
//   path for reading, each `write` path for everything, and the user's home
//   only with `storage`;
// - the system's programs and libraries (/usr, /bin, /sbin, /lib*, /opt and
//   the folders on PATH) for reading and executing, and the installation of
//   the program it starts and of the interpreter that program's "#!" line
//   names when these lie outside the working folder;
// - of /etc only what programs need to start and resolve names, file by
//   file: the loader's cache and configuration (ld.so.cache, ld.so.conf,
//   ld.so.conf.d, ld.so.preload), nsswitch.conf, passwd, group, hosts,
//   host.conf, resolv.conf, gai.conf, services, protocols, localtime,
//   timezone, the public certificate store (ssl/certs, ssl/openssl.cnf,
//   ca-certificates.conf), alternatives, and Python's configuration
//   (python3, python3.N); never shadow, gshadow, sudoers or ssl/private;
// - /sys and a few files of /proc for reading, /dev/null, zero, full,
//   random, urandom and tty for reading and writing.
// No grant is ever a folder that contains the working folder, the user's
// home or the system's temporary folder (where other runs keep their
// secret files): such a folder is left out.
//
// Without `network` the command creates no socket of any family (seccomp;
// socketpair keeps working), so it reaches no network and no UNIX socket
// it did not make; with it, it may connect out over TCP but never listen.
// Where the kernel has Landlock scopes (ABI 6), abstract UNIX sockets and
// signals outside the command's own processes are out of reach either way.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/landlock.h"
#include "platform/seccomp.h"

namespace kelto::platform {

// What a confined command may reach besides the system's files listed above.
struct SandboxPolicy {
  std::string workdir;             // everything: read, write, create, remove, execute
  bool workdir_read_only = false;  // `workdir` only read and executed, never changed
  std::string home;                // the user's real home; reachable only with `storage`
  bool network = false;            // sockets, and outbound TCP connections
  bool storage = false;            // everything under `home`
  std::vector<std::string> read;   // read only (folders or files)
  // Everything, granted as given like `workdir`: private folders made for
  // the command (its HOME and TMPDIR, say), never a shared one.
  std::vector<std::string> write;
};

// What the kernel offers for confinement.
struct SandboxSupport {
  LandlockStatus landlock;
  SeccompStatus seccomp;
};
SandboxSupport ProbeSandbox();

// Why `policy` cannot be enforced on this host, or "" when it can. Without
// Landlock nothing can be confined; without seccomp sockets cannot be
// refused, so only a policy that grants the network can be.
std::string SandboxRefusal(const SandboxSupport& support, const SandboxPolicy& policy);

// The state of confinement as people read it (the doctor's sandboxing line):
// whether it is available, and what it enforces on this kernel.
std::string SandboxSummary(const SandboxSupport& support);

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
