// The module that holds cpp-httplib: the server of httpd/httpd_abi.h over
// httplib::Server. Nothing else of the program is linked in, and nothing
// of C++ crosses its boundary.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // Reading stops (the body is broken) once this has passed.
  std::chrono::steady_clock::time_point deadline;
  // The body is known to be longer than `limit` without reading it.
  bool longer;
};

namespace {

using Clock = std::chrono::steady_clock;

// The socket of the connection this thread serves.
thread_local int t_socket = -1;
// The answer being written is whole (no stream): its head is held back to
// go out with its body.
thread_local bool t_whole_answer = false;
// The body limit `admit` gave for the request this thread serves.
thread_local uint64_t t_max_body = 0;
// The request's body did not arrive whole with its head although its
// route takes no more than a body that would have: it is longer, or framed
// in more than such a body needs, and is refused unread.
thread_local bool t_refuse_body = false;
// The request's body was left unread: the connection ends after the answer.
thread_local bool t_close = false;
// The request's body, if it has one, had arrived whole before a worker
// took the request.
thread_local bool t_gathered = false;
// The waiting room has asked the client for its body ("100 Continue"):
// httplib's own asking is not sent again.
thread_local bool t_continued = false;
// How long a request's head may take to arrive (and, with a second per
// MiB of its limit, its body).
thread_local int t_head_seconds = 5;
// No read of the request this thread serves waits past this: its head's
// time while the head is read, its body's once the exchange reads that.
thread_local std::chrono::steady_clock::time_point t_read_deadline;
// Set while the accept loop hands over a new connection.
thread_local bool t_accepting = false;

// The most a request's head may take, and the largest body (announced by
// its length, or in chunks) that is waited for before a worker takes the
// request.
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kGatheredBody = KELTO_HTTPD_SHORT_BODY;
// What the waiting room looks at of a connection's bytes: a head, a
// gathered body, and room for the chunks' framing.
constexpr size_t kPeekBytes = kMaxHead + kGatheredBody + (8 << 10);
// A connection whose request body was left unread is closed only after what
// the client still sends has been read and dropped (closing at once would
// reset it, and a reset can discard the answer before the client has read
// it): for at most this long and this much.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxDrain = size_t{64} << 20;
// The interim answer that asks a client for its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How far a chunked body has arrived.
enum class Chunks { kWhole, kPartial, kLong, kMalformed };

Chunks ChunkedBody(std::string_view body) {
  size_t at = 0;
  uint64_t total = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", at);
    // A chunk's size line is short.
    if (eol == std::string_view::npos)
      return body.size() - at > 1024 ? Chunks::kMalformed : Chunks::kPartial;
    std::string_view line = body.substr(at, eol - at);
    line = line.substr(0, line.find(';'));
    line = Trimmed(line);
    if (line.empty() || line.size() > 8) return Chunks::kMalformed;
    uint64_t size = 0;
    for (char c : line) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return Chunks::kMalformed;
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    at = eol + 2;
    if (size == 0) {
      // Trailers, if any, end with an empty line.
      if (body.substr(at).starts_with("\r\n")) return Chunks::kWhole;
      return body.find("\r\n\r\n", at) != std::string_view::npos ? Chunks::kWhole
                                                                 : Chunks::kPartial;
    }
    total += size;
    if (total > kGatheredBody) return Chunks::kLong;
    if (body.size() < at + size + 2) return Chunks::kPartial;
    if (body.substr(at + size, 2) != "\r\n") return Chunks::kMalformed;
    at += size + 2;
  }
}

// What the bytes of a connection's next request, as far as they have
// arrived, say about it.
enum class Arrival {
  kWaiting,   // more must come: the head, or a small body
  kContinue,  // as kWaiting, and the client waits to be asked for its body
  kGathered,  // the head and any body are here
  kStarted,   // the head is here; the body is long (or unreadable) and is
              // read by the worker that serves the request
  kTooLarge,  // the head is longer than kMaxHead
};

Arrival Inspect(std::string_view data) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return data.size() >= kMaxHead ? Arrival::kTooLarge : Arrival::kWaiting;
  std::string_view head = data.substr(0, end);
  const std::string_view body = data.substr(end + 4);
  std::optional<std::string_view> length, coding;
  bool expect = false;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(
        at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trimmed(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameText(name, "Content-Length")) {
      if (!length) length = value;
    } else if (SameText(name, "Transfer-Encoding")) {
      coding = value;
    } else if (SameText(name, "Expect")) {
      expect = SameText(value, "100-continue");
    }
  }
  const Arrival waiting = expect ? Arrival::kContinue : Arrival::kWaiting;
  if (coding) {
    if (!SameText(*coding, "chunked")) return Arrival::kStarted;
    switch (ChunkedBody(body)) {
      case Chunks::kWhole:
        return Arrival::kGathered;
      case Chunks::kPartial:
        return waiting;
      default:
        return Arrival::kStarted;
    }
  }
  if (!length) return Arrival::kGathered;  // no body
  uint64_t size = 0;
  if (length->empty() || length->size() > 18) return Arrival::kStarted;
  for (char c : *length) {
    if (c < '0' || c > '9') return Arrival::kStarted;  // httplib refuses it
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  if (size > kGatheredBody) return Arrival::kStarted;
  return body.size() >= size ? Arrival::kGathered : waiting;
}

// What becomes of a connection after one exchange.
enum class After { kKeep, kClose, kDrain };

// The connections of a server, each either waiting or being served. Waiting
// costs no thread: one thread watches every connection that waits for its
// next request's head and (up to kGatheredBody) its body, for a kept-alive
// connection's next request, or to drain before it closes. A worker is
// taken only by a request that has arrived, so clients that send slowly, or
// not at all, hold none of the workers others need. A request's head must
// arrive within its time from when the connection was accepted (or, kept
// alive, from the first byte of the request); a connection that does not
// make it is closed. Connections that wait, or wait for a worker, are
// bounded: past the bound, of those still waiting for their first request
// or idle between requests, the one that came longest ago is closed to make
// room (each costs a file descriptor, which the program's handlers need as
// well).
class Connections : public httplib::TaskQueue {
 public:
  struct Limits {
    int threads = 8;
    std::chrono::seconds head{5};
    std::chrono::seconds keep_alive{5};
    size_t waiting = 512;
  };
  // How a request came to a worker.
  struct Job {
    int sock;
    size_t served;   // requests the connection served before
    bool gathered;   // its body, if any, is here whole
    bool continued;  // the client was asked for its body
  };
  // Serves the request that has arrived.
  using ServeFn = std::function<After(const Job& job)>;

  Connections(Limits limits, ServeFn serve, std::function<void()> idle)
      : limits_(limits),
        serve_(std::move(serve)),
        idle_(std::move(idle)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_;
      (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    }
    gate_ = std::thread([this] { Watch(); });
    for (int i = 0; i < std::max(1, limits_.threads); ++i)
      workers_.emplace_back([this] { Work(); });
  }
  ~Connections() override {
    shutdown();
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  // The accept loop hands each new connection over through a task that
  // serves it (Server::process_and_close_socket); run here, that task puts
  // the connection in the waiting room instead.
  void enqueue(std::function<void()> fn) override {
    t_accepting = true;
    fn();
    t_accepting = false;
  }
  void on_idle() override {
    if (idle_) idle_();
  }
  // Closes every waiting connection and lets the workers finish the
  // requests they serve.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    Wake();
    ready_cv_.notify_all();
    if (gate_.joinable()) gate_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    for (const Job& j : ready_) Close(j.sock);
    ready_.clear();
    for (const Arrived& a : arrived_) Close(a.sock);
    arrived_.clear();
  }

  // A new connection, from the accept loop.
  void Accept(int sock) { Hold(sock, Wait::kFirst, 0); }

 private:
  enum class Wait { kFirst, kNext, kDrain };
  struct Arrived {
    int sock;
    Wait wait;
    size_t served;
  };
  struct Held {
    Wait wait;
    size_t served;
    Clock::time_point deadline;
    uint64_t order;          // when it came to the waiting room
    bool started = false;    // bytes of the request have arrived (kNext)
    bool continued = false;  // "100 Continue" was sent
    size_t drained = 0;
  };

  static void Close(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // From any thread: a connection to watch.
  void Hold(int sock, Wait wait, size_t served) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_ && epoll_ >= 0) {
        arrived_.push_back({sock, wait, served});
        sock = -1;
      }
    }
    if (sock >= 0) {
      Close(sock);
      return;
    }
    Wake();
  }

  void Ready(const Job& job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back(job);
    }
    ready_cv_.notify_one();
  }

  void Drop(int sock) {
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
    auto it = held_.find(sock);
    if (it == held_.end()) return;
    unstarted_.erase({it->second.order, sock});
    held_.erase(it);
  }

  // Closes the connections that came longest ago of those waiting for their
  // first request or idle between requests, until those waiting, and those
  // waiting for a worker, are within the bound again.
  void Bound() {
    size_t queued;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued = ready_.size();
    }
    while (held_.size() + queued > limits_.waiting && !unstarted_.empty()) {
      const int sock = unstarted_.begin()->second;
      Drop(sock);
      Close(sock);
    }
  }

  // Looks at what arrived on a waiting connection: it goes on waiting, is
  // handed to a worker, or is closed.
  void Look(int sock, std::vector<char>& buf) {
    auto it = held_.find(sock);
    if (it == held_.end()) return;
    Held& h = it->second;
    if (h.wait == Wait::kDrain) {
      for (;;) {
        const ssize_t got = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        h.drained += got > 0 ? static_cast<size_t>(got) : 0;
        if (got <= 0 || h.drained >= kMaxDrain) break;
      }
      Drop(sock);
      Close(sock);
      return;
    }
    ssize_t got;
    do {
      got = ::recv(sock, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {  // the client closed, or the connection failed
      Drop(sock);
      Close(sock);
      return;
    }
    if (h.wait == Wait::kNext && !h.started) {
      h.started = true;
      h.deadline = Clock::now() + limits_.head;
      unstarted_.erase({h.order, sock});
    }
    const Arrival arrival = Inspect(std::string_view(buf.data(), static_cast<size_t>(got)));
    switch (arrival) {
      case Arrival::kContinue:
        if (!h.continued) {
          (void)::send(sock, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          h.continued = true;
        }
        [[fallthrough]];
      case Arrival::kWaiting:
        // A full view that is still not whole cannot grow: the rest is read
        // by the worker.
        if (static_cast<size_t>(got) < buf.size()) return;
        [[fallthrough]];
      case Arrival::kStarted:
      case Arrival::kGathered: {
        const Job job{sock, h.served, arrival == Arrival::kGathered, h.continued};
        Drop(sock);
        Ready(job);
        return;
      }
      case Arrival::kTooLarge:
        Drop(sock);
        Close(sock);
        return;
    }
  }

  // The waiting room's thread.
  void Watch() {
    std::vector<char> buf(kPeekBytes);
    std::vector<epoll_event> events(256);
    for (;;) {
      std::vector<Arrived> arrived;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        arrived.swap(arrived_);
      }
      const auto now = Clock::now();
      for (const Arrived& a : arrived) {
        const Clock::duration time = a.wait == Wait::kFirst  ? limits_.head
                                     : a.wait == Wait::kNext ? limits_.keep_alive
                                                             : kLinger;
        Held h{a.wait, a.served, now + time, next_order_++};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = a.sock;
        if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, a.sock, &ev) != 0) {
          Close(a.sock);
          continue;
        }
        held_[a.sock] = h;
        if (a.wait != Wait::kDrain) unstarted_.insert({h.order, a.sock});
        Look(a.sock, buf);  // what came before it was watched
      }
      if (!arrived.empty()) Bound();
      // Connections past their time are closed.
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.deadline <= Clock::now()) {
          const int sock = it->first;
          ++it;
          Drop(sock);
          Close(sock);
          continue;
        }
        next = std::min(next, it->second.deadline);
        ++it;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<int64_t>(1, wait.count() + 1)));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        Look(fd, buf);
      }
    }
    for (const auto& [sock, h] : held_) Close(sock);
    held_.clear();
  }

  // A worker's thread.
  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        job = ready_.front();
        ready_.pop_front();
      }
      switch (serve_(job)) {
        case After::kKeep:
          Hold(job.sock, Wait::kNext, job.served + 1);
          break;
        case After::kDrain:
          ::shutdown(job.sock, SHUT_WR);
          Hold(job.sock, Wait::kDrain, job.served + 1);
          break;
        case After::kClose:
          Close(job.sock);
          break;
      }
    }
  }

  const Limits limits_;
  const ServeFn serve_;
  const std::function<void()> idle_;
  const int epoll_;
  const int wake_;
  std::mutex mu_;
  bool stopping_ = false;         // under mu_
  std::vector<Arrived> arrived_;  // under mu_
  std::deque<Job> ready_;         // under mu_
  std::condition_variable ready_cv_;
  // The gate's thread only: the connections it watches, and by their
  // order those waiting for their first request or idle between requests.
  std::unordered_map<int, Held> held_;
  std::set<std::pair<uint64_t, int>> unstarted_;
  uint64_t next_order_ = 0;
  std::thread gate_;
  std::vector<std::thread> workers_;
};

// Whether the request's head says a body follows it.
bool AnnouncesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// Whether the request's body comes in a transfer coding this server does
// not read: anything but chunked, once.
bool UnknownCoding(const httplib::Request& req) {
  const size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (codings == 0) return false;
  return codings > 1 || !SameText(Trimmed(req.get_header_value("Transfer-Encoding")), "chunked");
}

// Answers a request whose body cannot be read with 501, and ends the
// connection after it.
void RefuseCoding(httplib::Response& res) {
  res.status = 501;
  res.set_content("transfer coding not supported\n", "text/plain; charset=utf-8");
  res.set_header("Connection", "close");
  t_close = true;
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
// without a body); a stream's head and chunks go out as they come. When the
// waiting room asked the client for its body, httplib's asking again is
// not sent.
//
// It reads the request itself: every read, of the head, of a body's
// length-framed bytes or of the chunks' size lines, their ends and the
// trailers (which httplib reads on its own, byte by byte), waits at most
// until the request's deadline (t_read_deadline) and at most `idle` for
// the next byte, and fails after that. A client that dribbles what it
// sends cannot keep a worker past its request's time.
class HeadWithBody : public httplib::Stream {
 public:
  HeadWithBody(httplib::Stream& to, int sock, std::chrono::microseconds idle)
      : to_(to), sock_(sock), idle_(idle) {}

  bool is_readable() const override { return in_at_ < in_.size() || Arrives(); }
  bool is_writable() const override { return to_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (in_at_ == in_.size()) {
      in_at_ = 0;
      in_.clear();
      if (!Arrives()) return -1;
      // A large read goes where it is wanted; small ones (httplib reads
      // lines a byte at a time) come from what was read ahead.
      if (size >= kReadAhead) return Recv(ptr, size);
      in_.resize(kReadAhead);
      const ssize_t got = Recv(in_.data(), in_.size());
      in_.resize(got > 0 ? static_cast<size_t>(got) : 0);
      if (got <= 0) return got;
    }
    const size_t n = std::min(size, in_.size() - in_at_);
    std::memcpy(ptr, in_.data() + in_at_, n);
    in_at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (t_continued && std::string_view(ptr, size) == kContinue) {
      t_continued = false;  // the client was asked already
      return static_cast<ssize_t>(size);
    }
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

  // Waits for the client's next bytes, as long as the request's deadline
  // and the idle limit allow; false when none came.
  bool Arrives() const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= t_read_deadline) return false;
      const auto wait = std::min<Clock::duration>(t_read_deadline - now, idle_);
      pollfd p{sock_, POLLIN, 0};
      const int n = ::poll(
          &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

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
  ssize_t Recv(char* ptr, size_t size) {
    for (;;) {
      const ssize_t got = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (got >= 0 || errno == EINTR) {
        if (got >= 0) return got;
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Arrives()) return -1;
    }
  }

  static constexpr size_t kJoinLimit = 64 << 10;
  static constexpr size_t kReadAhead = 4096;
  httplib::Stream& to_;
  const int sock_;
  const std::chrono::microseconds idle_;
  std::string held_;
  std::string in_;  // read ahead of what httplib has asked for
  size_t in_at_ = 0;
};

// httplib's server, its connections served through Connections: the
// connection's socket is known to the exchanges on it (to watch for the
// client hanging up), and a connection waits for its requests, kept alive
// or not, and drains before it closes, without holding a worker.
class Server : public httplib::Server {
 public:
  Server() {
    // Address reuse (a restart binds past connections still closing) but
    // never port sharing: a second server on a port in use must fail to
    // bind, not serve beside the first.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }

  // httplib forgets a stop that comes before its accept loop runs, so a
  // stop is also a flag that Listen and the idle accept loop look at: a
  // Stop from any moment ends serving.
  bool StopRequested() const { return stop_requested_; }
  void Stop() {
    stop_requested_ = true;
    stop();
  }

  // httplib listens with a backlog of 5: a burst of connections (slow
  // clients, say) would have the kernel drop the next ones, and their
  // clients wait a second or more to try again. Listening again on the
  // bound socket widens it.
  void WidenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) (void)::listen(svr_sock_, SOMAXCONN);
  }

  // The connections of one Listen, made by the accept loop.
  Connections* NewConnections(int threads, int head_seconds, int waiting) {
    Connections::Limits limits;
    limits.threads = threads;
    limits.waiting = static_cast<size_t>(std::max(1, waiting));
    limits.head = std::chrono::seconds(head_seconds);
    limits.keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
    connections_ = new Connections(
        limits,
        [this, head_seconds](const Connections::Job& job) {
          t_head_seconds = head_seconds;
          return ServeOne(job);
        },
        [this] {
          if (StopRequested()) stop();
        });
    return connections_;
  }

 private:
  // Run by the accept loop for each new connection (Connections::enqueue):
  // the connection waits for its first request.
  bool process_and_close_socket(socket_t sock) override {
    // An answer's head and body go out as separate writes: with Nagle's
    // algorithm the body would wait for the client's delayed
    // acknowledgement of the head, some 40 ms on every kept-alive exchange.
    int yes = 1;
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (t_accepting && connections_ != nullptr) {
      connections_->Accept(sock);
    } else {
      ::close(sock);
    }
    return true;
  }

  // Serves the request that has arrived on `sock`, on a worker.
  After ServeOne(const Connections::Job& job) {
    const int sock = job.sock;
    const size_t served = job.served;
    t_socket = sock;
    t_close = false;
    t_whole_answer = false;
    t_gathered = job.gathered;
    t_continued = job.continued;
    // The head has arrived (and a short body with it) before a worker took
    // the request: reading it takes no longer than it had to arrive.
    t_read_deadline = Clock::now() + std::chrono::seconds(t_head_seconds);
    const bool close_connection = served + 1 >= keep_alive_max_count_;
    bool connection_closed = false;
    const bool ret = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& strm) {
          HeadWithBody out(strm, sock,
                           std::chrono::seconds(read_timeout_sec_) +
                               std::chrono::microseconds(read_timeout_usec_));
          const bool done = process_request(out, close_connection, connection_closed, nullptr);
          return out.Flush() && done;
        });
    t_socket = -1;
    if (t_close) return After::kDrain;
    if (!ret || connection_closed || close_connection || svr_sock_ == INVALID_SOCKET)
      return After::kClose;
    return After::kKeep;
  }

  std::atomic<bool> stop_requested_{false};
  Connections* connections_ = nullptr;  // owned by the accept loop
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
  if (bound > 0) {
    Of(s).WidenBacklog();
    return bound;
  }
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
  const int head_seconds = options->header_timeout_sec;
  const int waiting = options->max_waiting;
  svr.new_task_queue = [&svr, threads, head_seconds, waiting] {
    return svr.NewConnections(threads, head_seconds, waiting);
  };
  svr.set_read_timeout(options->header_timeout_sec, 0);
  svr.set_payload_max_length(static_cast<size_t>(options->max_body) + 1);
  svr.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    t_refuse_body = false;
    if (UnknownCoding(req)) {
      RefuseCoding(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib reads the body of these methods itself, with no time limit
    // of ours: only one that arrived whole with its head is taken.
    if (!t_gathered && AnnouncesBody(req) &&
        (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS")) {
      res.status = 413;
      res.set_content("request body too large\n", "text/plain; charset=utf-8");
      res.set_header("Connection", "close");
      t_close = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    RequestView view(req, nullptr);
    kelto_httpd_answer answer{&res, false, {}, {}};
    uint64_t max_body = 0;
    if (handler->admit(handler->user, &view.c, &answer, &max_body)) {
      t_max_body = max_body;
      // Read on the worker, such a body would hold it for as long as its
      // client takes to send it, to a route (one that needs no token, say)
      // that takes only a few bytes.
      t_refuse_body = !t_gathered && AnnouncesBody(req) && max_body <= kGatheredBody;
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
        if (UnknownCoding(req)) {
          RefuseCoding(res);
          return res.status;
        }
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
    kelto_httpd_body body{nullptr, &req.body, t_max_body, -1, Clock::time_point::max(), false};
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
    // The body must arrive within the head's time and a second for each
    // MiB its route admits.
    const auto deadline = Clock::now() + std::chrono::seconds(t_head_seconds) +
                          std::chrono::seconds(t_max_body >> 20);
    kelto_httpd_body body{announced ? &reader : nullptr, &kNone, t_max_body, -1, deadline,
                          announced && t_refuse_body};
    t_read_deadline = deadline;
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
  if (b->longer) return b->end = KELTO_HTTPD_BODY_LONGER;
  const uint64_t room = b->limit + 1;
  uint64_t given = 0;
  int end = KELTO_HTTPD_BODY_WHOLE;
  auto give = [&](const char* data, size_t n) {
    if (Clock::now() > b->deadline) {
      end = KELTO_HTTPD_BODY_BROKEN;
      return false;
    }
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
