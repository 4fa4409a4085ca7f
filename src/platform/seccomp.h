#pragma once

// A seccomp filter that takes from a process, for good, what confined code
// must never have, and keeps the network to what a grant allows. The filter
// is built with libseccomp, which knows each architecture's call numbers.
//
// Always refused:
// - the terminal ioctls that type into a terminal or reach the console
//   (TIOCSTI, TIOCLINUX), on any descriptor;
// - bind() and listen(): nothing confined serves a port or a socket path;
// - io_uring (io_uring_setup, io_uring_enter, io_uring_register), which
//   could make sockets and calls past the filter, as if the kernel had none;
// - new namespaces (unshare, clone with a CLONE_NEW* flag, setns), and
//   clone3, whose flags a filter cannot read, as if the kernel had none (the
//   C library then uses clone);
// - the kernel objects every process of a user shares by name, as if the
//   kernel had none: the keyrings (keyctl, add_key, request_key), System V
//   shared memory, message queues and semaphores (shm*, msg*, sem*, and the
//   i386 ipc multiplexer) and POSIX message queues (mq_open, mq_unlink);
// - the i386 socketcall multiplexer, whose arguments a filter cannot read,
//   and every x32 call.
// Sockets:
// - socketpair() for connected UNIX stream or seqpacket pairs only (a
//   datagram pair could be pointed at any socket path);
// - socket() without the network: none, of any family; with it: AF_INET
//   and AF_INET6 only, of type SOCK_STREAM (TCP) or SOCK_DGRAM (UDP, which
//   the C library's name resolution needs to ask DNS servers). Never UNIX,
//   netlink, packet or raw sockets, so no socket path of the host (a
//   container engine, the desktop bus, ssh-agent) is reached either way.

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

// What the filter lets through beyond what every confined process gets.
struct SyscallFilter {
  bool network = false;  // TCP and UDP sockets of AF_INET and AF_INET6
};

// Installs the filter on the calling process (every thread); it binds every
// process started from it afterwards, and cannot be lifted. Call it after
// ForbidNewPrivileges. Refused calls fail with EACCES (sockets, bind,
// listen), EPERM (the terminal ioctls, namespaces) or ENOSYS (io_uring,
// clone3, keyrings, System V IPC, message queues, other architectures'
// calls). Fails with "seccomp: <cause>".
base::Status InstallSyscallFilter(SyscallFilter filter);

}  // namespace kelto::platform
