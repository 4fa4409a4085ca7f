#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/cleanup.h"

namespace kelto::platform {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
struct sigaction g_old_int, g_old_term;

void OnSignal(int sig) {
  int saved = errno;
  int expected = 0;
  g_received.compare_exchange_strong(expected, sig);
  char c = static_cast<char>(sig);
  ssize_t n = ::write(g_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

}  // namespace

void ExitNow(int status) {
  base::RunExitCleanups();
  ::_exit(status);
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void EndByBrokenPipe() {
  base::RunExitCleanups();
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);  // not reached
}

CancelOnSignals::CancelOnSignals(base::ContextPtr ctx, Grace grace, std::function<void()> first)
    : ctx_(std::move(ctx)) {
  g_received.store(0);
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    if (first) std::thread(std::move(first)).detach();
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  int fd = g_pipe[0];
  base::ContextPtr c = ctx_;
  watcher_ = std::thread([fd, c, grace, first = std::move(first)] {
    if (first) first();
    using Clock = std::chrono::steady_clock;
    int signals = 0;
    std::optional<Clock::time_point> end_at;
    while (true) {
      int timeout = -1;
      if (end_at) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end_at - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count() + 1, 0));
      }
      pollfd p = {fd, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      // The grace after the first signal ran out: the work it cancelled
      // is still going on.
      if (r == 0) ExitNow(1);
      char b;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) break;  // closed, or the stop byte
      if (++signals > 1) ExitNow(1);
      c->Cancel();
      if (b == SIGTERM || grace == Grace::kAfterAnySignal) end_at = Clock::now() + kGrace;
    }
    ::close(fd);
  });
}

CancelOnSignals::~CancelOnSignals() {
  if (g_pipe[1] < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  // The watcher ends at the stop byte and closes its end of the pipe
  // itself. Nothing waits for it to be scheduled: a command's last step
  // would otherwise wait on a second thread waking up.
  char stop = 0;
  ssize_t n = ::write(g_pipe[1], &stop, 1);
  (void)n;
  if (watcher_.joinable()) watcher_.detach();
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int CancelOnSignals::received() const { return g_received.load(); }

}  // namespace kelto::platform
