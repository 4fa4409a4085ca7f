/*
 * Implements the byte-stream helpers. They are a fill loop and a copy loop, descriptor-backed
 * sinks and sources that retry on EINTR, and in-memory and prefix sources. File objects close only
 * descriptors they own. Moving one leaves the source holding -1, so a descriptor is closed at most
 * once.
 */
#include "archive/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file.h"

namespace kelto::archive {

base::Error UnexpectedEOF() { return base::Error("unexpected EOF", base::Code::kIO); }

// Stops at the first zero-byte read. An error is returned as is, and the count of bytes already
// placed in `buf` is lost to the caller.
base::Result<size_t> ReadFull(Source& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    KELTO_TRY_ASSIGN(size_t k, in.Read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// Uses a 1 MiB heap buffer and stops at the source's first zero-byte read.
base::Result<uint64_t> Copy(Source& in, Sink& out) {
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    KELTO_TRY_ASSIGN(size_t k, in.Read(buf.data(), buf.size()));
    if (k == 0) return total;
    KELTO_TRY(out.Write(std::string_view(buf.data(), k)));
    total += k;
  }
}

// A write may take only part of the data, so the loop writes the remainder again until nothing is
// left; EINTR is retried.
base::Status FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd_, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::SysError("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

// `mode` applies only when the file is created and is reduced by the umask.
base::Result<FileSink> FileSink::Open(const std::string& path, unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  return FileSink(fd, path);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes through a temporary FdSink on the same descriptor, so partial writes and error texts are
// handled in one place.
base::Status FileSink::Write(std::string_view data) { return FdSink(fd_, name_).Write(data); }

// fd_ is cleared before the result is checked, so the destructor never closes the descriptor
// again, even when close failed.
base::Status FileSink::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Unexpected(base::SysError("close", name_, errno));
  return {};
}

base::Result<FileSource> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::SysError("open", path, errno));
  return FileSource(fd, true, path);
}

FileSource::FileSource(FileSource&& o) noexcept
    : fd_(o.fd_), owned_(o.owned_), name_(std::move(o.name_)) {
  o.fd_ = -1;
  o.owned_ = false;
}

// Closes the descriptor held before taking over `o`'s, but only if this object owned it.
FileSource& FileSource::operator=(FileSource&& o) noexcept {
  if (this != &o) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    owned_ = o.owned_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
    o.owned_ = false;
  }
  return *this;
}

FileSource::~FileSource() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

// Retries EINTR; a return of 0 is the end of the file.
base::Result<size_t> FileSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return base::Unexpected(base::SysError("read", name_, errno));
  }
}

// Gives 0 once pos_ has reached the end of the string.
base::Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// A call that starts inside the prefix returns only prefix bytes and does not go on into `rest`;
// the Source contract allows such a short read.
base::Result<size_t> PrefixSource::Read(char* buf, size_t n) {
  if (pos_ < prefix_.size()) {
    size_t k = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return rest_.Read(buf, n);
}

}  // namespace kelto::archive
