#pragma once

// Fetching fleet releases: a unit named by its registry repository and the
// digest of its image manifest, never by tag, copied into a store of the
// release's own and checked byte for byte before it runs.
//
// Every failure here is one fixed text without a cause (the fleet path maps
// them to its own outcomes), except where a function says "unchanged".
//
// The fleet credential (user "fleet", the fleet token as password) goes
// only to the repository's own registry host. Loopback registries
// (localhost, 127.0.0.1, ::1) are spoken to over plain http, every other
// one over https; no setting changes that.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "manifest/manifest.h"
#include "registry/client.h"
#include "store/store.h"
#include "unit/oci.h"

namespace kelto::unit {

// Limits on what a registry can make a host read or walk.
inline constexpr int64_t kMaxFleetManifestBytes = 1 << 20;
inline constexpr int64_t kMaxFleetConfigBytes = 1 << 20;
inline constexpr size_t kMaxFleetLayers = 128;

// The fixed failure texts.
inline constexpr std::string_view kErrPinnedDigest = "a valid SHA-256 artifact digest is required";
inline constexpr std::string_view kErrFleetRepository = "invalid fleet repository";
inline constexpr std::string_view kErrFleetNotFound = "artifact not found in the registry";
inline constexpr std::string_view kErrFleetDownload = "fleet artifact download failed";
inline constexpr std::string_view kErrFleetMismatch = "fleet artifact digest mismatch";
inline constexpr std::string_view kErrFleetManifestTooLarge = "fleet manifest too large";
inline constexpr std::string_view kErrFleetManifest = "invalid fleet manifest";
inline constexpr std::string_view kErrFleetNotUnit = "fleet artifact is not a unit";
inline constexpr std::string_view kErrFleetConfig = "invalid unit config";
inline constexpr std::string_view kErrFleetStore = "fleet artifact could not be stored";
inline constexpr std::string_view kErrFleetTooManyLayers = "too many fleet artifact layers";
inline constexpr std::string_view kErrFleetSelection =
    "selected model layer is not part of the artifact";
inline constexpr std::string_view kErrFleetDescriptor = "invalid artifact descriptor";
inline constexpr std::string_view kErrFleetIntegrity = "artifact integrity check failed";

// Model-layer digests to keep. Absent keeps every model layer; present but
// empty keeps none. Other layers are always kept.
using Selection = std::optional<std::set<std::string>>;

// Chooses the model layers to fetch from the unit manifest (decoded from
// the artifact's config) and the image manifest, before any layer is
// fetched. Its error ends the pull unchanged.
using SelectFn =
    std::function<base::Result<Selection>(const manifest::Manifest&, const ImageManifest&)>;

// A reader that stops once its context has ended: each Read first asks the
// context and, when it has ended, gives its error without reading.
class ContextReader : public base::Source {
 public:
  ContextReader(const base::Context& ctx, base::Source& r) : ctx_(ctx), r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  const base::Context& ctx_;
  base::Source& r_;
};

// A client for the repository `repository` ("host[:port]/path"; a tag or
// digest written on it is ignored) with the fleet credential and a token
// cache of its own. Fails with "invalid fleet repository".
base::Result<std::unique_ptr<registry::Repository>> PinnedRepository(std::string_view repository,
                                                                     std::string_view token);

// What a pinned artifact's manifest and config hold.
struct FetchedUnit {
  std::string manifest_bytes;
  std::string config_bytes;
  manifest::Manifest unit;
  ImageManifest image;
};

// Fetches and checks the image manifest `desc` names and its unit config:
// sizes within the limits, at most 128 layers, the unit config type, both
// blobs matching their descriptors.
base::Result<FetchedUnit> FetchUnitManifest(const base::Context& ctx, registry::Repository& repo,
                                            const Descriptor& desc);

// Reads the unit manifest and image manifest of a pinned artifact without
// fetching any layer.
base::Result<std::pair<manifest::Manifest, ImageManifest>> InspectPinned(
    const base::Context& ctx, std::string_view repository, std::string_view digest,
    std::string_view token);

// Copies a pinned artifact into `store`'s units/ layout: the config, then
// the layers in order (model layers only as `select` keeps them; layers
// held already are not fetched again), then the manifest, recorded by its
// digest and never tagged. The digest therefore resolves locally only once
// every kept blob is there. `select` may be empty (every model layer).
base::Status PullPinnedSelect(const base::Context& ctx, const store::Store& store,
                              std::string_view repository, std::string_view digest,
                              std::string_view token, const SelectFn& select);
// PullPinnedSelect keeping every model layer.
base::Status PullPinned(const base::Context& ctx, const store::Store& store,
                        std::string_view repository, std::string_view digest,
                        std::string_view token);

// Re-hashes a pulled artifact offline: its manifest, config and every layer,
// model layers only when `selection` is absent or lists them. Every listed
// digest must be a model layer of the artifact. A blob whose bytes do not
// match ("artifact integrity check failed") is removed, so that the next
// pull fetches it again. Opening and resolving in the layout and read
// errors (cancellation included) come back unchanged.
base::Status VerifyModels(const base::Context& ctx, const store::Store& store,
                          std::string_view digest,
                          const std::optional<std::vector<std::string>>& selection);

// <store root>/units/blobs/<algorithm>/<hex>: the file of a stored blob.
// Touches no file.
std::string LayerPath(const store::Store& store, const base::Digest& digest);

}  // namespace kelto::unit
