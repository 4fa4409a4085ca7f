/*
 * Keeps one process-wide map from increasing ids to clean-up functions, guarded by a mutex. Each
 * ExitCleanup registers its function under a fresh id when built and erases it on Reset or
 * destruction; moves hand the id over and leave 0 behind, which means nothing is registered.
 * RunExitCleanups takes the whole map at once and calls the entries from the highest id down.
 */
#include "base/cleanup.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kelto::base {
namespace {

struct Registry {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> steps;
};

// Never destroyed: clean-ups may be registered and run during exit.
Registry& Steps() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

ExitCleanup::ExitCleanup(std::function<void()> fn) {
  Registry& r = Steps();
  std::lock_guard<std::mutex> lock(r.mu);
  // Ids start at 1, so 0 can stand for an empty or moved-from handle.
  id_ = r.next++;
  r.steps.emplace(id_, std::move(fn));
}

ExitCleanup::ExitCleanup(ExitCleanup&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

ExitCleanup& ExitCleanup::operator=(ExitCleanup&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void ExitCleanup::Reset() {
  if (id_ == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    Registry& r = Steps();
    std::lock_guard<std::mutex> lock(r.mu);
    if (auto it = r.steps.find(id_); it != r.steps.end()) {
      dropped = std::move(it->second);
      r.steps.erase(it);
    }
  }
  id_ = 0;
}

void RunExitCleanups() {
  std::map<uint64_t, std::function<void()>> steps;
  {
    Registry& r = Steps();
    std::lock_guard<std::mutex> lock(r.mu);
    // Swapping empties the registry under the lock, so each step runs once, and a later Reset
    // finds nothing to erase.
    steps.swap(r.steps);
  }
  // Steps run without the lock held, so they may create or reset handles themselves.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) it->second();
}

}  // namespace kelto::base
