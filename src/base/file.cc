/*
 * Whole-file reads and writes, temporary names and folder operations built on POSIX calls, each
 * failure turned by SysError into an Error reading "<op> <path>: <errno text>" with a code
 * ErrnoCode picks. Reads open a FileSource and hand it to ReadAll, which grows one string in place
 * and enforces a byte limit. Writes go through FileSink, AtomicFile or OutputFile from io.h, which
 * own the descriptor and the temporary name until Close or Commit. TempDir and TempFile pair a
 * path with an ExitCleanup, so the path is removed by the destructor or at process exit, and
 * Release drops both duties at once.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/env.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only an ASCII capital first letter is lowered, so "No such file or directory" becomes "no such
  // file or directory"; the rest stays as the C library gives it.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ENOTDIR counts as missing because a path through something that is not a folder names nothing;
// any errno not listed falls to kIO.
Code ErrnoCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Code::kNotFound;
    case EEXIST:
      return Code::kExists;
    case EACCES:
    case EPERM:
      return Code::kPermission;
    case EINVAL:
      return Code::kInvalid;
    case EPIPE:
      return Code::kClosed;
    default:
      return Code::kIO;
  }
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), ErrnoCode(err));
}

namespace {

Result<std::string> ReadAll(FileSource& in, const std::string& path, uint64_t limit,
                            const std::optional<Error>& too_large_error = std::nullopt) {
  auto too_large = [&]() -> UnexpectedError {
    // A caller's own error, when given, replaces the generic "<path>: file is larger than N
    // bytes".
    if (too_large_error) return Unexpected(*too_large_error);
    return Fail(path + ": file is larger than " + std::to_string(limit) + " bytes", Code::kInvalid);
  };
  constexpr size_t kBlock = 64 * 1024;
  // Reads go straight into the string: a plain file in one read of its
  // size, anything else in blocks.
  const std::optional<uint64_t> size = in.Size();
  // A known size above the limit fails before a single byte is read.
  if (size && *size > limit) return too_large();
  // (Files of the kernel's own, which report no size, read as a pipe does.)
  size_t want = size && *size > 0 ? static_cast<size_t>(*size) + 1 : kBlock;
  std::string out;
  for (;;) {
    const size_t at = out.size();
    Status failed;
    size_t got = 0;
    // The lambda's return value becomes the string's length: `at` on failure leaves the string as
    // it was, `at + got` keeps exactly the bytes read.
    out.resize_and_overwrite(at + want, [&](char* p, size_t) {
      auto n = in.Read(p + at, want);
      if (!n) {
        failed = Unexpected(std::move(n.error()));
        return at;
      }
      got = *n;
      return at + got;
    });
    KELTO_TRY(failed);
    // A zero-byte read is the end of input and the only successful way out of the loop.
    if (got == 0) return out;
    // Checked after each read, so a pipe can put up to one 64 KiB block past the limit in memory
    // before this fails.
    if (out.size() > limit) return too_large();
    if (size && got < want) {
      // A plain file's read comes up short at its end, unless the file is
      // still growing: a small read tells, without growing the string.
      char probe[4096];
      // The probe reads into the stack, so a file that really ended costs no string growth.
      KELTO_TRY_ASSIGN(size_t n, in.Read(probe, sizeof probe));
      if (n == 0) return out;
      out.append(probe, n);
      if (out.size() > limit) return too_large();
    }
    // After the first read every further read asks for a fixed 64 KiB block.
    want = kBlock;
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, uint64_t limit) {
  // OpenRegular refuses pipes, devices and folders before any read, and its size drives the first
  // read.
  KELTO_TRY_ASSIGN(FileSource in, FileSource::OpenRegular(path));
  return ReadAll(in, path, limit);
}

Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit,
                                    std::optional<Error> too_large) {
  // Open accepts any kind of file; a non-regular one has no size, so ReadAll reads it block by
  // block to its end.
  KELTO_TRY_ASSIGN(FileSource in, FileSource::Open(path));
  return ReadAll(in, path, limit, too_large);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  KELTO_TRY_ASSIGN(FileSink out, FileSink::Open(path, mode));
  KELTO_TRY(out.Write(data));
  return out.Close();
}

Status OverwriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // Opened without O_TRUNC, so the old bytes stay until written over.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  // Given its new length first: an empty file grows, a longer one is cut,
  // and neither is left truncated to nothing.
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0)
    return Unexpected(SysError("truncate", path, errno));
  // The sink takes ownership of the descriptor; its Close reports a failed close.
  FileSink out = FileSink::Adopt(std::move(fd), path);
  KELTO_TRY(out.Write(data));
  return out.Close();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Sync sync) {
  // The data goes to ".<base>.tmp-XXXXXX" beside `path`; if Write fails, the AtomicFile destructor
  // unlinks that name, leaving `path` untouched.
  AtomicFile f(path, mode);
  KELTO_TRY(f.Write(data));
  return f.Commit(sync);
}

Status WriteOutputFile(const std::string& path, std::string_view data, mode_t mode) {
  KELTO_TRY_ASSIGN(OutputFile f, OutputFile::Open(path, mode));
  KELTO_TRY(f.Write(data));
  return f.Commit();
}

std::string TempRoot() {
  std::string t = Getenv("TMPDIR");
  // An empty TMPDIR counts the same as an unset one.
  return t.empty() ? "/tmp" : t;
}

Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& parent) {
  std::string tmpl = JoinPath(parent.empty() ? TempRoot() : parent, std::string(prefix) + "XXXXXX");
  // mkdtemp rewrites the trailing six X's in place in a NUL-terminated buffer, so the text is
  // copied to a writable one; the error message keeps the X's.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Unexpected(SysError("mkdir", tmpl, errno));
  return TempDir(buf.data());
}

TempDir::TempDir(std::string p)
    : path_(std::move(p)), cleanup_([path = path_] { (void)RemoveAll(path); }) {}
TempDir::TempDir(TempDir&& o) noexcept
    : path_(std::move(o.path_)), cleanup_(std::move(o.cleanup_)) {
  // Emptying the source's path keeps its destructor from removing the folder this object now
  // holds.
  o.path_.clear();
}
TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // The folder held before is removed at once; its exit cleanup is replaced by the assignment
    // below.
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::move(o.path_);
    o.path_.clear();
    cleanup_ = std::move(o.cleanup_);
  }
  return *this;
}
TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}
std::string TempDir::Release() {
  // Reset first, then an empty path_, so neither the exit cleanup nor the destructor removes the
  // folder the caller now owns.
  cleanup_.Reset();
  std::string p = std::move(path_);
  // A moved-from string is only valid, not surely empty; clearing it makes the destructor's
  // emptiness test dependable.
  path_.clear();
  return p;
}

Result<TempFile> TempFile::Make(std::string_view prefix, std::string_view suffix,
                                const std::string& dir) {
  std::string tmpl = JoinPath(dir.empty() ? TempRoot() : dir,
                              std::string(prefix) + "XXXXXX" + std::string(suffix));
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemps leaves the last suffix.size() characters alone and creates the file exclusively; the
  // descriptor closes when `fd` goes out of scope, only the name is kept.
  UniqueFd fd(mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd.valid()) return base::Unexpected(SysError("create", tmpl, errno));
  return TempFile(buf.data());
}
TempFile::TempFile(std::string p)
    : path_(std::move(p)), cleanup_([path = path_] { ::unlink(path.c_str()); }) {}
TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), cleanup_(std::move(o.cleanup_)) {
  o.path_.clear();
}
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
    cleanup_ = std::move(o.cleanup_);
  }
  return *this;
}
TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}
std::string TempFile::Release() {
  cleanup_.Reset();
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  // The recursion ends at an empty path, ".", "/", or where DirPath gives the path back unchanged.
  if (path.empty()) return {};
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Unexpected(Error("mkdir " + path + ": not a directory", Code::kExists));
  }
  std::string parent = DirPath(path);
  // Parents are made first: for "a/b/c" the recursion makes "a", then "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") KELTO_TRY(MakeDirs(parent, mode));
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return base::Unexpected(SysError("mkdir", path, errno));
  return {};
}

Status EnsureDir(const std::string& path, mode_t mode) {
  KELTO_TRY(MakeDirs(path, mode));
  // chmod follows because mkdir's mode is cut by the umask and an existing folder keeps its old
  // mode.
  if (::chmod(path.c_str(), mode) != 0) return base::Unexpected(SysError("chmod", path, errno));
  return {};
}

Status MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return base::Unexpected(SysError("mkdir", path, errno));
  return {};
}

Status SyncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Unexpected(SysError("open", path, errno));
  (void)::fsync(fd.get());
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload throws nothing; a missing path removes nothing and sets no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message(), Code::kIO);
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Unexpected(SysError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno before each call tells the
  // two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Unexpected(SysError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> ReadDirNamesIfAny(const std::string& path) {
  auto names = ReadDirNames(path);
  // kNotFound also covers ENOTDIR, so Exists decides: nothing at `path` gives no names, while a
  // plain file at `path` keeps its "not a directory" error.
  if (!names && names.error().Is(Code::kNotFound) && !Exists(path))
    return std::vector<std::string>();
  return names;
}

Status CreateExclusive(const std::string& path, mode_t mode) {
  // CreateNew opens with O_EXCL and O_NOFOLLOW; the sink closes the descriptor when it goes out of
  // scope.
  auto file = FileSink::CreateNew(path, mode);
  if (!file) return base::Unexpected(file.error());
  return {};
}

// Lstat, so a link whose target is missing still counts as existing.
bool Exists(const std::string& path) { return Lstat(path).has_value(); }

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Unexpected(SysError("rename", from + " " + to, errno));
  return {};
}

Status Symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0)
    return base::Unexpected(SysError("symlink", target + " " + path, errno));
  return {};
}

Status HardLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0)
    return base::Unexpected(SysError("link", from + " " + to, errno));
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Unexpected(SysError("remove", path, errno));
  return {};
}

Status RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::Unexpected(SysError("remove", path, errno));
  return {};
}

bool IsDir(const std::string& path) {
  auto info = Stat(path);
  return info && info->IsDir();
}

bool IsRegularFile(const std::string& path) {
  auto info = Stat(path);
  return info && info->IsRegular();
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  KELTO_TRY_ASSIGN(FileSink out, FileSink::Open(path, mode, FileSink::Append::kYes));
  KELTO_TRY(out.Write(data));
  return out.Close();
}

Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile tmp(path, mode);
  KELTO_TRY(tmp.Write(data));
  // Replace::kNo makes CommitAs link(2) the synced temporary file to `path`, which fails with
  // EEXIST when the name is taken.
  return tmp.CommitAs(path, Replace::kNo, Sync::kYes);
}

}  // namespace kelto::base
