#pragma once

// The OCI distribution client: one repository of one registry, spoken to
// over http/https with the registry's own authentication.
//
// - Authentication answers the registry's "WWW-Authenticate" challenge:
//   Basic sends the credential to the registry; Bearer fetches a token from
//   the challenge's realm (sending the credential there, when there is one)
//   and keeps it in the repository's own token cache, so tokens never
//   outlive one operation. A token is fetched only from an https realm or a
//   loopback http one.
// - The credential goes only to the registry's host (and its token realm);
//   a redirect to any other host, such as a blob moved to object storage,
//   is followed without the "Authorization" header.
// - Idempotent requests (GET, HEAD, manifest PUT) are tried again after a
//   transport failure or a 429, 502, 503 or 504 answer; the context ends
//   any request and any wait.
// - A registry that stalls (does not connect, does not answer, or stops
//   sending or taking a transfer's bytes) ends the request once a limit
//   (Limits) has passed, with the error of the request's address; such a
//   request is not tried again.
// - Every digest a registry answers with is checked before it is used, and
//   a manifest's bytes must match the digest asked for and the one the
//   registry names.
//
// A Repository is safe for concurrent use from several threads.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "http/client.h"
#include "registry/reference.h"

namespace kelto::registry {

// A user name and password; both empty means anonymous access.
struct Credential {
  std::string username;
  std::string password;
  bool Empty() const { return username.empty() && password.empty(); }
};

// The Accept header of manifest requests.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json";

// How long a registry may keep a request waiting: to connect, for the
// answer's first byte once the request is sent, and for each stretch of a
// transfer in which no byte moves either way.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds first_byte{std::chrono::seconds(60)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};
// The limits every Options starts with; tests shorten them for the whole
// process with SetDefaultLimitsForTesting, so that a stalled registry does
// not keep them waiting minutes. Safe to call from several threads.
Limits DefaultLimits();
void SetDefaultLimitsForTesting(const Limits& limits);

struct Options {
  // http:// instead of https://.
  bool plain_http = false;
  // Offered to the registry host and its token realm only.
  Credential credential;
  // The client used; http::Default() when null.
  http::Client* client = nullptr;
  // Tries of an idempotent request, and the wait before the second (doubled
  // for each further one).
  int attempts = 3;
  std::chrono::milliseconds backoff{250};
  // Blobs larger than this go up in chunks of this size (PATCH requests);
  // others in one request. Zero: always in one request.
  int64_t chunk_size = 0;
  // How long the registry may stall a request.
  Limits limits = DefaultLimits();
};

// A blob or manifest as the registry holds it.
struct Manifest {
  std::string media_type;  // the answer's Content-Type
  base::Digest digest;     // of `bytes`, checked
  std::string bytes;
  int64_t size = -1;  // the length the registry named (Resolve only)
};

class Repository {
 public:
  Repository(Reference ref, Options options);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const Reference& reference() const { return ref_; }
  // "http://host:port" or "https://host".
  const std::string& origin() const { return origin_; }

  // Whether the registry holds the blob (with `size` bytes, when the answer
  // names a length and `size` is not negative).
  base::Result<bool> Exists(const base::Context& ctx, const base::Digest& digest, int64_t size);

  // Streams the blob into `out`, refusing more or fewer than `size` bytes.
  // The bytes are not hashed here: `out` checks them against the digest
  // (as a unit::BlobWriter's CommitExpected does) before they are kept.
  base::Status Fetch(const base::Context& ctx, const base::Digest& digest, int64_t size,
                     base::Sink& out);

  // The blob as a stream, fetched as Fetch does on a thread of its own
  // while it is read; errors come from Read.
  std::unique_ptr<base::Source> Open(const base::Context& ctx, const base::Digest& digest,
                                     int64_t size);

  // Uploads the next `size` bytes of `in` as the blob `digest`: in one
  // request, or in chunks when larger than Options::chunk_size. A source
  // that can rewind (a file) is sent again when a request must be repeated.
  base::Status Push(const base::Context& ctx, const base::Digest& digest, int64_t size,
                    base::Source& in);

  // Asks the registry to mount the blob from another repository of the same
  // registry; false when it does not (the blob then needs an upload).
  base::Result<bool> Mount(const base::Context& ctx, const base::Digest& digest,
                           std::string_view from_repository);

  // What a tag or digest names, asked with a HEAD request: the manifest's
  // media type, digest (the "Docker-Content-Digest" the registry names, else
  // the digest asked for) and size (-1 when no length is named); `bytes`
  // stays empty.
  base::Result<Manifest> Resolve(const base::Context& ctx, std::string_view reference);

  // The manifest named by a tag or digest, at most `limit` bytes.
  base::Result<Manifest> FetchManifest(const base::Context& ctx, std::string_view reference,
                                       int64_t limit);

  // Stores a manifest under a tag (or its digest).
  base::Status PushManifest(const base::Context& ctx, std::string_view reference,
                            std::string_view media_type, std::string_view bytes);

 private:
  struct Call;
  // Sends `call`, answering authentication challenges, following redirects
  // (without the credential to other hosts) and trying idempotent requests
  // again.
  base::Result<http::Response> Send(const base::Context& ctx, Call& call);
  base::Result<http::Response> SendOnce(const base::Context& ctx, Call& call,
                                        const std::string& auth);
  // Answers a 401; false when there is nothing to answer it with.
  base::Result<bool> Authenticate(const base::Context& ctx, const http::Response& challenge,
                                  const std::string& scope);
  std::string AuthHeader(const std::string& scope);
  std::string URL(std::string_view path) const;
  base::Result<std::string> StartUpload(const base::Context& ctx, std::string_view query,
                                        int* status);

  Reference ref_;
  Options opt_;
  std::string origin_;
  http::Client& client_;

  std::mutex mu_;
  bool basic_ = false;                         // the registry asked for Basic
  std::map<std::string, std::string> tokens_;  // scope -> bearer token
};

// The parts of a "WWW-Authenticate" header: the scheme in lower case and its
// parameters (names in lower case).
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};
Challenge ParseChallenge(std::string_view header);

// The error of an unexpected answer: `<METHOD> "<url>": response status
// code 404: <the registry's error codes and messages>`.
base::Error StatusError(std::string_view method, std::string_view url, const http::Response& resp);

}  // namespace kelto::registry
