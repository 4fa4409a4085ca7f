#pragma once

// A TCP connection to a server on this host, for the program's short
// exchanges with the servers it runs itself: Nagle's algorithm is off, and
// every wait ends with the caller's context.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelto::platform {

class LoopbackConnection {
 public:
  // Connects to `host` on `port`: an IPv4 loopback address, "::1", or
  // "localhost" (and names below it, tried as 127.0.0.1 and then ::1).
  // Gives up after `limit` (zero: only the context limits it). Fails with
  // "connect <host>:<port>: <cause>", or the context's error once it ends.
  static base::Result<LoopbackConnection> Dial(const base::Context& ctx, std::string_view host,
                                               int port, std::chrono::milliseconds limit);

  LoopbackConnection(LoopbackConnection&& o) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& o) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  // Sends all of `data`.
  base::Status WriteAll(const base::Context& ctx, std::string_view data);
  // Reads what has arrived, waiting until something has; 0 at the end of
  // the stream.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);

 private:
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelto::platform
