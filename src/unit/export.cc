#include "unit/export.h"

#include "base/file.h"
#include "base/path.h"
#include "unit/build.h"
#include "unit/tree.h"

namespace kelto::unit {

base::Result<Descriptor> CopyArtifact(const base::Context& ctx, const Layout& src,
                                      std::string_view ref, Layout& dst, std::string_view dst_ref) {
  KELTO_TRY_ASSIGN(Descriptor root, src.Resolve(ref));
  KELTO_TRY_ASSIGN(base::Digest root_digest, root.Digest());
  KELTO_TRY_ASSIGN(std::string bytes, src.ReadBlob(root_digest, kMaxManifestBytes));
  KELTO_TRY_ASSIGN(ImageManifest manifest, DecodeManifest(bytes));
  std::vector<Descriptor> blobs = manifest.layers;
  blobs.insert(blobs.begin(), manifest.config);
  for (const Descriptor& blob : blobs) {
    KELTO_TRY_ASSIGN(base::Digest digest, blob.Digest());
    if (dst.Has(digest, blob.size)) continue;
    KELTO_TRY_ASSIGN(base::FileSource in, src.OpenBlob(digest));
    KELTO_TRY_ASSIGN(BlobWriter w, dst.NewBlob());
    KELTO_TRY(base::Copy(ctx, in, w));
    KELTO_TRY(w.CommitExpected(blob));
  }
  if (root.media_type.empty()) root.media_type = manifest.media_type;
  if (root.artifact_type.empty()) root.artifact_type = manifest.artifact_type;
  KELTO_TRY_ASSIGN(BlobWriter w, dst.NewBlob());
  KELTO_TRY(w.Write(bytes));
  KELTO_TRY(w.CommitExpected(root));
  if (dst_ref == root.digest) {
    KELTO_TRY(dst.AddManifest(root));
  } else {
    KELTO_TRY(dst.Tag(root, dst_ref));
  }
  return root;
}

base::Status TarDirTo(const base::Context& ctx, const std::string& dir, base::Sink& out) {
  archive::TarWriter tar(out);
  KELTO_TRY(WriteTree(ctx, dir, tar, {.owners_and_times = true}));
  return tar.Close();
}

base::Status ExportFile(const base::Context& ctx, const store::Store& store, std::string_view ref,
                        const std::string& path) {
  KELTO_TRY_ASSIGN(base::TempDir tmp, base::TempDir::Make("kelto-export-"));
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Layout portable, Layout::Open(tmp.path()));
  KELTO_TRY(CopyArtifact(ctx, local, ref, portable, ref));
  base::AtomicFile file(path, 0644);
  KELTO_TRY(TarDirTo(ctx, tmp.path(), file));
  return file.Commit();
}

}  // namespace kelto::unit
