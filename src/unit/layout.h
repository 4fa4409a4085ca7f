#pragma once

// The on-disk OCI image layout that holds built, pulled and imported
// artifacts (the home's units/ folder, and the temporary layouts that
// portable files are made from):
//
//   oci-layout        {"imageLayoutVersion":"1.0.0"}
//   index.json        the image index; a tag is the ref.name annotation of
//                     an entry, and a manifest whose tag moved stays listed
//                     without one
//   blobs/sha256/<hex>  every blob, named by its digest, written once
//   ingest/           blobs being written, renamed into blobs/ when whole;
//                     each file's name carries its writer's process mark
//
// A Layout reads the whole index when opened and keeps no file open. Every
// change to index.json re-reads it under a lock of the layout folder and
// rewrites it whole through a temporary file, so builds running at the same
// time do not drop each other's tags.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "store/blob.h"
#include "unit/oci.h"

namespace kelto::unit {

// The layout version this program reads and writes.
inline constexpr std::string_view kLayoutVersion = "1.0.0";
// The largest manifest read whole.
inline constexpr int64_t kMaxManifestBytes = 4 << 20;
// The largest config read whole: a unit's config is its manifest as JSON.
inline constexpr int64_t kMaxConfigBytes = 16 << 20;

class BlobWriter;

class Layout {
 public:
  // Opens the layout at `dir`, creating the folder (0755), `oci-layout`,
  // `index.json` (an empty index), `blobs/sha256` and `ingest` when they are
  // missing, and reads the index. Fails when `oci-layout` names another
  // layout version ("<dir>/oci-layout: unsupported layout version %q") or
  // a file cannot be read, written or decoded.
  static base::Result<Layout> Open(std::string dir);

  const std::string& dir() const { return dir_; }
  // Removes the files of ingest/ whose writer is gone (killed while it
  // wrote), and those older than a day that name no writer, under the
  // layout's lock; does nothing while another process holds that lock.
  // Files of running writers stay. Never fails: what cannot be removed now
  // is left for a later call.
  void RemoveStaleIngest() const;
  // A new folder in ingest/ named after `kind` and this process's mark, for
  // what is unpacked on its way into the layout (an imported file); removed
  // when the guard goes, and by RemoveStaleIngest when this process is
  // killed first.
  base::Result<base::TempDir> NewIngestFolder(std::string_view kind) const;
  // blobs/sha256/<hex> under the layout; only computes.
  std::string BlobPath(const base::Digest& digest) const;

  // Whether the layout holds the blob `digest`, and, when `size` is not
  // negative, with exactly that many bytes.
  bool Has(const base::Digest& digest, int64_t size = -1) const;

  // Stores `bytes` as a blob unless it is already held; gives its
  // descriptor (media type, digest, size, annotations) either way.
  base::Result<Descriptor> PushBytes(std::string_view media_type, std::string_view bytes,
                                     Annotations annotations = {}) const;
  // Starts a blob of any length, written to a temporary file in ingest/
  // while it is hashed (see BlobWriter).
  base::Result<BlobWriter> NewBlob() const;
  // Stores the whole of `in`, copied once into a temporary file while it is
  // hashed, then moved into place unless already held. Fails when the stream
  // does not hold exactly `size` bytes, or with the context's error.
  base::Result<Descriptor> PushStream(const base::Context& ctx, std::string_view media_type,
                                      base::Source& in, int64_t size,
                                      Annotations annotations = {}) const;

  // Stores the regular file at `path` as PushStream does, copied by the
  // kernel where it can (see base::AtomicFile::CopyFrom) and hashed from
  // the stored copy: the digest is always that of the bytes stored.
  base::Result<Descriptor> PushFile(const base::Context& ctx, std::string_view media_type,
                                    const std::string& path, int64_t size,
                                    Annotations annotations = {}) const;

  // The bytes of a blob, when it holds at most `limit` bytes ("<digest>: blob
  // is larger than N bytes" otherwise). A missing blob fails "<digest>: not
  // found" (code kNotFound).
  base::Result<std::string> ReadBlob(const base::Digest& digest, int64_t limit) const;
  // A blob as a stream; a missing one fails as ReadBlob does.
  base::Result<base::FileSource> OpenBlob(const base::Digest& digest) const;

  // Lists a manifest in the index without a tag, unless it is listed already.
  base::Status AddManifest(const Descriptor& manifest);
  // Points the tag `ref` at a manifest (listing it when it is not). An entry
  // that held the tag before stays listed, untagged, unless its manifest is
  // also listed elsewhere.
  base::Status Tag(const Descriptor& manifest, std::string_view ref);

  // What `ref` names: the entry tagged `ref`; else, for a digest, the listed
  // manifest with that digest, or any blob of the layout as a descriptor
  // with no media type. Otherwise "<ref>: not found" (code kNotFound).
  base::Result<Descriptor> Resolve(std::string_view ref) const;
  // Every tag, in byte order, each once.
  std::vector<std::string> Tags() const;
  // The index as last read or written.
  const ImageIndex& index() const { return index_; }

 private:
  explicit Layout(std::string dir) : dir_(std::move(dir)) {}
  std::string IndexPath() const;
  std::string IngestDir() const;
  base::Result<ImageIndex> ReadIndex() const;
  // Re-reads the index under the layout lock, applies `change` and writes
  // the index back when `change` says it changed something.
  template <typename F>
  base::Status UpdateIndex(F change);
  // Replaces the index and the tag lookup built from it.
  void SetIndex(ImageIndex index);

  std::string dir_;
  ImageIndex index_;
  // Tag to the position of the first index entry that holds it.
  std::map<std::string, size_t, std::less<>> tagged_;
};

// A blob being written: everything written goes to a temporary file in the
// layout's ingest/ folder and through SHA-256 at once. Commit moves the file
// to blobs/sha256/<hex>, or drops it when the layout holds that blob
// already. A writer that is not committed leaves nothing behind.
class BlobWriter : public base::Sink {
 public:
  BlobWriter(BlobWriter&&) noexcept;
  ~BlobWriter() override;

  base::Status Write(std::string_view data) override;
  // Appends the rest of `in` from its current position, copied by the
  // kernel where the file systems allow it, and hashes it by reading the
  // copy back; fails with the file system's or the context's error.
  base::Status CopyFrom(const base::Context& ctx, base::FileSource& in);
  // Bytes written so far.
  uint64_t bytes() const;
  // Ends the blob and stores it; gives its descriptor. With `want_size` not
  // negative, a different number of bytes fails ("blob <digest>: wrote N
  // bytes, expected M") and nothing is stored.
  base::Result<Descriptor> Commit(std::string_view media_type, Annotations annotations = {},
                                  int64_t want_size = -1);
  // Ends and stores a blob that must match `want`: a different size or
  // digest fails ("blob <digest>: wrote N bytes, expected M", "blob
  // <digest>: content does not match its digest") and nothing is stored.
  base::Result<Descriptor> CommitExpected(const Descriptor& want);

 private:
  friend class Layout;
  BlobWriter(std::string layout_dir, store::BlobFile file);
  base::Result<Descriptor> Finish(Descriptor d, const std::string* want_digest);
  std::string layout_dir_;
  store::BlobFile file_;
};

}  // namespace kelto::unit
