#pragma once

// A folder opened as a root that lookups cannot leave: every path given to it
// is resolved beneath the folder's descriptor, and resolution fails instead
// of following ".." above the root or any symbolic link. A link swapped in
// between one call and the next is refused by the next, never followed.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kelto::platform {

// What a path names, without following a final link.
enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  uint64_t size = 0;  // bytes of a regular file, as the folder was read
};

class ConfinedDir {
 public:
  // Whether lookups may pass through symbolic links: never, or only links
  // whose targets stay beneath the root (a link to an absolute path, or one
  // that climbs above the root, is refused like any other way out).
  enum class Links { kRefuse, kFollowInside };

  // Opens the folder `path` as a root. Fails with the system's error
  // ("open <path>: no such file or directory", "... not a directory"), or
  // with "open <path>: this kernel cannot confine lookups to a folder (Linux
  // 5.6 or later is needed)" where the kernel lacks the means.
  static base::Result<ConfinedDir> Open(const std::string& path, Links links = Links::kRefuse);

  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;

  // The paths below are relative to the root, "/"-separated; "." is the root
  // itself. A path that climbs above the root or is absolute fails with
  // "<op> <rel>: path leads outside the folder"; with Links::kRefuse, one
  // that passes through a symbolic link fails with "<op> <rel>: path passes
  // through a symbolic link" (both code kPermission); a missing one with
  // code kNotFound.

  // The type of `rel`; a final symbolic link is reported, not followed.
  base::Result<EntryType> Lstat(std::string_view rel) const;
  // The entries of the folder `rel` ("." and ".." left out) in ascending byte
  // order of their names.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  // Reads the regular file `rel`, at most `max_bytes` of it. Anything but a
  // regular file fails with "read <rel>: not a regular file".
  base::Result<std::string> ReadFile(std::string_view rel, uint64_t max_bytes) const;

  // Writing. `rel` is a cleaned relative path other than "."; its last
  // element is created in the folder the rest names, and is never followed
  // when it is a link. With Replace::kYes whatever is there (other than a
  // folder) is removed first; with Replace::kNo a taken name fails with
  // code kExists.

  // Creates the folder `rel` and any missing parents, each with `mode`
  // (less the umask); folders that exist are fine. Fails with "mkdir <rel>:
  // <cause>" (code kInvalid for "not a directory").
  base::Status MakeDirs(std::string_view rel, mode_t mode) const;
  // Creates the file `rel` for writing, with `mode` (less the umask).
  // Fails with "create <rel>: <cause>".
  base::Result<base::FileSink> CreateFile(std::string_view rel, mode_t mode,
                                          base::Replace replace) const;
  // Creates a symbolic link `rel` holding `target` as given (it is not
  // looked at). Fails with "symlink <rel>: <cause>".
  base::Status Symlink(std::string_view target, std::string_view rel, base::Replace replace) const;
  // Opens the regular file `rel` for appending (and reading), creating it
  // with `mode` (less the umask) when missing; where links are followed, a
  // final link inside the root is. Never waits on a pipe or device: anything
  // but a regular file fails with "open <name>: not a regular file" (code
  // kInvalid); other failures read "open <name>: <cause>", where `name` is
  // `rel` unless given.
  base::Result<base::UniqueFd> OpenAppend(std::string_view rel, mode_t mode,
                                          std::string_view name = {}) const;

 private:
  ConfinedDir(base::UniqueFd fd, Links links) : fd_(std::move(fd)), links_(links) {}
  base::UniqueFd fd_;
  Links links_ = Links::kRefuse;
};

}  // namespace kelto::platform
