/*
 * Maps a regular file read-only and unmaps it when the owner goes. Open refuses anything but a
 * regular file. The O_NONBLOCK flag keeps a FIFO from blocking the open. Moves hand over the
 * address and size, leaving the source empty.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/io.h"

namespace kelto::platform {

base::Result<MappedFile> MappedFile::Open(const std::string& path) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Unexpected(base::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail("read " + path + ": not a regular file", base::Code::kInvalid);
  auto size = static_cast<size_t>(st.st_size);
  // An empty file gets no mapping, because mmap refuses a zero length; data() then gives an empty
  // view.
  if (size == 0) return MappedFile();
  // The descriptor closes when Open returns, but the mapping stays valid without it.
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (addr == MAP_FAILED) return base::Unexpected(base::SysError("map", path, errno));
  return MappedFile(addr, size);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // The target's own mapping is released first so it is not leaked.
    Reset();
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { Reset(); }

void MappedFile::Reset() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

}  // namespace kelto::platform
