/*
 * Loads a server with many loopback connections that each send a request head and then drip the
 * rest one byte per interval, while a background thread notes which connections the server ends.
 * The constructor connects and sends the head plus the first byte; Run polls the open sockets and
 * a stop eventfd, marking closures and sending the next byte each tick; the destructor signals the
 * eventfd, joins, and closes the sockets. PinnedBesideBusyLoop confines the process to one CPU
 * shared with a spinning thread, and ExpectTokenedRequestsOutrunSlowClients combines both to time
 * an authorised request.
 */
#include "testing/slow_clients.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "testing/testing.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Loops over partial sends; MSG_NOSIGNAL turns a reset peer into an error return rather than
// SIGPIPE, and a return of 0 or less counts as failure.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One lock for all instances; it guards each Conn's sent and closed, shared by a Run thread and
// closed().
std::mutex g_mu;  // guards every SlowClients' connection states

}  // namespace

struct SlowClients::Conn {
  int fd = -1;
  size_t sent = 0;  // bytes of the dribble sent
  bool closed = false;
};

// Every connection is made before the thread starts, so these counts need no lock. A failed
// connect leaves fd -1 and counts as neither opened nor connected; a failed head send marks the
// Conn closed.
SlowClients::SlowClients(int port, int count, std::string head, std::string dribble,
                         std::chrono::milliseconds every)
    : conns_(new std::vector<Conn>(static_cast<size_t>(count))),
      dribble_(std::move(dribble)),
      every_(every),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
  for (Conn& c : *conns_) {
    c.fd = ConnectLoopback(port);
    if (c.fd < 0) continue;
    ++opened_;
    if (!SendAll(c.fd, head) || (!dribble_.empty() && !SendAll(c.fd, dribble_.substr(0, 1)))) {
      c.closed = true;
      continue;
    }
    // The first byte went with the head, so Run resumes at offset 1; a 64-byte dribble needs 63
    // more ticks.
    c.sent = dribble_.empty() ? 0 : 1;
    ++connected_;
  }
  thread_ = std::thread([this] { Run(); });
}

SlowClients::~SlowClients() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (Conn& c : *conns_)
    if (c.fd >= 0) ::close(c.fd);
  ::close(stop_fd_);
  delete conns_;
}

int SlowClients::closed() const {
  std::lock_guard lock(g_mu);
  int n = 0;
  for (const Conn& c : *conns_) n += c.closed ? 1 : 0;
  return n;
}

bool SlowClients::WaitAllClosed(std::chrono::seconds bound) const {
  return WaitUntil([&] { return closed() == static_cast<int>(conns_->size()); }, bound);
}

void SlowClients::Run() {
  auto next = Clock::now() + every_;
  char buf[4096];
  for (;;) {
    // Rebuilt each pass from the Conns still open; the stop eventfd is always fds[0] and watched[i
    // - 1] matches fds[i].
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}};
    std::vector<Conn*> watched;
    {
      std::lock_guard lock(g_mu);
      for (Conn& c : *conns_) {
        if (c.closed || c.fd < 0) continue;
        fds.push_back({c.fd, POLLIN, 0});
        watched.push_back(&c);
      }
    }
    // The timeout is the time left to the next tick, floored at 0 so a late pass polls without
    // waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    const int n =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0 && fds[0].revents != 0) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // An answer (a refusal, say) is read; the end of the connection is
      // what counts.
      const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      // End of stream or a hard error means the server ended the connection; EAGAIN and EINTR
      // leave it open.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        std::lock_guard lock(g_mu);
        watched[i - 1]->closed = true;
      }
    }
    // Readiness alone loops back; bytes go out only once the tick is due, and next advances by one
    // interval rather than from now, keeping the cadence.
    if (Clock::now() < next) continue;
    next += every_;
    std::lock_guard lock(g_mu);
    for (Conn* c : watched) {
      if (c->closed || c->sent >= dribble_.size()) continue;
      // One byte per connection per tick, without blocking; a full socket buffer skips this tick,
      // any other failure marks the Conn closed.
      if (::send(c->fd, dribble_.data() + c->sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        if (errno != EAGAIN) c->closed = true;
        continue;
      }
      ++c->sent;
    }
  }
}

// Saves the current mask for the destructor, then pins to the CPU this thread is on (CPU 0 when
// unknown).
PinnedBesideBusyLoop::PinnedBesideBusyLoop() : saved_(sizeof(cpu_set_t)) {
  cpu_set_t* saved = reinterpret_cast<cpu_set_t*>(saved_.data());
  EXPECT_EQ(::sched_getaffinity(0, sizeof(cpu_set_t), saved), 0) << std::strerror(errno);
  const int cpu = ::sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0) << std::strerror(errno);
  // Started after the pinning, so the spinner inherits the single-CPU mask and competes with the
  // test for that CPU.
  spinner_ = std::thread([this] {
    while (!std::atomic_ref<bool>(stop_).load(std::memory_order_relaxed)) {
    }
  });
}

PinnedBesideBusyLoop::~PinnedBesideBusyLoop() {
  std::atomic_ref<bool>(stop_).store(true);
  spinner_.join();
  (void)::sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<cpu_set_t*>(saved_.data()));
}

// Each kind pairs a head with bytes to dribble; the last three set `refused`, so the caller skips
// the all-connected and none-closed checks for them.
std::vector<SlowKind> SlowHeadsAndBodies(int port, const std::string& page, const std::string& post,
                                         const std::string& body) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string post_head =
      "POST " + post + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const std::string chunked = post_head + "Transfer-Encoding: chunked\r\n\r\n";
  return {{"dribbled headers", "GET " + page + " HTTP/1.1\r\n" + host,
           "X-Slow: " + std::string(64, 'a')},
          {"dribbled bodies",
           post_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body},
          {"a dribbled chunk size line", chunked + "1;" + std::string(1100, 'a'),
           std::string(64, 'a'), true},
          {"a long chunk", chunked + "4001\r\n", body, true},
          {"another transfer coding", post_head + "Transfer-Encoding: gzip\r\n\r\n", body, true}};
}

int GetWithBearer(int port, const std::string& path, const std::string& secret) {
  httplib::Client client("127.0.0.1", port);
  // A 30 s read timeout; no answer gives status 0, which fails the caller's check for 200.
  client.set_read_timeout(30, 0);
  auto r = client.Get(path, {{"Authorization", "Bearer " + secret}});
  return r ? r->status : 0;
}

void ExpectTokenedRequestsOutrunSlowClients(int port, const std::vector<SlowKind>& kinds,
                                            const std::function<int()>& tokened) {
  // 128 slow connections per kind; each kind gets a fresh pinning and client set, torn down at the
  // end of its iteration.
  constexpr int kSlow = 128;
  for (const SlowKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    PinnedBesideBusyLoop pinned;
    SlowClients slow(port, kSlow, kind.head, kind.dribble);
    ASSERT_EQ(slow.opened(), kSlow);
    if (!kind.refused) {
      ASSERT_EQ(slow.connected(), kSlow);
    }
    const auto start = Clock::now();

    const int status = tokened();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(status, 200);
    if (!kind.refused) {
      // For kinds not refused, any closure before the answer means slow clients were dropped
      // rather than served alongside the request.
      EXPECT_EQ(slow.closed(), 0) << "the answer came only once slow clients were sent away";
    }
    // The request with the token must finish in under 1000 ms despite the 128 clients and the busy
    // loop.
    EXPECT_LT(took.count(), 1000) << "the request with the token took " << took.count() << " ms";
    std::fprintf(stderr, "%s: answered in %ld ms beside %d slow clients\n", kind.name.c_str(),
                 static_cast<long>(took.count()), kSlow);
    // The server ends every slow connection by its deadline.
    EXPECT_TRUE(slow.WaitAllClosed(std::chrono::seconds(60)))
        << slow.closed() << " of " << kSlow << " closed";
  }
}

}  // namespace kelto::testing
