#pragma once

// HTTP/1.1 with servers on this host that the program runs itself (the
// daemon), without the general client's libraries: a short command that
// only speaks to a local server does not pay for loading TLS, proxies and
// the rest. One request per connection, sent in one write with Nagle's
// algorithm off; no proxies, redirects or TLS.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace kelto::http {

// Whether `url` is an http:// address on a loopback host, which
// DoLoopback takes. Reads the address without the general client.
bool IsLoopbackURL(std::string_view url);

// Sends `req` to an http:// address on a loopback host and buffers the
// answer's body (up to req.max_body). Uses the request's method, address,
// headers, body, timeout and connect_timeout; a streamed body and
// redirects are not for it. Failures read as Client::Do's do: `Get
// "<address>": <cause>`, with the context's code once it ends.
base::Result<Response> DoLoopback(const base::Context& ctx, const Request& req);

}  // namespace kelto::http
