#include "unit/export.h"

#include <map>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/owned_temp.h"
#include "unit/build.h"
#include "unit/extract.h"
#include "unit/graph.h"
#include "unit/tree.h"

namespace kelto::unit {
namespace {

constexpr size_t kMaxTagLength = 255;

bool TagChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (first) return false;
  return c == '.' || c == '_' || c == '/' || c == ':' || c == '@' || c == '+' || c == '-';
}

// A blob of the artifact given a second name in the temporary layout.
struct Linked {
  base::Digest digest;
  std::string path;
};

// Gives the temporary layout a second name for each blob of the artifact
// `ref` names, where the file systems allow it, so the export reads the
// weights once instead of copying them twice; gives the blobs linked.
// Whatever cannot be linked is copied, and checked, by the graph copy.
std::vector<Linked> LinkBlobs(const Layout& from, std::string_view ref, const Layout& to) {
  std::vector<Linked> linked;
  auto root = from.Resolve(ref);
  if (!root || !root->Digest()) return linked;
  auto bytes = from.ReadBlob(*root->Digest(), kMaxManifestBytes);
  if (!bytes) return linked;
  auto manifest = DecodeManifest(*bytes);
  if (!manifest) return linked;
  std::vector<Descriptor> blobs = manifest->layers;
  blobs.push_back(manifest->config);
  for (const Descriptor& d : blobs) {
    auto digest = d.Digest();
    if (digest && from.Has(*digest, d.size) &&
        base::HardLink(from.BlobPath(*digest), to.BlobPath(*digest)))
      linked.push_back({*digest, to.BlobPath(*digest)});
  }
  return linked;
}

// The check of linked blobs against their digests, on a thread of its own
// while the portable file is written. The store checked each blob when it
// wrote it, but the disk may have damaged one since, and nothing damaged
// leaves the store.
class LinkedCheck {
 public:
  LinkedCheck(const base::Context& ctx, std::vector<Linked> blobs)
      : ctx_(ctx.WithCancel()),
        thread_([this, blobs = std::move(blobs)] { result_ = Check(blobs); }) {}
  ~LinkedCheck() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }
  LinkedCheck(const LinkedCheck&) = delete;
  LinkedCheck& operator=(const LinkedCheck&) = delete;

  // Waits for the check; the first damaged blob fails it.
  base::Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::Status Check(const std::vector<Linked>& blobs) const {
    for (const Linked& b : blobs) {
      KELTO_TRY_ASSIGN(base::Digest got, crypto::HashFile(*ctx_, b.path));
      if (got != b.digest)
        return base::Errorf(base::Code::kInvalid,
                            "blob {} in the local unit store is damaged: its content does not "
                            "match its digest",
                            b.digest.str());
    }
    return {};
  }

  base::ContextPtr ctx_;
  base::Status result_;
  std::thread thread_;  // last, so it starts once the rest is made
};

// The home's unit store as the target of an import: a blob that the
// extraction already hashed to its digest, with the store's file mode, is
// given a second name in the store instead of being copied again.
class ImportTarget : public LayoutStorage {
 public:
  ImportTarget(Layout& local, const Layout& extracted,
               const std::map<std::string, std::string>& digests)
      : LayoutStorage(local), local_(local), extracted_(extracted), digests_(digests) {}

  base::Status Push(const base::Context& ctx, const Descriptor& d, base::Source& in) override {
    if (auto digest = d.Digest()) {
      std::string path = extracted_.BlobPath(*digest);
      auto it = digests_.find(path);
      auto info = base::Lstat(path);
      if (it != digests_.end() && it->second == d.digest && info && info->IsRegular() &&
          static_cast<int64_t>(info->size) == d.size && info->mode == 0644) {
        auto linked = base::HardLink(path, local_.BlobPath(*digest));
        if (linked || linked.error().Is(base::Code::kExists)) return {};
      }
    }
    return LayoutStorage::Push(ctx, d, in);
  }

 private:
  Layout& local_;
  const Layout& extracted_;
  const std::map<std::string, std::string>& digests_;
};

}  // namespace

bool ValidImportTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagLength) return false;
  for (size_t i = 0; i < tag.size(); ++i)
    if (!TagChar(tag[i], i == 0)) return false;
  return true;
}

base::Status TarDirTo(const base::Context& ctx, const std::string& dir, base::Sink& out,
                      FolderSlash slash) {
  archive::TarWriter tar(out);
  KELTO_TRY(WriteTree(ctx, dir, tar,
                      {.owners_and_times = true, .folder_slash = slash == FolderSlash::kYes}));
  return tar.Close();
}

base::Result<uint64_t> ExportFile(const base::Context& ctx, const store::Store& store,
                                  std::string_view ref, const std::string& path,
                                  std::string_view tag) {
  KELTO_TRY_ASSIGN(base::TempDir tmp, platform::MakeOwnedTempDir(platform::OwnedTemp::kExport));
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Layout portable, Layout::Open(tmp.path()));
  LinkedCheck check(ctx, LinkBlobs(local, ref, portable));
  LayoutStorage from(local), to(portable);
  KELTO_TRY(CopyGraph(ctx, from, ref, to, tag.empty() ? ref : tag));
  // A plain file is written beside `path` and renamed into place only when
  // whole and checked; a device or pipe, written as a stream that cannot be
  // taken back, gets only blobs checked already.
  KELTO_TRY_ASSIGN(base::OutputFile file, base::OutputFile::Open(path, 0644));
  if (file.streamed()) KELTO_TRY(check.Wait());
  KELTO_TRY(TarDirTo(ctx, tmp.path(), file));
  KELTO_TRY(check.Wait());
  KELTO_TRY(file.Commit());
  return file.written();
}

base::Result<std::vector<std::string>> ImportFile(const base::Context& ctx,
                                                  const store::Store& store,
                                                  const std::string& path) {
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  // Unpacked inside the store's ingest/: on the blobs' volume, so they are
  // linked into place rather than copied, and removed by a later command
  // when this one is killed.
  KELTO_TRY_ASSIGN(base::TempDir tmp, local.NewIngestFolder("kelto-import"));
  // What goes wrong names the file the user gave, never the folder it was
  // unpacked into.
  auto named = [&](const base::Error& e) {
    if (ctx.Done()) return base::Unexpected(e);
    std::string message = base::ReplaceAll(e.message(), tmp.path() + "/", "");
    message = base::ReplaceAll(message, tmp.path(), ".");
    return base::Unexpected(base::Error(path + ": " + message, e.code(), e.reason()));
  };
  std::map<std::string, std::string> digests;
  {
    KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::Open(path));
    if (auto st = Untar(ctx, in, tmp.path(), {.digests = &digests}); !st) return named(st.error());
  }
  auto portable = Layout::Open(tmp.path());
  if (!portable) return named(portable.error());
  std::vector<std::string> tags = portable->Tags();
  for (const std::string& tag : tags)
    if (!ValidImportTag(tag))
      return base::Errorf(base::Code::kInvalid, "refusing to import {}: not a valid unit reference",
                          base::Quote(tag));
  LayoutStorage from(*portable);
  ImportTarget to(local, *portable, digests);
  for (const std::string& tag : tags)
    if (auto st = CopyGraph(ctx, from, tag, to, tag); !st) return named(st.error());
  return tags;
}

}  // namespace kelto::unit
