/*
 * Reads the home's unit store to turn a reference into its descriptor, image manifest and decoded
 * unit config, and to unpack a unit's layers into a directory. Each public call opens the store
 * through OpenUnitStore. ResolveIn then checks the manifest blob and its artifact type before any
 * config or layer is read. UnpackWith walks the manifest's layers in order, checking for
 * cancellation before each one. It extracts source tarballs into one directory and, when asked,
 * places model blobs into the home's blob store, recording the path of each.
 */
#include "unit/local.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "store/blob.h"
#include "unit/build.h"
#include "unit/extract.h"
#include "unit/layout.h"

namespace kelto::unit {
namespace {

// A source layer may expand to this many bytes, or this many times its own
// size when that is more: far beyond any real unit folder, short of what
// a crafted layer would fill a disk with.
constexpr int64_t kSourceExpandFloor = int64_t{1} << 30;
constexpr int64_t kSourceExpandRatio = 64;

base::Result<Descriptor> Lookup(const Layout& layout, std::string_view ref) {
  auto d = layout.Resolve(ref);
  // Keeps the layout's error as the cause and puts the quoted reference above it.
  if (!d) return base::Wrap(d.error(), fmt::format("unit {} not found locally", base::Quote(ref)));
  return d;
}

base::Result<Resolved> ResolveIn(const Layout& layout, std::string_view ref) {
  Resolved r;
  KELTO_TRY_ASSIGN(r.descriptor, Lookup(layout, ref));
  // A malformed digest string in the descriptor fails here, before any blob is read.
  KELTO_TRY_ASSIGN(base::Digest digest, r.descriptor.Digest());
  // A digest may name any blob of the store: one that is not a manifest is
  // said to be so, whatever the decoder made of it.
  auto not_manifest = [&] {
    return base::Errorf(base::Code::kInvalid, "{} is not a unit manifest", ref);
  };
  // The read is capped at kMaxManifestBytes. A kInvalid read error is reported as "not a unit
  // manifest". Other read errors pass on unchanged.
  auto bytes = layout.ReadBlob(digest, kMaxManifestBytes);
  if (!bytes && bytes.error().Is(base::Code::kInvalid)) return not_manifest();
  if (!bytes) return base::Unexpected(bytes.error());
  auto image = DecodeManifest(*bytes);
  if (!image) return not_manifest();
  r.image = std::move(*image);
  const std::string& type = r.image.artifact_type;
  if (type == kWorkflowArtifactType)
    return base::Errorf(base::Code::kInvalid,
                        "{} is a workflow, not a unit \u2014 run it with `kelto compose up -f {}`",
                        ref, ref);
  // An empty artifact type is accepted as a unit. Only a type that is set and is neither workflow
  // nor unit is refused.
  if (!type.empty() && type != kUnitArtifactType)
    return base::Errorf(base::Code::kInvalid, "{} is not a KeltoVan unit (artifact type {})", ref,
                        type);
  KELTO_TRY_ASSIGN(base::Digest config_digest, r.image.config.Digest());
  // The config gets its own cap, kMaxConfigBytes, and its read error is returned without context.
  // The JSON and manifest decode errors below gain "decode unit config".
  KELTO_TRY_ASSIGN(std::string config, layout.ReadBlob(config_digest, kMaxConfigBytes));
  auto j = base::ParseJSON(config);
  if (!j) return base::Wrap(j.error(), "decode unit config");
  auto m = manifest::FromJson(*j);
  if (!m) return base::Wrap(m.error(), "decode unit config");
  r.manifest = std::move(*m);
  return r;
}

// Puts the model blob `d` of the unit store into the home's blob store.
base::Result<std::string> PlaceModel(const base::Context& ctx, const store::Store& store,
                                     const Layout& layout, const Descriptor& d) {
  KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
  std::string target = store.BlobPath(digest);
  if (base::Lstat(target)) return target;  // there already: used as it is
  std::string from = layout.BlobPath(digest);
  // The blobs directory may not exist yet, so it is made before a link or a temporary file is
  // created in it.
  KELTO_TRY(base::MakeDirs(store.BlobsDir(), 0755));
  auto linked = base::HardLink(from, target);
  // kExists means the target appeared after the Lstat above; that file is returned as it is.
  if (linked || linked.error().Is(base::Code::kExists)) return target;
  // Another file system, or one without hard links: a copy, which appears
  // under its name only when whole and what its digest says.
  KELTO_TRY_ASSIGN(base::FileSource in, layout.OpenBlob(digest));
  store::BlobFile out({.dir = store.BlobsDir(), .prefix = ".unpack-", .mode = 0644});
  KELTO_TRY(out.CopyFrom(ctx, in));
  KELTO_TRY_ASSIGN(base::Digest got, out.Digest());
  // A copy whose digest differs from the descriptor's fails here, before CommitAs, so it never
  // appears under the target name.
  KELTO_TRY(store::ExpectBlob(got, out.bytes(), digest.str(), -1));
  KELTO_TRY(out.CommitAs(target));
  return target;
}

base::Status ExtractSource(const base::Context& ctx, const Layout& layout, const Descriptor& d,
                           const std::string& dir) {
  KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
  KELTO_TRY_ASSIGN(base::FileSource in, layout.OpenBlob(digest));
  // Example: a 100 MiB layer gets max(1 GiB, 64 × 100 MiB) = 6400 MiB. A 1 MiB layer gets the 1
  // GiB floor. A negative declared size counts as 0 and also gets the floor.
  ExtractLimits limits{
      .max_bytes = std::max(kSourceExpandFloor, kSourceExpandRatio * std::max<int64_t>(d.size, 0)),
      .what = "source layer " + digest.str()};
  return UntarGz(ctx, in, dir, limits);
}

// Whether UnpackWith places model layers in the blob store (kPlace) or ignores them (kSkip).
enum class Models { kSkip, kPlace };

base::Result<ModelMap> UnpackWith(const base::Context& ctx, const store::Store& store,
                                  std::string_view ref, const std::string& dir, Models models) {
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Resolved r, ResolveIn(layout, ref));
  KELTO_TRY(base::MakeDirs(dir, 0755));
  ModelMap map;
  // Layers are handled in manifest order, and every source layer goes into the same dir. Layers of
  // any other media type are passed over.
  for (const Descriptor& layer : r.image.layers) {
    KELTO_TRY(ctx.Check());
    if (layer.media_type == kSourceMediaType) {
      KELTO_TRY(ExtractSource(ctx, layout, layer, dir));
    } else if (layer.media_type == kModelMediaType && models == Models::kPlace) {
      KELTO_TRY_ASSIGN(std::string path, PlaceModel(ctx, store, layout, layer));
      std::string id = layer.Annotation(kAnnotationModelID);
      // A model layer without an id annotation is keyed "main". When two layers share an id, the
      // later layer's path is the one kept.
      map[id.empty() ? "main" : id] = std::move(path);
    }
  }
  return map;
}

}  // namespace

base::Result<Resolved> Resolve(const base::Context&, const store::Store& store,
                               std::string_view ref) {
  // Opens the store for this one lookup.
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));
  return ResolveIn(layout, ref);
}

// Uses the already open layout, so the index is not read again for each reference.
base::Result<Resolved> Resolve(const base::Context&, const Layout& layout, std::string_view ref) {
  return ResolveIn(layout, ref);
}

base::Result<std::string> Digest(const base::Context&, const store::Store& store,
                                 std::string_view ref) {
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Descriptor d, Lookup(layout, ref));
  // Only the lookup runs; the blob is not read or checked as a manifest. The digest of any
  // artifact type is therefore returned.
  return d.digest;
}

base::Result<ModelMap> Unpack(const base::Context& ctx, const store::Store& store,
                              std::string_view ref, const std::string& dir) {
  return UnpackWith(ctx, store, ref, dir, Models::kPlace);
}

base::Status UnpackSource(const base::Context& ctx, const store::Store& store, std::string_view ref,
                          const std::string& dir) {
  // The map is discarded; with kSkip no model is placed, so it stays empty.
  KELTO_TRY(UnpackWith(ctx, store, ref, dir, Models::kSkip));
  return {};
}

base::Result<std::vector<std::string>> List(const base::Context&, const store::Store& store) {
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));
  // Tags of every artifact type, workflows included, as the layout lists them.
  return layout.Tags();
}

}  // namespace kelto::unit
