/*
 * Opens folders and files one name at a time beneath a folder already held open, refusing symbolic
 * links at each step, so the walk stays anchored to descriptors rather than to paths resolved
 * again. A DirHandle pairs such a descriptor with the path it was reached by, and that path only
 * builds error messages. Listing reads through a second descriptor and sorts the names, so the
 * handle's own descriptor is never moved. User and group names come from the reentrant
 * user-database calls.
 */
#include "platform/dirhandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/file.h"

namespace kelto::platform {
namespace {

// Any type not matched above, a regular file included, falls through to kRegular.
base::FileKind KindOf(mode_t m) {
  if (S_ISDIR(m)) return base::FileKind::kDirectory;
  if (S_ISLNK(m)) return base::FileKind::kSymlink;
  if (S_ISFIFO(m)) return base::FileKind::kFifo;
  if (S_ISCHR(m)) return base::FileKind::kCharDevice;
  if (S_ISBLK(m)) return base::FileKind::kBlockDevice;
  if (S_ISSOCK(m)) return base::FileKind::kSocket;
  return base::FileKind::kRegular;
}

// Rejects "", ".", ".." and any name with a slash, such as "a/b" or "../x", before any openat can
// look it up.
bool OneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

base::Result<DirHandle> DirHandle::Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Unexpected(base::SysError("open", path, errno));
  return DirHandle(std::move(fd), path);
}

// Builds paths for messages only, never for opening: "/" with "etc" gives "/etc" without a doubled
// slash, and "d" with "f" gives "d/f".
std::string DirHandle::Child(std::string_view name) const {
  if (path_.empty() || path_.ends_with('/')) return path_ + std::string(name);
  return path_ + "/" + std::string(name);
}

base::Result<std::vector<DirItem>> ListOpenDir(int fd, const std::string& path) {
  // A second descriptor of the folder, so that the listing starts at its
  // beginning and `fd` stays usable for opening entries.
  base::UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return base::Unexpected(base::SysError("open", path, errno));
  // fdopendir takes the descriptor over only when it succeeds; on failure `own` still closes it.
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return base::Unexpected(base::SysError("open", path, errno));
  own.release();  // the stream owns it now
  std::vector<DirItem> out;
  int err = 0;
  for (;;) {
    // Cleared so that a null from readdir can be told apart: the end of the folder leaves errno at
    // 0, while a read error sets it.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // One component looked up in the open folder itself: it cannot lead
    // elsewhere, and the entry is described, never followed.
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      err = errno;
      break;
    }
    DirItem item;
    item.name = std::string(name);
    item.kind = KindOf(st.st_mode);
    // Type bits are dropped here because `kind` already carries them.
    item.mode = st.st_mode & 07777;
    item.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    item.mtime = st.st_mtim.tv_sec;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // Device numbers are filled only for character and block devices, and stay 0 for everything
      // else.
      item.dev_major = major(st.st_rdev);
      item.dev_minor = minor(st.st_rdev);
    }
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  if (err != 0) return base::Unexpected(base::SysError("read", path, err));
  // Comparing std::string values gives byte order, whatever order readdir returned the entries in.
  std::sort(out.begin(), out.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return out;
}

base::Result<std::vector<DirItem>> DirHandle::List() const { return ListOpenDir(fd_.get(), path_); }

base::Result<DirHandle> DirHandle::OpenDir(std::string_view name) const {
  if (!OneComponent(name))
    return base::Fail("open " + Child(name) + ": not a single path component",
                      base::Code::kInvalid);
  std::string n(name);
  base::UniqueFd fd(
      ::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP; it is reported as ENOTDIR so that a
    // link in a folder's place reads like any other non-folder.
    int err = errno == ELOOP ? ENOTDIR : errno;  // a link where a folder was
    return base::Unexpected(base::SysError("open", Child(name), err));
  }
  return DirHandle(std::move(fd), Child(name));
}

base::Result<base::FileSource> DirHandle::OpenFile(std::string_view name) const {
  if (!OneComponent(name))
    return base::Fail("open " + Child(name) + ": not a single path component",
                      base::Code::kInvalid);
  std::string n(name);
  // O_NONBLOCK keeps the open of a pipe swapped in from waiting for a writer.
  base::UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP)
      return base::Fail("open " + Child(name) + ": not a regular file", base::Code::kInvalid);
    return base::Unexpected(base::SysError("open", Child(name), errno));
  }
  struct stat st;
  // Checking the opened descriptor tests the very file that was opened, not whatever the name
  // points to by now.
  if (::fstat(fd.get(), &st) != 0)
    return base::Unexpected(base::SysError("stat", Child(name), errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail("open " + Child(name) + ": not a regular file", base::Code::kInvalid);
  // Reads of a plain file never wait; clear the flag all the same.
  int flags = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails, the flag stays set and the file is returned all the same.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return base::FileSource::Adopt(std::move(fd), Child(name));
}

base::Result<std::string> DirHandle::ReadLink(std::string_view name) const {
  if (!OneComponent(name))
    return base::Fail("readlink " + Child(name) + ": not a single path component",
                      base::Code::kInvalid);
  std::string n(name);
  // readlinkat neither adds a terminator nor reports truncation, so a length that fills the whole
  // buffer is treated as a target that may have been cut off.
  std::string target(PATH_MAX, '\0');
  ssize_t len = ::readlinkat(fd_.get(), n.c_str(), target.data(), target.size());
  if (len < 0) return base::Unexpected(base::SysError("readlink", Child(name), errno));
  if (static_cast<size_t>(len) >= target.size())
    return base::Fail("readlink " + Child(name) + ": target too long", base::Code::kInvalid);
  target.resize(static_cast<size_t>(len));
  return target;
}

std::string UserName(uint32_t uid) {
  // With a fixed 16384-byte buffer, an entry that needs more makes getpwuid_r fail with ERANGE,
  // and the name then comes back "" just as it does for an unknown id.
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

std::string GroupName(uint32_t gid) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->gr_name;
}

}  // namespace kelto::platform
