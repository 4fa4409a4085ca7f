/*
 * Reads a descriptor while honouring a Context. WaitReadable polls the descriptor beside the
 * context's wake descriptor and checks the context before each wait and again on readiness.
 * ReadSome waits and then reads, retrying interrupted or would-block reads. LineReader collects
 * chunks from ReadSome in a buffer and splits them at newlines, with a cap on line length.
 */
#include "base/fdread.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file.h"

namespace kelto::base {

Status WaitReadable(const Context& ctx, int fd) {
  int wake = ctx.WakeFd();
  for (;;) {
    KELTO_TRY(ctx.Check());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // Without a wake-up descriptor the context is looked at now and then.
    int r = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) return Unexpected(SysError("poll", "descriptor", errno));
    // Any revents counts, including hang-up or error, so the following read reports end-of-file or
    // the failure.
    if (r > 0 && fds[0].revents != 0) {
      // Input and an end at once: the end wins, so cancelling is prompt.
      KELTO_TRY(ctx.Check());
      return {};
    }
  }
}

Result<size_t> ReadSome(const Context& ctx, int fd, char* buf, size_t n, std::string_view name) {
  for (;;) {
    KELTO_TRY(WaitReadable(ctx, fd));
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A would-block read after readiness goes back to waiting instead of failing.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Unexpected(SysError("read", name, errno));
  }
}

LineReader::LineReader(int fd, std::string name, size_t max_line)
    : fd_(fd), name_(std::move(name)), max_(max_line) {}

namespace {

std::string SizeText(size_t n) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

Result<std::optional<std::string>> LineReader::Next(const Context& ctx) {
  for (;;) {
    // scanned_ remembers how far earlier searches went, so a line that arrives over many chunks is
    // not searched again from the start.
    size_t nl = buf_.find('\n', scanned_);
    // A newline at index max_ means a line of exactly max_ bytes, which is accepted.
    if (nl != std::string::npos && nl <= max_) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // Example: with max 1<<20 the message ends "line longer than 1 MiB".
    if (buf_.size() > max_) return Fail("read " + name_ + ": line longer than " + SizeText(max_));
    if (eof_) {
      // A last line without a newline is still returned; after it, nullopt marks the end.
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    char chunk[64 << 10];
    KELTO_TRY_ASSIGN(size_t got, ReadSome(ctx, fd_, chunk, sizeof chunk, name_));
    if (got == 0) eof_ = true;
    buf_.append(chunk, got);
  }
}

}  // namespace kelto::base
