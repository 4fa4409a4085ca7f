#pragma once

// The bytes of a stored table: held in memory, or in an open file and read
// on demand, so that a question copies only the few blocks it looks at
// instead of mapping and faulting in a whole collection.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/random_access_file.h"

namespace kelto::docs {

class ByteRange {
 public:
  static constexpr uint64_t npos = ~uint64_t{0};

  ByteRange() = default;
  // Bytes in memory, kept alive by their owner.
  explicit ByteRange(std::string_view bytes) : mem_(bytes), size_(bytes.size()) {}
  // Bytes [offset, offset + size) of `file`.
  ByteRange(std::shared_ptr<const platform::RandomAccessFile> file, uint64_t offset, uint64_t size);

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool in_memory() const { return file_ == nullptr; }

  // Bytes [at, at + n) of this range, cut to its end.
  ByteRange Sub(uint64_t at, uint64_t n = npos) const;
  // Bytes [at, at + n): in place when in memory, else read into `scratch`.
  // Empty when the range does not hold them all or the read fails.
  std::string_view Get(uint64_t at, size_t n, std::string& scratch) const;
  // Copies bytes [at, at + n) to `out`; false as Get fails.
  bool Read(uint64_t at, size_t n, char* out) const;
  // The little-endian number at `at`, or 0 when the range does not hold it.
  template <typename T>
  T Load(uint64_t at) const {
    T v{};
    if (!Read(at, sizeof v, reinterpret_cast<char*>(&v))) return T{};
    return v;
  }
  // The whole range in memory: in place, or read once on first use and kept
  // for this range and its copies. Empty when the read fails. Safe from any
  // number of threads.
  std::string_view All() const;

 private:
  struct Whole;
  std::string_view mem_;
  std::shared_ptr<const platform::RandomAccessFile> file_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  std::shared_ptr<Whole> whole_;  // file-backed ranges only
};

// Reads a range front to back through a window of a few kilobytes, so a
// long table in a file costs a read per block rather than one per value.
// Ranges in memory are read in place.
class RangeReader {
 public:
  explicit RangeReader(const ByteRange& range) : range_(range) {}
  // Holds on to `range`, which must outlive it.
  explicit RangeReader(ByteRange&&) = delete;
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;
  // The window points into the reader's own buffer: a moved reader starts
  // without one and reads it again.
  RangeReader(RangeReader&& o) noexcept : range_(o.range_) {}
  // Bytes [at, at + n) of the range; empty when it does not hold them.
  std::string_view At(uint64_t at, size_t n) {
    if (at >= window_at_ && at - window_at_ <= window_.size() &&
        n <= window_.size() - (at - window_at_)) {
      return window_.substr(at - window_at_, n);
    }
    return Move(at, n);
  }
  // The little-endian number at `at`, or 0 when the range does not hold it.
  template <typename T>
  T Load(uint64_t at) {
    T v{};
    const char* p;
    if (at >= window_at_ && at - window_at_ <= window_.size() &&
        sizeof v <= window_.size() - (at - window_at_)) {
      p = window_.data() + (at - window_at_);
    } else {
      std::string_view b = Move(at, sizeof v);
      if (b.size() != sizeof v) return v;
      p = b.data();
    }
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  static constexpr size_t kBlock = 4096;
  // Moves the window to start at `at`; At for bytes outside it.
  std::string_view Move(uint64_t at, size_t n);
  const ByteRange& range_;
  std::string buf_;
  std::string_view window_;
  uint64_t window_at_ = 0;
};

}  // namespace kelto::docs
