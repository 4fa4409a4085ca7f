#include "unit/graph.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelto::unit {

// ---------------------------------------------------------------- layout

base::Result<Descriptor> LayoutStorage::Resolve(const base::Context&, std::string_view ref) {
  return layout_.Resolve(ref);
}

base::Result<bool> LayoutStorage::Exists(const base::Context&, const Descriptor& d) {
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
  if (d.size < 0) return base::Errorf(base::Code::kInvalid, "blob {}: negative size", d.digest);
  // Never more than the descriptor's size reaches the disk.
  base::LimitedSource limited(
      in, static_cast<uint64_t>(d.size),
      fmt::format("blob {}: holds more than the expected {} bytes", digest.str(), d.size));
  KELTO_TRY_ASSIGN(BlobWriter w, layout_.NewBlob());
  KELTO_TRY(base::Copy(ctx, limited, w));
  KELTO_TRY(w.CommitExpected(d));
  return {};
}

base::Status LayoutStorage::Tag(const base::Context&, const Descriptor& d, std::string_view ref) {
  if (ref == d.digest) return layout_.AddManifest(d);
  return layout_.Tag(d, ref);
}

// ---------------------------------------------------------------- copy

namespace {

base::Status CopyBlob(const base::Context& ctx, Storage& src, Storage& dst, const Descriptor& d) {
  KELTO_TRY_ASSIGN(bool held, dst.Exists(ctx, d));
  if (held) return {};
  KELTO_TRY_ASSIGN(std::unique_ptr<base::Source> in, src.Fetch(ctx, d));
  return dst.Push(ctx, d, *in);
}

// Copies `blobs` with up to kCopyConcurrency workers; gives the first
// error in blob order, after every worker has stopped.
base::Status CopyBlobs(const base::Context& ctx, Storage& src, Storage& dst,
                       const std::vector<Descriptor>& blobs) {
  std::vector<std::optional<base::Error>> errors(blobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i = next++; i < blobs.size(); i = next++) {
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
  size_t workers = std::min<size_t>(kCopyConcurrency, blobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  if (workers > 0) work();
  for (std::thread& t : threads) t.join();
  for (auto& e : errors)
    if (e) return base::Unexpected(*e);
  return {};
}

}  // namespace

base::Result<Descriptor> CopyGraph(const base::Context& ctx, Storage& src, std::string_view src_ref,
                                   Storage& dst, std::string_view dst_ref) {
  KELTO_TRY_ASSIGN(Descriptor root, src.Resolve(ctx, src_ref));
  KELTO_TRY_ASSIGN(base::Digest digest, root.Digest());
  if (root.size > kMaxManifestBytes)
    return base::Errorf(base::Code::kInvalid, "manifest {}: larger than {} bytes", digest.str(),
                        kMaxManifestBytes);
  KELTO_TRY_ASSIGN(std::unique_ptr<base::Source> in, src.Fetch(ctx, root));
  base::LimitedSource limited(
      *in, kMaxManifestBytes,
      fmt::format("manifest {}: larger than {} bytes", digest.str(), kMaxManifestBytes));
  base::StringSink bytes;
  KELTO_TRY(base::Copy(ctx, limited, bytes));
  KELTO_TRY_ASSIGN(ImageManifest manifest, DecodeManifest(bytes.data()));

  std::vector<Descriptor> blobs;
  blobs.push_back(manifest.config);
  blobs.insert(blobs.end(), manifest.layers.begin(), manifest.layers.end());
  KELTO_TRY(CopyBlobs(ctx, src, dst, blobs));

  // The manifest last, so no store ever lists a manifest whose blobs are
  // missing; its descriptor as the destination's index records it.
  if (root.media_type.empty()) root.media_type = manifest.media_type;
  if (root.artifact_type.empty()) root.artifact_type = manifest.artifact_type;
  base::StringSource manifest_bytes(std::move(bytes.data()));
  KELTO_TRY(dst.Push(ctx, root, manifest_bytes));
  KELTO_TRY(dst.Tag(ctx, root, dst_ref));
  return root;
}

}  // namespace kelto::unit
