#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace kelto::platform {

base::Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  return AppendFile(base::UniqueFd(fd), path);
}

base::Status AppendFile::Append(std::string_view record) {
  const int fd = fd_.get();
  if (fd < 0) return base::Fail("write " + path_ + ": file already closed", base::Code::kIO);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Unexpected(base::SysError("lock", path_, errno));
  }
  base::ScopeGuard unlock([fd] { ::flock(fd, LOCK_UN); });

  // One write and no second try: a write cut short by a size limit is
  // followed by a signal on the next, and half a record is no use anyway.
  ssize_t n;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(record.size())) {
    if (n < 0) return base::Unexpected(base::SysError("write", path_, errno));
    // Under the lock nobody else appends, so the record's part ends the
    // file: cut it off.
    struct stat now;
    if (n > 0 && ::fstat(fd, &now) == 0 && now.st_size >= n) {
      while (::ftruncate(fd, now.st_size - n) != 0 && errno == EINTR) {
      }
    }
    return base::Fail("write " + path_ + ": short write", base::Code::kIO);
  }
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return base::Unexpected(base::SysError("sync", path_, errno));
  }
  return base::Ok();
}

base::Status AppendFile::Close() { return fd_.Close(path_); }

}  // namespace kelto::platform
