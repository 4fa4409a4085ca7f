/*
 * Descriptor owners, file facts, and byte streams built on POSIX calls: data flows from a Source's
 * Read into a Sink's Write, with Copy looping between them, and wrapper streams adding prefixes,
 * limits, duplication or tail-keeping over other streams. FileSource and FileSink wrap descriptors
 * and turn errno into errors named after the file. AtomicFile creates a temporary name beside its
 * target on first use, registers an exit cleanup, and on commit renames or links it into place.
 * OutputFile::Open inspects what a user-named path is (folder, plain file, link, pipe or device)
 * and picks either an AtomicFile or an in-place descriptor. Failed writes to this process's
 * standard output whose reader is gone carry kOutputClosedReason.
 */
#include "base/io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"

namespace kelto::base {

namespace {

// Each Copy allocates one 1 MiB heap buffer and moves at most that much per read.
constexpr size_t kCopyBuffer = 1 << 20;

FileKind KindOf(mode_t m) {
  if (S_ISDIR(m)) return FileKind::kDirectory;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  if (S_ISFIFO(m)) return FileKind::kFifo;
  if (S_ISCHR(m)) return FileKind::kCharDevice;
  if (S_ISBLK(m)) return FileKind::kBlockDevice;
  if (S_ISSOCK(m)) return FileKind::kSocket;
  // Every mode not matched above, S_ISREG included, is reported as regular.
  return FileKind::kRegular;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  // A negative st_size reads as 0; the mode keeps permission, setuid, setgid and sticky bits and
  // drops the type.
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.mode = st.st_mode & 07777;
  info.modified = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  // Short writes are continued from where they stopped and EINTR is retried; on error the bytes
  // already written stay written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<uint64_t> CopyImpl(const Context* ctx, Source& in, Sink& out) {
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  for (;;) {
    // The context is checked between blocks, so a cancellation takes effect after at most one more
    // 1 MiB block once the current read returns.
    if (ctx != nullptr) KELTO_TRY(ctx->Check());
    KELTO_TRY_ASSIGN(size_t k, in.Read(buf.data(), buf.size()));
    if (k == 0) return total;
    KELTO_TRY(out.Write(std::string_view(buf.data(), k)));
    total += k;
  }
}

}  // namespace

// ---------------------------------------------------------------- owners

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // release() takes the other's descriptor first, then reset closes the one held; the self check
  // keeps a self-move from closing its own descriptor.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return {};
  // fd_ is set to -1 before the close, so a failed close is never retried and a second Close
  // returns success.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Unexpected(SysError("close", name, errno));
  return {};
}

// ---------------------------------------------------------------- facts

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Unexpected(SysError("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(SysError("lstat", path, errno));
  return InfoOf(st);
}

// ---------------------------------------------------------------- streams

Result<uint64_t> Source::Skip(uint64_t n) {
  // The generic Skip reads and discards in 16 KiB pieces; at the end of input it stops and returns
  // how many bytes it really skipped.
  char buf[16384];
  uint64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof buf));
    KELTO_TRY_ASSIGN(size_t got, Read(buf, want));
    if (got == 0) break;
    done += got;
  }
  return done;
}

Error UnexpectedEOF() { return Error("unexpected EOF", Code::kIO); }

Result<size_t> ReadFull(Source& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Fewer than n bytes come back only at the end of input; the caller compares the count with n.
    KELTO_TRY_ASSIGN(size_t k, in.Read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

Result<uint64_t> Copy(Source& in, Sink& out) { return CopyImpl(nullptr, in, out); }

Result<uint64_t> Copy(const Context& ctx, Source& in, Sink& out) { return CopyImpl(&ctx, in, out); }

Result<size_t> StringSource::Read(char* buf, size_t n) {
  // pos_ never passes the data's size, so the subtraction cannot underflow; at the end k is 0, the
  // end-of-input signal.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<uint64_t> StringSource::Skip(uint64_t n) {
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - pos_));
  pos_ += k;
  return k;
}

Result<size_t> PrefixSource::Read(char* buf, size_t n) {
  // The prefix is served first, and no single read spans prefix and rest: a read at the boundary
  // returns only what is left of the prefix.
  if (pos_ < prefix_.size()) {
    size_t k = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return rest_.Read(buf, n);
}

Result<size_t> LimitedSource::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  // With the allowance used up, one byte is probed: the end of input reads as 0, any further byte
  // fails with error_. With a limit of 3, "abc" ends cleanly while "abcd" fails on "d", which is
  // consumed.
  if (left_ == 0) {
    char probe;
    KELTO_TRY_ASSIGN(size_t k, in_.Read(&probe, 1));
    if (k == 0) return 0;
    return Fail(error_, Code::kInvalid);
  }
  // Never asks the inner source for more than the allowance left.
  KELTO_TRY_ASSIGN(size_t k, in_.Read(buf, std::min<uint64_t>(n, left_)));
  left_ -= k;
  given_ += k;
  return k;
}

Status TeeSink::Write(std::string_view data) {
  // The first sink gets each write first; if it fails, the second gets nothing.
  KELTO_TRY(first_.Write(data));
  return second_.Write(data);
}

Status TeeSink::Close() {
  KELTO_TRY(first_.Close());
  return second_.Close();
}

Status LimitedSink::Write(std::string_view data) {
  // written_ never exceeds limit_, so room cannot underflow.
  const uint64_t room = limit_ - written_;
  if (data.size() <= room) {
    KELTO_TRY(out_.Write(data));
    written_ += data.size();
    return {};
  }
  // Whatever does not fit is counted in dropped_. With limit 10, 8 written and 5 given, 2 bytes
  // are written and 3 dropped.
  dropped_ += data.size() - room;
  if (room > 0) {
    KELTO_TRY(out_.Write(data.substr(0, room)));
    written_ += room;
  }
  // After the truncating write, error_ fails the call when set; without it the overflow passes
  // silently.
  if (error_) return Unexpected(*error_);
  return {};
}

// ring_ holds at most keep_ bytes; once full, start_ marks the oldest. With keep_ 4, "abc" then
// "de" fills "abcd", then "e" overwrites index 0, giving "ebcd" with start_ 1.
Status TailSink::Write(std::string_view data) {
  total_ += data.size();
  if (keep_ == 0) return {};
  // A write at least keep_ long replaces everything with its own last keep_ bytes.
  if (data.size() >= keep_) {
    ring_.assign(data.substr(data.size() - keep_));
    start_ = 0;
    return {};
  }
  if (ring_.size() < keep_) {
    const size_t fill = std::min(keep_ - ring_.size(), data.size());
    ring_.append(data.substr(0, fill));
    data.remove_prefix(fill);
  }
  while (!data.empty()) {
    const size_t n = std::min(keep_ - start_, data.size());
    ring_.replace(start_, n, data.substr(0, n));
    // Wraps to 0 when the write reaches the ring's end, so the next bytes overwrite the oldest at
    // the front.
    start_ = (start_ + n) % keep_;
    data.remove_prefix(n);
  }
  return {};
}

std::string TailSink::Text() const {
  // Still filling, or wrapped exactly to 0, the ring is already oldest first; otherwise the
  // example "ebcd" with start_ 1 reads back as "bcde".
  if (ring_.size() < keep_ || start_ == 0) return ring_;
  return ring_.substr(start_) + ring_.substr(0, start_);
}

// ---------------------------------------------------------------- files

FileSource::FileSource(UniqueFd owned, int fd, std::string name)
    : owned_(std::move(owned)), fd_(fd), name_(std::move(name)) {
  struct stat st;
  // Only regular files get a size; pipes and devices keep none, which makes ReadAll and Skip fall
  // back to reading blocks.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::FileSource(UniqueFd owned, std::string name, uint64_t size)
    : owned_(std::move(owned)), fd_(owned_.get()), name_(std::move(name)), size_(size) {}

Result<FileSource> FileSource::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  // The raw number is taken before the move, which leaves `fd` empty.
  int raw = fd.get();
  return FileSource(std::move(fd), raw, path);
}

Result<RegularFile> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; it means
  // nothing for a plain file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  struct stat st;
  // fstat on the open descriptor checks the very file that will be read, not whatever the path
  // names later.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail("read " + path + ": not a regular file", Code::kInvalid);
  return RegularFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

Result<FileSource> FileSource::OpenRegular(const std::string& path) {
  KELTO_TRY_ASSIGN(RegularFile file, OpenRegularFile(path));
  return FileSource(std::move(file.fd), path, file.size);
}

Result<FileSource> FileSource::OpenNoFollow(const std::string& path) {
  // O_NOFOLLOW fails the open when the last component is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  int raw = fd.get();
  return FileSource(std::move(fd), raw, path);
}

Result<FileInfo> FileSource::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Unexpected(SysError("stat", name_, errno));
  return InfoOf(st);
}

FileSource FileSource::Borrow(int fd, std::string name) {
  // An empty owner: the caller keeps the descriptor, and this source never closes it.
  return FileSource(UniqueFd(), fd, std::move(name));
}

FileSource FileSource::Adopt(UniqueFd fd, std::string name) {
  int raw = fd.get();
  return FileSource(std::move(fd), raw, std::move(name));
}

Result<size_t> FileSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) {
      // pos_ counts bytes consumed, which bounds Skip's seek.
      pos_ += static_cast<uint64_t>(k);
      return static_cast<size_t>(k);
    }
    if (errno == EINTR) continue;
    return Unexpected(SysError("read", name_, errno));
  }
}

Result<uint64_t> FileSource::Skip(uint64_t n) {
  // With a known size the bytes are seeked past, not read, and only up to the size. Size 100,
  // position 90, Skip(20): seek 10, return 10.
  if (!size_) return Source::Skip(n);
  uint64_t left = pos_ < *size_ ? *size_ - pos_ : 0;
  uint64_t take = std::min(n, left);
  if (take > 0 && ::lseek(fd_, static_cast<off_t>(take), SEEK_CUR) < 0)
    return Unexpected(SysError("seek", name_, errno));
  pos_ += take;
  return take;
}

Status FileSource::Rewind() {
  // Resetting pos_ keeps Skip's bound right after a rewind.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Unexpected(SysError("seek", name_, errno));
  pos_ = 0;
  return {};
}

std::optional<uint64_t> FileSource::Size() const { return size_; }

namespace {

// Whether `fd` is this process's standard output, or another descriptor of
// the same pipe or file.
bool IsStandardOutput(int fd) {
  struct stat a {};
  struct stat b {};
  // Device and inode equality catches a copy of standard output or /dev/stdout opened again.
  return fd == STDOUT_FILENO || (::fstat(fd, &a) == 0 && ::fstat(STDOUT_FILENO, &b) == 0 &&
                                 a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

// The error of a write to standard output, marked when its reader is gone.
Error OutputError(Error e) {
  if (!e.Is(Code::kClosed)) return e;
  // The message and code stay; only the reason is added.
  return Error(e.message(), e.code(), kOutputClosedReason);
}

}  // namespace

Status FdSink::Write(std::string_view data) {
  auto st = WriteAll(fd_, data, name_);
  // Only descriptor 1 itself is marked here; OutputFile compares device and inode instead.
  if (!st && fd_ == STDOUT_FILENO) return Unexpected(OutputError(st.error()));
  return st;
}

Result<FileSink> FileSink::Open(const std::string& path, mode_t mode, Append append) {
  // Append uses O_APPEND, otherwise the file is truncated; `mode` applies only when the file is
  // created.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append == Append::kYes ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  return FileSink(std::move(fd), path);
}

Result<FileSink> FileSink::CreateNew(const std::string& path, mode_t mode) {
  // O_EXCL with O_NOFOLLOW fails with EEXIST even when a link with a missing target sits at
  // `path`.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  return FileSink(std::move(fd), path);
}

Status FileSink::Write(std::string_view data) {
  if (!fd_.valid()) return Fail("write " + name_ + ": file already closed", Code::kInvalid);
  return WriteAll(fd_.get(), data, name_);
}

Status FileSink::Close() { return fd_.Close(name_); }

AtomicFile::AtomicFile(std::string path, mode_t mode)
    : AtomicFile(path, DirPath(path), "." + BasePath(path) + ".tmp-", mode) {}

AtomicFile::AtomicFile(std::string path, std::string dir, std::string temp_prefix, mode_t mode)
    : path_(std::move(path)), dir_(std::move(dir)), prefix_(std::move(temp_prefix)), mode_(mode) {}

AtomicFile AtomicFile::InFolder(std::string dir, std::string temp_prefix, mode_t mode,
                                std::string temp_suffix) {
  // With no path, Commit fails; only CommitAs with a name can finish such a file.
  AtomicFile f("", std::move(dir), std::move(temp_prefix), mode);
  f.suffix_ = std::move(temp_suffix);
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      dir_(std::move(o.dir_)),
      prefix_(std::move(o.prefix_)),
      suffix_(std::move(o.suffix_)),
      mode_(o.mode_),
      fd_(std::move(o.fd_)),
      temp_(std::exchange(o.temp_, {})),
      done_(o.done_),
      write_behind_(o.write_behind_),
      written_(o.written_),
      behind_(o.behind_),
      cleanup_(std::move(o.cleanup_)) {}

AtomicFile::~AtomicFile() {
  // The descriptor is closed first; an uncommitted temporary file is then removed.
  fd_.reset();
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Status AtomicFile::Open() {
  // Once a temporary name exists, even after its descriptor was closed, no new one is made. Write,
  // CopyFrom and CloseTemporary all call this, so a commit with nothing written still produces an
  // empty file.
  if (fd_.valid() || !temp_.empty()) return {};
  std::string tmpl = JoinPath(dir_, prefix_ + "XXXXXX" + suffix_);
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemps creates the file with mode 0600; the fchmod below sets mode_ exactly, untouched by
  // the umask.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix_.size()), O_CLOEXEC);
  if (fd < 0) {
    std::string target = path_.empty() ? dir_ : path_;
    return Unexpected(SysError("create temporary file for", target, errno));
  }
  fd_.reset(fd);
  temp_ = buf.data();
  // Registered before the fchmod, so a failed chmod still leaves a name the destructor and the
  // exit cleanup remove.
  cleanup_ = ExitCleanup([temp = temp_] { ::unlink(temp.c_str()); });
  if (::fchmod(fd, mode_) != 0) return Unexpected(SysError("chmod", temp_, errno));
  return {};
}

Status AtomicFile::Write(std::string_view data) {
  KELTO_TRY(Open());
  if (done_ || !fd_.valid())
    return Fail("write " + temp_ + ": file already closed", Code::kInvalid);
  KELTO_TRY(WriteAll(fd_.get(), data, temp_));
  written_ += data.size();
  constexpr uint64_t kWriteBehindBytes = 8 << 20;
  // With write-behind on, every 8 MiB the range written since the last mark is handed to the
  // kernel to start writing out.
  if (write_behind_ && written_ - behind_ >= kWriteBehindBytes) {
    // Only a start: what fails to reach the disk fails the sync.
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(behind_),
                            static_cast<off64_t>(written_ - behind_), SYNC_FILE_RANGE_WRITE);
    behind_ = written_;
  }
  return {};
}

Result<uint64_t> AtomicFile::CopyFrom(const Context& ctx, FileSource& in) {
  KELTO_TRY(Open());
  if (done_ || !fd_.valid())
    return Fail("write " + temp_ + ": file already closed", Code::kInvalid);
  // In steps, so that a cancellation is seen within a fraction of a second.
  constexpr size_t kStep = 64 << 20;
  uint64_t total = 0;
  for (;;) {
    KELTO_TRY(ctx.Check());
    // Null offsets use and advance both descriptors' own positions; at most 64 MiB per call, with
    // the context checked between calls.
    ssize_t k = ::copy_file_range(in.fd_, nullptr, fd_.get(), nullptr, kStep, 0);
    if (k > 0) {
      total += static_cast<uint64_t>(k);
      continue;
    }
    if (k == 0) return total;
    if (errno == EINTR) continue;
    // Not between these files, on this kernel or these file systems: copy
    // what is left through a buffer. Nothing was copied by the failed call.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF) {
      // This file itself serves as the Sink, so the rest goes through Write and its write-behind,
      // from the positions already reached.
      KELTO_TRY_ASSIGN(uint64_t rest, Copy(ctx, in, *this));
      return total + rest;
    }
    int err = errno;
    // errno is saved before building the message, which may change it.
    return Unexpected(SysError("copy " + in.name() + " to", temp_, err));
  }
}

Status AtomicFile::CloseTemporary(Sync sync) {
  if (done_) return Fail("commit " + temp_ + ": file already committed", Code::kInvalid);
  KELTO_TRY(Open());
  if (!fd_.valid()) return {};  // closed by an earlier attempt to commit
  if (sync == Sync::kYes && ::fsync(fd_.get()) != 0)
    return Unexpected(SysError("sync", temp_, errno));
  // A failed close is reported, since it can carry a write error.
  return fd_.Close(temp_);
}

Status AtomicFile::Commit(Sync sync) {
  if (path_.empty()) return Fail("commit: no file name given", Code::kInvalid);
  return CommitAs(path_, Replace::kYes, sync);
}

Status AtomicFile::CommitAs(const std::string& path, Replace replace, Sync sync) {
  KELTO_TRY(CloseTemporary(sync));
  if (replace == Replace::kYes) {
    // rename(2) replaces what `path` names in one step; link(2) instead fails when `path` is
    // taken, and the temporary name is then dropped so only `path` remains.
    if (::rename(temp_.c_str(), path.c_str()) != 0)
      return Unexpected(SysError("rename", path, errno));
  } else {
    if (::link(temp_.c_str(), path.c_str()) != 0) return Unexpected(SysError("link", path, errno));
    ::unlink(temp_.c_str());
  }
  // done_ keeps the destructor from unlinking and makes a second commit fail; the exit cleanup is
  // no longer needed.
  done_ = true;
  cleanup_.Reset();
  return {};
}

// ---------------------------------------------------------------- outputs

namespace {

// Whether the entry `path` lies on /proc, whose links (/proc/<pid>/fd/N,
// where /dev/stdout leads) name open files rather than places.
bool OnProc(const std::string& path) {
  struct statfs fs {};
  // The folder holding the entry is checked, since the entry itself is a link.
  return ::statfs(DirPath(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where the symbolic link `path` leads, link after link, as open(2) would
// follow it: the first name that is not a link (it may not exist). Empty
// when a link on /proc comes on the way.
Result<std::string> FollowLinks(const std::string& path) {
  std::string at = path;
  // After 40 links the chain fails with ELOOP, as open(2) reports it.
  for (int hops = 0; hops < 40; ++hops) {
    if (OnProc(at)) return std::string();
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
    if (n < 0) return Unexpected(SysError("readlink", at, errno));
    // A full buffer may hold a cut-off target, so it is treated as too long.
    if (static_cast<size_t>(n) == buf.size())
      return Unexpected(SysError("readlink", at, ENAMETOOLONG));
    std::string to(buf.data(), static_cast<size_t>(n));
    // A relative target is taken from the link's own folder: "/a/out" pointing to "b" leads to
    // "/a/b".
    at = IsAbsPath(to) ? to : JoinPath(DirPath(at), to);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return Unexpected(SysError("lstat", at, errno));
    }
    if (!S_ISLNK(st.st_mode)) return at;
  }
  return Unexpected(SysError("open", path, ELOOP));
}

}  // namespace

Result<OutputFile> OutputFile::Open(const std::string& path, mode_t mode) {
  auto folder = [&] { return Fail(path + ": is a directory", Code::kInvalid); };
  // Opened where it is, never replaced.
  auto stream = [&]() -> Result<OutputFile> {
    const int flags = O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC;
    // O_NONBLOCK makes opening a pipe with no reader fail with ENXIO instead of waiting.
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK));
    if (!fd.valid() && errno == ENXIO) {
      // A pipe no one reads. A named one is waited for, as cp waits; one
      // only /proc names (standard output in a pipeline whose reader has
      // gone) never gets a reader again.
      struct statfs fs {};
      // Only an unnamed pipe reached through /proc is on pipefs; a named pipe on an ordinary file
      // system fails this test and is reopened blocking below.
      if (::statfs(path.c_str(), &fs) == 0 && fs.f_type == PIPEFS_MAGIC) {
        Error closed = SysError("open", path, EPIPE);
        struct stat named {};
        struct stat out {};
        // When that pipe is this process's standard output, the error is marked as output closed.
        if (::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
            named.st_dev == out.st_dev && named.st_ino == out.st_ino)
          closed = OutputError(closed);
        return Unexpected(closed);
      }
      fd.reset(::open(path.c_str(), flags));
    } else if (fd.valid()) {
      // Non-blocking mode is cleared so later writes wait as usual.
      int fl = ::fcntl(fd.get(), F_GETFL);
      if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return Unexpected(SysError("open", path, errno));
    }
    if (!fd.valid()) return Unexpected(SysError("open", path, errno));
    OutputFile out(std::nullopt, std::move(fd), path);
    // Compared by device and inode, so /dev/stdout also counts as standard output.
    out.is_stdout_ = IsStandardOutput(out.fd_.get());
    return out;
  };
  // Written beside `target` and renamed over it when whole.
  auto replace = [&](const std::string& target) -> Result<OutputFile> {
    AtomicFile file(target, mode);
    // Opened now, so a folder where no temporary file can be made fails here rather than at the
    // first write.
    KELTO_TRY(file.Open());
    return OutputFile(std::move(file), UniqueFd(), path);
  };

  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    // A missing path becomes a new plain file written whole.
    if (errno == ENOENT) return replace(path);
    return Unexpected(SysError("lstat", path, errno));
  }
  if (S_ISDIR(link.st_mode)) return folder();
  if (S_ISREG(link.st_mode)) return replace(path);
  // Anything neither folder, plain file nor link (pipe, device, socket) is written in place.
  if (!S_ISLNK(link.st_mode)) return stream();

  // A link: what it leads to decides.
  struct stat st {};
  // stat follows the link; a missing target (ENOENT) goes on to FollowLinks, which yields the name
  // to create.
  bool there = ::stat(path.c_str(), &st) == 0;
  if (!there && errno != ENOENT) return Unexpected(SysError("stat", path, errno));
  if (there && S_ISDIR(st.st_mode)) return folder();
  if (there && !S_ISREG(st.st_mode)) return stream();
  KELTO_TRY_ASSIGN(std::string target, FollowLinks(path));
  // An open file that /proc names is written in place, as is a file that
  // the name the links lead to no longer names (it moved meanwhile).
  if (target.empty()) return stream();
  // When the name the links end at no longer has the inode stat found, the file is written in
  // place.
  if (there) {
    struct stat named {};
    if (::stat(target.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
      return stream();
  }
  // The final name is replaced, not the link, so the link keeps pointing at the new file.
  return replace(target);
}

Status OutputFile::Write(std::string_view data) {
  if (atomic_) {
    KELTO_TRY(atomic_->Write(data));
  } else {
    if (!fd_.valid()) return Fail("write " + name_ + ": file already closed", Code::kInvalid);
    auto st = WriteAll(fd_.get(), data, name_);
    if (!st) return Unexpected(is_stdout_ ? OutputError(st.error()) : st.error());
  }
  // written_ counts bytes accepted on either path, atomic or in place.
  written_ += data.size();
  return {};
}

Status OutputFile::Commit(Sync sync) {
  if (atomic_) return atomic_->Commit(sync);
  // EINVAL and EROFS, as fsync gives for pipes and some devices, are not treated as failures.
  if (sync == Sync::kYes && fd_.valid() && ::fsync(fd_.get()) != 0 && errno != EINVAL &&
      errno != EROFS)
    return Unexpected(SysError("sync", name_, errno));
  return fd_.Close(name_);
}

}  // namespace kelto::base
