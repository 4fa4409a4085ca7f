#pragma once

// The HTTP server underneath the local servers: Boost.Asio and Boost.Beast,
// kept in a module of its own (libkelto-httpd.so beside the executable)
// that only a command that serves loads, so that no other command pays for
// loading it. The module speaks the plain C boundary of httpd/httpd_abi.h;
// the records below live on this side only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpd/httpd_abi.h"

namespace kelto::httpd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How reading a request's body ended.
enum class BodyEnd {
  kWhole,     // read to its end
  kTooLarge,  // longer than the admitted limit (which was given, plus one byte)
  kStopped,   // a write to the sink failed
  kBroken,    // the connection failed or timed out first, the body was
              // malformed, or it had been read before
};

// One request: header names as sent; query parameters decoded.
struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::string remote_addr;
  HeaderList headers;
  HeaderList params;
  // Set by the router from the route's pattern ("{id}" segments).
  HeaderList path_values;
  // The whole body, for routes that take it whole (the router reads it);
  // empty before admission and for routes that read theirs as it arrives.
  std::string body;
  // Reads the body as it arrives, each piece written to the sink as it
  // comes, on the request's thread; at most the admitted limit plus one
  // byte in all. Once only, while the request is being handled. Null
  // before admission.
  std::function<BodyEnd(base::Sink& to)> read_body;
  // Ends when the client hangs up, when the server stops, or when the
  // context the server was given ends; null before admission.
  base::ContextPtr ctx;

  // The first header called `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  // The first query parameter called `name`, or "".
  std::string Param(std::string_view name) const;
  // The value of the pattern's segment `{name}`, or "".
  std::string PathValue(std::string_view name) const;
};

// Writes a streamed answer's body. Called once, on the request's thread,
// after the status and headers have gone out, with a sink whose every write
// reaches the client at once (a write fails with "client went away" once it
// has, or has been too slow to take what it was sent) and the request's
// context.
using StreamFn = std::function<void(base::Sink& body, const base::Context& ctx)>;

struct HttpResponse {
  int status = 404;
  HeaderList headers;
  std::string body;
  // When set, the body is streamed by this function (chunked) instead.
  StreamFn stream;

  // Sets a header, replacing one of the same name.
  void Set(std::string_view name, std::string_view value);
  std::string Header(std::string_view name) const;
  void SetContent(std::string body_text, std::string_view content_type);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// A body announced to hold at most this many bytes arrives whole before a
// worker takes its request (and before `admit` sees it); a longer one is
// read as it arrives.
inline constexpr uint64_t kShortBody = KELTO_HTTPD_SHORT_BODY;

struct HttpdOptions {
  // Requests served at once. A request takes a worker only once it has
  // arrived (its head, and a short body), and gives it back once its answer
  // is handed over: clients that send or read slowly hold none (a streamed
  // answer's writes never wait for the client; one that leaves more than
  // 1 MiB of it waiting loses its connection).
  int threads = 64;
  // The time a request's head (and a short body) has to arrive, from the
  // connection's start or, kept alive, from its first byte; a connection
  // that does not make it is closed. A longer body has this long again and
  // a second for each MiB its route admits, and ends broken past that. An
  // answer (each piece of a streamed one) has this long and a second for
  // each MiB of it to be taken by the client, which loses its connection
  // past that.
  int header_timeout_sec = 5;
  // The largest body `admit` ever allows.
  uint64_t max_body = 1 << 20;
  // Connections open at once, in every state (each holds a file
  // descriptor). Past it, one is closed to make room: one kept alive and
  // idle between requests first, then one lingering after its answer, the
  // one that has waited longest for its request (or a short body), one
  // waiting for a worker, and last the one whose answer has waited longest
  // for its reader; never one a worker serves (while every one is, no more
  // are accepted until one ends).
  int max_connections = 512;
  // Called before the body is read: true lets the request go on to
  // `handle` with a body of at most `*max_body` bytes plus one (one more
  // than that tells a longer body); false sends the answer `admit` wrote.
  std::function<bool(const HttpRequest&, HttpResponse&, uint64_t* max_body)> admit;
  // Answers an admitted request; may run on many threads at once.
  std::function<void(HttpRequest&, HttpResponse&)> handle;
};

class Httpd {
 public:
  ~Httpd();
  Httpd(const Httpd&) = delete;
  Httpd& operator=(const Httpd&) = delete;

  // Binds to `host` and `port` (0: any free port); gives the port, or -1
  // with the cause in `why`.
  int Bind(const std::string& host, int port, std::string* why);
  // Serves until Stop or until `ctx` ends, then waits for the requests in
  // flight, whose contexts have ended, to finish. False when it could not
  // serve.
  bool Listen(const base::Context& ctx, const HttpdOptions& options);
  // Safe from any thread.
  void Stop();

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Httpd>> NewHttpd();
  explicit Httpd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new server from the module. Fails with "load libkelto-httpd.so: <why>".
base::Result<std::unique_ptr<Httpd>> NewHttpd();

}  // namespace kelto::httpd
