#pragma once

// The program's one HTTP client, over libcurl.
//
// - Requests to loopback hosts never go through a proxy; proxies named by the
//   standard environment variables (http_proxy, https_proxy, all_proxy,
//   no_proxy) apply to remote hosts.
// - SSL_CERT_FILE (and SSL_CERT_DIR) replace the platform's trusted
//   certificate authorities when set.
// - Redirects are followed here, not by libcurl: at most `max_redirects`
//   hops, only to http and https addresses. The "Authorization" and "Cookie"
//   headers go only to the first host (same port) or hosts below it, and only
//   over https or to a loopback host (or as Request::credential_scope says);
//   elsewhere they are left out.
// - Only `ctx` and the request's own timeouts end a transfer; there is no
//   overall limit otherwise.
//
// A Client is safe for concurrent use from several threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace kelto::http {

// The reason of the error of a request whose body stalled (idle_timeout).
inline constexpr char kIdleReason[] = "idle";

// Header lines in order; a name may repeat. Names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (any case), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

// Which addresses of a request the "Authorization" and "Cookie" headers go
// to.
enum class CredentialScope {
  // The first host (same port) and hosts below it, each only over https or
  // on a loopback host.
  kHostAndBelow,
  // The first address as given, then only addresses with its scheme, host
  // and port: a client that speaks to one server, such as a registry.
  kFirstOrigin,
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
  std::string url;             // http:// or https:// only
  Headers headers;
  std::string body;  // sent when not empty (and always for POST and PUT)
  // A streamed body in place of `body` (not owned; it must outlive the
  // call): read while it is sent, never held whole, so a multi-gigabyte
  // upload costs one buffer. Its Size(), when known, is the Content-Length;
  // otherwise the body goes chunked. A 307 or 308 redirect rewinds it and
  // sends it again; a 301, 302 or 303 after a POST drops it, as for `body`.
  // Its read errors end the request unchanged.
  base::RewindableSource* body_stream = nullptr;
  // The whole exchange, redirects included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Establishing each connection (the TLS handshake included); zero means
  // libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Waiting for each answer's status and headers once the request, its
  // body included, is sent; zero means no limit. Past it the request fails
  // with "timeout awaiting response headers" (code kDeadline).
  std::chrono::milliseconds head_timeout{0};
  // Hops followed; 0 returns the redirect response itself.
  int max_redirects = 10;
  CredentialScope credential_scope = CredentialScope::kHostAndBelow;
  // Follow a redirect only from an https address to an https address; any
  // other fails with "redirect from <scheme> to <scheme> refused".
  bool https_redirects_only = false;
  // Asked before each redirect is followed, with the absolute address it
  // leads to and the number of requests made so far (the first included):
  // its error ends the request as a transport failure with its text (`Get
  // "<address>": <text>`, the error's code kept). Unset: every redirect
  // within max_redirects is followed.
  std::function<base::Status(std::string_view target, int requests)> check_redirect;
  // An answer that brings no byte of its body for this long, once its head
  // has come, ends the request with "no data for <d>"; a request body of
  // known size of which the server takes no byte for this long, with "no
  // data sent for <d>" (both code kDeadline, reason kIdleReason); zero means
  // no limit.
  std::chrono::milliseconds idle_timeout{0};
  // Largest body kept in Response::body (buffered requests, and the bodies of
  // answers a streaming call does not stream). Beyond it the request fails.
  size_t max_body = 64u << 20;
};

struct Response {
  int status = 0;      // 200, 404, ...
  std::string reason;  // "OK", "Not Found": the standard phrase of the code
  Headers headers;     // of the final response
  // The announced Content-Length of the final response, -1 when none.
  int64_t content_length = -1;
  std::string url;   // the address that answered (after redirects)
  std::string body;  // buffered body (empty when it was streamed)

  // "404 Not Found" (just the code when no phrase is known).
  std::string Status() const;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool OK() const { return status >= 200 && status < 300; }
};

// What a streaming call does with the final response's body.
enum class BodyMode {
  kStream,   // write it to the call's sink
  kBuffer,   // keep it in Response::body (up to max_body)
  kDiscard,  // read and drop it
};

// Called once with the final response's status and headers (body empty),
// before any body byte. An error stops the transfer and is returned as is.
using HeadFn = std::function<base::Result<BodyMode>(const Response& head)>;
// Called with each line of a streamed body, without its "\n" or "\r\n"; a
// last line without a line break is delivered too.
using LineFn = std::function<base::Status(std::string_view line)>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and buffers the final response's body.
  // Transport failures read `Get "<address>": <cause>` (the method with its
  // first letter capitalised, the address as Redact gives it, in quotes);
  // cancellation through `ctx` gives `... : context canceled` with code
  // kCancelled, an expired deadline or timeout code kDeadline.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Sends the request; `on_head` decides per final response whether its body
  // is written to `body` (piece by piece, in order, at most 256 KiB at a
  // time) or buffered. An absent `on_head` streams 2xx bodies and buffers
  // the others. A write error of `body` stops the transfer and is returned
  // as is. `body` is not closed here.
  base::Result<Response> Stream(const base::Context& ctx, const Request& req, const HeadFn& on_head,
                                base::Sink& body);

  // Streams a 2xx body line by line to `on_line` (for JSON-lines and
  // server-sent-event answers); other statuses are buffered in
  // Response::body for the caller's error message.
  base::Result<Response> StreamLines(const base::Context& ctx, const Request& req,
                                     const LineFn& on_line);

  // Writes a 2xx body to `path` (created or truncated with `mode`); other
  // statuses are buffered and nothing is written. On any failure the file
  // is removed.
  base::Result<Response> ToFile(const base::Context& ctx, const Request& req,
                                const std::string& path, unsigned mode = 0644);

  // Shorthands. A zero timeout means none.
  base::Result<Response> Get(const base::Context& ctx, const std::string& url,
                             const Headers& headers = {},
                             std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
  base::Result<Response> Head(const base::Context& ctx, const std::string& url,
                              const Headers& headers = {},
                              std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
  // POST with "Content-Type: application/json" (unless `headers` sets one).
  base::Result<Response> PostJSON(const base::Context& ctx, const std::string& url,
                                  std::string json_body, const Headers& headers = {},
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client.
Client& Default();

// The loading of the process-wide client (libcurl and the libraries it
// brings, the larger part of a short request's time) as work for a thread
// the caller has, which runs it beside the caller's other work; Default()
// waits for it when it is still loading. Once it is taken,
// LoadInBackground starts nothing.
std::function<void()> LoadWork();

// Starts the same loading on a thread of its own, once per process, for a
// caller that has other work to do before its first request.
void LoadInBackground();

// The address with any user name and password replaced by "********", for
// logs and messages: "https://u:p@h/x" gives "https://********@h/x". Text
// that is not an address comes back unchanged.
std::string Redact(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), or "".
std::string ReasonPhrase(int status);

// The parts of an absolute address.
struct UrlParts {
  std::string scheme;          // lower case
  std::string host;            // lower case, without brackets
  std::string port;            // explicit or the scheme's default
  bool has_user_info = false;  // a user name or password before the host
};
// Parses an absolute address; nullopt when it does not parse or has no host.
std::optional<UrlParts> ParseURL(std::string_view url);

// Whether two addresses have one scheme, host and port (default ports filled
// in); false when either does not parse.
bool SameOrigin(const UrlParts& a, const UrlParts& b);
bool SameOrigin(std::string_view a, std::string_view b);

// `location` (absolute, or relative as a Location header may be) resolved
// against the address `base`, as a redirect is; nullopt when either does
// not parse.
std::optional<std::string> ResolveURL(std::string_view base, std::string_view location);

// Whether `host` (a host name or address, brackets allowed) is a loopback
// host: "localhost" (and names below it), 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// Whether a request that started at `first_url` still sends its
// "Authorization" and "Cookie" headers to `target_url` after redirects: the
// target is on the same host and port or a host below it, and is reached
// over https or on a loopback host.
bool ForwardsCredentials(std::string_view first_url, std::string_view target_url);

}  // namespace kelto::http
