/*
 * Implements the on-disk layout: content-addressed blobs, an index.json of manifests, and an
 * ingest/ folder for writes in progress. Each blob write goes through a BlobWriter, which fills a
 * temporary file in ingest/ and, once its digest and size pass the checks, renames it to
 * blobs/sha256/<hex>, or leaves it to be dropped when that blob is already present. Index changes
 * go through UpdateIndex, which takes the folder lock, re-reads index.json, applies a change and
 * rewrites the file atomically, then refreshes the in-memory copy and its tag map with SetIndex.
 * Resolve and Tags answer from that in-memory copy.
 */
#include "unit/layout.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/fs.h"
#include "platform/process_mark.h"

namespace kelto::unit {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// index.json is read whole; a layout lists a handful of manifests.
constexpr uint64_t kMaxIndexBytes = 64 << 20;
// The read cap for oci-layout, which holds one short JSON object.
constexpr uint64_t kMaxLayoutFileBytes = 4096;

std::string BlobPathIn(const std::string& dir, const base::Digest& d) {
  return base::JoinPath(dir, "blobs/sha256", d.hex());
}

// A non-regular entry at the blob path counts as absent; a negative size skips the size
// comparison.
bool HasBlobIn(const std::string& dir, const base::Digest& d, int64_t size) {
  auto info = base::Stat(BlobPathIn(dir, d));
  if (!info || !info->IsRegular()) return false;
  return size < 0 || info->size == static_cast<uint64_t>(size);
}

base::UnexpectedError NotFound(std::string_view what) {
  return base::Fail(std::string(what) + ": not found", base::Code::kNotFound);
}

// The temporary files of ingest/ are "<kind>-<process mark>-XXXXXX", so a
// later process can tell the files of a writer that was killed.
std::string IngestPrefix(std::string_view kind) {
  return std::string(kind) + "-" + platform::SelfMark().Text() + "-";
}

// A file of ingest/ whose writer is gone: its mark names a process that no
// longer runs, or it names none and was left more than a day ago.
bool IngestStale(const std::string& dir, const std::string& name) {
  // The mark is searched from the end because the kind may itself hold dashes: in
  // "kelto-layer-<mark>-XXXXXX", last is the dash before the random suffix and before the dash
  // before the mark.
  const auto last = name.rfind('-');
  if (last != std::string::npos && last > 0) {
    const auto before = name.rfind('-', last - 1);
    if (before != std::string::npos) {
      auto mark = platform::ProcessMark::Parse(
          std::string_view(name).substr(before + 1, last - before - 1));
      // A parseable mark decides on its own; the age test below applies only to names without one.
      if (mark) return !platform::MarkAlive(*mark);
    }
  }
  auto info = base::Stat(base::JoinPath(dir, name));
  // A file that cannot be stat'ed is not counted as stale.
  return info && base::Time::Now().Sub(info->modified) > std::chrono::hours(24);
}

Descriptor Untagged(Descriptor d) {
  // Tags live only in this annotation, so erasing it is what makes an entry untagged.
  d.annotations.erase(std::string(kAnnotationRefName));
  return d;
}

bool IsTagged(const Descriptor& d) { return d.annotations.count(std::string(kAnnotationRefName)); }

// The tag of an index entry, or null.
const std::string* TagOf(const Descriptor& d) {
  static const std::string key(kAnnotationRefName);
  auto it = d.annotations.find(key);
  return it == d.annotations.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------- layout

base::Result<Layout> Layout::Open(std::string dir) {
  Layout l(std::move(dir));
  KELTO_TRY(base::MakeDirs(base::JoinPath(l.dir_, "blobs/sha256"), kDirMode));
  KELTO_TRY(base::MakeDirs(l.IngestDir(), kDirMode));

  std::string layout_file = base::JoinPath(l.dir_, "oci-layout");
  // A missing oci-layout is created exclusively; when another process creates it first (kExists),
  // that file is read instead, so both go on with the same content.
  auto text = base::ReadRegularFile(layout_file, kMaxLayoutFileBytes);
  if (!text && text.error().Is(base::Code::kNotFound)) {
    std::string body = base::ToJSON(base::Json{{"imageLayoutVersion", kLayoutVersion}}, -1);
    auto st = base::WriteFileExclusive(layout_file, body, kFileMode);
    if (!st && !st.error().Is(base::Code::kExists)) return base::Unexpected(st.error());
    text = base::ReadRegularFile(layout_file, kMaxLayoutFileBytes);
  }
  if (!text) return base::Unexpected(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Wrap(j.error(), layout_file);
  std::string version;
  // A non-object, a missing key or a non-string value leaves version empty, which then fails the
  // check below.
  if (j->is_object()) {
    auto it = j->find("imageLayoutVersion");
    if (it != j->end() && it->is_string()) version = it->get<std::string>();
  }
  if (version != kLayoutVersion)
    return base::Errorf(base::Code::kInvalid, "{}: unsupported layout version {}", layout_file,
                        base::Quote(version));

  // index.json is written empty only when it cannot be stat'ed; kExists from a concurrent opener
  // is accepted, as above.
  if (!base::Stat(l.IndexPath())) {
    auto st = base::WriteFileExclusive(l.IndexPath(), EncodeIndex(ImageIndex{}), kFileMode);
    if (!st && !st.error().Is(base::Code::kExists)) return base::Unexpected(st.error());
  }
  KELTO_TRY_ASSIGN(ImageIndex index, l.ReadIndex());
  l.SetIndex(std::move(index));
  return l;
}

void Layout::RemoveStaleIngest() const {
  auto lock = platform::FileLock::AcquireFolder(dir_, platform::FileLock::Wait::kNo);
  if (!lock) return;
  const std::string ingest = IngestDir();
  auto names = base::ReadDirNames(ingest);
  // An unreadable ingest folder and failed removals are ignored; leftovers wait for a later call.
  if (!names) return;
  for (const std::string& name : *names)
    if (IngestStale(ingest, name)) (void)base::RemoveAll(base::JoinPath(ingest, name));
}

base::Result<base::TempDir> Layout::NewIngestFolder(std::string_view kind) const {
  return base::TempDir::Make(IngestPrefix(kind), IngestDir());
}

std::string Layout::IndexPath() const { return base::JoinPath(dir_, "index.json"); }
std::string Layout::IngestDir() const { return base::JoinPath(dir_, "ingest"); }
std::string Layout::BlobPath(const base::Digest& digest) const { return BlobPathIn(dir_, digest); }

base::Result<ImageIndex> Layout::ReadIndex() const {
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(IndexPath(), kMaxIndexBytes));
  auto index = DecodeIndex(text);
  if (!index) return base::Wrap(index.error(), IndexPath());
  return index;
}

bool Layout::Has(const base::Digest& digest, int64_t size) const {
  return HasBlobIn(dir_, digest, size);
}

base::Result<Descriptor> Layout::PushBytes(std::string_view media_type, std::string_view bytes,
                                           Annotations annotations) const {
  KELTO_TRY_ASSIGN(base::Digest digest, crypto::DigestOf(bytes));
  Descriptor d{.media_type = std::string(media_type),
               .digest = digest.str(),
               .size = static_cast<int64_t>(bytes.size()),
               .annotations = std::move(annotations)};
  // When the layout already has this digest at this size nothing is written, and the descriptor
  // built from the bytes is returned.
  if (Has(digest, d.size)) return d;
  KELTO_TRY_ASSIGN(BlobWriter file, NewBlob());
  KELTO_TRY(file.Write(bytes));
  // CommitExpected hashes what reached the file and compares it to d before the blob is moved into
  // place.
  return file.CommitExpected(d);
}

base::Result<BlobWriter> Layout::NewBlob() const {
  // Each temporary file carries this process's mark, which is what lets RemoveStaleIngest
  // recognise a killed writer's leftovers.
  store::BlobFile file(
      {.dir = IngestDir(), .prefix = IngestPrefix("kelto-layer"), .mode = kFileMode});
  KELTO_TRY(file.Open());
  return BlobWriter(dir_, std::move(file));
}

base::Result<Descriptor> Layout::PushStream(const base::Context& ctx, std::string_view media_type,
                                            base::Source& in, int64_t size,
                                            Annotations annotations) const {
  KELTO_TRY_ASSIGN(BlobWriter w, NewBlob());
  KELTO_TRY(base::Copy(ctx, in, w));
  return w.Commit(media_type, std::move(annotations), size);
}

base::Result<Descriptor> Layout::PushFile(const base::Context& ctx, std::string_view media_type,
                                          const std::string& path, int64_t size,
                                          Annotations annotations) const {
  // Opened before NewBlob, so a path that cannot be opened leaves no temporary file behind.
  KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::OpenRegular(path));
  KELTO_TRY_ASSIGN(BlobWriter w, NewBlob());
  KELTO_TRY(w.CopyFrom(ctx, in));
  return w.Commit(media_type, std::move(annotations), size);
}

base::Result<std::string> Layout::ReadBlob(const base::Digest& digest, int64_t limit) const {
  auto info = base::Stat(BlobPath(digest));
  if (!info) {
    if (info.error().Is(base::Code::kNotFound)) return NotFound(digest.str());
    return base::Unexpected(info.error());
  }
  // Only a regular file is size-checked up front; ReadRegularFile then reads under the same cap.
  // Example: with limit 4194304, a 5000000-byte blob fails before any read.
  if (info->IsRegular() && info->size > static_cast<uint64_t>(limit))
    return base::Errorf(base::Code::kInvalid, "{}: blob is larger than {} bytes", digest.str(),
                        limit);
  return base::ReadRegularFile(BlobPath(digest), static_cast<uint64_t>(limit));
}

base::Result<base::FileSource> Layout::OpenBlob(const base::Digest& digest) const {
  auto src = base::FileSource::OpenRegular(BlobPath(digest));
  // Only not-found is rewritten to the digest's message; other errors pass through unchanged.
  if (!src && src.error().Is(base::Code::kNotFound)) return NotFound(digest.str());
  return src;
}

template <typename F>
base::Status Layout::UpdateIndex(F change) {
  // Waits for the folder lock, and re-reads the index under it, so tags written by others since
  // this object last read are kept.
  KELTO_TRY_ASSIGN(auto lock,
                   platform::FileLock::AcquireFolder(dir_, platform::FileLock::Wait::kYes));
  KELTO_TRY_ASSIGN(ImageIndex index, ReadIndex());
  // change returns false when it altered nothing; the freshly read index is still adopted, but the
  // file is not rewritten.
  if (!change(index)) {
    SetIndex(std::move(index));
    return {};
  }
  // When the write fails, the in-memory index keeps its earlier state.
  KELTO_TRY(base::WriteFileAtomic(IndexPath(), EncodeIndex(index), kFileMode));
  SetIndex(std::move(index));
  return {};
}

void Layout::SetIndex(ImageIndex index) {
  // tagged_ holds positions into index_.manifests, so it must be rebuilt every time index_ is
  // replaced.
  index_ = std::move(index);
  tagged_.clear();
  for (size_t i = 0; i < index_.manifests.size(); ++i)
    if (const std::string* tag = TagOf(index_.manifests[i])) tagged_.emplace(*tag, i);
}

base::Status Layout::AddManifest(const Descriptor& manifest) {
  // Any tag annotation on the input is stripped, so the entry is listed bare.
  Descriptor entry = Untagged(manifest);
  return UpdateIndex([&](ImageIndex& index) {
    for (const Descriptor& d : index.manifests)
      if (d.digest == entry.digest) return false;
    index.manifests.push_back(entry);
    return true;
  });
}

base::Status Layout::Tag(const Descriptor& manifest, std::string_view ref) {
  Descriptor entry = Untagged(manifest);
  entry.annotations[std::string(kAnnotationRefName)] = std::string(ref);
  return UpdateIndex([&](ImageIndex& index) {
    std::vector<Descriptor> kept;
    std::set<std::string> listed;  // digests that keep an entry
    for (const Descriptor& d : index.manifests) {
      bool holds_tag = IsTagged(d) && d.Annotation(kAnnotationRefName) == ref;
      // Giving a manifest the tag it already holds changes nothing and skips the write.
      if (holds_tag && d.digest == entry.digest) return false;  // already so
      // Drops whichever entry holds this tag, and a bare entry of the same manifest, which the
      // tagged entry appended below replaces.
      if (holds_tag || (!IsTagged(d) && d.digest == entry.digest)) continue;
      kept.push_back(d);
      listed.insert(d.digest);
    }
    // The manifest the tag leaves stays listed, without a tag.
    for (const Descriptor& d : index.manifests) {
      bool holds_tag = IsTagged(d) && d.Annotation(kAnnotationRefName) == ref;
      // Example: moving tag "v1" from manifest A to B drops A's tagged entry in the first pass; if
      // no other entry for A survived, A is added back untagged here, so it stays listed.
      if (holds_tag && !listed.count(d.digest) && d.digest != entry.digest) {
        kept.push_back(Untagged(d));
        listed.insert(d.digest);
      }
    }
    // The newly tagged entry always goes last.
    kept.push_back(entry);
    index.manifests = std::move(kept);
    return true;
  });
}

base::Result<Descriptor> Layout::Resolve(std::string_view ref) const {
  // A tag is looked up first, so a tag spelled like a digest resolves as the tag.
  if (auto it = tagged_.find(ref); it != tagged_.end()) return index_.manifests[it->second];
  auto digest = base::Digest::Parse(ref);
  if (!digest) return NotFound(ref);
  for (const Descriptor& d : index_.manifests)
    if (d.digest == digest->str()) return d;
  // A stored blob that the index does not list still resolves, with its digest and file size and
  // no media type.
  auto info = base::Stat(BlobPath(*digest));
  if (info && info->IsRegular())
    return Descriptor{.digest = digest->str(), .size = static_cast<int64_t>(info->size)};
  return NotFound(ref);
}

std::vector<std::string> Layout::Tags() const {
  std::vector<std::string> tags;
  tags.reserve(tagged_.size());
  // tagged_ is an ordered map with one key per tag, so tags come out in byte order, each once.
  for (const auto& [tag, at] : tagged_) tags.push_back(tag);
  return tags;
}

// ---------------------------------------------------------------- writer

BlobWriter::BlobWriter(std::string layout_dir, store::BlobFile file)
    : layout_dir_(std::move(layout_dir)), file_(std::move(file)) {}

BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter::~BlobWriter() = default;

uint64_t BlobWriter::bytes() const { return file_.bytes(); }

base::Status BlobWriter::Write(std::string_view data) { return file_.Write(data); }

base::Status BlobWriter::CopyFrom(const base::Context& ctx, base::FileSource& in) {
  return file_.CopyFrom(ctx, in);
}

base::Result<Descriptor> BlobWriter::Commit(std::string_view media_type, Annotations annotations,
                                            int64_t want_size) {
  return Finish(Descriptor{.media_type = std::string(media_type),
                           .size = want_size,
                           .annotations = std::move(annotations)},
                nullptr);
}

base::Result<Descriptor> BlobWriter::CommitExpected(const Descriptor& want) {
  return Finish(want, &want.digest);
}

base::Result<Descriptor> BlobWriter::Finish(Descriptor d, const std::string* want_digest) {
  // Size and digest come from what was actually written; ExpectBlob compares them with the wanted
  // digest and size and returns its error before anything is renamed.
  int64_t size = static_cast<int64_t>(file_.bytes());
  KELTO_TRY_ASSIGN(base::Digest digest, file_.Digest());
  KELTO_TRY(store::ExpectBlob(digest, file_.bytes(), want_digest ? *want_digest : "", d.size));
  d.digest = digest.str();
  // The returned descriptor carries the measured digest and size, not the values the caller
  // passed.
  d.size = size;
  // Held already: the temporary goes with the writer.
  if (HasBlobIn(layout_dir_, digest, size)) return d;
  // The file is renamed into blobs/ only after the checks above have passed.
  KELTO_TRY(file_.CommitAs(BlobPathIn(layout_dir_, digest)));
  return d;
}

}  // namespace kelto::unit
