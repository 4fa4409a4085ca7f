#pragma once

// Reading pipes and sockets under a Context: reads that give up when the
// context ends instead of blocking for good.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelto::base {

// Waits until `fd` has input or its writer has closed it. Fails with the
// context's error when `ctx` ends first.
Status WaitReadable(const Context& ctx, int fd);

// Reads 1 to `n` bytes from `fd` (n > 0), or 0 at the end of input. Fails
// with the context's error when `ctx` ends first, else "read <name>: <why>".
Result<size_t> ReadSome(const Context& ctx, int fd, char* buf, size_t n, std::string_view name);

// Splits what a descriptor gives into lines. Does not own the descriptor.
class LineReader {
 public:
  // `name` is used in messages ("standard input"); a line may hold at most
  // `max_line` bytes.
  LineReader(int fd, std::string name, size_t max_line);

  // The next line without its "\n" (a "\r" before it stays), or nullopt at
  // the end of input; a last line without "\n" is still given. Fails with
  // the context's error, the read error, or "read <name>: line longer than
  // <max>" (the line is not given).
  Result<std::optional<std::string>> Next(const Context& ctx);

 private:
  int fd_;
  std::string name_;
  size_t max_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace kelto::base
