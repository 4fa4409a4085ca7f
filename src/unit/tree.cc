/*
 * Walks a folder tree through directory handles and writes one tar entry per item. WriteTree opens
 * the root and gives it to a Packer. Folder lists each directory, filters and names its items,
 * fills a header, and recurses into subfolders through handles opened from the parent. File
 * streams a regular file's content through the one buffer the Packer owns. The Packer holds
 * references to the context, writer and options, so all three must outlive the walk, and the first
 * failing step ends it.
 */
#include "unit/tree.h"

#include <algorithm>
#include <memory>

#include "base/path.h"
#include "platform/dirhandle.h"

namespace kelto::unit {
namespace {

// Content is copied through one buffer for the whole walk: a tree of many
// small files would otherwise pay for a fresh buffer per file.
constexpr size_t kBuffer = 1 << 18;

class Packer {
 public:
  Packer(const base::Context& ctx, archive::TarWriter& tar, const TreeOptions& options)
      : ctx_(ctx), tar_(tar), options_(options), buf_(new char[kBuffer]) {}

  base::Status Folder(const platform::DirHandle& dir, const std::string& prefix) {
    KELTO_TRY_ASSIGN(auto items, dir.List());
    for (const platform::DirItem& item : items) {
      // Checked once per entry, so a cancelled context stops the walk before the next header.
      KELTO_TRY(ctx_.Check());
      if (options_.skip != nullptr && options_.skip(item.name)) continue;
      // The root's prefix is empty, so its children carry bare names and deeper entries get
      // "a/b/c".
      std::string rel = prefix.empty() ? item.name : prefix + "/" + item.name;
      archive::TarHeader h;
      h.name = rel;
      h.mode = item.mode;
      // Without the option these fields keep the values a fresh TarHeader has.
      if (options_.owners_and_times) {
        h.mtime = item.mtime;
        h.uid = item.uid;
        h.gid = item.gid;
        h.uname = platform::UserName(item.uid);
        h.gname = platform::GroupName(item.gid);
      }
      switch (item.kind) {
        case base::FileKind::kDirectory: {
          h.type = archive::EntryType::kDirectory;
          // Only this entry's name gets the slash; rel stays bare, so children are named "a/b",
          // not "a//b".
          if (options_.folder_slash) h.name += "/";
          KELTO_TRY(tar_.WriteHeader(h));
          // The header is already written, so a folder's entry precedes its contents; the
          // subfolder is opened by name from its parent's handle.
          KELTO_TRY_ASSIGN(platform::DirHandle sub, dir.OpenDir(item.name));
          KELTO_TRY(Folder(sub, rel));
          break;
        }
        case base::FileKind::kRegular:
          // The header is moved because File sets its size and writes it.
          KELTO_TRY(File(dir, item, std::move(h)));
          break;
        case base::FileKind::kSymlink:
          h.type = archive::EntryType::kSymlink;  // the target is not recorded
          KELTO_TRY(tar_.WriteHeader(h));
          break;
        case base::FileKind::kFifo:
          h.type = archive::EntryType::kFifo;
          KELTO_TRY(tar_.WriteHeader(h));
          break;
        case base::FileKind::kCharDevice:
        case base::FileKind::kBlockDevice:
          h.type = item.kind == base::FileKind::kCharDevice ? archive::EntryType::kCharDevice
                                                            : archive::EntryType::kBlockDevice;
          h.devmajor = item.dev_major;
          h.devminor = item.dev_minor;
          KELTO_TRY(tar_.WriteHeader(h));
          break;
        // A socket ends the walk rather than being skipped; entries already written stay in the
        // tar.
        case base::FileKind::kSocket:
          return base::Errorf(base::Code::kInvalid, "{}: a socket cannot be packed",
                              base::JoinPath(dir.path(), item.name));
      }
    }
    return {};
  }

 private:
  base::Status File(const platform::DirHandle& dir, const platform::DirItem& item,
                    archive::TarHeader h) {
    KELTO_TRY_ASSIGN(base::FileSource in, dir.OpenFile(item.name));
    // The size of the file as opened, which may differ from the listing's.
    h.size = static_cast<int64_t>(in.Size().value_or(item.size));
    KELTO_TRY(tar_.WriteHeader(h));
    // Exactly the size in the header: a file that grew meanwhile gives its
    // first bytes, one that shrank fails.
    uint64_t left = static_cast<uint64_t>(h.size);
    while (left > 0) {
      KELTO_TRY(ctx_.Check());
      // Each read asks for at most the bytes still owed, so bytes a file gained after opening are
      // never read.
      KELTO_TRY_ASSIGN(size_t got, in.Read(buf_.get(), std::min<uint64_t>(left, kBuffer)));
      // A zero-byte read with bytes still owed means the file ended early; the header has already
      // promised h.size bytes, so the walk fails rather than write a short entry.
      if (got == 0)
        return base::Errorf(base::Code::kIO, "{}: file changed size while it was packed",
                            in.name());
      KELTO_TRY(tar_.Write(std::string_view(buf_.get(), got)));
      left -= got;
    }
    return {};
  }

  const base::Context& ctx_;
  archive::TarWriter& tar_;
  const TreeOptions& options_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

base::Status WriteTree(const base::Context& ctx, const std::string& dir, archive::TarWriter& tar,
                       const TreeOptions& options) {
  KELTO_TRY_ASSIGN(platform::DirHandle root, platform::DirHandle::Open(dir));
  Packer packer(ctx, tar, options);
  // The empty prefix marks the root, whose own entry is never written.
  return packer.Folder(root, "");
}

}  // namespace kelto::unit
