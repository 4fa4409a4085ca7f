/*
 * Runs one background thread that waits in epoll for hang-ups on duplicated sockets and calls each
 * watch's callback once. Add lazily creates the epoll set, an eventfd registered under id 0 for
 * shutdown, and the thread. Each socket gets an id from 1 upward that keys both its epoll event
 * and its map entry. A Watch holds a shared pointer to the state and its id, and Reset removes the
 * entry or waits while that entry's callback runs. The state's destructor wakes the thread through
 * the eventfd, joins it, then closes every remaining descriptor.
 */
#include "platform/hangup.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"

namespace kelto::platform {

struct HangUpWatcher::State {
  std::mutex mu;
  std::condition_variable cv;
  int epoll = -1;
  int wake = -1;  // ends the thread
  std::thread thread;
  uint64_t next = 1;
  struct Entry {
    int fd;
    std::function<void()> gone;
  };
  std::map<uint64_t, Entry> entries;
  // 0 means none, since ids start at 1.
  uint64_t running = 0;  // the entry whose `gone` runs now

  ~State() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      thread.join();
    }
    for (auto& [id, e] : entries) ::close(e.fd);
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  void Loop() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll, events, 16, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        // Id 0 is the eventfd; every other id is a watched socket.
        const uint64_t id = events[i].data.u64;
        if (id == 0) return;  // the wake-up
        std::function<void()> gone;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto it = entries.find(id);
          // Remove may have taken the entry after epoll reported the event; then no callback runs.
          if (it == entries.end()) continue;
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
          ::close(it->second.fd);
          gone = std::move(it->second.gone);
          entries.erase(it);
          running = id;
        }
        // Runs without the mutex held, so the callback may call Add or Reset without deadlocking.
        gone();
        // Destroyed before running is cleared, so whatever the callback captured is released
        // before a waiting Remove returns.
        gone = nullptr;
        std::lock_guard<std::mutex> lock(mu);
        running = 0;
        cv.notify_all();
      }
    }
  }

  void Remove(uint64_t id) {
    std::function<void()> dropped;
    std::unique_lock<std::mutex> lock(mu);
    if (auto it = entries.find(id); it != entries.end()) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
      ::close(it->second.fd);
      // Moved out so the callback's captures are destroyed on return, after the lock (declared
      // later) is released.
      dropped = std::move(it->second.gone);
      entries.erase(it);
    } else if (std::this_thread::get_id() != thread.get_id()) {
      cv.wait(lock, [&] { return running != id; });
    }
  }
};

HangUpWatcher::Watch::Watch(Watch&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

HangUpWatcher::Watch& HangUpWatcher::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

HangUpWatcher::Watch::~Watch() { Reset(); }

void HangUpWatcher::Watch::Reset() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

HangUpWatcher::HangUpWatcher() : state_(std::make_shared<State>()) {}

HangUpWatcher::~HangUpWatcher() = default;

base::Result<HangUpWatcher::Watch> HangUpWatcher::Add(int socket, std::function<void()> gone) {
  auto fail = [](int e) { return base::Fail("watch socket: " + base::ErrnoText(e)); };
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.epoll < 0) {
    s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (s.epoll < 0) return fail(errno);
    s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake < 0) return fail(errno);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.wake, &ev) != 0) return fail(errno);
    s.thread = std::thread([state = &s] { state->Loop(); });
  }
  // Duplicates to a descriptor numbered 3 or above with close-on-exec, so the watch does not
  // depend on what the caller later does with its own socket.
  int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(errno);
  const uint64_t id = s.next++;
  epoll_event ev = {};
  // Only hang-up and error conditions are asked for, not EPOLLIN, so readable data does not wake
  // the thread.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  ev.data.u64 = id;
  if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  s.entries.emplace(id, State::Entry{fd, std::move(gone)});
  return Watch(state_, id);
}

}  // namespace kelto::platform
