#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kelto::base {

// Cancellation for long operations: a cancel flag, an optional deadline and
// callbacks run once on cancel. Children see their parent's cancellation.
// Thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();
  // A child that is cancelled with this one, and also at `deadline`.
  std::shared_ptr<Context> WithDeadline(Clock::time_point deadline) const;
  std::shared_ptr<Context> WithTimeout(Clock::duration d) const;
  std::shared_ptr<Context> WithCancel() const;

  static std::shared_ptr<Context> Background();

  void Cancel();
  // Cancelled, or past the deadline.
  bool Done() const;
  // nullopt while live; "context canceled" (kCancelled) or "context deadline
  // exceeded" (kDeadline) once done.
  std::optional<Error> Err() const;
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Runs `fn` when cancelled (at once if already cancelled). Deadlines are
  // noticed by polling Done(), not by callbacks.
  void OnCancel(std::function<void()> fn);

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace kelto::base
