#pragma once

// The HTTP server underneath the local servers: cpp-httplib, kept in a
// module of its own (libkelto-httpd.so beside the executable) that only a
// command that serves loads, so that no other command pays for loading it
// and the TLS libraries it links. The module and the program exchange only
// the plain records below.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelto::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request: header names as sent; query parameters decoded.
struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::string remote_addr;
  HeaderList headers;
  HeaderList params;
  std::string body;  // at most the server's body limit plus one byte

  // The first header called `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  // The first query parameter called `name`, or "".
  std::string Param(std::string_view name) const;
};

struct HttpResponse {
  int status = 404;
  HeaderList headers;
  std::string body;

  // Sets a header, replacing one of the same name.
  void Set(std::string_view name, std::string_view value);
  std::string Header(std::string_view name) const;
  void SetContent(std::string body_text, std::string_view content_type);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpdOptions {
  int threads = 64;
  int header_timeout_sec = 5;
  size_t max_body = 1 << 20;
  // Called before the body is read; true lets the request go on to
  // `handle`, false sends the answer `admit` wrote.
  std::function<bool(const HttpRequest&, HttpResponse&)> admit;
  HttpHandler handle;
};

class Httpd {
 public:
  virtual ~Httpd() = default;
  // Binds to `host` and `port` (0: any free port); gives the port, or -1
  // with the cause in `why`.
  virtual int Bind(const std::string& host, int port, std::string* why) = 0;
  // Serves until Stop; false when it could not serve.
  virtual bool Listen(const HttpdOptions& options) = 0;
  // Safe from any thread.
  virtual void Stop() = 0;
};

// A new server from the module. Fails with "load libkelto-httpd.so: <why>".
base::Result<std::unique_ptr<Httpd>> NewHttpd();

}  // namespace kelto::server

// The module's one entry point.
extern "C" kelto::server::Httpd* KeltoNewHttpd();
