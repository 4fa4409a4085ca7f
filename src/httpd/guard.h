#pragma once

// The protection every local HTTP server puts in front of its routes: the
// access token (kept in memory, or in the home's daemon.token for local
// clients), the handshake proof a client checks before it reveals the
// token, the refusal to listen anywhere but on a loopback address, and the
// request guard (security headers, Host check, no cross-site or
// cross-origin writes, JSON-only writes, bearer token on "/api/" paths).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/httpd.h"

namespace kelto::httpd {

// One request's handler.
using Handler = HttpHandler;

// <home>/daemon.token.
std::string TokenPath(const std::string& home);

// A new access token: 64 lower-case hexadecimal digits from 32 random bytes.
// Fails only with the random source's error.
base::Result<std::string> NewSessionToken();

// Makes a new daemon token and writes it, with one line feed, to
// <home>/daemon.token (mode 0600) through a temporary file and a rename;
// creates `home` (0700) when missing. Gives the token, or the first error.
base::Result<std::string> NewToken(const std::string& home);

// The token of <home>/daemon.token without surrounding white space. Fails
// with the file's own error (missing, unreadable), or with "daemon token
// file is accessible by other users" when group or others have any access.
base::Result<std::string> ReadToken(const std::string& home);

// The handshake proof: HMAC-SHA256 keyed with the token's text over the
// nonce, as 64 lower-case hexadecimal digits ("" when libcrypto fails).
std::string Proof(std::string_view token, std::string_view nonce);

// Host and port of "host:port" or "[v6]:port". Fails on a missing port and
// on an unbracketed host holding a colon.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> SplitHostPort(std::string_view address);
// "host:port", or "[host]:port" for a host holding a colon.
std::string JoinHostPort(std::string_view host, int port);

// Binds `httpd` to `address` (port 0: one the system picks) and gives the
// address it is bound to, with its port. Fails with "listen on <address>:
// <cause>".
base::Result<std::string> BindAddress(Httpd& httpd, const std::string& address);

// "localhost" in any letter case, or an IP literal (brackets ignored) in
// 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool IsLoopbackHost(std::string_view host);

// Whether the request's connection comes from this machine: its remote
// address (the port split off when there is one) is a loopback IP literal.
// A name such as "localhost" is no IP literal and gives false.
bool LoopbackRequest(const HttpRequest& req);

// Whether a Host header names a loopback host with `port` (any port when
// `port` is empty).
bool HostAllowed(std::string_view host_header, std::string_view port);

// Nothing for a loopback host with a port; otherwise "refusing to listen on
// %q: this server is for this machine only and binds to a loopback address
// (for example 127.0.0.1:7717)".
base::Status RequireLoopback(std::string_view address);

// The credentials of an Authorization header in the Bearer scheme (its
// name in any letter case, then one or more spaces), or nothing for another
// scheme or none.
std::optional<std::string_view> BearerCredentials(std::string_view authorization);

// The request guard for a server listening on `address`, then `next`.
Handler Guard(Handler next, const std::string& address);

// The token layer: the handshake at "/api/handshake", exempt paths
// (matched exactly), the bearer token on every other "/api/" path, then
// `next`.
Handler RequireToken(std::string token, std::vector<std::string> exempt, Handler next);

// Guard(RequireToken(token, exempt, next), address): all the protection a
// server needs in front of its routes.
Handler ProtectExcept(Handler next, const std::string& address, std::string token,
                      std::vector<std::string> exempt);

// Answers `status` with the message and a line feed as plain text.
void Refuse(HttpResponse& res, int status, std::string_view message);

}  // namespace kelto::httpd
