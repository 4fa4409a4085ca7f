#include "platform/random_access_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"

namespace kelto::platform {

base::Result<RandomAccessFile> RandomAccessFile::Open(const std::string& path) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Unexpected(base::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail("read " + path + ": not a regular file", base::Code::kInvalid);
  return RandomAccessFile(std::move(fd), static_cast<uint64_t>(st.st_size));
}

bool RandomAccessFile::ReadAt(uint64_t offset, size_t n, char* out) const {
  while (n > 0) {
    ssize_t got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace kelto::platform
