#pragma once

// Clean-ups for a process that is ended before the owners of its temporary
// files and folders can remove them (a second interrupt ends it at once,
// whatever its threads are doing). An owner registers what it would remove
// for as long as it holds it; whoever ends the process early runs what is
// still registered, then exits.

#include <cstdint>
#include <functional>

namespace kelto::base {

// One registered clean-up, unregistered (never run) when the handle goes.
// Move-only; safe to create and destroy on any thread.
class ExitCleanup {
 public:
  ExitCleanup() = default;
  explicit ExitCleanup(std::function<void()> fn);
  ExitCleanup(ExitCleanup&& o) noexcept;
  ExitCleanup& operator=(ExitCleanup&& o) noexcept;
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;
  ~ExitCleanup() { Reset(); }
  // Unregisters now.
  void Reset();

 private:
  uint64_t id_ = 0;
};

// Runs every clean-up still registered, newest first, each once, and
// unregisters them. For the code that ends the process early; safe on any
// thread, while the owners' threads still run (a clean-up must tolerate
// its owner removing the same thing at the same moment).
void RunExitCleanups();

}  // namespace kelto::base
