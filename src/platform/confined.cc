#include "platform/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "platform/dirhandle.h"
#include "platform/fs.h"

// openat2 and its resolve flags, for C libraries and kernel headers that do
// not declare them yet.
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef RESOLVE_NO_MAGICLINKS
#define RESOLVE_NO_MAGICLINKS 0x02
#endif
#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
#endif
#ifndef RESOLVE_BENEATH
#define RESOLVE_BENEATH 0x08
#endif

namespace kelto::platform {
namespace {

// The kernel's struct open_how, laid out as the system call expects.
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};

// The kernel keeps every step of the lookup beneath the folder, links
// included, and refuses the links of /proc that lead anywhere.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

uint64_t ResolveFlags(ConfinedDir::Links links) {
  return links == ConfinedDir::Links::kRefuse ? kBeneath | RESOLVE_NO_SYMLINKS : kBeneath;
}

// openat2 beneath `dir`; -1 with errno set on failure. The kernel answers
// EAGAIN when a rename elsewhere raced with a lookup; such lookups are tried
// again a few times.
int OpenBeneath(int dir, std::string_view rel, uint64_t flags,
                ConfinedDir::Links links = ConfinedDir::Links::kRefuse, mode_t mode = 0) {
  std::string path(rel.empty() ? std::string_view(".") : rel);
  OpenHow how{flags | O_CLOEXEC, (flags & O_CREAT) != 0 ? mode : 0u, ResolveFlags(links)};
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return -1;
  }
}

const char kNoOpenat2[] =
    "this kernel cannot confine lookups to a folder (Linux 5.6 or later is needed)";

base::Error ConfinedError(std::string_view op, std::string_view rel, int err) {
  std::string head = std::string(op) + " " + std::string(rel) + ": ";
  switch (err) {
    case EXDEV:
      return base::Error(head + "path leads outside the folder", base::Code::kPermission);
    case ELOOP:
      return base::Error(head + "path passes through a symbolic link", base::Code::kPermission);
    case ENOSYS:
      return base::Error(head + kNoOpenat2, base::Code::kIO);
    case ENOENT:
      return base::Error(head + base::ErrnoText(err), base::Code::kNotFound);
    default:
      return base::SysError(op, rel, err);
  }
}

EntryType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

EntryType TypeOf(base::FileKind kind) {
  switch (kind) {
    case base::FileKind::kRegular:
      return EntryType::kRegular;
    case base::FileKind::kDirectory:
      return EntryType::kDirectory;
    case base::FileKind::kSymlink:
      return EntryType::kSymlink;
    default:
      return EntryType::kOther;
  }
}

}  // namespace

base::Result<ConfinedDir> ConfinedDir::Open(const std::string& path, Links links) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Unexpected(base::SysError("open", path, errno));
  // Ask once whether the kernel has openat2, so a missing one is reported
  // here rather than as the failure of some later lookup.
  base::UniqueFd probe(OpenBeneath(fd.get(), ".", O_PATH));
  if (probe.get() < 0) {
    if (errno == ENOSYS) return base::Fail("open " + path + ": " + kNoOpenat2, base::Code::kIO);
    return base::Unexpected(base::SysError("open", path, errno));
  }
  return ConfinedDir(std::move(fd), links);
}

base::Result<EntryType> ConfinedDir::Lstat(std::string_view rel) const {
  // O_PATH with O_NOFOLLOW gives a descriptor of a final link itself.
  base::UniqueFd fd(OpenBeneath(fd_.get(), rel, O_PATH | O_NOFOLLOW, links_));
  if (fd.get() < 0) return base::Unexpected(ConfinedError("lstat", rel, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::SysError("lstat", rel, errno));
  return TypeOf(st.st_mode);
}

base::Result<std::vector<DirEntry>> ConfinedDir::ReadDir(std::string_view rel) const {
  base::UniqueFd fd(OpenBeneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY, links_));
  if (fd.get() < 0) return base::Unexpected(ConfinedError("open", rel, errno));
  KELTO_TRY_ASSIGN(std::vector<DirItem> items, ListOpenDir(fd.get(), std::string(rel)));
  std::vector<DirEntry> out;
  out.reserve(items.size());
  for (DirItem& item : items) out.push_back({std::move(item.name), TypeOf(item.kind), item.size});
  return out;
}

base::Result<std::string> ConfinedDir::ReadFile(std::string_view rel, uint64_t max_bytes) const {
  // O_NONBLOCK keeps the open of a pipe swapped in from waiting for a writer.
  uint64_t flags = O_RDONLY | O_NONBLOCK;
  if (links_ == Links::kRefuse) flags |= O_NOFOLLOW;
  base::UniqueFd fd(OpenBeneath(fd_.get(), rel, flags, links_));
  if (fd.get() < 0) return base::Unexpected(ConfinedError("open", rel, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::SysError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail("read " + std::string(rel) + ": not a regular file", base::Code::kInvalid);
  }
  base::FileSource in = base::FileSource::Borrow(fd.get(), std::string(rel));
  std::string data;
  data.resize(std::min<uint64_t>(max_bytes, static_cast<uint64_t>(st.st_size) + 1));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got >= max_bytes) break;
      // The file grew since it was described.
      data.resize(std::min<uint64_t>(max_bytes, data.size() * 2 + 4096));
    }
    KELTO_TRY_ASSIGN(size_t n, in.Read(data.data() + got, data.size() - got));
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return data;
}

namespace {

// The folder part and the last element of a cleaned relative path.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

base::Status ConfinedDir::MakeDirs(std::string_view rel, mode_t mode) const {
  // Each element in turn, made in the folder the elements before it name.
  size_t end = 0;
  while (end != std::string_view::npos) {
    end = rel.find('/', end + 1);
    std::string_view upto = rel.substr(0, end);
    auto [parent, name] = SplitLast(upto);
    if (name.empty() || name == ".") continue;
    base::UniqueFd dir(OpenBeneath(fd_.get(), parent, O_PATH | O_DIRECTORY, links_));
    if (!dir.valid()) return base::Unexpected(ConfinedError("mkdir", upto, errno));
    std::string last(name);
    if (::mkdirat(dir.get(), last.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return base::Unexpected(base::SysError("mkdir", upto, errno));
    // Taken: it must be a folder (or, where links are followed, lead to one).
    base::UniqueFd there(OpenBeneath(fd_.get(), upto, O_PATH | O_DIRECTORY, links_));
    if (!there.valid()) {
      if (errno == ENOTDIR)
        return base::Fail("mkdir " + std::string(upto) + ": not a directory", base::Code::kInvalid);
      return base::Unexpected(ConfinedError("mkdir", upto, errno));
    }
  }
  return {};
}

base::Result<base::FileSink> ConfinedDir::CreateFile(std::string_view rel, mode_t mode,
                                                     base::Replace replace) const {
  auto [parent, name] = SplitLast(rel);
  base::UniqueFd dir(OpenBeneath(fd_.get(), parent, O_PATH | O_DIRECTORY, links_));
  if (!dir.valid()) return base::Unexpected(ConfinedError("create", rel, errno));
  std::string last(name);
  if (replace == base::Replace::kYes && ::unlinkat(dir.get(), last.c_str(), 0) != 0 &&
      errno != ENOENT)
    return base::Unexpected(base::SysError("create", rel, errno));
  int fd =
      ::openat(dir.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(base::SysError("create", rel, errno));
  return base::FileSink::Adopt(base::UniqueFd(fd), std::string(rel));
}

base::Status ConfinedDir::Symlink(std::string_view target, std::string_view rel,
                                  base::Replace replace) const {
  auto [parent, name] = SplitLast(rel);
  base::UniqueFd dir(OpenBeneath(fd_.get(), parent, O_PATH | O_DIRECTORY, links_));
  if (!dir.valid()) return base::Unexpected(ConfinedError("symlink", rel, errno));
  std::string last(name);
  if (replace == base::Replace::kYes && ::unlinkat(dir.get(), last.c_str(), 0) != 0 &&
      errno != ENOENT)
    return base::Unexpected(base::SysError("symlink", rel, errno));
  std::string to(target);
  if (::symlinkat(to.c_str(), dir.get(), last.c_str()) != 0)
    return base::Unexpected(base::SysError("symlink", rel, errno));
  return {};
}

base::Result<base::UniqueFd> ConfinedDir::OpenAppend(std::string_view rel, mode_t mode,
                                                     std::string_view name) const {
  if (name.empty()) name = rel;
  // O_NONBLOCK keeps the open of a pipe from waiting for a reader.
  uint64_t flags = O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK;
  if (links_ == Links::kRefuse) flags |= O_NOFOLLOW;
  base::UniqueFd fd(OpenBeneath(fd_.get(), rel, flags, links_, mode));
  if (!fd.valid()) {
    if (errno == ENXIO || errno == ENODEV || errno == EISDIR) {
      return base::Fail("open " + std::string(name) + ": not a regular file", base::Code::kInvalid);
    }
    return base::Unexpected(ConfinedError("open", name, errno));
  }
  KELTO_TRY(RegularBlocking(fd.get(), name));
  return fd;
}

}  // namespace kelto::platform
