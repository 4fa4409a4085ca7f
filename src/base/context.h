#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kelto::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Cancellation for long operations: a cancel flag, an optional deadline and
// callbacks run once when the context ends. A context ends when it is
// cancelled, when its deadline passes (a timer thread ends it then, so
// callbacks and waiters need no polling) or when its parent ends.
// Thread-safe; every long operation takes it as `const Context&`.
class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // Unregisters an OnCancel callback when destroyed. If the callback is
  // running on another thread at that moment, the destructor waits for it
  // to return, so the callback never outlives what it refers to.
  class CancelHandle {
   public:
    CancelHandle() = default;
    CancelHandle(CancelHandle&& o) noexcept;
    CancelHandle& operator=(CancelHandle&& o) noexcept;
    CancelHandle(const CancelHandle&) = delete;
    CancelHandle& operator=(const CancelHandle&) = delete;
    ~CancelHandle();
    // Unregisters now (as the destructor does).
    void Reset();

   private:
    friend class Context;
    CancelHandle(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A context that ends only when cancelled.
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static ContextPtr Background();
  // A child that ends with this one, and also when cancelled itself or at
  // `deadline`.
  ContextPtr WithCancel() const;
  ContextPtr WithDeadline(Clock::time_point deadline) const;
  ContextPtr WithTimeout(Clock::duration d) const;

  void Cancel();
  // Ended: cancelled, past the deadline, or a parent ended.
  bool Done() const;
  // nullopt while live; "context canceled" (kCancelled) or "context deadline
  // exceeded" (kDeadline) once done.
  std::optional<Error> Err() const;
  Status Check() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (the
  // timer thread for a deadline); at once on this thread when it has
  // already ended. Keep the handle for as long as `fn` may run.
  [[nodiscard]] CancelHandle OnCancel(std::function<void()> fn) const;

  // Blocks until the context ends or `d` passes; gives Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // A descriptor, owned by the context, that polls readable once the context
  // has ended: poll it beside pipes and sockets to stop waiting on cancel.
  // -1 when no descriptor can be had (then poll with a timeout instead).
  int WakeFd() const;

 private:
  explicit Context(std::shared_ptr<State> state);
  ContextPtr Child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace kelto::base
