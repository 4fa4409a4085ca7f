/*
 * Joins a temporary AtomicFile to a SHA-256 HashingSink so that every accepted byte reaches both,
 * keeping the digest equal to the stored content. Digest() finishes the hash once and caches it,
 * after which Write and CopyFrom refuse. CommitAs then gives the file its name. BlobCheck hashes,
 * and optionally keeps, bytes with no file at all. FetchInto streams an HTTP 200 body into a
 * BlobFile, opening the file only after the status is known.
 */
#include "store/blob.h"

#include "crypto/crypto.h"

namespace kelto::store {

BlobFile::BlobFile(Options opts)
    : opts_(std::move(opts)),
      file_(base::AtomicFile::InFolder(opts_.dir, opts_.prefix, opts_.mode, opts_.suffix)),
      hash_(std::make_unique<crypto::HashingSink>()) {}

BlobFile::BlobFile(BlobFile&&) noexcept = default;
BlobFile::~BlobFile() = default;

// The count comes from the hash, so it covers exactly the bytes that went to both the file and the
// hash.
uint64_t BlobFile::bytes() const { return hash_->bytes(); }
bool BlobFile::over_limit() const { return over_; }
const std::string& BlobFile::temp_path() const { return file_.temp_path(); }

base::Status BlobFile::Open(int64_t total) {
  total_ = total;
  return file_.Open();
}

base::Status BlobFile::Write(std::string_view data) {
  if (digest_) return base::Fail("write " + file_.temp_path() + ": blob already finished");
  if (opts_.max_bytes >= 0) {
    // The limit allows one byte past max_bytes. For example, with max 10, 8 bytes held and 5
    // offered, room is 3: three bytes are written (11 in all), `over_` is set and the call fails.
    // A later call has room 0, writes nothing and fails again.
    int64_t room = opts_.max_bytes + 1 - static_cast<int64_t>(bytes());
    if (static_cast<int64_t>(data.size()) > room) {
      over_ = true;
      data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
    }
  }
  // The file is written before the hash, so a failed file write leaves the hash untouched.
  KELTO_TRY(file_.Write(data));
  KELTO_TRY(hash_->Write(data));
  if (opts_.progress) opts_.progress(static_cast<int64_t>(bytes()), total_);
  // The truncated bytes are already stored and hashed before this failure, so bytes() and
  // over_limit() reflect them.
  if (over_) return base::Fail(opts_.too_large, base::Code::kInvalid);
  return {};
}

base::Status BlobFile::CopyFrom(const base::Context& ctx, base::FileSource& in) {
  if (digest_) return base::Fail("write " + file_.temp_path() + ": blob already finished");
  // Bytes already hashed by earlier writes are skipped when reading back, so only the newly copied
  // part enters the hash.
  uint64_t start = bytes();
  KELTO_TRY(file_.CopyFrom(ctx, in));
  // The digest is of the bytes as stored, read back from the page cache.
  KELTO_TRY_ASSIGN(base::FileSource back, base::FileSource::OpenRegular(file_.temp_path()));
  KELTO_TRY_ASSIGN(uint64_t skipped, back.Skip(start));
  if (skipped != start)
    return base::Errorf(base::Code::kIO, "{}: shorter than what was written to it",
                        file_.temp_path());
  KELTO_TRY(base::Copy(ctx, back, *hash_));
  if (opts_.progress) opts_.progress(static_cast<int64_t>(bytes()), total_);
  return {};
}

base::Result<base::Digest> BlobFile::Digest() {
  // HashingSink::Finish runs only once. A set `digest_` also marks the blob as finished for Write
  // and CopyFrom.
  if (!digest_) {
    KELTO_TRY_ASSIGN(base::Digest d, hash_->Finish());
    digest_ = std::move(d);
  }
  return *digest_;
}

base::Status BlobFile::CommitAs(const std::string& path, base::Replace replace) {
  return file_.CommitAs(path, replace);
}

base::Status BlobFile::CloseTemporary() { return file_.CloseTemporary(); }

base::Status ExpectBlob(const base::Digest& got, uint64_t size, std::string_view want_digest,
                        int64_t want_size) {
  if (!want_digest.empty() && want_digest != got.str())
    return base::Errorf(base::Code::kInvalid, "blob {}: content does not match its digest",
                        want_digest);
  if (want_size >= 0 && size != static_cast<uint64_t>(want_size))
    return base::Errorf(base::Code::kInvalid, "blob {}: wrote {} bytes, expected {}", got.str(),
                        size, want_size);
  return {};
}

BlobCheck::BlobCheck(Keep keep) : keep_(keep), hash_(std::make_unique<crypto::HashingSink>()) {}

BlobCheck::BlobCheck(BlobCheck&&) noexcept = default;
BlobCheck::~BlobCheck() = default;

uint64_t BlobCheck::bytes() const { return hash_->bytes(); }

base::Status BlobCheck::Write(std::string_view data) {
  if (digest_) return base::Fail("blob already finished");
  KELTO_TRY(hash_->Write(data));
  if (keep_ == Keep::kBytes) kept_.append(data);
  return {};
}

base::Result<bool> BlobCheck::Matches(const base::Digest& want, int64_t want_size) {
  if (!digest_) {
    KELTO_TRY_ASSIGN(base::Digest d, hash_->Finish());
    digest_ = std::move(d);
  }
  // The size is compared only when `want_size` is not negative. The digest is always compared.
  return *digest_ == want && (want_size < 0 || bytes() == static_cast<uint64_t>(want_size));
}

base::Result<http::Response> FetchInto(const base::Context& ctx, http::Client& client,
                                       const http::Request& req, BlobFile& file, int64_t total,
                                       const std::function<void()>& started) {
  auto on_head = [&](const http::Response& head) -> base::Result<http::BodyMode> {
    // A non-200 answer never opens the file, so no temporary file is created for it.
    if (head.status != 200) return http::BodyMode::kDiscard;
    // A `total` from the caller takes precedence over the answer's own content length.
    KELTO_TRY(file.Open(total >= 0 ? total : head.content_length));
    if (started) started();
    return http::BodyMode::kStream;
  };
  return client.Stream(ctx, req, on_head, file);
}

}  // namespace kelto::store
