#pragma once

// A seccomp filter that takes sockets away from a process for good: it can
// no longer create a socket of any family, so it reaches no network (TCP,
// UDP, raw, packet, netlink) and no UNIX socket that something else made,
// wherever that lies. socketpair() keeps working, so a program still talks
// to the children it starts over sockets it made itself. io_uring, which
// could create sockets past the filter, is refused as if the kernel had none.

#include <string>

#include "base/error.h"

namespace kelto::platform {

// Whether this kernel can filter system calls, and if not, why.
struct SeccompStatus {
  bool available = false;
  std::string reason;  // why it is unavailable; empty when available
};

// Asks the kernel whether seccomp filters can be installed. Never fails.
SeccompStatus ProbeSeccomp();

// Installs the filter on the calling thread; it binds every thread and
// process started from it afterwards, and cannot be lifted. Call it after
// ForbidNewPrivileges and before starting threads. Refused calls fail with
// EACCES (socket) or ENOSYS (io_uring_setup). Fails with
// "seccomp: <cause>".
base::Status RefuseSockets();

}  // namespace kelto::platform
