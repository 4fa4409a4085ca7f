// The module that holds cpp-httplib: the server of httpd/httpd_abi.h over
// httplib::Server. Nothing else of the program is linked in, and nothing
// of C++ crosses its boundary.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "httpd/httpd_abi.h"

struct kelto_httpd_answer {
  httplib::Response* res;
  bool in_handle;
  std::string content_type;
  std::optional<kelto_httpd_stream> stream;
};

struct kelto_httpd_writer {
  httplib::DataSink* sink;
  bool gone;
};

// A request's body: still on the connection (`reader`), or read by httplib
// already (`preread`, for methods it reads itself).
struct kelto_httpd_body {
  const httplib::ContentReader* reader;
  const std::string* preread;
  uint64_t limit;
  int end;  // a KELTO_HTTPD_BODY_ value once read, -1 before
};

namespace {

// The socket of the connection this thread serves.
thread_local int t_socket = -1;
// The answer being written is whole (no stream): its head is held back to
// go out with its body.
thread_local bool t_whole_answer = false;
// The body limit `admit` gave for the request this thread serves.
thread_local uint64_t t_max_body = 0;
// The request's body was left unread: the connection ends after the answer.
thread_local bool t_close = false;

// Ends a connection whose request body was left unread, while the client
// may still be sending it. Closing at once would reset the connection, and
// a reset can discard the answer before the client has read it; so the
// sending side ends first and what still arrives is read and dropped, for
// at most two seconds and 64 MiB, or until the server stops.
void DrainBeforeClose(int sock, int stop_fd) {
  ::shutdown(sock, SHUT_WR);
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDrain = size_t{64} << 20;
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  char buf[16384];
  size_t drained = 0;
  while (drained < kMaxDrain) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd fds[2] = {{sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (stop_fd >= 0 && fds[1].revents != 0)) break;
    const ssize_t got = ::recv(sock, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

// Whether the request's head says a body follows it.
bool AnnouncesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

bool IsContentType(const std::string& name) {
  return name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0;
}

kelto_httpd_text Text(const std::string& s) { return {s.data(), s.size()}; }
std::string Str(kelto_httpd_text t) { return std::string(t.data, t.size); }

// A request as the boundary carries it, with the storage its views use.
struct RequestView {
  std::vector<kelto_httpd_field> headers;
  std::vector<kelto_httpd_field> params;
  kelto_httpd_request c = {};

  RequestView(const httplib::Request& req, kelto_httpd_body* body) {
    for (const auto& [k, v] : req.headers) headers.push_back({Text(k), Text(v)});
    for (const auto& [k, v] : req.params) params.push_back({Text(k), Text(v)});
    c.method = Text(req.method);
    c.path = Text(req.path);
    c.remote_addr = Text(req.remote_addr);
    c.headers = headers.data();
    c.header_count = headers.size();
    c.params = params.data();
    c.param_count = params.size();
    c.body = body;
    c.socket = t_socket;
  }
};

void Finish(kelto_httpd_answer& a) {
  if (a.stream) {
    kelto_httpd_stream s = *a.stream;
    auto released = std::make_shared<bool>(false);
    auto release = [s, released] {
      if (*released) return;
      *released = true;
      s.release(s.user);
    };
    a.res->set_chunked_content_provider(
        a.content_type.empty() ? "application/octet-stream" : a.content_type,
        [s](size_t, httplib::DataSink& sink) {
          kelto_httpd_writer w{&sink, false};
          s.produce(s.user, kelto_httpd_api_v1(), &w);
          if (w.gone) return false;
          sink.done();
          return true;
        },
        [release](bool) { release(); });
    return;
  }
  if (!a.content_type.empty() || !a.res->body.empty())
    a.res->set_content(a.res->body, a.content_type.empty() ? "text/plain" : a.content_type);
  t_whole_answer = true;
}

// A connection's stream that sends a whole answer's head together with its
// body. httplib writes the two apart, so that a small answer would reach
// the client as two segments, each waking it. What is held goes out with
// the next write, or at the latest when the exchange ends (an answer
// without a body); a stream's head and chunks go out as they come.
class HeadWithBody : public httplib::Stream {
 public:
  explicit HeadWithBody(httplib::Stream& to) : to_(to) {}

  bool is_readable() const override { return to_.is_readable(); }
  bool is_writable() const override { return to_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override { return to_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override {
    if (held_.empty()) {
      if (!t_whole_answer) return to_.write(ptr, size);
      t_whole_answer = false;
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    // A large body goes out on its own rather than be copied.
    if (size > kJoinLimit) return Flush() ? to_.write(ptr, size) : -1;
    held_.append(ptr, size);
    return Flush() ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    to_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    to_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return to_.socket(); }

  // Sends what is held; false when the connection failed.
  bool Flush() {
    std::string out = std::move(held_);
    held_.clear();
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = to_.write(out.data() + sent, out.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  static constexpr size_t kJoinLimit = 64 << 10;
  httplib::Stream& to_;
  std::string held_;
};

// httplib's server with two changes to how a connection is served: the
// connection's socket is known to the exchanges on it (to watch for the
// client hanging up), and a stop ends idle kept-alive connections at once
// instead of after their idle time.
class Server : public httplib::Server {
 public:
  Server() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Address reuse (a restart binds past connections still closing) but
    // never port sharing: a second server on a port in use must fail to
    // bind, not serve beside the first.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  ~Server() override {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  // httplib forgets a stop that comes before its accept loop runs, so a
  // stop is also a flag that Listen and the idle accept loop look at: a
  // Stop from any moment ends serving.
  bool StopRequested() const { return stop_requested_; }
  void Stop() {
    stop_requested_ = true;
    uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    stop();
  }

 private:
  // Waits for the next request on a kept-alive connection: false when the
  // connection closed, stayed idle too long or the server stops.
  bool NextRequest(socket_t sock) const {
    pollfd fds[2] = {{sock, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(keep_alive_timeout_sec_ * 1000));
    while (n < 0 && errno == EINTR)
      n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(keep_alive_timeout_sec_ * 1000));
    return n > 0 && fds[0].revents != 0 && (stop_fd_ < 0 || fds[1].revents == 0);
  }

  bool process_and_close_socket(socket_t sock) override {
    t_socket = sock;
    // An answer's head and body go out as separate writes: with Nagle's
    // algorithm the body would wait for the client's delayed
    // acknowledgement of the head, some 40 ms on every kept-alive exchange.
    int yes = 1;
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      if (!NextRequest(sock)) break;
      const bool close_connection = count == 1;
      bool connection_closed = false;
      t_close = false;
      t_whole_answer = false;
      ret = httplib::detail::process_client_socket(
          sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
          [&](httplib::Stream& strm) {
            HeadWithBody out(strm);
            const bool served = process_request(out, close_connection, connection_closed, nullptr);
            return out.Flush() && served;
          });
      if (!ret || connection_closed || t_close) break;
    }
    t_socket = -1;
    if (t_close) DrainBeforeClose(sock, stop_fd_);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  int stop_fd_;
  std::atomic<bool> stop_requested_{false};
};

// The worker pool, which the accept loop also calls when it is idle.
class Workers : public httplib::ThreadPool {
 public:
  Workers(size_t n, Server& owner) : httplib::ThreadPool(n), owner_(owner) {}
  void on_idle() override {
    if (owner_.StopRequested()) owner_.stop();
  }

 private:
  Server& owner_;
};

constexpr time_t kIdleCheckMicros = 100'000;

kelto_httpd_server* Create() { return reinterpret_cast<kelto_httpd_server*>(new Server()); }
Server& Of(kelto_httpd_server* s) { return *reinterpret_cast<Server*>(s); }

void Destroy(kelto_httpd_server* s) { delete &Of(s); }

int Bind(kelto_httpd_server* s, const char* host, int port, char* why, size_t why_size) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = Of(s).bind_to_any_port(host);
  } else if (Of(s).bind_to_port(host, port)) {
    bound = port;
  }
  if (bound > 0) return bound;
  std::string text = errno != 0 ? std::strerror(errno) : "cannot bind";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (why_size > 0) {
    size_t n = std::min(text.size(), why_size - 1);
    std::memcpy(why, text.data(), n);
    why[n] = '\0';
  }
  return -1;
}

int Listen(kelto_httpd_server* s, const kelto_httpd_options* options,
           const kelto_httpd_handler* handler) {
  Server& svr = Of(s);
  if (svr.StopRequested()) return 1;
  const int threads = options->threads;
  svr.set_idle_interval(0, kIdleCheckMicros);
  svr.new_task_queue = [&svr, threads] { return new Workers(threads, svr); };
  svr.set_read_timeout(options->header_timeout_sec, 0);
  svr.set_payload_max_length(static_cast<size_t>(options->max_body) + 1);
  svr.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    RequestView view(req, nullptr);
    kelto_httpd_answer answer{&res, false, {}, {}};
    uint64_t max_body = 0;
    if (handler->admit(handler->user, &view.c, &answer, &max_body)) {
      t_max_body = max_body;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Finish(answer);
    // A body left unread ends the connection: what follows could not be
    // told from the next request. A request without one (a handshake, say)
    // leaves the connection open for the next.
    if (AnnouncesBody(req)) {
      res.set_header("Connection", "close");
      t_close = true;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that asks before sending its body hears the refusal instead
  // of an invitation to send it.
  svr.set_expect_100_continue_handler(
      [handler](const httplib::Request& req, httplib::Response& res) {
        RequestView view(req, nullptr);
        kelto_httpd_answer answer{&res, false, {}, {}};
        uint64_t max_body = 0;
        if (handler->admit(handler->user, &view.c, &answer, &max_body)) return 100;
        Finish(answer);
        res.set_header("Connection", "close");
        t_close = true;
        return res.status;
      });
  auto handle = [handler](const httplib::Request& req, httplib::Response& res,
                          kelto_httpd_body& body) {
    RequestView view(req, &body);
    kelto_httpd_answer answer{&res, true, {}, {}};
    handler->handle(handler->user, &view.c, &answer);
    Finish(answer);
  };
  // Methods whose body httplib reads itself, within the server's limit.
  auto plain = [handle](const httplib::Request& req, httplib::Response& res) {
    kelto_httpd_body body{nullptr, &req.body, t_max_body, -1};
    handle(req, res, body);
  };
  // The others leave the body on the connection for the exchange to read
  // as it arrives.
  auto with_body = [handle](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    // A request that announces neither a length nor chunks has no body
    // (httplib would wait for the connection to end instead).
    static const std::string kNone;
    const bool announced = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    kelto_httpd_body body{announced ? &reader : nullptr, &kNone, t_max_body, -1};
    handle(req, res, body);
    if (!announced) return;
    if (body.end != KELTO_HTTPD_BODY_WHOLE) {
      // The rest of the body is still on its way: nothing after it can be
      // read as the next request.
      res.set_header("Connection", "close");
      t_close = true;
    }
  };
  svr.Get(".*", plain);
  svr.Post(".*", with_body);
  svr.Put(".*", with_body);
  svr.Patch(".*", with_body);
  svr.Delete(".*", with_body);
  svr.Options(".*", plain);
  return svr.listen_after_bind() ? 1 : 0;
}

void Stop(kelto_httpd_server* s) { Of(s).Stop(); }

void SetStatus(kelto_httpd_answer* a, int status) { a->res->status = status; }

void AddHeader(kelto_httpd_answer* a, kelto_httpd_text name, kelto_httpd_text value) {
  std::string n = Str(name);
  if (IsContentType(n)) {
    a->content_type = Str(value);
    return;
  }
  a->res->set_header(n, Str(value));
}

void SetBody(kelto_httpd_answer* a, kelto_httpd_text body) { a->res->body = Str(body); }

void SetStream(kelto_httpd_answer* a, kelto_httpd_stream stream) {
  if (!a->in_handle) {
    stream.release(stream.user);
    return;
  }
  if (a->stream) a->stream->release(a->stream->user);
  a->stream = stream;
}

int ReadBody(kelto_httpd_body* b, kelto_httpd_take take, void* user) {
  if (b->end >= 0) return KELTO_HTTPD_BODY_BROKEN;
  const uint64_t room = b->limit + 1;
  uint64_t given = 0;
  int end = KELTO_HTTPD_BODY_WHOLE;
  auto give = [&](const char* data, size_t n) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, room - given));
    if (k > 0 && take(user, data, k) == 0) {
      end = KELTO_HTTPD_BODY_STOPPED;
      return false;
    }
    given += k;
    if (given >= room) {
      end = KELTO_HTTPD_BODY_LONGER;
      return false;
    }
    return true;
  };
  if (b->reader == nullptr) {
    give(b->preread->data(), b->preread->size());
  } else {
    // Nothing may unwind into the caller, which is on the other side of
    // the boundary.
    try {
      if (!(*b->reader)(give) && end == KELTO_HTTPD_BODY_WHOLE) end = KELTO_HTTPD_BODY_BROKEN;
    } catch (...) {
      end = KELTO_HTTPD_BODY_BROKEN;
    }
  }
  b->end = end;
  return end;
}

int Write(kelto_httpd_writer* w, const char* data, size_t size) {
  if (w->gone) return 0;
  if (size == 0) return 1;
  if (!w->sink->write(data, size)) w->gone = true;
  return w->gone ? 0 : 1;
}

const kelto_httpd_api kApi = {
    .version = KELTO_HTTPD_ABI_VERSION,
    .create = Create,
    .destroy = Destroy,
    .bind = Bind,
    .listen = Listen,
    .stop = Stop,
    .set_status = SetStatus,
    .add_header = AddHeader,
    .set_body = SetBody,
    .set_stream = SetStream,
    .read_body = ReadBody,
    .write = Write,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kelto_httpd_api* kelto_httpd_api_v1(void) {
  return &kApi;
}
