#pragma once

// Watching connected sockets for the peer going away, so that work done for
// a client stops when the client does.

#include <functional>
#include <memory>

#include "base/error.h"

namespace kelto::platform {

// Watches sockets on one thread of its own (started with the first watch)
// for the peer hanging up: it closed the connection or shut down its
// sending side. Data waiting to be read is not a hang-up. Thread-safe.
class HangUpWatcher {
  struct State;

 public:
  // One socket watched; unregistered when the handle goes. If `gone` is
  // running on the watcher's thread at that moment, the destructor waits
  // for it to return, so `gone` never outlives what it refers to.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept;
    Watch& operator=(Watch&& o) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    void Reset();

   private:
    friend class HangUpWatcher;
    Watch(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  HangUpWatcher();
  ~HangUpWatcher();  // every Watch must be gone first
  HangUpWatcher(const HangUpWatcher&) = delete;
  HangUpWatcher& operator=(const HangUpWatcher&) = delete;

  // Calls `gone` once, on the watcher's thread, when the peer of `socket`
  // hangs up (at once when it has already). The socket is not owned: the
  // watch keeps a duplicate of it. Fails with "watch socket: <cause>".
  base::Result<Watch> Add(int socket, std::function<void()> gone);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelto::platform
