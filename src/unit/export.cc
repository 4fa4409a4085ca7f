#include "unit/export.h"

#include <map>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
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

// Gives the temporary layout a second name for each blob of the artifact
// `ref` names, where the file systems allow it, so the export reads the
// weights once instead of copying them twice; the store checked every blob
// when it wrote it. Whatever cannot be linked is copied by the graph copy.
void LinkBlobs(const Layout& from, std::string_view ref, const Layout& to) {
  auto root = from.Resolve(ref);
  if (!root || !root->Digest()) return;
  auto bytes = from.ReadBlob(*root->Digest(), kMaxManifestBytes);
  if (!bytes) return;
  auto manifest = DecodeManifest(*bytes);
  if (!manifest) return;
  std::vector<Descriptor> blobs = manifest->layers;
  blobs.push_back(manifest->config);
  for (const Descriptor& d : blobs) {
    auto digest = d.Digest();
    if (digest && from.Has(*digest, d.size))
      (void)base::HardLink(from.BlobPath(*digest), to.BlobPath(*digest));
  }
}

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

base::Status ExportFile(const base::Context& ctx, const store::Store& store, std::string_view ref,
                        const std::string& path, std::string_view tag) {
  KELTO_TRY_ASSIGN(base::TempDir tmp, platform::MakeOwnedTempDir(platform::OwnedTemp::kExport));
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Layout portable, Layout::Open(tmp.path()));
  LinkBlobs(local, ref, portable);
  LayoutStorage from(local), to(portable);
  KELTO_TRY(CopyGraph(ctx, from, ref, to, tag.empty() ? ref : tag));
  // Written beside `path` and renamed into place only when whole.
  base::AtomicFile file(path, 0644);
  KELTO_TRY(TarDirTo(ctx, tmp.path(), file));
  return file.Commit();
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
