#pragma once

// The home's install lock, and what the installer asks of the volume: one
// exclusive lock file per home for every Hub install, update, rollback,
// evaluation update and removal, so that at most one of them changes the
// hub area at a time, from this process or any other.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace kelto::hub {

// The error of a lock another holder has.
inline constexpr char kBusyText[] = "another Hub install, update or removal is in progress";

// Takes the install lock of the home `home`: creates its hub folder (0755,
// parents included) and the file hub/lock in it (0600; never written to and
// never deleted), and locks it without waiting. The lock belongs to the open
// file, so a second attempt from this very process is refused like one from
// another ("another Hub install, update or removal is in progress"); the
// system drops it when the holder exits. Any other failure to take it gives
// that message followed by ": " and the cause. Releasing is the guard's
// destruction (or Release).
base::Result<platform::FileLock> Lock(std::string_view home);

// The bytes available to this user on the volume holding `path` (not the
// total free space), or -1 when they cannot be found.
int64_t FreeBytes(const std::string& path);

}  // namespace kelto::hub
