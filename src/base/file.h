#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cleanup.h"
#include "base/error.h"
#include "base/io.h"

namespace kelto::base {

// Reads a whole file that must be plain: the one reader of stored and
// outside input (manifests, sessions, records, the store's and the secret
// store's files). A pipe, device or folder at `path` fails at once with
// "read <path>: not a regular file" (code kInvalid), where reading it could
// block for good or never end; a file of more than `limit` bytes fails with
// "<path>: file is larger than N bytes" (code kInvalid) without being read.
// Open errors read "open <path>: no such file or directory" and the like
// (code kNotFound when missing).
Result<std::string> ReadRegularFile(const std::string& path, uint64_t limit);
// The same for a path a user names on the command line, where a pipe (such
// as bash's <(...)) is as good as a file: any kind of file, read to its end
// unless it holds more than `limit` bytes, which fails with `too_large` when
// given (a format's own words), else as ReadRegularFile does.
Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit,
                                    std::optional<Error> too_large = std::nullopt);

// Writes a whole file through a unique temporary name in the same folder,
// then renames it into place. The file ends with `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Sync sync = Sync::kNo);
// Writes a whole file the user named as a command's output, as OutputFile
// does: a plain file is replaced only when the new one is whole, a
// symbolic link is written through, and a device or pipe is written in
// place, never replaced.
Status WriteOutputFile(const std::string& path, std::string_view data, mode_t mode);
// Plain write (create or truncate) with `mode` for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// WriteFile without opening the file truncated: the file (created with
// `mode` when missing) is given the length of `data`, which is then written
// over it from its start. The same bytes in the end, for less: ext4 writes
// a file that was truncated to nothing out to disk as soon as it is
// closed, so filling an empty file made to reserve a name costs a
// write-out that this does not. Fails with "open <path>: <cause>",
// "truncate <path>: <cause>", or the write's or the close's error.
Status OverwriteFile(const std::string& path, std::string_view data, mode_t mode);

// A temporary folder "<tmp>/<prefix>XXXXXX" removed with everything in it
// when the guard goes (unless Release()d), or by RunExitCleanups when the
// process is ended first.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view prefix, const std::string& parent = "");
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Release();

 private:
  explicit TempDir(std::string p);
  std::string path_;
  ExitCleanup cleanup_;
};

// A temporary file path removed when the guard goes (unless Release()d), or
// by RunExitCleanups when the process is ended first.
class TempFile {
 public:
  // Creates "<dir or tmp>/<prefix>XXXXXX<suffix>" with mode 0600.
  static Result<TempFile> Make(std::string_view prefix, std::string_view suffix = "",
                               const std::string& dir = "");
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();
  const std::string& path() const { return path_; }
  std::string Release();

 private:
  explicit TempFile(std::string p);
  std::string path_;
  ExitCleanup cleanup_;
};

// The system temporary folder ($TMPDIR, else /tmp).
std::string TempRoot();

// mkdir -p with `mode` for folders it creates.
Status MakeDirs(const std::string& path, mode_t mode);
// Creates the folder if missing and sets its mode either way.
Status EnsureDir(const std::string& path, mode_t mode);
// Creates one folder with `mode`; fails with code kExists when something is
// already at `path` and kNotFound when its parent is missing.
Status MakeDir(const std::string& path, mode_t mode);
// Flushes a folder's entries to disk, so a rename or a new file in it
// survives a crash. Fails only when the folder cannot be opened; a failed
// flush is ignored (some file systems cannot flush folders).
Status SyncDir(const std::string& path);
// rm -rf; a missing path is fine.
Status RemoveAll(const std::string& path);
// Names of a folder's entries ("." and ".." left out), in ascending byte
// order. Errors read "open <path>: no such file or directory" and the like.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// ReadDirNames of a folder that may not have been made yet: no names when
// nothing is at `path`. Anything there that is not a folder fails ("open
// <path>: not a directory").
Result<std::vector<std::string>> ReadDirNamesIfAny(const std::string& path);
// Creates an empty file with `mode`, failing with code kExists when the path
// already exists (O_EXCL): a name only one caller can take.
Status CreateExclusive(const std::string& path, mode_t mode);
bool Exists(const std::string& path);
// Moves `from` to `to` on the same volume (rename(2)): a folder moves
// whole, and a file replaces what `to` names. Fails with "rename <from>
// <to>: <cause>".
Status Rename(const std::string& from, const std::string& to);
// Creates a symbolic link at `path` that points to `target` (kept as
// given). Fails with "symlink <target> <path>: <cause>", code kExists
// when `path` is taken.
Status Symlink(const std::string& target, const std::string& path);
// Gives the file `from` a second name `to` on the same volume (link(2)).
// Fails with "link <from> <to>: <cause>": code kExists when `to` is taken;
// across volumes the cause is "invalid cross-device link".
Status HardLink(const std::string& from, const std::string& to);
// Removes one entry that is not a folder (a link itself, not what it
// points to). Fails with "remove <path>: <cause>".
Status RemoveFile(const std::string& path);
// Removes a folder that is empty (rmdir(2)); a folder that holds anything
// stays. Fails with "remove <path>: <cause>".
Status RemoveEmptyDir(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);
// Appends `data` in one write in append mode, creating the file with `mode`
// when it is missing.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a whole new file: the data goes to a unique temporary name beside
// `path`, is flushed to disk, and is then hard-linked into place. Fails with code kExists when
// `path` already exists, so of several writers exactly one wins and no reader
// ever sees a partly written file.
Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// An errno as the lower-case text used in messages ("no such file or directory").
std::string ErrnoText(int err);
Code ErrnoCode(int err);
// "<op> <path>: <errno text>" with the errno's code.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace kelto::base
