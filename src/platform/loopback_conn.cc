/*
 * Opens TCP connections that may reach only loopback addresses, and sends and receives on them
 * under a base::Context. Dial resolves the host to loopback literals, then connects to each in
 * turn on a non-blocking socket. WriteAll and Read retry on EAGAIN through Wait, which polls the
 * socket together with the context's wake descriptor. Without a wake descriptor, Wait polls in
 * short slices instead. LoopbackConnection owns one descriptor and closes it when destroyed;
 * moving it hands the descriptor over.
 */
#include "platform/loopback_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace kelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Without a wake descriptor a wait looks at the context this often.
constexpr int kPollSliceMillis = 50;

// One socket address of either family; `len` tells connect which size of sockaddr is in `addr`.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::vector<Address> Resolve(std::string_view host, int port) {
  std::vector<Address> out;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string lower = base::ToLower(h);
  std::vector<std::string> literals;
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    literals = {"127.0.0.1", "::1"};
  } else {
    literals = {h};
  }
  for (const auto& lit : literals) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    if (::inet_pton(AF_INET, lit.c_str(), &v4->sin_addr) == 1) {
      if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) continue;
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      a.len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, lit.c_str(), &v6->sin6_addr) == 1) {
      if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) continue;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      a.len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// Waits until `fd` is ready for `events`, the context ends or `until`
// passes. Gives the context's error when it ended, "timeout" (code
// kDeadline) when `until` passed.
base::Status Wait(const base::Context& ctx, int fd, short events,
                  std::optional<Clock::time_point> until) {
  // The earlier limit wins: a context deadline in 2 s and `until` in 5 s make the wait end after 2
  // s.
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
  const int wake = ctx.WakeFd();
  while (true) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    int timeout = -1;
    if (until) {
      // Rounds up, so 0.3 ms left polls for 1 ms rather than reporting a timeout before the
      // deadline has passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) {
        // When the context's own deadline is what passed, its error is given rather than a plain
        // "timeout".
        if (auto err = ctx.Err()) return base::Unexpected(*err);
        return base::Fail("timeout", base::Code::kDeadline);
      }
      // Capped at 2^30 ms so the value fits poll's int timeout.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // Without a wake descriptor the context's end is noticed only between polls, at most 50 ms
    // late.
    if (wake < 0 && (timeout < 0 || timeout > kPollSliceMillis)) timeout = kPollSliceMillis;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake < 0 ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("poll: " + base::ErrnoText(errno), base::ErrnoCode(errno));
    }
    // A wake-up alone returns to the top of the loop, where ctx.Err() reports the ended context.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

}  // namespace

// A refused or failed address moves on to the next one, keeping its error in `last`. A context end
// or a timeout returns at once and skips the remaining addresses. One `until` covers all attempts
// together.
base::Result<LoopbackConnection> LoopbackConnection::Dial(const base::Context& ctx,
                                                          std::string_view host, int port,
                                                          std::chrono::milliseconds limit) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  const std::vector<Address> addrs = Resolve(host, port);
  if (addrs.empty()) return base::Fail("connect " + where + ": not a loopback address");
  std::optional<Clock::time_point> until;
  // A zero or negative limit sets no deadline of its own; only the context can end the attempt.
  if (limit.count() > 0) until = Clock::now() + limit;
  base::Error last;
  for (const Address& a : addrs) {
    int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail("connect " + where + ": socket: " + base::ErrnoText(errno));
    // Owning the descriptor from here means each `continue` closes the failed socket through the
    // destructor.
    LoopbackConnection conn(fd);
    int yes = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      // A non-blocking connect usually reports EINPROGRESS; any other error is final for this
      // address.
      if (errno != EINPROGRESS) {
        last =
            base::Error("connect " + where + ": " + base::ErrnoText(errno), base::ErrnoCode(errno));
        continue;
      }
      if (auto st = Wait(ctx, fd, POLLOUT, until); !st) {
        if (auto err = ctx.Err()) return base::Unexpected(*err);
        return base::Fail("connect " + where + ": " + st.error().message(), st.error().code());
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Once the socket polls writable, SO_ERROR holds the result of the pending connect, with 0
      // meaning connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = base::Error("connect " + where + ": " + base::ErrnoText(err), base::ErrnoCode(err));
        continue;
      }
    }
    return conn;
  }
  // This is the error of the last address tried.
  return base::Unexpected(last);
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& o) noexcept {
  // The old descriptor goes to `o` and is closed when `o` is destroyed.
  if (this != &o) std::swap(fd_, o.fd_);
  return *this;
}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status LoopbackConnection::WriteAll(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A partial send
    // keeps the rest of the data for the next turn.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail("write: " + base::ErrnoText(errno), base::ErrnoCode(errno));
    // No deadline is passed here, so only the context bounds a stalled peer.
    KELTO_TRY(Wait(ctx, fd_, POLLOUT, std::nullopt));
  }
  return {};
}

base::Result<size_t> LoopbackConnection::Read(const base::Context& ctx, char* buf, size_t n) {
  while (true) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    // Zero bytes here means the peer closed the stream.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail("read: " + base::ErrnoText(errno), base::ErrnoCode(errno));
    KELTO_TRY(Wait(ctx, fd_, POLLIN, std::nullopt));
  }
}

}  // namespace kelto::platform
