#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kelto::platform {

class ConfinedDir;

// A log of lines that records are appended to whole or not at all, by any
// number of processes at once. Not thread-safe: callers serialise their own
// Appends.
class AppendFile {
 public:
  // Opens `path` for appending, creating it with `mode` when missing. Never
  // waits on a pipe or device at the path: anything but a regular file fails
  // with "open <path>: not a regular file"; other failures read "open
  // <path>: <cause>".
  static base::Result<AppendFile> Open(const std::string& path, mode_t mode);
  // The same for `rel` beneath `root` (ConfinedDir::OpenAppend), named
  // `path` in messages.
  static base::Result<AppendFile> OpenIn(const ConfinedDir& root, std::string_view rel, mode_t mode,
                                         std::string path);

  // Appends `record` under an exclusive lock of the file (flock, so other
  // processes appending the same way wait), in one write, then flushes it
  // to stable storage (fdatasync) before the lock is released. When the
  // file does not end in a line feed (a writer was cut off inside its
  // record), the record starts on a line of its own. A write that fails or
  // stores fewer bytes (a full disk, a file size limit) is undone: the file
  // is cut back to its size before the write, and the error is "write
  // <path>: <cause>" ("short write" when the system reported none). The
  // flush's failure is "sync <path>: <cause>".
  base::Status Append(std::string_view record);

  // Closes the file, reporting what the close reports.
  base::Status Close();

  const std::string& path() const { return path_; }

 private:
  AppendFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace kelto::platform
