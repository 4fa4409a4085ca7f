#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kelto::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Code reason = Code::kCancelled;
  // The earliest deadline of this context and its parents; set before the
  // state is shared, then read-only.
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback running now (0 for none) and the thread running it.
  uint64_t running = 0;
  std::thread::id running_thread;
  int wake_fd = -1;
  // The entry that ends this context at its deadline (0 for none).
  uint64_t timer_id = 0;
  // Ends this context when its parent ends.
  CancelHandle parent_link;

  ~State();

  // Marks the context done and runs the callbacks, each outside the lock so
  // that they may use the context (or end other contexts).
  void Finish(Code why) {
    std::unique_lock<std::mutex> lock(mu);
    if (done) return;
    done = true;
    reason = why;
    if (wake_fd >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(wake_fd, &one, sizeof one);
      (void)n;
    }
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  bool DoneLocked() const { return done || (deadline && Clock::now() >= *deadline); }
};

namespace {

// Ends contexts at their deadlines: one thread for the process, started by
// the first deadline, waiting on a condition variable for the earliest one.
// Never destroyed, so its thread can outlive static destruction.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();
    return *timer;
  }

  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<void> state,
               void (*fire)(const std::shared_ptr<void>&)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    uint64_t id = next_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, Entry{id, std::move(state), fire});
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [lo, hi] = entries_.equal_range(when);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.id == id) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<void> state;
    void (*fire)(const std::shared_ptr<void>&);
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        // A copy: the entry may be removed while this thread waits.
        Context::Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      {
        // Released before the lock is taken again: the last reference may
        // destroy the state, whose destructor calls Remove.
        std::shared_ptr<void> state = e.state.lock();
        e.state.reset();
        if (state) e.fire(state);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> entries_;
  uint64_t next_ = 1;
  bool started_ = false;
};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) Timer::Get().Remove(*deadline, timer_id);
  if (wake_fd >= 0) ::close(wake_fd);
}

Context::CancelHandle::CancelHandle(CancelHandle&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::CancelHandle& Context::CancelHandle::operator=(CancelHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::CancelHandle::~CancelHandle() { Reset(); }

void Context::CancelHandle::Reset() {
  std::shared_ptr<State> st = state_.lock();
  state_.reset();
  if (!st) return;
  std::function<void()> dropped;
  {
    std::unique_lock<std::mutex> lock(st->mu);
    auto it = st->callbacks.find(id_);
    if (it != st->callbacks.end()) {
      dropped = std::move(it->second);
      st->callbacks.erase(it);
    } else if (st->running == id_ && st->running_thread != std::this_thread::get_id()) {
      st->cv.wait(lock, [&] { return st->running != id_; });
    }
  }
  id_ = 0;
}

Context::Context() : state_(std::make_shared<State>()) {}
Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
Context::~Context() = default;

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::Child(std::optional<Clock::time_point> deadline) const {
  auto st = std::make_shared<State>();
  st->deadline = deadline;
  std::weak_ptr<State> child = st;
  State* parent = state_.get();
  // The parent is alive while its callbacks run, so the raw pointer is safe.
  st->parent_link = OnCancel([child, parent] {
    Code why;
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      why = parent->reason;
    }
    if (auto c = child.lock()) c->Finish(why);
  });
  if (deadline && Clock::now() >= *deadline) {
    st->Finish(Code::kDeadline);
  } else if (deadline) {
    // Each context with a deadline has its own timer entry: a parent that
    // goes away early must not take the deadline with it.
    st->timer_id =
        Timer::Get().Add(*deadline, std::weak_ptr<State>(st), [](const std::shared_ptr<void>& s) {
          static_cast<State*>(s.get())->Finish(Code::kDeadline);
        });
  }
  return ContextPtr(new Context(st));
}

ContextPtr Context::WithCancel() const { return Child(state_->deadline); }

ContextPtr Context::WithDeadline(Clock::time_point deadline) const {
  if (state_->deadline && *state_->deadline <= deadline) return Child(state_->deadline);
  return Child(deadline);
}

ContextPtr Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() { state_->Finish(Code::kCancelled); }

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->DoneLocked();
}

std::optional<Error> Context::Err() const {
  Code why;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->DoneLocked()) return std::nullopt;
    why = state_->done ? state_->reason : Code::kDeadline;
  }
  if (why == Code::kDeadline) return Error("context deadline exceeded", Code::kDeadline);
  return Error("context canceled", Code::kCancelled);
}

Status Context::Check() const {
  if (auto e = Err()) return Unexpected(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::CancelHandle Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelHandle(state_, id);
    }
  }
  fn();
  return CancelHandle();
}

bool Context::WaitFor(Clock::duration d) const {
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_for(lock, d, [&] { return state_->done; });
  }
  return Done();
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

int Context::WakeFd() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->wake_fd < 0) {
    state_->wake_fd = ::eventfd(state_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->wake_fd;
}

}  // namespace kelto::base
