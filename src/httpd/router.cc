/*
 * Routes requests by method and path pattern. Handle stores each route with its pattern split into
 * segments, and Find tries routes in the order they were added: the first route whose path and
 * method fit wins, with HEAD served by GET. A path that fits only under other methods gets 405
 * with Allow, and one that fits nothing gets 404. Admit runs before the body is read and checks
 * the route's hook and announced length, then Dispatch reads the body, whole or streamed, and
 * calls the route. Gated runs a gate before both steps.
 */
#include "httpd/router.h"

#include <algorithm>

#include "base/strings.h"
#include "httpd/guard.h"

namespace kelto::httpd {
namespace {

// Only one leading slash is dropped, so "/a/b" gives the segments "a" and "b".
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (const std::string& s : base::Split(path, "/")) out.push_back(s);
  return out;
}

// Whether `path` fits the pattern's segments; the values of its "{name}"
// segments go to `values`.
bool Match(const std::vector<std::string>& pattern, std::string_view path, HeaderList* values) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  HeaderList found;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    const bool wild = p.size() > 2 && p.front() == '{' && p.back() == '}';
    // A "{name...}" segment takes all of the rest of the path, slashes included, and it must not
    // be empty. For "{file...}" (9 chars), substr(1, 4) gives the name "file".
    if (wild && p.ends_with("...}")) {
      if (path.empty()) return false;
      found.emplace_back(p.substr(1, p.size() - 5), std::string(path));
      path = {};
      continue;
    }
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (wild) {
      if (seg.empty()) return false;
      found.emplace_back(p.substr(1, p.size() - 2), std::string(seg));
    } else if (seg != p) {
      return false;
    }
    // A slash must follow exactly when another pattern segment does. Pattern "a" refuses "/a/",
    // and pattern "a/b" refuses "/a".
    const bool last = i + 1 == pattern.size();
    if (slash == std::string_view::npos) {
      if (!last) return false;
      path = {};
    } else {
      if (last) return false;
      path.remove_prefix(slash + 1);
    }
  }
  if (!path.empty()) return false;
  *values = std::move(found);
  return true;
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, RouteFn fn, uint64_t max_body,
                    RouteHooks hooks) {
  routes_.push_back(
      {std::move(method), Segments(pattern), std::move(fn), max_body, std::move(hooks)});
}

void Router::TooLarge(const Route& r, const HttpRequest& req, HttpResponse& res) const {
  if (r.hooks.too_large) return r.hooks.too_large(req, res);
  if (too_large_) return too_large_(req, res);
  Refuse(res, 413, "request body too large");
}

const Router::Route* Router::Find(const HttpRequest& req, HttpResponse& res,
                                  HeaderList* values) const {
  // A HEAD request matches GET routes, so Allow names HEAD wherever GET fits.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    HeaderList found;
    if (!Match(r.segments, req.path, &found)) continue;
    if (r.method == method) {
      *values = std::move(found);
      return &r;
    }
    // Each method is listed once, in route order, for the Allow header.
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
      allowed.push_back(r.method);
    if (r.method == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
      allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    if (not_found_) {
      not_found_(req, res);
    } else {
      Refuse(res, 404, "404 page not found");
    }
  } else {
    res.Set("Allow", base::Join(allowed, ", "));
    if (not_allowed_) {
      not_allowed_(req, res);
    } else {
      Refuse(res, 405, "method not allowed");
    }
  }
  return nullptr;
}

bool Router::Admit(const HttpRequest& req, HttpResponse& res, uint64_t* max_body) const {
  HeaderList values;
  const Route* r = Find(req, res, &values);
  if (r == nullptr) return false;
  // A hook that refuses writes its own answer into res.
  if (r->hooks.admit && !r->hooks.admit(req, res)) return false;
  const std::string length = req.Header("Content-Length");
  if (!length.empty()) {
    // A length that does not parse is not judged here; only a number over the route's limit is
    // refused.
    auto n = base::ParseUint(length);
    if (n && *n > r->max_body) {
      TooLarge(*r, req, res);
      return false;
    }
  }
  *max_body = r->max_body;
  return true;
}

void Router::Dispatch(HttpRequest& req, HttpResponse& res) const {
  const Route* r = Find(req, res, &req.path_values);
  if (r == nullptr) return;
  // The route pulls the body itself. The wrapper records how the read ended, so a too-large body
  // is answered only after fn returns.
  if (r->hooks.body == BodyUse::kStreamed) {
    BodyEnd end = BodyEnd::kWhole;
    auto read = std::move(req.read_body);
    if (!read) {
      // A request made in process carries its body whole.
      read = [&req, max = r->max_body](base::Sink& to) {
        // At most max+1 bytes are given, enough to tell an oversized body. With max 10 and a
        // 15-byte body, 11 bytes are written and kTooLarge is returned.
        const std::string_view body = std::string_view(req.body).substr(0, max + 1);
        if (!body.empty() && !to.Write(body)) return BodyEnd::kStopped;
        return body.size() > max ? BodyEnd::kTooLarge : BodyEnd::kWhole;
      };
    }
    req.read_body = [read = std::move(read), &end](base::Sink& to) {
      end = read(to);
      return end;
    };
    r->fn(req, res);
    if (end == BodyEnd::kTooLarge) TooLarge(*r, req, res);
    return;
  }
  if (req.read_body) {
    base::StringSink whole;
    // Room for an announced body up front, rather than growing (and
    // copying) it piece by piece.
    if (auto announced = base::ParseUint(req.Header("Content-Length")))
      whole.data().reserve(static_cast<size_t>(std::min<uint64_t>(*announced, r->max_body + 1)));
    switch (req.read_body(whole)) {
      case BodyEnd::kWhole:
        break;
      case BodyEnd::kTooLarge:
        return TooLarge(*r, req, res);
      // Any other end, such as a stopped read, is answered as an incomplete body.
      default:
        return Refuse(res, 400, "request body incomplete");
    }
    req.body = std::move(whole.data());
  }
  // An in-process body that was carried whole is checked against the limit here.
  if (req.body.size() > r->max_body) return TooLarge(*r, req, res);
  r->fn(req, res);
}

uint64_t Router::LargestBody() const {
  uint64_t most = 0;
  // The server-wide limit is the largest of any route, and each route applies its own in Admit and
  // Dispatch.
  for (const Route& r : routes_) most = std::max(most, r.max_body);
  return most;
}

HttpdOptions Gated(const Router& router, const std::function<Handler(Handler next)>& gate) {
  // The gate runs twice: before the body is read, where a refusal it writes
  // is the answer, and again before routing, for its headers.
  static thread_local bool admitted = false;
  // The flag is read right after gated returns, so only a next that the gate calls within that
  // call admits the request.
  Handler gated = gate([](const HttpRequest&, HttpResponse&) { admitted = true; });
  HttpdOptions options;
  options.max_body = router.LargestBody();
  options.admit = [gated, &router](const HttpRequest& req, HttpResponse& res, uint64_t* max_body) {
    admitted = false;
    gated(req, res);
    return admitted && router.Admit(req, res, max_body);
  };
  options.handle = [gated, &router](HttpRequest& req, HttpResponse& res) {
    gated(req, res);
    router.Dispatch(req, res);
  };
  return options;
}

HttpdOptions Protected(const Router& router, const std::string& address, std::string token,
                       std::vector<std::string> exempt) {
  // Gated calls this lambda once, so token and exempt are moved out only once.
  return Gated(router, [&](Handler next) {
    return ProtectExcept(std::move(next), address, std::move(token), std::move(exempt));
  });
}

}  // namespace kelto::httpd
