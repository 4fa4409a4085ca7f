#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::platform {

// A regular file mapped read-only into memory, so a reader touches only the
// pages it looks at. The mapping stays valid after the file is removed or
// renamed; the file must not be cut shorter while it is mapped (the files
// mapped here are written once and never changed). Move-only.
class MappedFile {
 public:
  // Maps the whole file. Anything but a regular file fails with "read
  // <path>: not a regular file" (code kInvalid); open errors read "open
  // <path>: <cause>" (code kNotFound when missing).
  static base::Result<MappedFile> Open(const std::string& path);

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes (empty for an empty file).
  std::string_view data() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void Reset();
  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kelto::platform
