#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "platform/confined.h"
#include "platform/fs.h"

namespace kelto::platform {

base::Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  // Read access lets Append see how the file ends; O_NONBLOCK keeps the
  // open of a pipe from waiting for a reader.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) {
    if (errno == ENXIO || errno == ENODEV || errno == EISDIR)
      return base::Fail("open " + path + ": not a regular file", base::Code::kInvalid);
    return base::Unexpected(base::SysError("open", path, errno));
  }
  KELTO_TRY(RegularBlocking(fd.get(), path));
  return AppendFile(std::move(fd), path);
}

base::Result<AppendFile> AppendFile::OpenIn(const ConfinedDir& root, std::string_view rel,
                                            mode_t mode, std::string path) {
  KELTO_TRY_ASSIGN(base::UniqueFd fd, root.OpenAppend(rel, mode, path));
  return AppendFile(std::move(fd), std::move(path));
}

base::Status AppendFile::Append(std::string_view record) {
  const int fd = fd_.get();
  if (fd < 0) return base::Fail("write " + path_ + ": file already closed", base::Code::kIO);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Unexpected(base::SysError("lock", path_, errno));
  }
  base::ScopeGuard unlock([fd] { ::flock(fd, LOCK_UN); });

  // Under the lock nobody else appends: the file ends where it ends now.
  struct stat before;
  if (::fstat(fd, &before) != 0) return base::Unexpected(base::SysError("write", path_, errno));
  std::string fresh;
  if (before.st_size > 0) {
    char last = '\n';
    ssize_t got;
    do {
      got = ::pread(fd, &last, 1, before.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return base::Unexpected(base::SysError("write", path_, errno));
    if (got == 1 && last != '\n') {
      fresh.reserve(record.size() + 1);
      fresh.append("\n").append(record);
      record = fresh;
    }
  }

  // One write and no second try: a write cut short by a size limit is
  // followed by a signal on the next, and half a record is no use anyway.
  ssize_t n;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(record.size())) {
    const int err = n < 0 ? errno : 0;
    if (n > 0) {
      while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
      }
    }
    if (n < 0) return base::Unexpected(base::SysError("write", path_, err));
    return base::Fail("write " + path_ + ": short write", base::Code::kIO);
  }
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return base::Unexpected(base::SysError("sync", path_, errno));
  }
  return base::Ok();
}

base::Status AppendFile::Close() { return fd_.Close(path_); }

}  // namespace kelto::platform
