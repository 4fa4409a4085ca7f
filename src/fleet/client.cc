/*
 * Validates fleet names with anchored RE2 patterns and talks to the control service over JSON.
 * NewClient splits a fleet reference into registry, organisation and repository, and picks plain
 * http for loopback hosts and https for all others. Call builds each request: authorization
 * header, no redirects, a 1 MiB answer cap, credentials kept to the first origin. It maps every
 * failure to one fixed text. Admin and Checkin are thin wrappers over Call, and Checkin validates
 * any release the service hands back. HTTPError stores the status in the error's reason as "http
 * N", which is where HTTPStatus reads it back.
 */
#include "fleet/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "fleet/prefixes.h"
#include "http/client.h"

namespace kelto::fleet {
namespace {

// 1 << 20 is 1,048,576 bytes. It is given to the transport as max_body and checked again on the
// buffered body.
constexpr size_t kMaxReply = 1 << 20;

constexpr std::string_view kErrReference =
    "repository must be registry/organization/repository, without a tag or digest";
constexpr std::string_view kErrRegistryHost = "invalid registry host";
constexpr std::string_view kErrEndpoint = "invalid fleet endpoint";
constexpr std::string_view kErrUnreachable = "fleet service unreachable";
constexpr std::string_view kErrResponseSize = "invalid fleet response size";
constexpr std::string_view kErrResponse = "invalid fleet response";
constexpr std::string_view kErrRelease = "invalid fleet release or assignment";

// The patterns, compiled on first use and kept for the process.
struct Patterns {
  RE2 channel{"[a-z0-9][a-z0-9._-]{0,62}"};
  RE2 name{"[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}"};
  RE2 digest{"sha256:[a-f0-9]{64}"};
  RE2 id{"[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}"};
  RE2 runtime{R"(llama\.cpp/[a-zA-Z0-9._-]+/linux/amd64/[a-f0-9]{64})"};
  // One ".", "_" or "-" may sit only between alphanumerics: "models/llama-3" matches, while
  // "a--b", "-a" and "a/" do not.
  RE2 repository{"[a-z0-9]+([._-][a-z0-9]+)*(/[a-z0-9]+([._-][a-z0-9]+)*)*"};
  // QuoteMeta makes every character of the prefix match literally.
  RE2 host_token{RE2::QuoteMeta(std::string(kHostTokenPrefix)) + "[A-Za-z0-9_-]{43}"};
};

// A function-local static is initialised once, even with concurrent first callers, so each pattern
// is compiled only once.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// FullMatch anchors both ends, so a valid digest followed by any extra text fails.
bool Whole(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Whether `host` (without port or brackets) is "localhost" or a loopback
// address literal.
bool LoopbackName(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoopback)) return true;
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1).
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Splits "host[:port]" or "[v6][:port]" into the host name (without
// brackets); false when it is not one.
bool SplitRegistryHost(std::string_view text, std::string* host) {
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string inner(text.substr(1, close - 1));
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, inner.c_str(), buf) != 1) return false;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    *host = std::move(inner);
  } else {
    // Splits at the first colon, so "a:b:c" leaves port "b:c", which the digit check rejects. An
    // unbracketed "::1" leaves an empty name and fails.
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    // HostChar refuses "@", "/", "?" and "#", which is how user information, paths, queries and
    // fragments are rejected.
    for (char c : name)
      if (!HostChar(c)) return false;
    *host = std::string(name);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  // The length check runs before stoi, so a long digit run cannot overflow it. "65536" is refused;
  // leading zeros such as "08080" pass.
  if (!port.empty() && (port.size() > 5 || std::stoi(std::string(port)) > 65535)) return false;
  return true;
}

// Whether `path` can go into a request line as it is.
bool PlainPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes up to space, DEL and above, "#" and "\" are refused, so the path can neither split the
    // request line nor change how the URL parses.
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool ValidChannel(std::string_view s) { return Whole(s, P().channel); }
bool ValidName(std::string_view s) { return Whole(s, P().name); }
bool ValidDigest(std::string_view s) { return Whole(s, P().digest); }
bool ValidID(std::string_view s) { return Whole(s, P().id); }
bool ValidRuntime(std::string_view s) { return Whole(s, P().runtime); }
bool ValidRepository(std::string_view s) { return Whole(s, P().repository); }
bool ValidHostToken(std::string_view s) { return Whole(s, P().host_token); }

// Example: bytes FB FF encode as "+/8=" and come out as "-_8".
std::string RawURLBase64(std::string_view bytes) {
  std::string out = base::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::string PathSegment(std::string_view text) {
  // Dots would otherwise pass through unescaped, and a bare "." or ".." segment would climb the
  // service path.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return base::QueryEscape(text);
}

base::Error HTTPError(int status) {
  base::Code code = base::Code::kUnknown;
  // Every other status, 3xx included, stays kUnknown.
  if (status == 401 || status == 403) code = base::Code::kPermission;
  if (status == 404) code = base::Code::kNotFound;
  return base::Error(fmt::format("fleet request failed (HTTP {})", status), code,
                     fmt::format("http {}", status));
}

std::optional<int> HTTPStatus(const base::Error& e) {
  std::string_view r = e.reason();
  if (!r.starts_with("http ")) return std::nullopt;
  auto n = base::ParseInt(r.substr(5));
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

ReplyFn RawJSON(std::string* out) {
  return [out](std::string_view body) -> base::Status {
    // Parsing only checks that the body is one JSON value; the original trimmed text is kept, not
    // a re-encoding.
    KELTO_TRY(base::ParseJSON(body));
    *out = std::string(base::TrimSpace(body));
    return base::Ok();
  };
}

base::Status Client::Call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const base::Json* request, const ReplyFn& reply, Auth auth) const {
  http::Request req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  // The base was checked by NewClient, but the path is checked here on every call.
  if (!PlainPath(path) || !http::ParseURL(req.url)) return base::Fail(std::string(kErrEndpoint));
  if (request != nullptr) req.body = base::ToJSON(*request, -1);
  if (auth == Auth::kBearer) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    req.headers.emplace_back("Authorization", "Basic " + base::Base64Encode("fleet:" + token));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = timeout;
  // With no redirects, a 3xx reaches on_head as a non-2xx status and fails with HTTPError.
  req.max_redirects = 0;
  req.max_body = kMaxReply;
  req.credential_scope = http::CredentialScope::kFirstOrigin;

  int status = 0;
  // Records the status before the body is read, so a later transport failure can still be told
  // apart from a rejected answer.
  auto on_head = [&status](const http::Response& head) -> base::Result<http::BodyMode> {
    status = head.status;
    if (!head.OK()) return base::Unexpected(HTTPError(head.status));
    return http::BodyMode::kBuffer;
  };
  base::StringSink unused;
  auto resp = http::Default().Stream(ctx, req, on_head, unused);
  if (!resp) {
    // Order matters. A non-2xx head gives HTTPError, a 2xx head whose body failed gives the size
    // error, and no head at all means unreachable. The last two keep the transport's code.
    if (status != 0 && (status < 200 || status > 299)) return base::Unexpected(HTTPError(status));
    // The answer's head came; its body could not be read whole.
    if (status != 0) return base::Fail(std::string(kErrResponseSize), resp.error().code());
    return base::Fail(std::string(kErrUnreachable), resp.error().code());
  }
  // These checks repeat the ones made during streaming in case the transport returns a complete
  // response anyway.
  if (!resp->OK()) return base::Unexpected(HTTPError(resp->status));
  if (resp->body.size() > kMaxReply) return base::Fail(std::string(kErrResponseSize));
  // Any failure of reply collapses to the one text. Without a reply, the body is ignored.
  if (reply && !reply(resp->body)) return base::Fail(std::string(kErrResponse));
  return base::Ok();
}

base::Status Client::Admin(const base::Context& ctx, std::string_view method, std::string_view path,
                           const base::Json* request, const ReplyFn& reply) const {
  // The organisation was checked in NewClient, so it cannot add path segments; `path` is appended
  // as given.
  return Call(ctx, method, "/v1/fleet/" + org + "/" + std::string(path), request, reply,
              Auth::kBasic);
}

base::Status Client::Checkin(const base::Context& ctx, const fleet::Checkin& checkin,
                             Desired* desired) {
  *desired = Desired{};
  const base::Json body = base::EncodeJson(checkin);
  KELTO_TRY(Call(ctx, "POST", "/v1/fleet/checkin", &body, DecodeInto(desired), Auth::kBearer));
  if (desired->release)
    KELTO_TRY(Validate(*desired->release, repository, desired->release->channel));
  return base::Ok();
}

base::Result<Client> NewClient(std::string_view reference, std::string_view token) {
  // Only the first two "/" separate: the repository may hold more.
  size_t a = reference.find('/');
  // Example: "localhost:5000/acme/models/llama" gives registry "localhost:5000", org "acme" and
  // repository "models/llama".
  size_t b = a == std::string_view::npos ? a : reference.find('/', a + 1);
  if (b == std::string_view::npos)
    return base::Fail(std::string(kErrReference), base::Code::kInvalid);
  std::string_view registry = reference.substr(0, a);
  std::string_view org = reference.substr(a + 1, b - a - 1);
  std::string_view repository = reference.substr(b + 1);
  // A tag (":") or digest ("@") in the repository fails its pattern, and the organisation must
  // match the channel pattern.
  if (!ValidChannel(org) || !ValidRepository(repository))
    return base::Fail(std::string(kErrReference), base::Code::kInvalid);

  std::string host;
  if (!SplitRegistryHost(registry, &host))
    return base::Fail(std::string(kErrRegistryHost), base::Code::kInvalid);

  Client c;
  // Only the bare host decides the scheme; the origin keeps the registry text as written, brackets
  // and port included.
  c.base = (LoopbackName(host) ? "http://" : "https://") + std::string(registry);
  c.org = std::string(org);
  c.repository = std::string(repository);
  c.token = std::string(token);
  return c;
}

base::Status Validate(const Release& r, std::string_view repository, std::string_view channel) {
  // Repository and channel are compared byte for byte, with no case folding or trimming.
  bool ok = ValidID(r.id) && ValidDigest(r.digest) && ValidRuntime(r.runtime_id) &&
            r.repository == repository && r.channel == channel &&
            (r.status == "canary" || r.status == "active" || r.status == "paused");
  if (!ok) return base::Fail(std::string(kErrRelease), base::Code::kInvalid);
  return base::Ok();
}

}  // namespace kelto::fleet
