#pragma once

// The graph copy: one artifact (its manifest, config and layers) moved from
// one store of OCI content to another. The local unit store and temporary
// layouts are Storage through LayoutStorage; a registry client implements
// Storage the same way and gets pushes and pulls from CopyGraph.

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "unit/layout.h"
#include "unit/oci.h"

namespace kelto::unit {

// At most this many blobs are copied at a time.
inline constexpr int kCopyConcurrency = 3;

// A store of OCI content as a graph copy sees it. Exists, Fetch and Push
// may be called from several threads at once (up to kCopyConcurrency);
// Resolve and Tag only from the copy's own thread.
class Storage {
 public:
  virtual ~Storage() = default;

  // The descriptor of the manifest `ref` (a tag, or a digest "sha256:<hex>")
  // names. An unknown reference fails with code kNotFound.
  virtual base::Result<Descriptor> Resolve(const base::Context& ctx, std::string_view ref) = 0;
  // Whether the store holds the blob `d` (same digest and size).
  virtual base::Result<bool> Exists(const base::Context& ctx, const Descriptor& d) = 0;
  // The bytes of the blob `d`; a missing blob fails with code kNotFound.
  virtual base::Result<std::unique_ptr<base::Source>> Fetch(const base::Context& ctx,
                                                            const Descriptor& d) = 0;
  // Stores the blob (or manifest) `d` from `in`, checking its digest and
  // size as it writes: bytes that do not match store nothing and fail
  // ("blob <digest>: content does not match its digest", "blob <digest>:
  // wrote N bytes, expected M").
  virtual base::Status Push(const base::Context& ctx, const Descriptor& d, base::Source& in) = 0;
  // Points `ref` at the manifest `d`, pushed before. A `ref` that is the
  // manifest's own digest lists it without a tag.
  virtual base::Status Tag(const base::Context& ctx, const Descriptor& d, std::string_view ref) = 0;
};

// An OCI image layout as Storage. The layout must outlive it.
class LayoutStorage : public Storage {
 public:
  explicit LayoutStorage(Layout& layout) : layout_(layout) {}

  base::Result<Descriptor> Resolve(const base::Context& ctx, std::string_view ref) override;
  base::Result<bool> Exists(const base::Context& ctx, const Descriptor& d) override;
  base::Result<std::unique_ptr<base::Source>> Fetch(const base::Context& ctx,
                                                    const Descriptor& d) override;
  base::Status Push(const base::Context& ctx, const Descriptor& d, base::Source& in) override;
  base::Status Tag(const base::Context& ctx, const Descriptor& d, std::string_view ref) override;

 private:
  Layout& layout_;
};

// The steps of a graph copy, as CopyOptions::map_error is told them.
enum class CopyStep {
  kResolve,       // resolving the source reference
  kMismatch,      // a source reference that is a digest resolved to another
  kManifestSize,  // a manifest larger than the limit
  kManifest,      // reading the manifest, or its bytes not matching its digest or size
  kDecode,        // decoding the manifest
  kConfig,        // copying the config blob
  kLayer,         // copying a layer blob
  kStore,         // pushing and tagging the manifest at the destination
};

// Which layers a copy takes: a layer for which it is false is neither
// fetched nor required at the destination.
using LayerFilter = std::function<bool(const Descriptor& layer)>;

// How a copy runs; the defaults are those of push, pull, export and import.
struct CopyOptions {
  // The largest manifest read whole.
  int64_t max_manifest_bytes = kMaxManifestBytes;
  // The largest config copied; a manifest naming a larger one is refused
  // before any blob is fetched.
  int64_t max_config_bytes = kMaxConfigBytes;
  // Called once the manifest is read and decoded, before any blob is
  // copied, with its descriptor and content: an error refuses the artifact
  // (returned unchanged, whatever map_error says); otherwise gives the
  // layers to copy (an empty filter takes them all). The config is always
  // copied.
  std::function<base::Result<LayerFilter>(const Descriptor& root, const ImageManifest& m)> select;
  // kUntagged lists the manifest at the destination by its digest only;
  // `dst_ref` is then not used.
  enum class Tagging { kTag, kUntagged } tagging = Tagging::kTag;
  // kSequential copies one blob at a time on the calling thread: the
  // config, then the layers in manifest order.
  enum class Order { kConcurrent, kSequential } order = Order::kConcurrent;
  // Gives the error a failed step ends the copy with; unset, errors come
  // back unchanged.
  std::function<base::Error(CopyStep step, const base::Error& cause)> map_error;
};

// Copies the artifact `src_ref` names in `src` into `dst` and tags it
// `dst_ref` there:
//  1. resolves `src_ref` to its manifest descriptor; a `src_ref` that is a
//     digest must resolve to that digest ("<ref>: resolved to <digest>");
//  2. reads the manifest whole (one larger than the limit is refused:
//     "manifest <digest>: larger than 4194304 bytes"), checks it against
//     the descriptor's digest and size ("manifest <digest>: content does
//     not match its digest") and decodes it (an image index fails with
//     "<digest>: an image index (a list of manifests) is not a unit
//     artifact"); a config larger than the limit is refused ("config
//     <digest>: larger than 16777216 bytes");
//  3. copies each blob it names (config, layers) that `dst` does not hold,
//     at most kCopyConcurrency at a time, each checked against its digest
//     and size as it is written;
//  4. pushes the manifest only after all of them, then tags it.
// Gives the manifest's descriptor (media type, digest, size, artifact
// type). Errors of either store come back unchanged unless `opts` maps
// them; blobs copied before a failure stay in `dst` (they are shared by
// digest and harmless), so a copy tried again fetches only what is missing.
base::Result<Descriptor> CopyGraph(const base::Context& ctx, Storage& src, std::string_view src_ref,
                                   Storage& dst, std::string_view dst_ref,
                                   const CopyOptions& opts = {});

}  // namespace kelto::unit
