/*
 * Allocates a large buffer either as its own anonymous mapping, advised toward huge pages and
 * prefaulted, or from the heap. mapped_ records which was used, so Reset frees the memory the
 * matching way. Moves and the destructor all go through Reset.
 */
#include "platform/large_buffer.h"

#include <malloc.h>
#include <sys/mman.h>

#include <utility>

namespace kelto::platform {
namespace {

// 2 MiB: buffers of at least this size try a mapping first.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size >= kHugePage) {
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr != MAP_FAILED) {
      // Advice only: a kernel without either still gives working memory.
      (void)::madvise(addr, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
      (void)::madvise(addr, size, MADV_POPULATE_WRITE);
#endif
      data_ = static_cast<char*>(addr);
      mapped_ = true;
      return;
    }
  }
  // A zero size allocates nothing and leaves data_ null.
  if (size > 0) data_ = new char[size];
}

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  if (this != &o) {
    Reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { Reset(); }

void LargeBuffer::Reset() {
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace kelto::platform
