#pragma once

// Confinement of unit code with Linux Landlock and a seccomp filter: a
// process confines itself to a policy and then becomes the command it was
// asked to run, so the command's working folder, environment, standard
// streams and exit status are the caller's. Confinement never falls back to
// running the command unconfined.
//
// What a confined command reaches:
// - its working folder (everything but making devices, or read and execute
//   only), but its `fixed` files only for reading and executing: nothing
//   in the folders that hold one is added, removed or renamed (Landlock
//   cannot take one file out of a folder it grants, and the right to
//   change a folder's entries is the right to replace any file in it), so
//   those folders and their other entries are granted one by one; each
//   `read` path for reading, each `write` path for everything
//   but making devices, and with `storage` the user's home, everything in
//   it but kelto's own home (`keep_out`, and ~/.keltovan either way: its
//   key, secrets and credentials), granted entry by entry since Landlock
//   only ever adds;
// - the system's programs and libraries (/usr, /bin, /sbin, /lib*, /opt and
//   the folders on kelto's own PATH, `path`) for reading and executing,
//   and, when they lie outside the working folder, the program it starts
//   and the interpreter that program's "#!" line names, read as the kernel
//   reads it (its first 256 bytes; the interpreter ends only at a blank, a
//   tab or the line's end; the rest of the line is one argument), and the
//   program env runs when the interpreter is env (only where every word
//   before the program is a flag of env that takes no value or a
//   NAME=VALUE, with no quote, backslash or "$"; found where env finds it,
//   on the command's PATH as -i, "-" and a PATH= word change it): each
//   only when it is a
//   regular executable file; a program in a bin folder brings its
//   installation (the folder above), any other only its own file; nothing
//   of these that lies inside `keep_out` or ~/.keltovan;
// - of /etc only what programs need to start and resolve names, file by
//   file: the loader's cache and configuration (ld.so.cache, ld.so.conf,
//   ld.so.conf.d, ld.so.preload), nsswitch.conf, passwd, group, hosts,
//   host.conf, resolv.conf, gai.conf, services, protocols, localtime,
//   timezone, the public certificate store (ssl/certs, ssl/openssl.cnf,
//   ca-certificates.conf), alternatives, and Python's configuration
//   (python3, python3.N); never shadow, gshadow, sudoers or ssl/private;
// - /sys and a few files of /proc for reading, /dev/null, zero, full,
//   random and urandom for reading and writing; never /dev/tty.
// No grant is ever a folder that contains the working folder, the user's
// home, a `keep_out` folder or the system's temporary folder (`temp_root`
// and /tmp, where other runs keep their secret files): such a folder is
// left out. Nor is a `read` path, a folder on `path` or a program's grant
// ever inside `keep_out` or ~/.keltovan: each is checked where it leads
// once opened, and granted as opened, so a link put in its way later
// changes nothing. With `storage`, a temporary folder inside the home stays out
// of the home's grant too.
//
// The command runs with no new privileges and no capabilities at all
// (bounding, effective, permitted, inheritable and ambient sets emptied,
// root included), in a session of its own without a controlling terminal,
// without core dumps, holding no descriptor but its standard streams,
// under the system call filter of seccomp.h: sockets only with `network`
// (TCP and UDP of AF_INET and AF_INET6), never a UNIX, netlink, raw or
// packet socket, no bind or listen, no io_uring, no new namespaces, no
// keyrings, System V IPC or message queues and no typing into a terminal.
// With `network`, Landlock (ABI 4) also keeps TCP to connecting. Where the
// kernel has Landlock scopes (ABI 6), abstract UNIX sockets and signals
// outside the command's own processes are out of reach. Its environment is
// set only by the exec that starts it, after all of this: nothing it names
// (a library to preload, say) runs before.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/landlock.h"
#include "platform/seccomp.h"

namespace kelto::platform {

// What a confined command may reach besides the system's files listed above.
struct SandboxPolicy {
  std::string workdir;             // everything but devices: read, write, create, remove, execute
  bool workdir_read_only = false;  // `workdir` only read and executed, never changed
  std::string home;                // the user's real home; reachable only with `storage`
  bool network = false;            // TCP and UDP sockets out
  bool storage = false;            // everything under `home` but `keep_out`
  std::vector<std::string> read;   // read only (folders or files)
  // Everything, granted as given like `workdir`: private folders made for
  // the command (its HOME and TMPDIR, say), never a shared one.
  std::vector<std::string> write;
  // Never granted through `storage`, nor as a folder on `path` or the
  // folder of a program (kelto's home).
  std::vector<std::string> keep_out;
  // Files in `workdir` (absolute paths) the command may read and execute
  // but never change, replace or remove, present or not: the manifest it
  // runs under and the programs whose "#!" line decides a grant. Never
  // granted through `storage` either.
  std::vector<std::string> fixed;
  // kelto's own PATH, whose folders are granted for reading and executing,
  // and kelto's own temporary folder, which no grant may hold (other runs
  // keep their secret files there). Never read from the confined
  // process's environment, which the unit's configuration sets.
  std::string path;
  std::string temp_root;
};

// What the kernel offers for confinement.
struct SandboxSupport {
  LandlockStatus landlock;
  SeccompStatus seccomp;
};
SandboxSupport ProbeSandbox();

// Why `policy` cannot be enforced on this host, or "" when it can: nothing
// can be confined without Landlock, or without seccomp.
std::string SandboxRefusal(const SandboxSupport& support, const SandboxPolicy& policy);

// The state of confinement as people read it (the doctor's sandboxing line):
// whether it is available, and what it enforces on this kernel.
std::string SandboxSummary(const SandboxSupport& support);

// SandboxSummary of this host, and what containments of unit code do here
// (Containment::Summary) when confinement is available: the doctor's line.
std::string ConfinementSummary();

// One path rule: the Landlock access rights granted beneath `path`.
using SandboxRule = LandlockRule;

// The rules `policy` becomes for `argv` under Landlock ABI `abi`, in the
// order they are added; paths that do not exist are left out. argv[0] is
// found on the PATH of `env`, the command's environment (this process's
// PATH when it has none or when `env` is nullopt), as the exec will; the
// program a "#!/usr/bin/env" line runs is found where env will find it.
std::vector<SandboxRule> SandboxRules(
    const SandboxPolicy& policy, const std::vector<std::string>& argv, int abi,
    const std::optional<std::vector<std::string>>& env = std::nullopt);

// Confines this process to `policy` and replaces it with `argv` (argv[0]
// found on the PATH of `env`, else of this process's environment): leaves
// its terminal, forbids new privileges, confines its files with Landlock,
// drops every capability, turns core dumps off and installs the system
// call filter, then runs the program with every descriptor from 3 up
// closed, in `env` (nullopt: this process's environment). Returns only on
// failure: "sandboxed execution requires Linux" where Landlock is not a
// facility of the platform, "sandboxed execution requires Linux Landlock: ..."
// with SandboxRefusal's reason, a kernel call's error, or the program's
// lookup or exec error.
base::Error ExecConfined(const SandboxPolicy& policy, const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace kelto::platform
