/*
 * Implements reads over a ByteRange, which is either a view of memory or a slice of a shared file,
 * and RangeReader's block window over one. Copies of a range share its Whole cache, while a Sub
 * range shares only the file and starts a fresh cache.
 */
#include "docs/byte_range.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kelto::docs {

struct ByteRange::Whole {
  std::mutex mu;
  bool read = false;
  std::string bytes;
};

ByteRange::ByteRange(std::shared_ptr<const platform::RandomAccessFile> file, uint64_t offset,
                     uint64_t size)
    : file_(std::move(file)), offset_(offset), size_(size), whole_(std::make_shared<Whole>()) {}

ByteRange ByteRange::Sub(uint64_t at, uint64_t n) const {
  // Clamping makes out-of-range requests shrink rather than fail: Sub(10, 50) on a 30-byte range
  // yields bytes 10 to 29.
  at = std::min(at, size_);
  n = std::min(n, size_ - at);
  if (in_memory()) return ByteRange(mem_.substr(at, n));
  return ByteRange(file_, offset_ + at, n);
}

std::string_view ByteRange::Get(uint64_t at, size_t n, std::string& scratch) const {
  // Comparing n with size_ - at, rather than at + n with size_, keeps the check from overflowing.
  if (at > size_ || n > size_ - at) return {};
  if (in_memory()) return mem_.substr(at, n);
  scratch.resize(n);
  if (!file_->ReadAt(offset_ + at, n, scratch.data())) return {};
  return scratch;
}

bool ByteRange::Read(uint64_t at, size_t n, char* out) const {
  if (at > size_ || n > size_ - at) return false;
  if (in_memory()) {
    if (n > 0) std::memcpy(out, mem_.data() + at, n);
    return true;
  }
  return file_->ReadAt(offset_ + at, n, out);
}

std::string_view ByteRange::All() const {
  if (in_memory()) return mem_;
  // A failed read is not kept: the next call reads again.
  std::lock_guard<std::mutex> lock(whole_->mu);
  if (!whole_->read) {
    std::string bytes(size_, '\0');
    if (!file_->ReadAt(offset_, size_, bytes.data())) return {};
    whole_->bytes = std::move(bytes);
    whole_->read = true;
  }
  return whole_->bytes;
}

std::string_view RangeReader::Move(uint64_t at, size_t n) {
  if (at > range_.size() || n > range_.size() - at) return {};
  const uint64_t left = range_.size() - at;
  // File ranges read at least one block, or the rest of the range when that is shorter. Asking for
  // 8 bytes at 0 of a 10,000-byte range reads 4096.
  const size_t want = range_.in_memory() ? left : std::max(n, std::min<size_t>(kBlock, left));
  window_ = range_.Get(at, want, buf_);
  window_at_ = at;
  if (window_.size() < n) return {};
  return window_.substr(0, n);
}

}  // namespace kelto::docs
