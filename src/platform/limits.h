#pragma once

// Resource limits and the privilege bar a process puts on itself before it
// handles hostile input.

#include <cstdint>

#include "base/error.h"

namespace kelto::platform {

enum class Resource {
  kAddressSpace,  // bytes of virtual memory
  kCoreSize,      // bytes of a core dump
  kFileSize,      // bytes of any file the process writes
  kOpenFiles,     // the highest descriptor number plus one
  kProcesses,     // processes (and threads) of the user's real id
};

// The system's number for `resource` (RLIMIT_...).
int SystemResource(Resource resource);

// Sets the soft and the hard limit of `resource` to `value`, so the process
// cannot raise it again (a hard limit already below `value` stays). Fails
// with "setrlimit <resource>: <cause>".
base::Status SetLimit(Resource resource, uint64_t value);

// The current soft limit; UINT64_MAX for none.
base::Result<uint64_t> GetLimit(Resource resource);

// Raises the soft limit of `resource` to its hard limit, the most the
// process may take without privilege. Fails with "setrlimit <resource>:
// <cause>".
base::Status RaiseToHardLimit(Resource resource);

// Forbids this process and its children to gain privileges (set-user-ID
// programs, file capabilities) for good. Fails with
// "prctl(PR_SET_NO_NEW_PRIVS): <cause>".
base::Status ForbidNewPrivileges();

// Drops every capability of this process for good: empties its bounding
// set (where it may: without CAP_SETPCAP the set cannot change, and no new
// privileges keep it from mattering), its ambient set, and its effective,
// permitted and inheritable sets, so that not even root has one left after
// exec. Fails with "drop capabilities: <cause>".
base::Status DropCapabilities();

// Leaves the controlling terminal: a session of its own when this process
// may start one, else the terminal given up. Fails with "leave the
// terminal: <cause>" when /dev/tty still opens afterwards.
base::Status LeaveTerminal();

// Whether the descriptor `fd` is a terminal.
bool IsTerminal(int fd);

// Starts this program over in place (same executable, arguments, open
// files and environment) with the C library told to keep thousands of freed
// small blocks of each size at hand rather than seven, which it can only be
// told at start. A process that builds and drops many small structures at a
// time (a page of a document) then reuses them at once instead of searching
// and sorting its free lists. Returns, and the process goes on as it is,
// when the environment already sets the library's tunables (as it does
// after the restart) or the restart fails. Call it before any thread starts
// and before any input is read.
void RestartWithLargeFreeCache();

// Keeps the memory this process frees for its own later use instead of
// handing the top of the heap back to the system at every large free. A
// process that builds and drops the same large structures over and over
// (a page of a document at a time) would otherwise pay page faults to get
// the same memory back each time.
void KeepFreedMemory();

}  // namespace kelto::platform
