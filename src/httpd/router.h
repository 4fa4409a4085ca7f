#pragma once

// The route table every local server shares: methods and path patterns, a
// body limit per route checked before the body is read, HEAD answered as
// GET, 405 with Allow for a path routed only for other methods, and the
// plain 404 for everything else.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/guard.h"
#include "httpd/httpd.h"

namespace kelto::httpd {

// A route's work: the request (its context ends when the client hangs up
// or the server stops; its path values are set; its body read whole, or
// left for the route to read as it arrives) and the answer to fill, which
// may stream (HttpResponse::stream).
using RouteFn = std::function<void(const HttpRequest&, HttpResponse&)>;

// How a route takes its body.
enum class BodyUse {
  // Read whole into HttpRequest::body before the route runs.
  kWhole,
  // Read by the route itself as it arrives (HttpRequest::read_body). When
  // that gives BodyEnd::kTooLarge the route leaves the answer alone and
  // the router gives its too-large answer.
  kStreamed,
};

// What one route checks before its body is read, beside the router's own
// checks.
struct RouteHooks {
  // Runs first; false means it has written the answer and the request goes
  // no further (its body is never read).
  std::function<bool(const HttpRequest&, HttpResponse&)> admit;
  // The answer to a body over the route's limit, in place of the router's.
  RouteFn too_large;
  BodyUse body = BodyUse::kWhole;
};

class Router {
 public:
  static constexpr uint64_t kDefaultMaxBody = 1 << 20;

  // Adds a route. `pattern` is a path whose segments are literal or
  // "{name}" (one non-empty segment) or, last, "{name...}" (the non-empty
  // rest); the values are given by HttpRequest::PathValue. A body longer
  // than `max_body` bytes never reaches `fn`. Routes are tried in the order
  // added.
  void Handle(std::string method, std::string pattern, RouteFn fn,
              uint64_t max_body = kDefaultMaxBody, RouteHooks hooks = {});
  // The answer to a body longer than its route's limit (by default 413
  // "request body too large" as plain text).
  void OnBodyTooLarge(RouteFn fn) { too_large_ = std::move(fn); }
  // The answer to a path no route takes (by default 404 "404 page not
  // found" as plain text).
  void OnNotFound(RouteFn fn) { not_found_ = std::move(fn); }
  // The answer to a method the path's routes do not take, its Allow header
  // already set (by default 405 "method not allowed" as plain text).
  void OnNotAllowed(RouteFn fn) { not_allowed_ = std::move(fn); }

  // Before the body is read: answers 404 or 405 for what is not routed,
  // and the too-large answer for a body announced (Content-Length) longer
  // than its route takes; otherwise gives true with the route's limit.
  bool Admit(const HttpRequest& req, HttpResponse& res, uint64_t* max_body) const;
  // Answers a request: routed (with its path values set), or 404 or 405,
  // or the too-large answer for a body that turned out longer than its
  // route takes, or 400 "request body incomplete" for a body that ended
  // before its end (a whole body only).
  void Dispatch(HttpRequest& req, HttpResponse& res) const;
  // The largest limit of any route (for the server's own reading limit).
  uint64_t LargestBody() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteFn fn;
    uint64_t max_body;
    RouteHooks hooks;
  };
  void TooLarge(const Route& r, const HttpRequest& req, HttpResponse& res) const;
  // The route for `req`, with its path values; when none, the answer
  // (404, or 405 with Allow) is written and nullptr given.
  const Route* Find(const HttpRequest& req, HttpResponse& res, HeaderList* values) const;

  std::vector<Route> routes_;
  RouteFn too_large_;
  RouteFn not_found_;
  RouteFn not_allowed_;
};

// The server options that put a gate in front of `router`: `gate` wraps
// a handler (`next`) in the server's protection, which calls `next` for a
// request it lets through and otherwise answers itself. The gate answers
// before the body is read, and its headers go on every answer, routed ones
// too. Routes get their bodies up to their own limits. `router` must
// outlive the server.
HttpdOptions Gated(const Router& router, const std::function<Handler(Handler next)>& gate);

// Gated by ProtectExcept(address, token, exempt): the guard and the token
// layer.
HttpdOptions Protected(const Router& router, const std::string& address, std::string token,
                       std::vector<std::string> exempt);

}  // namespace kelto::httpd
