#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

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
    default:
      return Code::kIO;
  }
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), ErrnoCode(err));
}

namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace {

Result<std::string> ReadLimited(const std::string& path, uint64_t limit, bool regular_only) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; it means
  // nothing for a plain file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return base::Unexpected(SysError("open", path, errno));
  Fd guard(fd);
  struct stat st = {};
  bool stat_ok = fstat(fd, &st) == 0;
  if (regular_only && !(stat_ok && S_ISREG(st.st_mode)))
    return base::Unexpected(Error("read " + path + ": not a regular file", Code::kInvalid));
  if (stat_ok && S_ISDIR(st.st_mode))
    return base::Unexpected(Error("read " + path + ": is a directory", Code::kInvalid));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(std::min<uint64_t>(st.st_size, limit) + 1));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit)
      return Fail(path + ": file is larger than " + std::to_string(limit) + " bytes",
                  Code::kInvalid);
  }
  return out;
}

}  // namespace

Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit) {
  return ReadLimited(path, limit, false);
}

Result<std::string> ReadRegularFile(const std::string& path, uint64_t limit) {
  return ReadLimited(path, limit, true);
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, UINT64_MAX); }

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(SysError("open", path, errno));
  Fd guard(fd);
  return WriteAll(fd, data, path);
}

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Status AtomicFile::Open() {
  std::string tmpl = JoinPath(DirPath(path_), "." + BasePath(path_) + ".tmp-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return base::Unexpected(SysError("create temporary file for", path_, errno));
  fd_ = fd;
  temp_ = buf.data();
  if (fchmod(fd_, mode_) != 0) return base::Unexpected(SysError("chmod", temp_, errno));
  return {};
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) KELTO_TRY(Open());
  return WriteAll(fd_, data, temp_);
}

Status AtomicFile::Commit(Sync sync) {
  if (fd_ < 0) KELTO_TRY(Open());
  if (sync == Sync::kYes && fsync(fd_) != 0)
    return base::Unexpected(SysError("sync", temp_, errno));
  if (::close(fd_) != 0) {
    fd_ = -1;
    return base::Unexpected(SysError("close", temp_, errno));
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    return base::Unexpected(SysError("rename", path_, errno));
  committed_ = true;
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Sync sync) {
  AtomicFile f(path, mode);
  KELTO_TRY(f.Write(data));
  return f.Commit(sync);
}

std::string TempRoot() {
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& parent) {
  std::string tmpl = JoinPath(parent.empty() ? TempRoot() : parent, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Unexpected(SysError("mkdir", tmpl, errno));
  return TempDir(buf.data());
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}
TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}
std::string TempDir::Release() {
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

Result<TempFile> TempFile::Make(std::string_view prefix, std::string_view suffix,
                                const std::string& dir) {
  std::string tmpl = JoinPath(dir.empty() ? TempRoot() : dir,
                              std::string(prefix) + "XXXXXX" + std::string(suffix));
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::Unexpected(SysError("create", tmpl, errno));
  ::close(fd);
  return TempFile(buf.data());
}
TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}
TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}
std::string TempFile::Release() {
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Unexpected(Error("mkdir " + path + ": not a directory", Code::kExists));
  }
  std::string parent = DirPath(path);
  if (parent != path && parent != "." && parent != "/") KELTO_TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return base::Unexpected(SysError("mkdir", path, errno));
  return {};
}

Status EnsureDir(const std::string& path, mode_t mode) {
  KELTO_TRY(MakeDirs(path, mode));
  if (::chmod(path.c_str(), mode) != 0) return base::Unexpected(SysError("chmod", path, errno));
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message(), Code::kIO);
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Unexpected(SysError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Unexpected(SysError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

Status CreateExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(SysError("open", path, errno));
  ::close(fd);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(SysError("open", path, errno));
  Fd guard(fd);
  return WriteAll(fd, data, path);
}

Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile tmp(path, mode);
  KELTO_TRY(tmp.Write(data));
  if (fsync(tmp.fd()) != 0) return base::Unexpected(SysError("sync", tmp.temp_path(), errno));
  if (::link(tmp.temp_path().c_str(), path.c_str()) != 0)
    return base::Unexpected(SysError("link", path, errno));
  return {};  // the temporary name goes with `tmp`
}

}  // namespace kelto::base
