/*
 * Opens a regular file once, keeping its size at open, and reads given byte ranges with pread,
 * which uses no shared file offset.
 */
#include "platform/random_access_file.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"

namespace kelto::platform {

base::Result<RandomAccessFile> RandomAccessFile::Open(const std::string& path) {
  KELTO_TRY_ASSIGN(base::RegularFile file, base::OpenRegularFile(path));
  return RandomAccessFile(std::move(file.fd), file.size);
}

bool RandomAccessFile::ReadAt(uint64_t offset, size_t n, char* out) const {
  while (n > 0) {
    ssize_t got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended early; a short read loops on.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace kelto::platform
