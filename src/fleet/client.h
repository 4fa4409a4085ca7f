#pragma once

// The fleet control service's client, and the patterns every fleet name,
// channel, digest and identifier must match.
//
// The service lives beside an OCI registry, on the registry's own host. A
// host speaks to it with its host token as a bearer token (Checkin); an
// operator's organisation calls (Admin) use the signed-in user's registry
// password with HTTP basic authentication under the user name "fleet".
//
// Every call is one JSON exchange: the header "Content-Type:
// application/json" on every request, no redirect ever followed (a 3xx is
// the answer, and fails), 30 seconds in all, at most 1 MiB of answer read.
// Loopback hosts are spoken to over plain http and never through a proxy;
// every other host over https only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "fleet/records.h"

namespace kelto::fleet {

// Whole-text matches of the fleet's patterns.
//   ValidChannel: 1-63 of a-z 0-9 . _ -, beginning with a-z or 0-9
//                 (release channels; the organisation of a reference)
//   ValidName:    1-64 of a-z A-Z 0-9 . _ -, beginning with a letter or digit
//                 (host names)
//   ValidDigest:  "sha256:" and 64 lower-case hex digits
//   ValidID:      a lower-case UUID, 8-4-4-4-12 hex digits (release and host IDs)
//   ValidRuntime: "llama.cpp/<build>/linux/amd64/<64 lower-case hex>"
//   ValidRepository: "/"-separated components of a-z 0-9, with single
//                 ".", "_" or "-" only between two alphanumerics
//   ValidHostToken: kHostTokenPrefix and 43 URL-safe base64 characters
bool ValidChannel(std::string_view s);
bool ValidName(std::string_view s);
bool ValidDigest(std::string_view s);
bool ValidID(std::string_view s);
bool ValidRuntime(std::string_view s);
bool ValidRepository(std::string_view s);
bool ValidHostToken(std::string_view s);

// `bytes` in the URL-safe base64 alphabet without padding.
std::string RawURLBase64(std::string_view bytes);

// An ID (or any text) as one segment of a service path: letters, digits and
// "-._~" stay, every other byte is percent-encoded, and "." or ".." are
// encoded whole, so no text reaches another path of the service. A valid ID
// is unchanged.
std::string PathSegment(std::string_view text);

// The failure of an answer whose status is outside 200-299: "fleet request
// failed (HTTP %d)". HTTPStatus gives that status back from such an error.
base::Error HTTPError(int status);
std::optional<int> HTTPStatus(const base::Error& e);

// What a call does with the body of a 2xx answer; its failure becomes
// "invalid fleet response".
using ReplyFn = std::function<base::Status(std::string_view body)>;

// Decodes the body as the JSON object of a record (unknown keys ignored).
template <base::Record T>
ReplyFn DecodeInto(T* out);
// Keeps the body's text, surrounding white space dropped, when it is one
// JSON value of any kind.
ReplyFn RawJSON(std::string* out);

// The update loop's way to the service.
class Control {
 public:
  virtual ~Control() = default;
  // Reports `checkin` and gives the service's answer in `*desired`. On a
  // failure `*desired` still holds whatever answer was read.
  virtual base::Status Checkin(const base::Context& ctx, const fleet::Checkin& checkin,
                               Desired* desired) = 0;
};

// How a call authenticates.
enum class Auth {
  kBasic,   // user "fleet", the token as password
  kBearer,  // the token as a bearer token
};

// A control-service client. Holds nothing between calls but its fields; use
// it from one thread at a time.
class Client : public Control {
 public:
  std::string base;        // the service origin: scheme, host, optional port
  std::string org;         // the organisation
  std::string repository;  // the repository path
  std::string token;       // host token or registry password, by call
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};

  // One JSON exchange with `base` + `path`: `request` (when given) as the
  // compact JSON body, `reply` (when given) handed the 2xx answer's body.
  // Failures, each the whole text: "invalid fleet endpoint" (the address
  // cannot be formed), "fleet service unreachable" (transport, time-out and
  // cancellation, which keep their codes kDeadline and kCancelled),
  // HTTPError, "invalid fleet response size" (more than 1 MiB, or the body
  // could not be read), "invalid fleet response" (the body is not what
  // `reply` wants; an empty body included).
  base::Status Call(const base::Context& ctx, std::string_view method, std::string_view path,
                    const base::Json* request, const ReplyFn& reply, Auth auth) const;

  // Call of "/v1/fleet/<org>/" + path with basic authentication. IDs in
  // `path` come through PathSegment.
  base::Status Admin(const base::Context& ctx, std::string_view method, std::string_view path,
                     const base::Json* request, const ReplyFn& reply) const;

  // POST /v1/fleet/checkin with the host token. A release in the answer
  // must pass Validate against this client's repository and the release's
  // own channel, else "invalid fleet release or assignment" (with the answer
  // kept in `*desired`).
  base::Status Checkin(const base::Context& ctx, const fleet::Checkin& checkin,
                       Desired* desired) override;
};

// The client of a fleet reference "registry/organization/repository" (the
// repository may hold "/"; no tag or digest). Failures: "repository must be
// registry/organization/repository, without a tag or digest" (not three
// parts, or an organisation or repository that does not match its pattern);
// "invalid registry host" (a registry part that is not a host with an
// optional port: user information, a query, a fragment). The registry host
// "localhost", or a loopback address literal, gives an http origin, every
// other an https one.
base::Result<Client> NewClient(std::string_view reference, std::string_view token);

// Whether a release handed out by the service may be used: its ID, digest
// and runtime ID match their patterns, its repository and channel equal the
// given ones exactly, and its status is "canary", "active" or "paused".
// Otherwise "invalid fleet release or assignment".
base::Status Validate(const Release& release, std::string_view repository,
                      std::string_view channel);

// ---------------------------------------------------------------- inline

template <base::Record T>
ReplyFn DecodeInto(T* out) {
  return [out](std::string_view body) -> base::Status {
    KELTO_TRY_ASSIGN(base::Json doc, base::ParseJSON(body));
    return base::DecodeJson(doc, out);
  };
}

}  // namespace kelto::fleet
