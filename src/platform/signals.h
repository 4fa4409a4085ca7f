#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"

namespace kelto::platform {

// While alive, the interrupt and terminate signals cancel `ctx` instead of
// ending the process, so that a command can stop what can be stopped,
// clean up and return. Not every step watches the context (a download that
// must not stop half way, a request a server is still answering), so the
// process is ended, with status 1 after the clean-ups registered with
// base::ExitCleanup (temporary files and folders), by:
//   - a second interrupt or terminate signal, at once;
//   - the grace (kGrace) running out after a terminate signal, or after
//     any signal with Grace::kAnySignal (a command that a signal is meant to
//     end, such as a server, where no one is there to press Ctrl+C again).
// The destructor restores the previous handlers. One at a time per process.
class CancelOnSignals {
 public:
  static constexpr std::chrono::seconds kGrace{5};
  enum class Grace { kAfterTerminate, kAfterAnySignal };

  // `first`, when given, runs on the watch's own thread before it starts
  // watching: work that would otherwise need a thread of its own (each
  // thread makes the process's library loads slower). A signal that comes
  // meanwhile waits and is acted on when `first` ends.
  explicit CancelOnSignals(base::ContextPtr ctx, Grace grace = Grace::kAfterTerminate,
                           std::function<void()> first = {});
  ~CancelOnSignals();
  CancelOnSignals(const CancelOnSignals&) = delete;
  CancelOnSignals& operator=(const CancelOnSignals&) = delete;
  // The first signal that arrived (SIGINT or SIGTERM), or 0.
  int received() const;

 private:
  base::ContextPtr ctx_;
  std::thread watcher_;
};

// Runs the registered clean-ups (base::RunExitCleanups) and ends the
// process with `status` at once, without running destructors or exit
// handlers; other threads stop where they are.
[[noreturn]] void ExitNow(int status);

// Has a write to a pipe no one reads fail (EPIPE) instead of ending the
// process with SIGPIPE, whatever the disposition it was started with, so
// that a command can stop and clean up. Children get the default back.
void IgnoreBrokenPipe();
// Runs the registered clean-ups and ends the process by SIGPIPE with its
// default action, as a program that wrote to a closed pipe ends (a shell
// shows status 141).
[[noreturn]] void EndByBrokenPipe();

}  // namespace kelto::platform
