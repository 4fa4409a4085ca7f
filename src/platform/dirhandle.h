#pragma once

// A folder held open for walking its tree without ever following a link:
// each step opens one name beneath an open folder with O_NOFOLLOW, so a
// symbolic link (or one swapped in between listing and opening) is refused
// rather than followed, and the walk cannot leave the tree it started in.
// Needs nothing newer than openat.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kelto::platform {

// One entry of a folder, described without following a link.
struct DirItem {
  std::string name;
  base::FileKind kind = base::FileKind::kRegular;
  uint32_t mode = 0;       // permission, set-id and sticky bits (07777)
  uint64_t size = 0;       // bytes; meaningful for regular files
  uint32_t dev_major = 0;  // devices only
  uint32_t dev_minor = 0;
  int64_t mtime = 0;  // seconds since the Unix epoch
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The names of a user and a group by id, as the system's user database
// gives them; "" when it has none.
std::string UserName(uint32_t uid);
std::string GroupName(uint32_t gid);

// The entries of the open folder `fd` ("." and ".." left out), described
// without following links, in ascending byte order of their names; `fd` is
// not closed and not moved. An entry removed while the folder is read is
// left out. Errors name `path`.
base::Result<std::vector<DirItem>> ListOpenDir(int fd, const std::string& path);

class DirHandle {
 public:
  // Opens the folder `path`; links within `path` itself are followed. Fails
  // with the system's error ("open <path>: not a directory").
  static base::Result<DirHandle> Open(const std::string& path);

  DirHandle(DirHandle&&) noexcept = default;
  DirHandle& operator=(DirHandle&&) noexcept = default;

  // The path the handle was opened by, for messages.
  const std::string& path() const { return path_; }

  // The folder's entries ("." and ".." left out) in ascending byte order of
  // their names. An entry removed while the folder is read is left out.
  base::Result<std::vector<DirItem>> List() const;

  // The sub-folder `name` (one path component). A symbolic link or anything
  // else that is not a folder fails ("open <path>/<name>: not a directory").
  base::Result<DirHandle> OpenDir(std::string_view name) const;

  // The regular file `name` (one path component) for reading. A symbolic
  // link, pipe, device or socket is refused without waiting on it: "open
  // <path>/<name>: not a regular file" (code kInvalid).
  base::Result<base::FileSource> OpenFile(std::string_view name) const;

  // The target of the symbolic link `name` (one path component), as stored.
  // Fails with the system's error ("readlink <path>/<name>: invalid
  // argument" for anything that is not a link).
  base::Result<std::string> ReadLink(std::string_view name) const;

 private:
  DirHandle(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::string Child(std::string_view name) const;
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace kelto::platform
