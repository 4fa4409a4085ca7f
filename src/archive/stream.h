#pragma once

// Byte streams the archive layers are stacked on: a tar writer over a gzip
// writer over a file, or a tar reader over a gzip reader over a decrypting
// reader. Nothing here buffers more than it must.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::archive {

// Where bytes go. Write takes all of `data` or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// Where bytes come from. Read gives 1 to `n` bytes, or 0 at the end of the
// stream (only when `n` > 0); errors are the stream's own.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads until `n` bytes are in `buf` or the stream ends; gives how many
// arrived (fewer than `n` only at the end).
base::Result<size_t> ReadFull(Source& in, char* buf, size_t n);

// Copies everything from `in` to `out`; gives the number of bytes copied.
base::Result<uint64_t> Copy(Source& in, Sink& out);

// Writes to an open file descriptor it does not own (standard output, or a
// temporary file). `name` is used in error messages.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Writes a file it opens (created with `mode` when missing, truncated) and
// owns; used for outputs that cannot be replaced by a rename, such as a
// device or a pipe.
class FileSink : public Sink {
 public:
  // Fails with "open <path>: <reason>".
  static base::Result<FileSink> Open(const std::string& path, unsigned mode);
  FileSink(FileSink&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  base::Status Write(std::string_view data) override;
  // Closes the file, reporting what the close reports.
  base::Status Close();

 private:
  FileSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// Reads a file it opens and owns.
class FileSource : public Source {
 public:
  // Fails with "open <path>: <reason>" (NotFound when missing).
  static base::Result<FileSource> Open(const std::string& path);
  // Reads from a descriptor it does not own (standard input).
  FileSource(int fd, std::string name) : fd_(fd), owned_(false), name_(std::move(name)) {}
  FileSource(FileSource&& o) noexcept;
  FileSource& operator=(FileSource&& o) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }

 private:
  FileSource(int fd, bool owned, std::string name)
      : fd_(fd), owned_(owned), name_(std::move(name)) {}
  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
};

// Collects everything written into a string.
class StringSink : public Sink {
 public:
  base::Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

// Reads from a string it holds.
class StringSource : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Gives `prefix` first, then the rest of `rest`: puts back bytes that were
// read to sniff a stream's kind.
class PrefixSource : public Source {
 public:
  PrefixSource(std::string prefix, Source& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string prefix_;
  size_t pos_ = 0;
  Source& rest_;
};

// The error of a stream that ended inside a structure: "unexpected EOF".
base::Error UnexpectedEOF();

}  // namespace kelto::archive
