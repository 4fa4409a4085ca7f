#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kelto::platform {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
struct sigaction g_old_int, g_old_term;

void OnSignal(int sig) {
  int saved = errno;
  g_received.store(sig);
  char c = static_cast<char>(sig);
  ssize_t n = ::write(g_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

}  // namespace

CancelOnSignals::CancelOnSignals(base::ContextPtr ctx) : ctx_(std::move(ctx)) {
  g_received.store(0);
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  int fd = g_pipe[0];
  base::ContextPtr c = ctx_;
  watcher_ = std::thread([fd, c] {
    char b;
    while (true) {
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // closed, or the stop byte
      c->Cancel();
    }
  });
}

CancelOnSignals::~CancelOnSignals() {
  if (g_pipe[1] < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  char stop = 0;
  ssize_t n = ::write(g_pipe[1], &stop, 1);
  (void)n;
  if (watcher_.joinable()) watcher_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int CancelOnSignals::received() const { return g_received.load(); }

}  // namespace kelto::platform
