/*
 * Copies one OCI artifact between two Storage implementations, and adapts an on-disk Layout to
 * that interface. CopyGraph resolves the source reference, reads and verifies the manifest in
 * memory, decodes it, and lets the caller filter layers. It then copies the config and the kept
 * layers through CopyBlob, which skips blobs the destination already holds. Blobs are copied
 * either by a few threads sharing an atomic counter or one at a time in order; in both cases the
 * lowest failing blob index decides the error step. Only after every blob is stored is the
 * manifest pushed from the bytes already read, and then tagged.
 */
#include "unit/graph.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "store/blob.h"

namespace kelto::unit {

// ---------------------------------------------------------------- layout

base::Result<Descriptor> LayoutStorage::Resolve(const base::Context&, std::string_view ref) {
  return layout_.Resolve(ref);
}

base::Result<bool> LayoutStorage::Exists(const base::Context&, const Descriptor& d) {
  // A descriptor whose digest does not parse fails here instead of answering false.
  KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
  return layout_.Has(digest, d.size);
}

base::Result<std::unique_ptr<base::Source>> LayoutStorage::Fetch(const base::Context&,
                                                                 const Descriptor& d) {
  KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
  KELTO_TRY_ASSIGN(base::FileSource in, layout_.OpenBlob(digest));
  return std::unique_ptr<base::Source>(std::make_unique<base::FileSource>(std::move(in)));
}

base::Status LayoutStorage::Push(const base::Context& ctx, const Descriptor& d, base::Source& in) {
  KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
  // Checked before the cast below, where a negative size would turn into a huge unsigned limit.
  if (d.size < 0) return base::Errorf(base::Code::kInvalid, "blob {}: negative size", d.digest);
  // Never more than the descriptor's size reaches the disk.
  base::LimitedSource limited(
      in, static_cast<uint64_t>(d.size),
      fmt::format("blob {}: holds more than the expected {} bytes", digest.str(), d.size));
  KELTO_TRY_ASSIGN(BlobWriter w, layout_.NewBlob());
  KELTO_TRY(base::Copy(ctx, limited, w));
  // The LimitedSource only stops extra bytes; CommitExpected catches too few bytes or a wrong
  // digest before anything is stored.
  KELTO_TRY(w.CommitExpected(d));
  return {};
}

base::Status LayoutStorage::Tag(const base::Context&, const Descriptor& d, std::string_view ref) {
  // A ref equal to the manifest's own digest lists it untagged rather than creating a tag spelled
  // like a digest.
  if (ref == d.digest) return layout_.AddManifest(d);
  return layout_.Tag(d, ref);
}

// ---------------------------------------------------------------- copy

namespace {

base::Status CopyBlob(const base::Context& ctx, Storage& src, Storage& dst, const Descriptor& d) {
  // Skipping held blobs is what lets a retried copy fetch only what is still missing.
  KELTO_TRY_ASSIGN(bool held, dst.Exists(ctx, d));
  if (held) return {};
  KELTO_TRY_ASSIGN(std::unique_ptr<base::Source> in, src.Fetch(ctx, d));
  return dst.Push(ctx, d, *in);
}

// Copies `blobs` with up to kCopyConcurrency workers; gives the first
// error in blob order, with its index, after every worker has stopped.
std::optional<std::pair<size_t, base::Error>> CopyBlobs(const base::Context& ctx, Storage& src,
                                                        Storage& dst,
                                                        const std::vector<Descriptor>& blobs) {
  // One slot per blob, written only by the worker that took that index, so the slots need no lock.
  std::vector<std::optional<base::Error>> errors(blobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // next++ hands each index to exactly one worker; a worker ends once the counter runs past the
    // last blob.
    for (size_t i = next++; i < blobs.size(); i = next++) {
      // After any failure workers take no new blobs, but copies already running finish first.
      if (failed) return;
      if (auto st = ctx.Check(); !st) {
        errors[i] = st.error();
        failed = true;
        return;
      }
      if (auto st = CopyBlob(ctx, src, dst, blobs[i]); !st) {
        errors[i] = st.error();
        failed = true;
      }
    }
  };
  // Example: 5 blobs give 3 workers, two new threads plus the calling thread; 1 blob gives one
  // worker and no thread.
  size_t workers = std::min<size_t>(kCopyConcurrency, blobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  // The calling thread works too, then waits for the others.
  if (workers > 0) work();
  for (std::thread& t : threads) t.join();
  // Scanning by index reports the lowest failing blob, not the first failure in time: failures at
  // 4 and then 1 report index 1.
  for (size_t i = 0; i < errors.size(); ++i)
    if (errors[i]) return std::pair{i, std::move(*errors[i])};
  return std::nullopt;
}

// The same one blob at a time, in order, stopping at the first error.
std::optional<std::pair<size_t, base::Error>> CopyBlobsInOrder(
    const base::Context& ctx, Storage& src, Storage& dst, const std::vector<Descriptor>& blobs) {
  for (size_t i = 0; i < blobs.size(); ++i) {
    // The context is checked before each blob, so cancellation stops the copy between blobs.
    base::Status st = ctx.Check();
    if (st) st = CopyBlob(ctx, src, dst, blobs[i]);
    if (!st) return std::pair{i, st.error()};
  }
  return std::nullopt;
}

// Reads the manifest `root` names, whole and checked against it.
base::Result<std::string> ReadManifest(const base::Context& ctx, Storage& src,
                                       const Descriptor& root, const base::Digest& digest,
                                       int64_t limit) {
  KELTO_TRY_ASSIGN(std::unique_ptr<base::Source> in, src.Fetch(ctx, root));
  base::LimitedSource limited(
      *in, static_cast<uint64_t>(limit),
      fmt::format("manifest {}: larger than {} bytes", digest.str(), limit));
  // BlobCheck keeps the bytes while hashing them, so the manifest is fetched once and both
  // verified and returned.
  store::BlobCheck bytes(store::BlobCheck::Keep::kBytes);
  KELTO_TRY(base::Copy(ctx, limited, bytes));
  // Checked against the descriptor's size as well as its digest, so a short body within the limit
  // is caught too.
  KELTO_TRY_ASSIGN(bool matches, bytes.Matches(digest, root.size));
  if (!matches)
    return base::Errorf(base::Code::kInvalid, "manifest {}: content does not match its digest",
                        digest.str());
  return bytes.Take();
}

}  // namespace

base::Result<Descriptor> CopyGraph(const base::Context& ctx, Storage& src, std::string_view src_ref,
                                   Storage& dst, std::string_view dst_ref,
                                   const CopyOptions& opts) {
  // Every failure goes through fail, which hands step and cause to map_error when set; only
  // select's error, returned by KELTO_TRY_ASSIGN below, skips it.
  auto fail = [&](CopyStep step, base::Error cause) -> base::UnexpectedError {
    if (opts.map_error) return base::Unexpected(opts.map_error(step, cause));
    return base::Unexpected(std::move(cause));
  };

  auto resolved = src.Resolve(ctx, src_ref);
  if (!resolved) return fail(CopyStep::kResolve, resolved.error());
  Descriptor root = std::move(*resolved);
  auto digest = root.Digest();
  if (!digest) return fail(CopyStep::kResolve, digest.error());
  // Only a src_ref that parses as a digest is compared; a tag may resolve to any manifest.
  if (auto asked = base::Digest::Parse(src_ref); asked && *asked != *digest)
    return fail(CopyStep::kMismatch,
                base::Error(fmt::format("{}: resolved to {}", src_ref, digest->str()),
                            base::Code::kInvalid));
  // Refused from the declared size before fetching; ReadManifest's LimitedSource still stops a
  // source that sends more than declared.
  if (root.size > opts.max_manifest_bytes)
    return fail(CopyStep::kManifestSize,
                base::Error(fmt::format("manifest {}: larger than {} bytes", digest->str(),
                                        opts.max_manifest_bytes),
                            base::Code::kInvalid));
  auto bytes = ReadManifest(ctx, src, root, *digest, opts.max_manifest_bytes);
  if (!bytes) return fail(CopyStep::kManifest, bytes.error());
  auto manifest = DecodeManifest(*bytes);
  // An index is recognised either by the descriptor's media type or by the decoder's reason, and
  // fails with its own message carrying kIndexReason.
  if (!manifest && (IsIndexMediaType(root.media_type) || manifest.error().reason() == kIndexReason))
    return fail(CopyStep::kDecode,
                base::Error(digest->str() + ": an image index (a list of manifests) is not a unit "
                                            "artifact",
                            base::Code::kInvalid, std::string(kIndexReason)));
  if (!manifest) return fail(CopyStep::kDecode, manifest.error());
  // A unit's config is small; one that says otherwise is not fetched.
  if (manifest->config.size > opts.max_config_bytes)
    return fail(CopyStep::kConfig,
                base::Error(fmt::format("config {}: larger than {} bytes", manifest->config.digest,
                                        opts.max_config_bytes),
                            base::Code::kInvalid));

  // The manifest's own media type when the source named none.
  if (root.media_type.empty()) root.media_type = manifest->media_type;
  // A manifest naming no media type either is recorded as an OCI image manifest.
  if (root.media_type.empty()) root.media_type = std::string(kImageManifestMediaType);
  if (root.artifact_type.empty()) root.artifact_type = manifest->artifact_type;
  // Taken from the verified bytes, which are exactly what is pushed to the destination below.
  root.size = static_cast<int64_t>(bytes->size());

  LayerFilter keep;
  if (opts.select) {
    KELTO_TRY_ASSIGN(keep, opts.select(root, *manifest));
  }
  std::vector<Descriptor> blobs;
  // The config is always index 0, so a failure at index 0 maps to kConfig and any other to kLayer.
  blobs.push_back(manifest->config);
  for (const Descriptor& layer : manifest->layers)
    if (!keep || keep(layer)) blobs.push_back(layer);
  auto failed = opts.order == CopyOptions::Order::kSequential
                    ? CopyBlobsInOrder(ctx, src, dst, blobs)
                    : CopyBlobs(ctx, src, dst, blobs);
  if (failed)
    return fail(failed->first == 0 ? CopyStep::kConfig : CopyStep::kLayer, failed->second);

  // The manifest last, so no store ever lists a manifest whose blobs are
  // missing; its descriptor as the destination's index records it.
  base::StringSource manifest_bytes(std::move(*bytes));
  // The destination's Push checks these bytes against root's digest and size again as it writes
  // them.
  if (auto st = dst.Push(ctx, root, manifest_bytes); !st) return fail(CopyStep::kStore, st.error());
  // With kUntagged the ref is the manifest digest, which Storage::Tag treats as listing it without
  // a tag.
  std::string_view ref =
      opts.tagging == CopyOptions::Tagging::kUntagged ? std::string_view(root.digest) : dst_ref;
  if (auto st = dst.Tag(ctx, root, ref); !st) return fail(CopyStep::kStore, st.error());
  // The returned descriptor carries the filled-in media type, artifact type and measured size.
  return root;
}

}  // namespace kelto::unit
