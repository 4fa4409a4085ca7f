/*
 * Fetches fleet releases named by repository and manifest digest, and checks them once stored.
 * PinnedRepository builds the client. InspectPinned and FetchUnitManifest read only the manifest
 * and unit config. PullPinnedSelect runs CopyGraph from a PinnedSource into the store's
 * LayoutStorage; its select hook reads the config once and hands those bytes to the source through
 * Keep, so the copy does not request them again. VerifyModels later re-hashes the stored blobs
 * with VerifyBlob, without network. Failures are reduced to the header's fixed texts through Fixed
 * and PinnedError.
 */
#include "unit/pinned.h"

#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "store/blob.h"
#include "unit/build.h"
#include "unit/graph.h"
#include "unit/layout.h"
#include "unit/remote.h"

namespace kelto::unit {
namespace {

// A failure carrying only the fixed text and no cause; every caller here keeps kInvalid except the
// not-found case in InspectPinned.
base::UnexpectedError Fixed(std::string_view text, base::Code code = base::Code::kInvalid) {
  return base::Fail(std::string(text), code);
}

// The pinned digest, or the refusal of anything that is not "sha256:" and
// 64 lower-case hex digits.
base::Result<base::Digest> PinnedDigest(std::string_view digest) {
  // The parse error itself is dropped; the caller only ever sees kErrPinnedDigest.
  auto d = base::Digest::Parse(digest);
  if (!d) return Fixed(kErrPinnedDigest);
  return d;
}

// Fetches the whole blob `desc` names into memory, checked against its
// size and digest.
base::Result<std::string> FetchSmallBlob(const base::Context& ctx, registry::Repository& repo,
                                         const Descriptor& desc) {
  // A descriptor with no parseable digest or with a negative size is refused before any request is
  // made.
  auto digest = desc.Digest();
  if (!digest || desc.size < 0) return Fixed(kErrFleetDownload);
  store::BlobCheck bytes(store::BlobCheck::Keep::kBytes);
  if (!repo.Fetch(ctx, *digest, desc.size, bytes)) return Fixed(kErrFleetDownload);
  // A failed check and a false result end in the same download text, so size and digest mismatches
  // are not told apart.
  auto matches = bytes.Matches(*digest, desc.size);
  if (!matches || !*matches) return Fixed(kErrFleetDownload);
  return bytes.Take();
}

// Hashes one stored blob against its descriptor, stopping at the
// context's end. A blob whose bytes do not match is removed, so that the
// next pull fetches it again rather than skipping it by name and size.
base::Status VerifyBlob(const base::Context& ctx, const Layout& layout, const Descriptor& desc) {
  // The digest is parsed before the blob file is opened, so a malformed descriptor never touches
  // the layout.
  auto digest = base::Digest::Parse(desc.digest);
  if (!digest) return Fixed(kErrFleetDescriptor);
  KELTO_TRY_ASSIGN(base::FileSource file, layout.OpenBlob(*digest));
  // Wrapping the file lets a cancelled context stop the hash between reads; that error comes back
  // unchanged through KELTO_TRY.
  ContextReader in(ctx, file);
  store::BlobCheck check(store::BlobCheck::Keep::kNothing);
  KELTO_TRY(base::Copy(in, check));
  KELTO_TRY_ASSIGN(bool matches, check.Matches(*digest, desc.size));
  // Whether the removal succeeds is ignored; the integrity error is returned either way.
  if (!matches) (void)base::RemoveFile(layout.BlobPath(*digest));
  // A negative descriptor size also ends as an integrity failure, but only after the blob has been
  // hashed.
  if (!matches || desc.size < 0) return Fixed(kErrFleetIntegrity);
  return {};
}

// Checks that `out.image` is a unit within the fleet limits, then fetches
// and decodes its config into `out`.
base::Status ReadUnitConfig(const base::Context& ctx, registry::Repository& repo,
                            FetchedUnit& out) {
  // The limits are checked before the config is requested: the unit config media type, a config of
  // at most 1 << 20 bytes, and at most 128 layers.
  if (out.image.config.media_type != kConfigMediaType ||
      out.image.config.size > kMaxFleetConfigBytes || out.image.layers.size() > kMaxFleetLayers)
    return Fixed(kErrFleetNotUnit);
  // The raw bytes stay in `out`, which lets PullPinnedSelect hand them to PinnedSource::Keep.
  KELTO_TRY_ASSIGN(out.config_bytes, FetchSmallBlob(ctx, repo, out.image.config));
  auto j = base::ParseJSON(out.config_bytes);
  // Bad JSON and JSON that does not decode as a unit manifest give the same text.
  if (!j) return Fixed(kErrFleetConfig);
  auto unit = manifest::FromJson(*j);
  if (!unit) return Fixed(kErrFleetConfig);
  out.unit = std::move(*unit);
  return {};
}

// The error each step of a pinned pull ends with.
base::Error PinnedError(CopyStep step, const base::Error&) {
  // The underlying error is ignored. Resolve, manifest and layer steps fall through to the
  // download text, and so does any step value not listed.
  switch (step) {
    case CopyStep::kMismatch:
      return base::Error(std::string(kErrFleetMismatch), base::Code::kInvalid);
    case CopyStep::kManifestSize:
      return base::Error(std::string(kErrFleetManifestTooLarge), base::Code::kInvalid);
    case CopyStep::kDecode:
      return base::Error(std::string(kErrFleetManifest), base::Code::kInvalid);
    case CopyStep::kConfig:
    case CopyStep::kStore:
      return base::Error(std::string(kErrFleetStore), base::Code::kInvalid);
    case CopyStep::kResolve:
    case CopyStep::kManifest:
    case CopyStep::kLayer:
      break;
  }
  return base::Error(std::string(kErrFleetDownload), base::Code::kInvalid);
}

// The registry side of a pinned pull: the digest is looked up with a HEAD
// request, the manifest and config are read whole through the fleet
// limits (and kept, so each is fetched once), layers are streamed.
class PinnedSource : public Storage {
 public:
  explicit PinnedSource(registry::Repository& repo) : repo_(repo) {}

  // Bytes already fetched and checked, given for `d` instead of a request.
  void Keep(const Descriptor& d, std::string bytes) { kept_[d.digest] = std::move(bytes); }

  base::Result<Descriptor> Resolve(const base::Context& ctx, std::string_view ref) override {
    // Recording the root digest lets Fetch recognise the root manifest and read it under the fleet
    // size limit.
    KELTO_TRY_ASSIGN(registry::Manifest m, repo_.Resolve(ctx, ref));
    root_ = m.digest.str();
    // The media type comes from the manifest itself.
    return Descriptor{.digest = root_, .size = m.size};
  }
  base::Result<bool> Exists(const base::Context& ctx, const Descriptor& d) override {
    KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
    return repo_.Exists(ctx, digest, d.size);
  }
  base::Result<std::unique_ptr<base::Source>> Fetch(const base::Context& ctx,
                                                    const Descriptor& d) override {
    // Kept bytes win over any request; each Fetch of a kept digest gets a new source over the same
    // stored string.
    if (auto it = kept_.find(d.digest); it != kept_.end())
      return std::unique_ptr<base::Source>(std::make_unique<base::StringSource>(it->second));
    if (d.digest == root_) {
      KELTO_TRY_ASSIGN(registry::Manifest m,
                       repo_.FetchManifest(ctx, d.digest, kMaxFleetManifestBytes));
      return std::unique_ptr<base::Source>(std::make_unique<base::StringSource>(m.bytes));
    }
    KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
    // A negative size is refused before a layer is streamed.
    if (d.size < 0) return Fixed(kErrFleetDownload);
    return repo_.Open(ctx, digest, d.size);
  }
  // The source side of the copy is never written to, so Push and Tag both refuse with the store
  // text.
  base::Status Push(const base::Context&, const Descriptor&, base::Source&) override {
    return Fixed(kErrFleetStore);
  }
  base::Status Tag(const base::Context&, const Descriptor&, std::string_view) override {
    return Fixed(kErrFleetStore);
  }

 private:
  registry::Repository& repo_;
  std::string root_;                         // the manifest's digest
  std::map<std::string, std::string> kept_;  // digest -> bytes
};

}  // namespace

// The context is asked before each read, so cancellation takes effect between reads; a read
// already under way is not cut short here.
base::Result<size_t> ContextReader::Read(char* buf, size_t n) {
  if (auto err = ctx_.Err()) return base::Unexpected(*err);
  return r_.Read(buf, n);
}

base::Result<std::unique_ptr<registry::Repository>> PinnedRepository(std::string_view repository,
                                                                     std::string_view token) {
  // Only the registry host and repository path count: a digest or tag
  // written on the reference is dropped.
  std::string_view name = repository.substr(0, repository.find('@'));
  // With no "@", find gives npos and substr keeps the whole text. A tag is separated by the parse
  // and cleared on the next line.
  auto ref = registry::ParseReference(name);
  if (!ref) return Fixed(kErrFleetRepository);
  ref->tag.clear();
  registry::Options opts;
  // Unlike NewRepository, no environment setting turns on plain http here; only loopback hosts get
  // it.
  opts.plain_http = IsLocalRegistry(ref->registry);
  // The user is always "fleet" and the token is the password, even when the token is empty.
  opts.credential = {"fleet", std::string(token)};
  return std::make_unique<registry::Repository>(std::move(*ref), std::move(opts));
}

base::Result<FetchedUnit> FetchUnitManifest(const base::Context& ctx, registry::Repository& repo,
                                            const Descriptor& desc) {
  // A known size over the limit is refused before any request; a negative size means unknown, and
  // then only the byte limit passed to FetchManifest applies.
  if (desc.size > kMaxFleetManifestBytes) return Fixed(kErrFleetManifestTooLarge);
  FetchedUnit out;
  auto m = repo.FetchManifest(ctx, desc.digest, kMaxFleetManifestBytes);
  // The digest the registry reports must equal the one asked for, and the byte count must match
  // whenever the size is known.
  if (!m || m->digest.str() != desc.digest ||
      (desc.size >= 0 && static_cast<int64_t>(m->bytes.size()) != desc.size))
    return Fixed(kErrFleetDownload);
  // The bytes are moved first, and DecodeManifest then reads the copy held in `out`.
  out.manifest_bytes = std::move(m->bytes);
  auto image = DecodeManifest(out.manifest_bytes);
  if (!image) return Fixed(kErrFleetManifest);
  out.image = std::move(*image);
  KELTO_TRY(ReadUnitConfig(ctx, repo, out));
  return out;
}

base::Result<std::pair<manifest::Manifest, ImageManifest>> InspectPinned(
    const base::Context& ctx, std::string_view repository, std::string_view digest,
    std::string_view token) {
  // The digest is validated before a client is built, so a bad digest makes no network call.
  KELTO_TRY_ASSIGN(base::Digest pinned, PinnedDigest(digest));
  KELTO_TRY_ASSIGN(auto repo, PinnedRepository(repository, token));
  auto resolved = repo->Resolve(ctx, pinned.str());
  // Any resolve failure, and a registry answer naming another digest, both become
  // kErrFleetNotFound with kNotFound.
  if (!resolved || resolved->digest != pinned)
    return Fixed(kErrFleetNotFound, base::Code::kNotFound);
  // The media type and size come from the registry's resolve answer and are checked again by
  // FetchUnitManifest.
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
  // The store is opened before any registry traffic, so a store problem fails without touching the
  // network.
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));

  PinnedSource from(*repo);
  LayoutStorage to(layout);
  CopyOptions opts;
  opts.max_manifest_bytes = kMaxFleetManifestBytes;
  // Untagged, so the artifact is reachable locally only by its digest; sequential order keeps the
  // layers in manifest order.
  opts.tagging = CopyOptions::Tagging::kUntagged;
  opts.order = CopyOptions::Order::kSequential;
  opts.map_error = PinnedError;
  // The unit config is read (once) and the caller chooses the model layers
  // before any layer is fetched.
  opts.select = [&](const Descriptor&, const ImageManifest& image) -> base::Result<LayerFilter> {
    // The config bytes are stored through Keep, so the copy's own Fetch of the config is answered
    // from memory.
    FetchedUnit fetched{.image = image};
    KELTO_TRY(ReadUnitConfig(ctx, *repo, fetched));
    from.Keep(fetched.image.config, std::move(fetched.config_bytes));
    // Both a null `select` and an absent Selection give the default filter, which keeps every
    // layer.
    if (!select) return LayerFilter();
    KELTO_TRY_ASSIGN(Selection chosen, select(fetched.unit, fetched.image));
    if (!chosen) return LayerFilter();
    // The set is moved into the filter, so it outlives this hook. Non-model layers always pass; an
    // empty set drops every model layer.
    return LayerFilter([kept = std::move(*chosen)](const Descriptor& layer) {
      return layer.media_type != kModelMediaType || kept.contains(layer.digest);
    });
  };
  // The empty tag matches the untagged option: nothing but the digest is recorded.
  KELTO_TRY(CopyGraph(ctx, from, pinned.str(), to, "", opts));
  return {};
}

base::Status PullPinned(const base::Context& ctx, const store::Store& store,
                        std::string_view repository, std::string_view digest,
                        std::string_view token) {
  // A null SelectFn takes the keep-every-model-layer branch of the select hook.
  return PullPinnedSelect(ctx, store, repository, digest, token, nullptr);
}

base::Status VerifyModels(const base::Context& ctx, const store::Store& store,
                          std::string_view digest,
                          const std::optional<std::vector<std::string>>& selection) {
  KELTO_TRY_ASSIGN(Layout layout, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Descriptor desc, layout.Resolve(digest));
  // The same manifest limit as the pull, checked on the stored descriptor before hashing.
  if (desc.size > kMaxFleetManifestBytes) return Fixed(kErrFleetManifestTooLarge);
  // The manifest blob is hashed first and then read again under the byte limit before it is
  // decoded.
  KELTO_TRY(VerifyBlob(ctx, layout, desc));
  KELTO_TRY_ASSIGN(base::Digest manifest_digest, desc.Digest());
  KELTO_TRY_ASSIGN(std::string bytes, layout.ReadBlob(manifest_digest, kMaxFleetManifestBytes));
  KELTO_TRY_ASSIGN(ImageManifest image, DecodeManifest(bytes));
  if (image.layers.size() > kMaxFleetLayers) return Fixed(kErrFleetTooManyLayers);

  // `left` holds the selected digests not yet met. Example: selection {A, X} over model layers A
  // and B: A is verified and erased, B is skipped, X remains and gives kErrFleetSelection. A model
  // digest that appears twice is verified only at its first place.
  std::set<std::string> left;
  // An absent selection leaves `left` empty and verifies every model layer; an empty vector also
  // leaves it empty but skips them all.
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
  // The folder is always "blobs/sha256"; only the hex part is taken from the digest.
  return base::JoinPath(store.UnitsDir(), "blobs/sha256", digest.hex());
}

}  // namespace kelto::unit
