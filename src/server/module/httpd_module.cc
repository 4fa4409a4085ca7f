// The module that holds cpp-httplib: a Httpd over httplib::Server. Nothing
// else of the program is linked in.

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/httpd.h"

namespace kelto::server {
namespace {

// What the module needs of the records' helpers, without the program's
// libraries.
std::string Lower(std::string s) {
  // Each char goes through unsigned char first, because std::tolower is undefined for negative
  // values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The body is left empty: admission runs before httplib reads it, and each handler fills it
// itself.
HttpRequest Convert(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.remote_addr = req.remote_addr;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
  return r;
}

// Content-Type is held back from set_header and passed to set_content instead. Content is set only
// when there is a body or a type, defaulting to text/plain, so an empty answer with no type
// carries no content.
void Apply(const HttpResponse& from, httplib::Response& to) {
  to.status = from.status;
  std::string type;
  for (const auto& [k, v] : from.headers) {
    if (Lower(k) == "content-type") {
      type = v;
      continue;
    }
    to.set_header(k, v);
  }
  if (!from.body.empty() || !type.empty())
    to.set_content(from.body, type.empty() ? "text/plain" : type);
}

class HttplibHttpd : public Httpd {
 public:
  HttplibHttpd() {
    // Address reuse (a restart binds past connections still closing) but
    // never port sharing: a second server on a port in use must fail to
    // bind, not serve beside the first.
    svr_.set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }

  int Bind(const std::string& host, int port, std::string* why) override {
    // errno is cleared so that a failed bind reports its own cause, not an earlier one.
    errno = 0;
    int bound = -1;
    if (port == 0) {
      bound = svr_.bind_to_any_port(host);
    } else if (svr_.bind_to_port(host, port)) {
      bound = port;
    }
    if (bound <= 0) {
      *why = errno != 0 ? Lower(std::strerror(errno)) : "cannot bind";
      return -1;
    }
    return bound;
  }

  bool Listen(const HttpdOptions& options) override {
    const int threads = options.threads;
    svr_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr_.set_read_timeout(options.header_timeout_sec, 0);
    // The handlers capture `options` by reference. This holds only because listen_after_bind
    // blocks here until Stop.
    svr_.set_pre_routing_handler([&options](const httplib::Request& req, httplib::Response& res) {
      HttpRequest r = Convert(req);
      HttpResponse out;
      // Unhandled lets httplib go on to read the body and route the request.
      if (options.admit(r, out)) return httplib::Server::HandlerResponse::Unhandled;
      Apply(out, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    auto plain = [&options](const httplib::Request& req, httplib::Response& res) {
      HttpRequest r = Convert(req);
      // Keeping max_body + 1 bytes lets the handler see an oversized body as longer than the
      // limit. With 1 MiB that is 1048577 bytes.
      r.body = req.body.substr(0, options.max_body + 1);
      HttpResponse out;
      options.handle(r, out);
      Apply(out, res);
    };
    auto with_body = [&options](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
      HttpRequest r = Convert(req);
      const size_t limit = options.max_body + 1;
      // With a limit of 10, a body of 8 and a chunk of 5, two bytes are appended and false stops
      // the read.
      reader([&r, limit](const char* data, size_t n) {
        r.body.append(data, std::min(n, limit - r.body.size()));
        return r.body.size() < limit;
      });
      HttpResponse out;
      options.handle(r, out);
      Apply(out, res);
    };
    svr_.Get(".*", plain);
    svr_.Post(".*", with_body);
    svr_.Put(".*", with_body);
    svr_.Patch(".*", with_body);
    svr_.Delete(".*", plain);
    svr_.Options(".*", plain);
    // This needs Bind to have succeeded first.
    return svr_.listen_after_bind();
  }

  void Stop() override { svr_.stop(); }

 private:
  httplib::Server svr_;
};

}  // namespace
}  // namespace kelto::server

extern "C" __attribute__((visibility("default"))) kelto::server::Httpd* KeltoNewHttpd() {
  return new kelto::server::HttplibHttpd();
}
