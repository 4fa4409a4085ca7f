#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace kelto::platform {

// A regular file opened for reads at any offset, so that a reader copies
// only the bytes it asks for and touches no memory beyond its own buffers.
// The open file stays readable after it is removed or renamed. Reads from
// any number of threads are safe. Move-only.
class RandomAccessFile {
 public:
  // Anything but a regular file fails with "read <path>: not a regular
  // file" (code kInvalid); open errors read "open <path>: <cause>" (code
  // kNotFound when missing).
  static base::Result<RandomAccessFile> Open(const std::string& path);

  // The size when the file was opened.
  uint64_t size() const { return size_; }
  // Reads the `n` bytes at `offset` into `out`; false when the file ends
  // first (it was cut shorter) or the read fails.
  bool ReadAt(uint64_t offset, size_t n, char* out) const;

 private:
  RandomAccessFile(base::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  base::UniqueFd fd_;
  uint64_t size_ = 0;
};

}  // namespace kelto::platform
