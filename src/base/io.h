#pragma once

// The one I/O layer: byte streams (Source, Sink and the small adaptors the
// other packages stack on them), owned descriptors, a scope guard, file
// facts, and the file streams (read, write in place, write whole through a
// temporary name). Raw system calls on files live here and in platform/;
// everything else reads and writes through these types.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cleanup.h"
#include "base/error.h"
#include "base/time.h"

namespace kelto::base {

class Context;

// ---------------------------------------------------------------- owners

// An open file descriptor, closed when its owner goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what it holds (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the close's error as "close <name>: <cause>".
  Status Close(std::string_view name);

 private:
  int fd_ = -1;
};

// Runs a function when the scope ends, unless dismissed first.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// ---------------------------------------------------------------- facts

enum class FileKind { kRegular, kDirectory, kSymlink, kFifo, kCharDevice, kBlockDevice, kSocket };

struct FileInfo {
  FileKind kind = FileKind::kRegular;
  uint64_t size = 0;  // bytes; meaningful for regular files
  uint32_t mode = 0;  // permission bits (07777)
  Time modified;
  uint64_t device = 0;  // the volume and the file's number on it
  uint64_t inode = 0;

  bool IsRegular() const { return kind == FileKind::kRegular; }
  // Whether both facts describe one file (same volume, same file number).
  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
  bool IsDir() const { return kind == FileKind::kDirectory; }
};

// Facts about `path`, following links. Fails with "stat <path>: <cause>"
// (code kNotFound when it does not exist).
Result<FileInfo> Stat(const std::string& path);
// The same without following a final link.
Result<FileInfo> Lstat(const std::string& path);

// ---------------------------------------------------------------- streams

// Where bytes come from. Read gives 1 to `n` bytes, or 0 at the end of the
// stream (only when `n` > 0); errors are the stream's own.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Passes over up to `n` bytes; gives how many there were (fewer only at
  // the end). Reads and drops them unless the source can do better.
  virtual Result<uint64_t> Skip(uint64_t n);
};

// A source that can start again from its first byte, such as a request
// body that a redirect sends a second time.
class RewindableSource : public Source {
 public:
  virtual Status Rewind() = 0;
  // Bytes from the first to the last, when known.
  virtual std::optional<uint64_t> Size() const = 0;
};

// Where bytes go. Write takes all of `data` or fails. Close finishes the
// stream (writes what is buffered, ends it) and reports what that reports;
// nothing may be written afterwards.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Close() { return {}; }
};

// The error of a stream that ended inside a structure: "unexpected EOF".
Error UnexpectedEOF();

// Reads until `n` bytes are in `buf` or the stream ends; gives how many
// arrived (fewer than `n` only at the end).
Result<size_t> ReadFull(Source& in, char* buf, size_t n);

// Copies everything from `in` to `out` through a 1 MiB buffer; gives the
// number of bytes copied. Neither stream is closed.
Result<uint64_t> Copy(Source& in, Sink& out);
// The same, stopping with the context's error ("context canceled") between
// chunks once `ctx` is done.
Result<uint64_t> Copy(const Context& ctx, Source& in, Sink& out);

// Reads from a string it holds.
class StringSource : public RewindableSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<uint64_t> Skip(uint64_t n) override;
  Status Rewind() override {
    pos_ = 0;
    return {};
  }
  std::optional<uint64_t> Size() const override { return data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Gives `prefix` first, then the rest of `rest`: puts back bytes that were
// read to sniff a stream's kind.
class PrefixSource : public Source {
 public:
  PrefixSource(std::string prefix, Source& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string prefix_;
  size_t pos_ = 0;
  Source& rest_;
};

// Gives the bytes of `in` (not owned) up to `limit`; a read that finds more
// beyond the limit fails with `error` (code kInvalid), so a stream that is
// longer than it claims never gets further than the limit.
class LimitedSource : public Source {
 public:
  LimitedSource(Source& in, uint64_t limit, std::string error)
      : in_(in), left_(limit), error_(std::move(error)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // Bytes given so far.
  uint64_t bytes() const { return given_; }

 private:
  Source& in_;
  uint64_t left_;
  uint64_t given_ = 0;
  std::string error_;
};

// Collects everything written into a string.
class StringSink : public Sink {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

// Hands every write to a function (which must not keep the view).
class FunctionSink : public Sink {
 public:
  explicit FunctionSink(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Writes everything to two sinks, `first` before `second` (neither owned),
// for example a file and a hash of it. Close closes both, in that order.
class TeeSink : public Sink {
 public:
  TeeSink(Sink& first, Sink& second) : first_(first), second_(second) {}
  Status Write(std::string_view data) override;
  Status Close() override;

 private:
  Sink& first_;
  Sink& second_;
};

// Passes at most `limit` bytes on to `out` (not owned). What comes past the
// limit is, with PastLimit::kDrop, read and counted but passed nowhere (a
// capture that must not stop its writer); with the error form, the write
// that reaches past the limit passes on what fits and fails with `error`,
// as does every later write (a transfer that must stop there). Close
// closes `out`.
class LimitedSink : public Sink {
 public:
  enum class PastLimit { kDrop };
  LimitedSink(Sink& out, uint64_t limit, PastLimit) : out_(out), limit_(limit) {}
  LimitedSink(Sink& out, uint64_t limit, Error error)
      : out_(out), limit_(limit), error_(std::move(error)) {}
  Status Write(std::string_view data) override;
  Status Close() override { return out_.Close(); }
  // Bytes passed on to `out`.
  uint64_t written() const { return written_; }
  // Bytes that came past the limit (dropped or refused).
  uint64_t dropped() const { return dropped_; }
  bool over() const { return dropped_ > 0; }

 private:
  Sink& out_;
  uint64_t limit_;
  std::optional<Error> error_;
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;
};

// Keeps the last `keep` bytes written (the end of a child's log, quoted in
// an error), and counts them all.
class TailSink : public Sink {
 public:
  explicit TailSink(size_t keep) : keep_(keep) {}
  Status Write(std::string_view data) override;
  // The kept bytes, oldest first.
  std::string Text() const;
  uint64_t total() const { return total_; }

 private:
  size_t keep_;
  std::string ring_;  // grows to `keep_`, then wraps at `start_`
  size_t start_ = 0;
  uint64_t total_ = 0;
};

// ---------------------------------------------------------------- files

// A plain file open for reading, and its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;
};
// Opens only a plain file: a pipe, device or folder at `path` fails at once
// with "read <path>: not a regular file" (code kInvalid), without waiting for
// a writer the way opening a pipe would. Open errors read "open <path>:
// <cause>" (code kNotFound when missing).
Result<RegularFile> OpenRegularFile(const std::string& path);

// Reads a file. Skip passes over bytes of a regular file with a seek, and
// Rewind seeks back to the start (failing for pipes and terminals).
class FileSource : public RewindableSource {
 public:
  // Fails with "open <path>: <cause>" (code kNotFound when missing).
  static Result<FileSource> Open(const std::string& path);
  // Only a plain file, as OpenRegularFile.
  static Result<FileSource> OpenRegular(const std::string& path);
  // Opens `path` without following a symbolic link in its last element (the
  // open then fails with "open <path>: <cause>"), and without waiting on a
  // pipe. Callers check the kind with Stat.
  static Result<FileSource> OpenNoFollow(const std::string& path);
  // Reads a descriptor it does not own (standard input); `name` is for
  // messages.
  static FileSource Borrow(int fd, std::string name);
  // Reads a descriptor it takes over and closes.
  static FileSource Adopt(UniqueFd fd, std::string name);

  Result<size_t> Read(char* buf, size_t n) override;
  Result<uint64_t> Skip(uint64_t n) override;
  Status Rewind() override;
  std::optional<uint64_t> Size() const override;
  // Facts about the open file; fails with "stat <name>: <cause>".
  Result<FileInfo> Stat() const;
  const std::string& name() const { return name_; }

 private:
  friend class AtomicFile;
  FileSource(UniqueFd owned, int fd, std::string name);
  // A plain file whose size is known already.
  FileSource(UniqueFd owned, std::string name, uint64_t size);
  UniqueFd owned_;
  int fd_ = -1;
  std::string name_;
  std::optional<uint64_t> size_;  // regular files only
  uint64_t pos_ = 0;
};

// The reason of the error of a write to this process's standard output, or
// to a name of it such as /dev/stdout, that no one reads any more (code
// kClosed): a command stops on it, and the process then ends quietly, as a
// Unix tool does at the end of a pipeline whose reader has gone.
inline constexpr char kOutputClosedReason[] = "output closed";
inline bool IsOutputClosed(const Error& e) { return e.reason() == kOutputClosedReason; }

// Writes to a descriptor it does not own (standard output); `name` is for
// messages ("write <name>: <cause>"). A write to standard output that no
// one reads fails with the reason kOutputClosedReason.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Writes a file in place: it is created with `mode` when missing, else
// truncated (or, with Append::kYes, added to). For what cannot be replaced
// by a rename, such as a device or a pipe, and for files written in place
// by design.
class FileSink : public Sink {
 public:
  enum class Append { kNo, kYes };
  // Fails with "open <path>: <cause>".
  static Result<FileSink> Open(const std::string& path, mode_t mode, Append append = Append::kNo);
  // Creates a new file with `mode`; fails with "open <path>: file exists"
  // (code kExists) when anything is at `path`, a symbolic link included,
  // which is never followed.
  static Result<FileSink> CreateNew(const std::string& path, mode_t mode);
  // Writes a descriptor it takes over and closes; `name` is for messages.
  static FileSink Adopt(UniqueFd fd, std::string name) {
    return FileSink(std::move(fd), std::move(name));
  }

  Status Write(std::string_view data) override;
  // Closes the file, reporting what the close reports.
  Status Close() override;

 private:
  FileSink(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  UniqueFd fd_;
  std::string name_;
};

enum class Sync { kNo, kYes };
enum class Replace { kYes, kNo };

// A whole file written under a unique temporary name in the target's folder
// (created 0600 by mkstemp, then given `mode`) and moved into place only by
// Commit. The destructor removes a temporary that was not committed, so a
// failed or abandoned write never leaves a partial file under the target's
// name (nor, through RunExitCleanups, does a process ended early). The
// temporary is created by Open or the first Write.
class AtomicFile : public Sink {
 public:
  // Writes `path` through ".<name>.tmp-XXXXXX" beside it.
  AtomicFile(std::string path, mode_t mode);
  // A file whose final name is known only at the end (CommitAs): the
  // temporary is "<dir>/<temp_prefix>XXXXXX<temp_suffix>".
  static AtomicFile InFolder(std::string dir, std::string temp_prefix, mode_t mode,
                             std::string temp_suffix = "");
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() override;

  Status Open();
  Status Write(std::string_view data) override;
  // Appends the rest of `in`, from its current position to its end, copied
  // by the kernel where the file systems allow it (no pass through this
  // process's memory), else through a buffer. Gives the number of bytes
  // copied; stops with the context's error once `ctx` is done.
  Result<uint64_t> CopyFrom(const Context& ctx, FileSource& in);
  // The same as Commit().
  Status Close() override { return Commit(); }
  // Flushes (to disk with Sync::kYes), closes and renames the temporary to
  // the path given at construction, replacing what is there.
  Status Commit(Sync sync = Sync::kNo);
  // Commits to `path`. With Replace::kNo the file is linked there instead
  // of renamed, failing with code kExists when `path` is taken, so of
  // several writers exactly one wins; the temporary goes either way unless
  // the error left it (then the destructor removes it).
  Status CommitAs(const std::string& path, Replace replace = Replace::kYes, Sync sync = Sync::kNo);
  // Flushes (to disk with Sync::kYes) and closes the temporary without
  // moving it, reporting what the close reports: it can be read back from
  // temp_path(), and is still removed by the destructor unless committed.
  Status CloseTemporary(Sync sync = Sync::kNo);
  const std::string& temp_path() const { return temp_; }
  // Has what Write writes from here on start going to disk every few MiB,
  // without waiting for it, so that the sync of a large file when it is
  // committed waits for little.
  void WriteBehind() { write_behind_ = true; }

 private:
  AtomicFile(std::string path, std::string dir, std::string temp_prefix, mode_t mode);

  std::string path_;
  std::string dir_;
  std::string prefix_;
  std::string suffix_;
  mode_t mode_;
  UniqueFd fd_;
  std::string temp_;
  bool done_ = false;
  bool write_behind_ = false;
  uint64_t written_ = 0;  // bytes Write wrote
  uint64_t behind_ = 0;   // of which going to disk was started
  ExitCleanup cleanup_;   // removes the temporary if the process is ended first
};

// A file the user names as a command's output (a portable file, a backup, a
// bundle, a checkpoint, a record). What is at that name decides how it is
// written, and nothing that is not a plain file is ever replaced:
//   - nothing, or a plain file: as AtomicFile writes it, under a temporary
//     name beside it that is renamed over it only when whole, so a failed
//     write leaves an earlier file as it was;
//   - a symbolic link: written through, as cp does: the link stays and the
//     file it leads to (made when missing) gets that atomic write beside it;
//   - a device, a pipe or a socket, or an open file that /proc names (where
//     /dev/stdout and /dev/fd/N lead): opened and written in place as a
//     stream (truncated when it is a plain file); what a failed write left
//     there cannot be taken back; a name of standard output whose reader
//     has gone fails with the reason kOutputClosedReason;
//   - a folder: refused.
// kelto's own state files, which nothing else names, use AtomicFile.
class OutputFile : public Sink {
 public:
  // Decides as above and opens the output (a pipe waits for its reader).
  // Fails with "<path>: is a directory" (code kInvalid), "open <path>:
  // <cause>", "readlink <link>: <cause>" or the temporary file's error.
  static Result<OutputFile> Open(const std::string& path, mode_t mode);
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() override = default;

  Status Write(std::string_view data) override;
  // The same as Commit().
  Status Close() override { return Commit(); }
  // Puts the output in place: the temporary's rename (flushed to disk
  // first with Sync::kYes), or the close of the stream.
  Status Commit(Sync sync = Sync::kNo);
  // Whether the output is written in place as a stream.
  bool streamed() const { return !atomic_.has_value(); }
  // Bytes written so far.
  uint64_t written() const { return written_; }

 private:
  OutputFile(std::optional<AtomicFile> atomic, UniqueFd fd, std::string name)
      : atomic_(std::move(atomic)), fd_(std::move(fd)), name_(std::move(name)) {}
  std::optional<AtomicFile> atomic_;
  UniqueFd fd_;       // the stream, when there is no temporary
  std::string name_;  // the path named, for messages
  uint64_t written_ = 0;
  bool is_stdout_ = false;  // the stream is this process's standard output
};

}  // namespace kelto::base
