#include "hub/lock.h"

#include <limits>

#include "base/file.h"
#include "layout/layout.h"

namespace kelto::hub {

base::Result<platform::FileLock> Lock(std::string_view home) {
  layout::Home layout{std::string(home)};
  // Whatever keeps the lock from being taken gives the busy message; a
  // cause other than another holder follows it.
  if (auto made = base::MakeDirs(layout.HubDir(), 0755); !made)
    return base::Wrap(made.error(), kBusyText);
  auto lock = platform::FileLock::Acquire(layout.HubLockPath(), platform::FileLock::Wait::kNo);
  if (!lock) {
    if (lock.error().Is(base::Code::kExists)) return base::Fail(kBusyText, base::Code::kExists);
    return base::Wrap(lock.error(), kBusyText);
  }
  return std::move(*lock);
}

int64_t FreeBytes(const std::string& path) {
  auto free = platform::FreeSpace(path);
  if (!free) return -1;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*free > kMax ? kMax : *free);
}

}  // namespace kelto::hub
