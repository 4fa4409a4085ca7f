#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelto::platform {

// An exclusive advisory lock (flock) owned by an open file; released when the
// guard goes or the process ends.
class FileLock {
 public:
  enum class Wait { kNo, kYes };
  // Opens (creating 0600) and locks `path`. With Wait::kNo a held lock fails
  // with code kExists.
  static base::Result<FileLock> Acquire(const std::string& path, Wait wait);
  // Locks the existing folder `path` itself, creating nothing in it.
  static base::Result<FileLock> AcquireFolder(const std::string& path, Wait wait);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Bytes free for an unprivileged user on the volume holding `path`.
base::Result<uint64_t> FreeSpace(const std::string& path);

// Total physical memory in bytes (0 when unknown).
uint64_t TotalMemory();

}  // namespace kelto::platform
