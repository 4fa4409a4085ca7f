/*
 * Wraps POSIX file calls: exclusive flock locks on files or folders, a guard that releases and may
 * remove its lock file, a note written into the held lock file, and small queries for free disk
 * space, physical memory and resolved paths. Both acquire paths open a descriptor and pass it to
 * the shared Lock helper, which closes it on every failure. On success the resulting FileLock owns
 * that descriptor until Release, which the destructor and move assignment call.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/file.h"

namespace kelto::platform {

namespace {

// Retries flock when a signal interrupts it. On any other failure it closes fd, so the caller owns
// fd only on success. EWOULDBLOCK arises only with LOCK_NB and becomes code kExists.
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

base::Result<FileLock> FileLock::Acquire(const std::string& path, Wait wait, Remove remove) {
  // A releasing holder may remove the file between our open and our lock; we
  // would then hold a lock on a file nobody else can find. Such races are
  // rare, so a few new starts always suffice.
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
    KELTO_TRY_ASSIGN(int locked, Lock(fd, path, wait));
    if (remove == Remove::kNo) return FileLock(locked, "");
    struct stat held, named;
    // Same device and inode means the locked file is still the one at path. Otherwise a releasing
    // holder unlinked it after our open, and the loop opens the path anew, creating a fresh file.
    if (::fstat(locked, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return FileLock(locked, path);
    }
    ::close(locked);
    // Only a non-waiting caller gives up, after 101 rounds (attempt 0 to 100); a waiting caller
    // keeps starting over.
    if (wait == Wait::kNo && attempt == 100)
      return base::Fail("lock " + path + ": held by another process", base::Code::kExists);
  }
}

base::Result<FileLock> FileLock::AcquireFolder(const std::string& path, Wait wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  KELTO_TRY_ASSIGN(int locked, Lock(fd, path, wait));
  return FileLock(locked, "");
}

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), remove_(std::exchange(o.remove_, {})) {}
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Releases first, so the lock this object holds is dropped (and its file removed) before it
    // takes over o's.
    Release();
    fd_ = std::exchange(o.fd_, -1);
    remove_ = std::exchange(o.remove_, {});
  }
  return *this;
}
FileLock::~FileLock() { Release(); }
void FileLock::Release() {
  if (fd_ >= 0) {
    // Removed while still locked, so nobody can lock this file afterwards
    // and think it holds the lock.
    if (!remove_.empty()) ::unlink(remove_.c_str());
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    remove_.clear();
  }
}

base::Status FileLock::Note(std::string_view note) {
  if (fd_ < 0) return base::Fail("write lock note: not locked");
  // Truncating first keeps a shorter note from leaving the tail of a longer earlier one. pwrite at
  // explicit offsets does not depend on the file position.
  if (::ftruncate(fd_, 0) != 0)
    return base::Unexpected(base::SysError("write", "lock note", errno));
  for (size_t done = 0; done < note.size();) {
    ssize_t n = ::pwrite(fd_, note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure too, so the loop cannot go round without progress.
    if (n <= 0) return base::Unexpected(base::SysError("write", "lock note", errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Status RegularBlocking(int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::SysError("open", name, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail("open " + std::string(name) + ": not a regular file", base::Code::kInvalid);
  }
  // Clears only O_NONBLOCK and keeps the other status flags as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Unexpected(base::SysError("open", name, errno));
  }
  return {};
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0)
    return base::Unexpected(base::SysError("statfs", path, errno));
  // f_bavail counts blocks left to unprivileged users, in units of f_frsize. For example, 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t TotalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

}  // namespace kelto::platform
