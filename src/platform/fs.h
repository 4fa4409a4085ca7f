#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::platform {

// An exclusive advisory lock (flock) owned by an open file; released when the
// guard goes or the process ends.
class FileLock {
 public:
  enum class Wait { kNo, kYes };
  // With kYes the lock file exists only while someone holds it: Release
  // removes it (while still holding the lock), and Acquire makes sure the
  // file it locked is still the one at `path`, starting again when a
  // releasing holder removed it meanwhile. A holder that dies leaves the
  // file behind, unlocked, and the next Acquire takes it.
  enum class Remove { kNo, kYes };
  // Opens (creating 0600) and locks `path`. With Wait::kNo a held lock fails
  // with code kExists.
  static base::Result<FileLock> Acquire(const std::string& path, Wait wait,
                                        Remove remove = Remove::kNo);
  // Locks the existing folder `path` itself, creating nothing in it.
  static base::Result<FileLock> AcquireFolder(const std::string& path, Wait wait);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  void Release();
  // Puts `note` in the locked file in place of what it held: who holds the
  // lock, for those it turns away to read. Fails with "write lock note:
  // <cause>".
  base::Status Note(std::string_view note);

 private:
  FileLock(int fd, std::string remove) : fd_(fd), remove_(std::move(remove)) {}
  int fd_ = -1;
  std::string remove_;  // the path Release removes, or empty
};

// For a file opened with O_NONBLOCK (so that a pipe or device at its path
// could not hold up the open): fails with "open <name>: not a regular file"
// (code kInvalid) unless `fd` is a regular file, and otherwise makes its
// reads and writes blocking again.
base::Status RegularBlocking(int fd, std::string_view name);

// Bytes free for an unprivileged user on the volume holding `path`.
base::Result<uint64_t> FreeSpace(const std::string& path);

// Total physical memory in bytes (0 when unknown).
uint64_t TotalMemory();

// The absolute path of `path` with every link resolved (realpath(3)); ""
// when nothing is there or it cannot be resolved.
std::string RealPath(const std::string& path);

}  // namespace kelto::platform
