#pragma once

#include <memory>
#include <thread>

#include "base/context.h"

namespace kelto::platform {

// While alive, the interrupt and terminate signals cancel `ctx` instead of
// ending the process, so a command can clean up and return. A second signal
// of the same kind after the first is still only a cancel; the destructor
// restores the previous handlers. One at a time per process.
class CancelOnSignals {
 public:
  explicit CancelOnSignals(base::ContextPtr ctx);
  ~CancelOnSignals();
  CancelOnSignals(const CancelOnSignals&) = delete;
  CancelOnSignals& operator=(const CancelOnSignals&) = delete;
  // The signal that arrived (SIGINT or SIGTERM), or 0.
  int received() const;

 private:
  base::ContextPtr ctx_;
  std::thread watcher_;
};

}  // namespace kelto::platform
