#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"

namespace kelto::platform {

namespace {

base::Result<int> Lock(int fd, const std::string& path, FileLock::Wait wait) {
  int op = LOCK_EX | (wait == FileLock::Wait::kNo ? LOCK_NB : 0);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return base::Fail("lock " + path + ": held by another process", base::Code::kExists);
    return base::Unexpected(base::SysError("lock", path, e));
  }
  return fd;
}

}  // namespace

base::Result<FileLock> FileLock::Acquire(const std::string& path, Wait wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  KELTO_TRY_ASSIGN(int locked, Lock(fd, path, wait));
  return FileLock(locked);
}

base::Result<FileLock> FileLock::AcquireFolder(const std::string& path, Wait wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  KELTO_TRY_ASSIGN(int locked, Lock(fd, path, wait));
  return FileLock(locked);
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
FileLock::~FileLock() { Release(); }
void FileLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0)
    return base::Unexpected(base::SysError("statfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t TotalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

}  // namespace kelto::platform
