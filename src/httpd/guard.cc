/*
 * Protects the local servers: token files, handshake proofs, address parsing and two request
 * filters. Guard adds protective headers and, on a loopback server, refuses a Host header that
 * names another host or port. For methods other than GET and HEAD it also refuses cross-site and
 * cross-origin requests and any body that is not JSON. RequireToken answers the handshake with an
 * HMAC of the caller's nonce and requires a bearer token on /api/ paths that are not exempt.
 * ProtectExcept chains the two so Guard's checks run first.
 */
#include "httpd/guard.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "layout/layout.h"

namespace kelto::httpd {
namespace {

constexpr char kHandshakePath[] = "/api/handshake";
constexpr size_t kMinNonce = 16;
constexpr size_t kMaxNonce = 128;
constexpr size_t kTokenBytes = 32;

bool IsApiPath(std::string_view path) { return path.starts_with("/api/"); }

// The host and port of an Origin header ("scheme://host[:port]"), or "".
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

}  // namespace

std::string TokenPath(const std::string& home) { return layout::Home{home}.DaemonTokenPath(); }

base::Result<std::string> NewSessionToken() {
  // 32 random bytes, so the token is 64 hex characters.
  KELTO_TRY_ASSIGN(std::string raw, crypto::RandomBytes(kTokenBytes));
  return base::HexEncode(raw);
}

base::Result<std::string> NewToken(const std::string& home) {
  KELTO_TRY_ASSIGN(std::string token, NewSessionToken());
  KELTO_TRY(base::MakeDirs(home, 0700));
  // The temporary file is created 0600 before the token is written to it.
  KELTO_TRY(base::WriteFileAtomic(TokenPath(home), token + "\n", 0600));
  return token;
}

base::Result<std::string> ReadToken(const std::string& home) {
  const std::string path = TokenPath(home);
  KELTO_TRY_ASSIGN(base::FileInfo info, base::Stat(path));
  // Refuses a token file whose group or others bits are set; mode 0644, for example, has 044 and
  // fails.
  if ((info.mode & 077) != 0) return base::Fail("daemon token file is accessible by other users");
  // Reads at most 4096 bytes; trimming removes the line feed that NewToken writes.
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, 4096));
  return std::string(base::TrimSpace(text));
}

// Hex HMAC-SHA256 of the nonce keyed by the token, so a client holding the token can check the
// server without the token being sent; "" when the MAC fails.
std::string Proof(std::string_view token, std::string_view nonce) {
  auto mac = crypto::HmacSha256(token, nonce);
  return mac ? base::HexEncode(*mac) : std::string();
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return base::Fail("missing port in address");
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return base::Fail("too many colons in address");
    hp.port = std::string(address.substr(colon + 1));
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return base::Fail("bad port in address");
  return hp;
}

// Brackets a host that contains a colon, the inverse of SplitHostPort.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

base::Result<std::string> BindAddress(Httpd& httpd, const std::string& address) {
  std::string why = "invalid port";
  int bound = -1;
  if (auto hp = SplitHostPort(address)) {
    auto port = base::ParseInt(hp->port);
    // A port that is not a number in 0-65535 keeps the "invalid port" reason.
    if (port && *port >= 0 && *port < 65536)
      bound = httpd.Bind(hp->host, static_cast<int>(*port), &why);
    if (bound > 0) return JoinHostPort(hp->host, bound);
  } else {
    why = hp.error().message();
  }
  return base::Errorf("listen on {}: {}", address, why);
}

bool IsLoopbackHost(std::string_view host) {
  // Only the exact name "localhost" (any case) counts; names below it fail the address parses that
  // follow.
  if (base::ToLower(host) == "localhost") return true;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const std::string text(host);
  unsigned char v4[4];
  // Any 127.x.x.x address counts.
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  // Otherwise an IPv6 address counts when its first twelve bytes match kMapped and its thirteenth
  // is 127.
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

// Judges the peer's address, not a Host header; a remote_addr naming "localhost" is refused, so
// only a numeric loopback peer passes, and one without a port is tested as it is.
bool LoopbackRequest(const HttpRequest& req) {
  std::string host = req.remote_addr;
  if (auto hp = SplitHostPort(req.remote_addr)) host = hp->host;
  if (base::ToLower(host) == "localhost") return false;
  return IsLoopbackHost(host);
}

// The Host header must name a loopback host and, when `port` is given, exactly that port; a Host
// without a port fails SplitHostPort and is refused.
bool HostAllowed(std::string_view host_header, std::string_view port) {
  auto hp = SplitHostPort(host_header);
  if (!hp) return false;
  if (!port.empty() && hp->port != port) return false;
  return IsLoopbackHost(hp->host);
}

base::Status RequireLoopback(std::string_view address) {
  if (auto hp = SplitHostPort(address); hp && IsLoopbackHost(hp->host)) return {};
  return base::Errorf(
      "refusing to listen on {}: this server is for this machine only and binds to a loopback "
      "address (for example 127.0.0.1:7717)",
      base::Quote(address));
}

// A plain-text refusal made of the message and a line feed, marked nosniff on its own since
// RequireToken may call it outside Guard.
void Refuse(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.Set("X-Content-Type-Options", "nosniff");
  res.SetContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// Matches "Bearer " in any case and returns what follows with leading spaces removed; a bare
// "Bearer", or "Bearer" followed by anything other than a space, gives nullopt.
std::optional<std::string_view> BearerCredentials(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      base::ToLower(authorization.substr(0, kScheme.size())) != kScheme ||
      authorization[kScheme.size()] != ' ')
    return std::nullopt;
  std::string_view rest = authorization.substr(kScheme.size());
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  return rest;
}

// When `address` does not split, the whole text is taken as the host and no port is checked.
Handler Guard(Handler next, const std::string& address) {
  std::string host = address;
  std::string port;
  if (auto hp = SplitHostPort(address)) {
    host = hp->host;
    port = hp->port;
  }
  const bool loopback = IsLoopbackHost(host);
  return [next = std::move(next), port, loopback](const HttpRequest& req, HttpResponse& res) {
    res.Set("X-Content-Type-Options", "nosniff");
    res.Set("Referrer-Policy", "no-referrer");
    res.Set("Content-Security-Policy", "frame-ancestors 'none'");
    res.Set("X-Frame-Options", "DENY");
    if (IsApiPath(req.path)) res.Set("Cache-Control", "no-store");
    const std::string host_header = req.Header("Host");
    // Only a server bound to loopback checks Host; this refuses requests addressed to some other
    // name that resolves to this machine, as in DNS rebinding.
    if (loopback && !HostAllowed(host_header, port))
      return Refuse(res, 403, "forbidden: unexpected Host header");
    // GET and HEAD pass here; the checks below apply to every other method.
    if (req.method == "GET" || req.method == "HEAD") return next(req, res);
    const std::string site = req.Header("Sec-Fetch-Site");
    // Clients that send no Sec-Fetch-Site pass; only a present value other than same-origin or
    // none is refused.
    if (!site.empty() && site != "same-origin" && site != "none")
      return Refuse(res, 403, "forbidden: cross-site request");
    if (const std::string origin = req.Header("Origin"); !origin.empty()) {
      const std::string origin_host = OriginHost(origin);
      // The Origin's host and port must equal the Host header, compared case-insensitively; an
      // Origin that does not parse, such as "null", is refused.
      if (origin_host.empty() || base::ToLower(origin_host) != base::ToLower(host_header))
        return Refuse(res, 403, "forbidden: cross-origin request");
    }
    // A cross-origin browser request with this content type needs a preflight, and a plain HTML
    // form cannot send it.
    if (!base::ToLower(req.Header("Content-Type")).starts_with("application/json"))
      return Refuse(res, 415, "Content-Type must be application/json");
    next(req, res);
  };
}

Handler RequireToken(std::string token, std::vector<std::string> exempt, Handler next) {
  return [token = std::move(token), exempt = std::move(exempt), next = std::move(next)](
             const HttpRequest& req, HttpResponse& res) {
    // The handshake is answered before the token check and needs no token.
    if (req.path == kHandshakePath) {
      const std::string nonce = req.Param("nonce");
      // A 15-character nonce, for example, gets 400.
      if (nonce.size() < kMinNonce || nonce.size() > kMaxNonce)
        return Refuse(res, 400, "nonce must be 16-128 characters");
      res.status = 200;
      res.SetContent(Proof(token, nonce), "text/plain; charset=utf-8");
      return;
    }
    // Exempt paths match exactly and skip the token check.
    for (const std::string& path : exempt)
      if (req.path == path) return next(req, res);
    // Only /api/ paths need the token; every other path passes straight to `next`.
    if (IsApiPath(req.path)) {
      const std::string auth = req.Header("Authorization");
      const auto given = BearerCredentials(auth);
      // Compared in constant time so that response timing does not show how much of the token
      // matched.
      if (!given || !crypto::ConstantTimeEqual(*given, token)) {
        res.Set("WWW-Authenticate", "Bearer realm=\"kelto\"");
        return Refuse(res, 401, "unauthorized");
      }
    }
    next(req, res);
  };
}

Handler ProtectExcept(Handler next, const std::string& address, std::string token,
                      std::vector<std::string> exempt) {
  // Guard wraps RequireToken, so a request with a bad Host or origin is refused before any token
  // or handshake handling.
  return Guard(RequireToken(std::move(token), std::move(exempt), std::move(next)), address);
}

}  // namespace kelto::httpd
