#pragma once

#include <cstddef>

namespace kelto::platform {

// Writable memory for a large table that is about to be filled whole: a
// mapping of its own, backed by huge pages where the kernel offers them and
// faulted in by one call, which costs far less than a fault per 4 KiB page
// (most of all on a virtual machine). Sizes under 2 MiB, and any mapping
// the kernel refuses, come from the heap instead. The contents start
// undefined. Move-only; throws std::bad_alloc when no memory is to be had.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t size);
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Reset();
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Hands the pages the allocator holds free back to the system, so that
// large blocks freed amid others stop counting as resident memory.
void ReleaseFreeMemory();

}  // namespace kelto::platform
