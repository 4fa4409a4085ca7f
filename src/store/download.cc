#include "base/file.h"
#include "crypto/crypto.h"
#include "store/source_internal.h"

namespace kelto::store {

namespace {

// Where a 200 answer's body goes: a temporary file in the blob folder
// (".download-" and a random suffix, mode 0600) with the bytes hashed on the
// way and progress reported after each piece. Nothing is left behind unless
// it is committed under its digest.
class BlobWriter : public base::Sink {
 public:
  BlobWriter(const Store& store, const Progress& progress)
      : file_(base::AtomicFile::InFolder(store.BlobsDir(), ".download-", 0600)),
        tee_(file_, hash_),
        progress_(progress) {}

  // Creates the temporary file once the answer is known to be the file;
  // `total` is its announced length (-1 for none).
  base::Status Open(int64_t total) {
    total_ = total;
    return file_.Open();
  }
  base::Status Write(std::string_view data) override {
    KELTO_TRY(tee_.Write(data));
    if (progress_) progress_(received(), total_);
    return {};
  }
  int64_t received() const { return static_cast<int64_t>(hash_.bytes()); }
  base::Result<base::Digest> Finish() { return hash_.Finish(); }
  base::Status CommitAs(const std::string& path) { return file_.CommitAs(path); }

 private:
  base::AtomicFile file_;
  crypto::HashingSink hash_;
  base::TeeSink tee_;
  int64_t total_ = -1;
  const Progress& progress_;
};

}  // namespace

base::Result<ResolvedModel> Download(const Store& store, const base::Context& ctx,
                                     std::string_view address, std::string_view pin_text,
                                     std::string_view source, const Progress& progress,
                                     const http::Headers& headers) {
  auto pin = NormalizeDigest(pin_text);
  if (!pin) return base::Wrap(pin.error(), source);

  // Present already: the digest in the name stands for the content.
  if (auto blob = PresentBlob(store, source, CachedDigest(store, source, *pin))) return *blob;

  BlobWriter part(store, progress);
  auto on_head = [&](const http::Response& head) -> base::Result<http::BodyMode> {
    if (head.status != 200) return http::BodyMode::kDiscard;
    KELTO_TRY(part.Open(head.content_length));
    return http::BodyMode::kStream;
  };

  http::Request req;
  req.url = std::string(address);
  req.headers = headers;
  KELTO_TRY_ASSIGN(http::Response resp, http::Default().Stream(ctx, req, on_head, part));
  if (resp.status == 401 || resp.status == 403)
    return base::Errorf(base::Code::kPermission,
                        "download {}: {} \u2014 if this is a gated or private model, set HF_TOKEN",
                        source, resp.Status());
  if (resp.status != 200) return base::Errorf("download {}: {}", source, resp.Status());

  KELTO_TRY_ASSIGN(base::Digest digest, part.Finish());
  if (*pin && **pin != digest)
    return base::Errorf(base::Code::kInvalid,
                        "integrity check failed for {}:\n  expected {}\n  got      {}", source,
                        (*pin)->str(), digest.str());
  std::string blob = store.BlobPath(digest);
  KELTO_TRY(part.CommitAs(blob));
  if (!*pin) store.RecordDownload(source, digest);

  ResolvedModel m;
  m.path = blob;
  m.size = part.received();
  m.digest = std::move(digest);
  m.source = std::string(source);
  m.shared = false;
  return m;
}

}  // namespace kelto::store
