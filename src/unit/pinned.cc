#include "unit/pinned.h"

#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "unit/build.h"
#include "unit/layout.h"
#include "unit/remote.h"

namespace kelto::unit {
namespace {

base::UnexpectedError Fixed(std::string_view text, base::Code code = base::Code::kInvalid) {
  return base::Fail(std::string(text), code);
}

// The pinned digest, or the refusal of anything that is not "sha256:" and
// 64 lower-case hex digits.
base::Result<base::Digest> PinnedDigest(std::string_view digest) {
  auto d = base::Digest::Parse(digest);
  if (!d) return Fixed(kErrPinnedDigest);
  return d;
}

// Fetches the whole blob `desc` names into memory, checked against its
// size and digest.
base::Result<std::string> FetchSmallBlob(const base::Context& ctx, registry::Repository& repo,
                                         const Descriptor& desc) {
  auto digest = desc.Digest();
  if (!digest || desc.size < 0) return Fixed(kErrFleetDownload);
  base::StringSink bytes;
  crypto::HashingSink hash;
  base::TeeSink both(bytes, hash);
  if (!repo.Fetch(ctx, *digest, desc.size, both)) return Fixed(kErrFleetDownload);
  auto got = hash.Finish();
  if (!got || *got != *digest || static_cast<int64_t>(bytes.data().size()) != desc.size)
    return Fixed(kErrFleetDownload);
  return std::move(bytes.data());
}

// Copies one blob from the registry into the layout, checked against its
// descriptor before it is kept.
base::Status CopyBlob(const base::Context& ctx, registry::Repository& repo, const Layout& layout,
                      const Descriptor& desc) {
  auto digest = desc.Digest();
  if (!digest || desc.size < 0) return Fixed(kErrFleetDownload);
  auto writer = layout.NewBlob();
  if (!writer) return Fixed(kErrFleetDownload);
  if (!repo.Fetch(ctx, *digest, desc.size, *writer)) return Fixed(kErrFleetDownload);
  if (!writer->CommitExpected(desc)) return Fixed(kErrFleetDownload);
  return {};
}

// Stores bytes already fetched (and checked) under their descriptor, unless
// the layout holds them.
base::Status StoreBytes(const Layout& layout, const Descriptor& desc, std::string_view bytes) {
  auto digest = desc.Digest();
  if (!digest) return Fixed(kErrFleetStore);
  if (layout.Has(*digest, desc.size)) return {};
  auto stored = layout.PushBytes(desc.media_type, bytes);
  if (!stored || stored->digest != desc.digest) return Fixed(kErrFleetStore);
  return {};
}

// Hashes one stored blob against its descriptor, stopping at the
// context's end.
base::Status VerifyBlob(const base::Context& ctx, const Layout& layout, const Descriptor& desc) {
  auto digest = base::Digest::Parse(desc.digest);
  if (!digest) return Fixed(kErrFleetDescriptor);
  KELTO_TRY_ASSIGN(base::FileSource file, layout.OpenBlob(*digest));
  ContextReader in(ctx, file);
  crypto::HashingSink hash;
  KELTO_TRY_ASSIGN(uint64_t n, base::Copy(in, hash));
  auto got = hash.Finish();
  if (!got) return base::Unexpected(got.error());
  if (static_cast<int64_t>(n) != desc.size || *got != *digest) return Fixed(kErrFleetIntegrity);
  return {};
}

}  // namespace

base::Result<size_t> ContextReader::Read(char* buf, size_t n) {
  if (auto err = ctx_.Err()) return base::Unexpected(*err);
  return r_.Read(buf, n);
}

base::Result<std::unique_ptr<registry::Repository>> PinnedRepository(std::string_view repository,
                                                                     std::string_view token) {
  // Only the registry host and repository path count: a digest or tag
  // written on the reference is dropped.
  std::string_view name = repository.substr(0, repository.find('@'));
  auto ref = registry::ParseReference(name);
  if (!ref) return Fixed(kErrFleetRepository);
  ref->tag.clear();
  registry::Options opts;
  opts.plain_http = IsLocalRegistry(ref->registry);
  opts.credential = {"fleet", std::string(token)};
  return std::make_unique<registry::Repository>(std::move(*ref), std::move(opts));
}

base::Result<FetchedUnit> FetchUnitManifest(const base::Context& ctx, registry::Repository& repo,
                                            const Descriptor& desc) {
  if (desc.size > kMaxFleetManifestBytes) return Fixed(kErrFleetManifestTooLarge);
  FetchedUnit out;
  auto m = repo.FetchManifest(ctx, desc.digest, kMaxFleetManifestBytes);
  if (!m || m->digest.str() != desc.digest ||
      (desc.size >= 0 && static_cast<int64_t>(m->bytes.size()) != desc.size))
    return Fixed(kErrFleetDownload);
  out.manifest_bytes = std::move(m->bytes);
  auto image = DecodeManifest(out.manifest_bytes);
  if (!image) return Fixed(kErrFleetManifest);
  out.image = std::move(*image);
  if (out.image.config.media_type != kConfigMediaType ||
      out.image.config.size > kMaxFleetConfigBytes || out.image.layers.size() > kMaxFleetLayers)
    return Fixed(kErrFleetNotUnit);
  KELTO_TRY_ASSIGN(out.config_bytes, FetchSmallBlob(ctx, repo, out.image.config));
  auto j = base::ParseJSON(out.config_bytes);
  if (!j) return Fixed(kErrFleetConfig);
  auto unit = manifest::FromJson(*j);
  if (!unit) return Fixed(kErrFleetConfig);
  out.unit = std::move(*unit);
  return out;
}

base::Result<std::pair<manifest::Manifest, ImageManifest>> InspectPinned(
    const base::Context& ctx, std::string_view repository, std::string_view digest,
    std::string_view token) {
  KELTO_TRY_ASSIGN(base::Digest pinned, PinnedDigest(digest));
  KELTO_TRY_ASSIGN(auto repo, PinnedRepository(repository, token));
  auto resolved = repo->Resolve(ctx, pinned.str());
  if (!resolved || resolved->digest != pinned)
    return Fixed(kErrFleetNotFound, base::Code::kNotFound);
  Descriptor desc{
      .media_type = resolved->media_type, .digest = pinned.str(), .size = resolved->size};
  KELTO_TRY_ASSIGN(FetchedUnit fetched, FetchUnitManifest(ctx, *repo, desc));
  return std::pair{std::move(fetched.unit), std::move(fetched.image)};
}

base::Status PullPinnedSelect(const base::Context& ctx, const store::Store& store,
                              std::string_view repository, std::string_view digest,
                              std::string_view token, const SelectFn& select) {
  KELTO_TRY_ASSIGN(base::Digest pinned, PinnedDigest(digest));
  KELTO_TRY_ASSIGN(auto repo, PinnedRepository(repository, token));
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));

  auto resolved = repo->Resolve(ctx, pinned.str());
  if (!resolved) return Fixed(kErrFleetDownload);
  if (resolved->digest != pinned) return Fixed(kErrFleetMismatch);
  Descriptor desc{
      .media_type = resolved->media_type, .digest = pinned.str(), .size = resolved->size};
  KELTO_TRY_ASSIGN(FetchedUnit fetched, FetchUnitManifest(ctx, *repo, desc));

  Selection selection;
  if (select) {
    auto chosen = select(fetched.unit, fetched.image);
    if (!chosen) return base::Unexpected(chosen.error());
    selection = std::move(*chosen);
  }

  KELTO_TRY(StoreBytes(layout, fetched.image.config, fetched.config_bytes));
  for (const Descriptor& layer : fetched.image.layers) {
    if (layer.media_type == kModelMediaType && selection && !selection->contains(layer.digest))
      continue;
    auto d = layer.Digest();
    if (d && layer.size >= 0 && layout.Has(*d, layer.size)) continue;
    KELTO_TRY(CopyBlob(ctx, *repo, layout, layer));
  }
  // Last, so the digest resolves locally only once every kept blob is here.
  Descriptor manifest_desc{.media_type = fetched.image.media_type.empty()
                                             ? std::string(kImageManifestMediaType)
                                             : fetched.image.media_type,
                           .digest = pinned.str(),
                           .size = static_cast<int64_t>(fetched.manifest_bytes.size())};
  KELTO_TRY(StoreBytes(layout, manifest_desc, fetched.manifest_bytes));
  if (!layout.AddManifest(manifest_desc)) return Fixed(kErrFleetStore);
  return {};
}

base::Status PullPinned(const base::Context& ctx, const store::Store& store,
                        std::string_view repository, std::string_view digest,
                        std::string_view token) {
  return PullPinnedSelect(ctx, store, repository, digest, token, nullptr);
}

base::Status VerifyModels(const base::Context& ctx, const store::Store& store,
                          std::string_view digest,
                          const std::optional<std::vector<std::string>>& selection) {
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Descriptor desc, layout.Resolve(digest));
  if (desc.size > kMaxFleetManifestBytes) return Fixed(kErrFleetManifestTooLarge);
  KELTO_TRY(VerifyBlob(ctx, layout, desc));
  KELTO_TRY_ASSIGN(base::Digest manifest_digest, desc.Digest());
  KELTO_TRY_ASSIGN(std::string bytes, layout.ReadBlob(manifest_digest, kMaxFleetManifestBytes));
  KELTO_TRY_ASSIGN(ImageManifest image, DecodeManifest(bytes));
  if (image.layers.size() > kMaxFleetLayers) return Fixed(kErrFleetTooManyLayers);

  std::set<std::string> left;
  if (selection) left.insert(selection->begin(), selection->end());
  KELTO_TRY(VerifyBlob(ctx, layout, image.config));
  for (const Descriptor& layer : image.layers) {
    if (layer.media_type == kModelMediaType && selection) {
      if (left.erase(layer.digest) == 0) continue;
    }
    KELTO_TRY(VerifyBlob(ctx, layout, layer));
  }
  if (!left.empty()) return Fixed(kErrFleetSelection);
  return {};
}

std::string LayerPath(const store::Store& store, const base::Digest& digest) {
  return base::JoinPath(store.UnitsDir(), "blobs/sha256", digest.hex());
}

}  // namespace kelto::unit
