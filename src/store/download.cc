#include "base/file.h"
#include "store/blob.h"
#include "store/source_internal.h"

namespace kelto::store {

base::Result<ResolvedModel> Download(const Store& store, const base::Context& ctx,
                                     std::string_view address, std::string_view pin_text,
                                     std::string_view source, const Progress& progress,
                                     const http::Headers& headers) {
  auto pin = NormalizeDigest(pin_text);
  if (!pin) return base::Wrap(pin.error(), source);

  // Present already: the digest in the name stands for the content.
  if (auto blob = PresentBlob(store, source, CachedDigest(store, source, *pin))) return *blob;

  // A 200 answer's body goes to a temporary file in the blob folder
  // (".download-" and a random suffix, mode 0600), created once the answer
  // is known to be the file.
  BlobFile part(
      {.dir = store.BlobsDir(), .prefix = ".download-", .mode = 0600, .progress = progress});
  http::Request req;
  req.url = std::string(address);
  req.headers = headers;
  KELTO_TRY_ASSIGN(http::Response resp, FetchInto(ctx, http::Default(), req, part));
  if (resp.status == 401 || resp.status == 403)
    return base::Errorf(base::Code::kPermission,
                        "download {}: {} \u2014 if this is a gated or private model, set HF_TOKEN",
                        source, resp.Status());
  if (resp.status != 200) return base::Errorf("download {}: {}", source, resp.Status());

  KELTO_TRY_ASSIGN(base::Digest digest, part.Digest());
  if (*pin && **pin != digest)
    return base::Errorf(base::Code::kInvalid,
                        "integrity check failed for {}:\n  expected {}\n  got      {}", source,
                        (*pin)->str(), digest.str());
  std::string blob = store.BlobPath(digest);
  KELTO_TRY(part.CommitAs(blob));
  if (!*pin) store.RecordDownload(source, digest);

  ResolvedModel m;
  m.path = blob;
  m.size = static_cast<int64_t>(part.bytes());
  m.digest = std::move(digest);
  m.source = std::string(source);
  m.shared = false;
  return m;
}

}  // namespace kelto::store
