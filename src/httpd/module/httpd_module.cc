// The module that holds the HTTP server: the server of httpd/httpd_abi.h on
// Boost.Asio, its requests read and its answers framed by wire.h (Boost.Beast's
// parser). Nothing else of the program is linked in, and nothing of C++
// crosses its boundary.
//
// One thread (the one that calls `listen`) does every connection's input and
// output: accepting, waiting for heads and short bodies, writing answers,
// lingering before a close, and every deadline. A request takes a worker
// only once it has arrived (its head, and a body short enough to wait for),
// and gives it back as soon as its answer is handed over: answers are
// written by the connection's thread, so a client that reads slowly holds no
// worker (a streamed answer's producer never waits for its reader). A reader
// too slow to take what it is sent loses its connection: at a write
// deadline, or when too much of a streamed answer waits for it.
//
// Open connections are bounded in every state. A connection past the bound
// makes room by closing another: first one kept alive and idle between
// requests, then one lingering after its answer, then the one that has
// waited longest for its head or short body, then one whose request waits
// for a worker, and last the one whose answer has waited longest to be
// taken by its reader. Requests in a worker's hands are never closed for
// room; while every connection is, no more are accepted until one ends.

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpd/httpd_abi.h"
#include "httpd/module/wire.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = kelto::httpd::wire;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A body announced to hold at most this many bytes (or chunks that end
// within it) is waited for before a worker takes its request.
constexpr size_t kShortBody = KELTO_HTTPD_SHORT_BODY;
// While a short body is waited for, a chunk's framing (its size line, or
// the trailers) longer than this is not: the request goes to a worker,
// which reads the rest for a route that takes more than a short body.
constexpr size_t kMaxFraming = 1024;
// The most read from a connection at once.
constexpr size_t kReadSize = 64 << 10;
// A connection's bytes not taken yet may not grow past this (a head, or a
// chunk's framing, is never longer).
constexpr size_t kMaxPending = wire::kMaxHead + kReadSize;
// A kept-alive connection waits this long for its next request's first
// byte, and serves this many requests.
constexpr auto kKeepAlive = 5s;
constexpr int kKeepAliveMax = 5;
constexpr std::string_view kKeepAliveField = "timeout=5, max=5";
// A connection closed after its answer first reads and drops what its
// client still sends (closing at once would reset it, and a reset can
// discard the answer before the client has read it): for at most this long
// and this much.
constexpr auto kLinger = 2s;
constexpr size_t kMaxLinger = size_t{64} << 20;
// A streamed answer's producer never waits for its reader: a reader that
// leaves more than this of it waiting to go out (beyond what the connection
// itself holds) is taken as too slow and loses its connection.
constexpr size_t kStreamBacklog = 1 << 20;
// Once serving stops, answers still being written have at most this long.
constexpr auto kStopGrace = 5s;

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

kelto_httpd_text Text(const std::string& s) { return {s.data(), s.size()}; }
std::string Str(kelto_httpd_text t) { return std::string(t.data, t.size); }

// How long writing `bytes` may take: the head's time, and a second more for
// each MiB.
Clock::duration WriteTime(std::chrono::seconds head, size_t bytes) {
  return head + std::chrono::seconds(bytes >> 20);
}

class Server;
struct Conn;

// One request between its connection and the worker that serves it. The
// fields above `mu` are set before a worker takes it and read-only after;
// the rest is shared with the connection's thread under `mu`.
struct Exchange {
  // Its connection, for handing work to the connection's thread, where it
  // is checked to still be this exchange's.
  std::weak_ptr<Conn> conn;
  wire::RequestHead head;
  std::string remote;
  int socket = -1;
  // Its body, if any, was short and had arrived whole before a worker took
  // it.
  bool gathered = false;
  // Requests the connection served before this one.
  int served = 0;

  std::mutex mu;
  std::condition_variable cv;
  enum class Hand { kQueued, kTaken, kDropped };
  Hand hand = Hand::kQueued;
  std::string body;         // body bytes read, not yet given to the worker
  bool body_ended = false;  // nothing more of the body comes
  bool body_whole = false;  // ... because it was read to its end
  bool reading = false;     // a read of the body is under way
  bool continued = false;   // the client was asked for its body
  size_t unsent = 0;        // answer bytes handed over, not yet written
  bool gone = false;        // the connection failed or was closed
  // The worker's own: it has handed over the end of the answer.
  bool handed = false;
};

}  // namespace

struct kelto_httpd_answer {
  int status = 200;
  std::vector<wire::Field> fields;
  std::string content_type;
  std::string body;
  std::optional<kelto_httpd_stream> stream;
  bool in_handle = false;
};

struct kelto_httpd_writer {
  Server* server;
  Exchange* ex;
  bool gone;
};

struct kelto_httpd_body {
  Server* server;
  Exchange* ex;
  uint64_t limit;
  // The body is known to be longer than `limit` without reading it.
  bool longer;
  int end;  // a KELTO_HTTPD_BODY_ value once read, -1 before
};

namespace {

// One connection, on the connection thread only.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Phase {
    kHead,     // waiting for a request's head (its first byte has come, or
               // it is the connection's first request)
    kIdle,     // kept alive, waiting for the next request's first byte
    kGather,   // the head is here, a short body is waited for
    kQueued,   // waiting for a worker
    kWorker,   // in a worker's hands
    kWriting,  // the answer is whole; what is left of it is being written
    kLinger,   // answered, reading what the client still sends, then closed
    kClosed,
  };

  Conn(Server& s, tcp::socket sock)
      : server(s),
        socket(std::move(sock)),
        read_timer(socket.get_executor()),
        write_timer(socket.get_executor()),
        buf(kMaxPending) {}

  Server& server;
  tcp::socket socket;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  beast::flat_buffer buf;  // bytes received and not taken yet
  std::string remote;
  std::list<std::shared_ptr<Conn>>::iterator at;  // in the server's list

  Phase phase = Phase::kHead;
  // When it came to its phase, and when the write under way began: of
  // those the bound may close, the one that has waited longest goes.
  Clock::time_point since;
  Clock::time_point write_since;
  int served = 0;

  // The request being read or served.
  std::unique_ptr<wire::RequestReader> reader;
  std::string gathered;  // a short body's bytes, read before a worker
  bool continued = false;
  std::shared_ptr<Exchange> ex;
  std::optional<Clock::time_point> body_deadline;

  bool reading = false;
  uint64_t read_gen = 0;  // tells a read deadline's wake-up from a stale one
  bool writing = false;
  std::deque<std::string> out;
  std::vector<std::string> batch;  // being written
  // The worker has handed over the whole answer (or there is none to wait
  // for); after it has gone out the connection goes on or closes.
  bool answered = false;
  bool close_after = false;
  // Closed for room or failed while a worker held it: it is closed for good
  // once the worker lets it go.
  bool leaving = false;
  size_t lingered = 0;
};

class Server {
 public:
  Server() : acceptor_(io_), retry_(io_) {}

  int Bind(const char* host, int port, std::string* why);
  int Listen(const kelto_httpd_options* options, const kelto_httpd_handler* handler);
  void Stop() {
    stop_requested_ = true;
    asio::post(io_, [this] { BeginStop(); });
  }

  // The worker's side.
  int ReadBody(kelto_httpd_body* b, kelto_httpd_take take, void* user);
  int Write(kelto_httpd_writer* w, const char* data, size_t size);

 private:
  friend struct Conn;

  // Connections (the connection thread).
  void Accept();
  void Add(std::shared_ptr<Conn> c);
  void Close(Conn& c);
  // A connection the bound may close, of the lowest rank and the longest
  // waiting; false when none may be.
  bool MakeRoom(const Conn* keep);
  int Rank(Conn& c);
  // Ends `c` for room or on a failure: closed at once unless a worker holds
  // it, in which case its exchange learns it is gone.
  void Drop(Conn& c);
  void BeginStop();
  void MaybeFinish();

  void BeginRequest(Conn& c, bool first);
  void OnHeadBytes(Conn& c);
  void Queue(Conn& c);
  void Refuse(Conn& c, wire::Refusal why);
  void Read(Conn& c);
  void OnRead(Conn& c, const boost::system::error_code& ec, size_t n);
  void SetReadDeadline(Conn& c, Clock::time_point at);
  void OnReadDeadline(Conn& c);
  void ReadBodyPiece(Conn& c, bool ask, Clock::time_point deadline);
  void OnBodyBytes(Conn& c);
  void EndBody(Conn& c, std::string piece, bool ended, bool whole);
  void Send(Conn& c, std::string bytes, bool last, bool close);
  void WriteNext(Conn& c);
  void AfterAnswer(Conn& c);
  void Linger(Conn& c);
  void LingerRead(std::shared_ptr<Conn> c);

  // Workers.
  void Work();
  void Serve(Exchange& ex);
  // Hands answer bytes to the connection; `last` once the worker is done
  // with the exchange.
  void Hand(Exchange& ex, std::string bytes, bool last, bool close);
  void Answer(Exchange& ex, kelto_httpd_answer& a, bool forced_close);

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;  // accepting again after a failure
  const kelto_httpd_options* options_ = nullptr;
  const kelto_httpd_handler* handler_ = nullptr;
  std::chrono::seconds head_time_{5};
  size_t bound_ = 512;

  // The connection thread only.
  std::list<std::shared_ptr<Conn>> conns_;
  size_t leaving_ = 0;  // of conns_, those closed for room that a worker holds
  bool accepting_ = false;
  bool stopping_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> winding_down_{false};  // serving stops: no more keep-alive

  // The requests that have arrived, for the workers.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<Exchange>> ready_;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

int Server::Bind(const char* host, int port, std::string* why) {
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto found = resolver.resolve(host, std::to_string(port),
                                tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (!ec && found.empty()) ec = asio::error::host_not_found;
  for (const auto& entry : found) {
    ec = {};
    tcp::acceptor a(io_);
    // Children the program starts never inherit the listener.
    const int fd = ::socket(entry.endpoint().protocol().family(),
                            SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      continue;
    }
    a.assign(entry.endpoint().protocol(), fd, ec);
    if (ec) ::close(fd);
    // Address reuse (a restart binds past connections still closing) but
    // never port sharing: a second server on a port in use must fail to
    // bind, not serve beside the first.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    // A burst of connections (slow clients, say) must not have the kernel
    // drop the next ones.
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    const int bound = a.local_endpoint(ec).port();
    if (ec) continue;
    acceptor_ = std::move(a);
    return bound;
  }
  std::string text = ec ? ec.message() : "cannot bind";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *why = text;
  return -1;
}

int Server::Listen(const kelto_httpd_options* options, const kelto_httpd_handler* handler) {
  if (stop_requested_) return 1;
  if (!acceptor_.is_open()) return 0;
  options_ = options;
  handler_ = handler;
  head_time_ = std::chrono::seconds(std::max(1, options->header_timeout_sec));
  bound_ = static_cast<size_t>(std::max(1, options->max_connections));
  work_.emplace(io_.get_executor());
  for (int i = 0; i < std::max(1, options->threads); ++i) workers_.emplace_back([this] { Work(); });
  Accept();
  io_.run();
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    quit_ = true;
  }
  queue_cv_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
  return 1;
}

// ---- Connections, on the connection thread.

void Server::Accept() {
  if (stopping_ || accepting_) return;
  // One past the bound at most: the newest connection waits to be given
  // room until some connection ends.
  if (conns_.size() - leaving_ > bound_) return;
  accepting_ = true;
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    accepting_ = false;
    if (stopping_ || ec == asio::error::operation_aborted) return;
    // Children the program starts never inherit a connection.
    const int fd =
        ec ? -1
           : ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (!ec &&
          (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
        return Accept();
      // Out of descriptors, say: try again shortly rather than spin.
      retry_.expires_after(100ms);
      retry_.async_wait([this](const boost::system::error_code& e) {
        if (!e) Accept();
      });
      return;
    }
    boost::system::error_code ignored;
    tcp::socket sock(io_);
    sock.assign(acceptor_.local_endpoint(ignored).protocol(), fd, ignored);
    if (!sock.is_open()) {
      ::close(fd);
      return Accept();
    }
    // An answer's head and body may go out as separate writes: with Nagle's
    // algorithm the second would wait for the client's delayed
    // acknowledgement of the first.
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    c->remote = c->socket.remote_endpoint(ignored).address().to_string();
    Add(c);
    if (conns_.size() - leaving_ > bound_) MakeRoom(c.get());
    BeginRequest(*c, true);
    Accept();
  });
}

void Server::Add(std::shared_ptr<Conn> c) {
  conns_.push_front(c);
  c->at = conns_.begin();
}

void Server::Close(Conn& c) {
  if (c.phase == Conn::Phase::kClosed) return;
  c.phase = Conn::Phase::kClosed;
  ++c.read_gen;
  c.read_timer.cancel();
  c.write_timer.cancel();
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
  if (c.ex) {
    {
      std::lock_guard<std::mutex> lock(c.ex->mu);
      c.ex->gone = true;
    }
    c.ex->cv.notify_all();
    c.ex.reset();
  }
  if (c.leaving) --leaving_;
  auto keep = c.shared_from_this();  // the list may hold the last reference
  conns_.erase(c.at);
  if (stopping_) {
    MaybeFinish();
  } else {
    Accept();
  }
}

int Server::Rank(Conn& c) {
  switch (c.phase) {
    case Conn::Phase::kIdle:
      return 0;
    case Conn::Phase::kLinger:
      return 1;
    case Conn::Phase::kHead:
    case Conn::Phase::kGather:
      return 2;
    case Conn::Phase::kQueued:
      return 3;
    case Conn::Phase::kWorker:
    case Conn::Phase::kWriting:
      return c.writing && !c.leaving ? 4 : -1;
    case Conn::Phase::kClosed:
      return -1;
  }
  return -1;
}

bool Server::MakeRoom(const Conn* keep) {
  for (;;) {
    Conn* pick = nullptr;
    int pick_rank = 0;
    for (const auto& c : conns_) {
      if (c.get() == keep) continue;
      const int rank = Rank(*c);
      if (rank < 0) continue;
      const auto waited = [rank](const Conn& x) { return rank == 4 ? x.write_since : x.since; };
      if (pick == nullptr || rank < pick_rank ||
          (rank == pick_rank && waited(*c) < waited(*pick))) {
        pick = c.get();
        pick_rank = rank;
      }
    }
    if (pick == nullptr) return false;
    if (pick->phase == Conn::Phase::kQueued) {
      // A worker may have taken it meanwhile: then it stays.
      std::unique_lock<std::mutex> lock(pick->ex->mu);
      if (pick->ex->hand != Exchange::Hand::kQueued) {
        pick->phase = Conn::Phase::kWorker;
        continue;
      }
      pick->ex->hand = Exchange::Hand::kDropped;
      lock.unlock();
      Drop(*pick);
      return true;
    }
    Drop(*pick);
    return true;
  }
}

void Server::Drop(Conn& c) {
  // The connection is cut, not closed in good order: what is still on its
  // way to the client is dropped with it.
  boost::system::error_code ignored;
  c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  bool held = c.phase == Conn::Phase::kWorker;
  if (c.phase == Conn::Phase::kQueued && c.ex) {
    // No worker takes it now, unless one has already.
    std::lock_guard<std::mutex> lock(c.ex->mu);
    if (c.ex->hand == Exchange::Hand::kQueued) c.ex->hand = Exchange::Hand::kDropped;
    held = c.ex->hand == Exchange::Hand::kTaken;
  }
  if (!held || c.answered) {
    Close(c);
    return;
  }
  if (c.leaving) return;
  // A worker holds the exchange and the socket the program watches: the
  // socket is shut (the watch and every write see it) and closed once the
  // worker lets go.
  c.leaving = true;
  ++leaving_;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.cancel(ignored);
  if (c.ex) {
    {
      std::lock_guard<std::mutex> lock(c.ex->mu);
      c.ex->gone = true;
      c.ex->reading = false;
    }
    c.ex->cv.notify_all();
  }
  if (!stopping_) Accept();
}

void Server::BeginStop() {
  if (stopping_) return;
  stopping_ = true;
  winding_down_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  std::vector<std::shared_ptr<Conn>> all(conns_.begin(), conns_.end());
  for (const auto& c : all) {
    switch (c->phase) {
      case Conn::Phase::kWorker:
        break;  // the request's context ends; its answer goes out, then it closes
      case Conn::Phase::kWriting:
        if (c->writing) {
          c->write_timer.expires_after(kStopGrace);
          c->write_timer.async_wait([this, c](const boost::system::error_code& e) {
            if (!e) Drop(*c);
          });
        }
        break;
      case Conn::Phase::kQueued: {
        std::unique_lock<std::mutex> lock(c->ex->mu);
        if (c->ex->hand != Exchange::Hand::kQueued) {
          c->phase = Conn::Phase::kWorker;
          break;
        }
        c->ex->hand = Exchange::Hand::kDropped;
        lock.unlock();
        Close(*c);
        break;
      }
      default:
        Close(*c);
        break;
    }
  }
  MaybeFinish();
}

void Server::MaybeFinish() {
  if (!stopping_ || !conns_.empty()) return;
  work_.reset();
  io_.stop();
}

void Server::BeginRequest(Conn& c, bool first) {
  c.reader = std::make_unique<wire::RequestReader>();
  c.gathered.clear();
  c.continued = false;
  c.answered = false;
  c.close_after = false;
  c.body_deadline.reset();
  c.since = Clock::now();
  if (first) {
    c.phase = Conn::Phase::kHead;
    SetReadDeadline(c, c.since + head_time_);
  } else {
    c.phase = Conn::Phase::kIdle;
    SetReadDeadline(c, c.since + kKeepAlive);
  }
  OnHeadBytes(c);  // a request sent along with the last one is here already
}

void Server::OnHeadBytes(Conn& c) {
  if (c.buf.size() > 0) {
    if (c.phase == Conn::Phase::kIdle) {
      // The next request has begun: its head has its time from now.
      c.phase = Conn::Phase::kHead;
      c.since = Clock::now();
      SetReadDeadline(c, c.since + head_time_);
    }
    const auto data = c.buf.cdata();
    const size_t used =
        c.reader->Take({static_cast<const char*>(data.data()), data.size()}, &c.gathered);
    c.buf.consume(used);
    if (c.reader->refusal() != wire::Refusal::kNone) return Refuse(c, c.reader->refusal());
    if (c.reader->HeadDone()) {
      const wire::RequestHead& head = c.reader->head();
      if (c.phase == Conn::Phase::kHead) {
        if (c.reader->Done() || (head.content_length && *head.content_length > kShortBody))
          return Queue(c);
        c.phase = Conn::Phase::kGather;
        if (head.expect_continue) {
          // The client waits to be asked for its body.
          c.continued = true;
          Send(c, std::string(wire::kContinue), false, false);
        }
      }
      // A short body (or chunks that may end within one) is waited for,
      // unless it turns out longer or its framing runs long.
      if (c.reader->Done() || c.reader->announced_bytes() > kShortBody ||
          c.buf.size() > kMaxFraming)
        return Queue(c);
    }
  }
  Read(c);
}

void Server::Queue(Conn& c) {
  c.phase = Conn::Phase::kQueued;
  c.since = Clock::now();
  ++c.read_gen;
  c.read_timer.cancel();
  auto ex = std::make_shared<Exchange>();
  ex->conn = c.shared_from_this();
  ex->head = c.reader->head();
  ex->remote = c.remote;
  ex->socket = c.socket.native_handle();
  ex->gathered = c.reader->Done() && c.reader->announced_bytes() <= kShortBody;
  ex->served = c.served;
  ex->body = std::move(c.gathered);
  c.gathered.clear();
  ex->body_ended = ex->body_whole = c.reader->Done();
  ex->continued = c.continued;
  c.ex = ex;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    ready_.push_back(std::move(ex));
  }
  queue_cv_.notify_one();
}

void Server::Refuse(Conn& c, wire::Refusal why) {
  // Nothing of the connection can be read as a request any more.
  ++c.read_gen;
  c.read_timer.cancel();
  c.phase = Conn::Phase::kWriting;
  Send(c, wire::RefusalAnswer(why), true, true);
}

void Server::Read(Conn& c) {
  if (c.reading || c.phase == Conn::Phase::kClosed) return;
  const size_t room = c.buf.max_size() - c.buf.size();
  if (room == 0) {
    // Framing that never ends (a head is refused long before).
    if (c.phase == Conn::Phase::kWorker) return EndBody(c, {}, true, false);
    return Refuse(c, wire::Refusal::kMalformed);
  }
  c.reading = true;
  c.socket.async_read_some(
      c.buf.prepare(std::min(kReadSize, room)),
      [this, self = c.shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->reading = false;
        OnRead(*self, ec, n);
      });
}

void Server::OnRead(Conn& c, const boost::system::error_code& ec, size_t n) {
  if (c.phase == Conn::Phase::kClosed) return;
  if (!ec) c.buf.commit(n);
  switch (c.phase) {
    case Conn::Phase::kHead:
    case Conn::Phase::kIdle:
    case Conn::Phase::kGather:
      if (ec) return Close(c);  // the client went, or its time ran out
      return OnHeadBytes(c);
    case Conn::Phase::kWorker:
      if (ec) return EndBody(c, {}, true, false);
      return OnBodyBytes(c);
    default:
      return;
  }
}

void Server::SetReadDeadline(Conn& c, Clock::time_point at) {
  const uint64_t gen = ++c.read_gen;
  c.read_timer.expires_at(at);
  c.read_timer.async_wait(
      [this, self = c.shared_from_this(), gen](const boost::system::error_code& ec) {
        if (ec || gen != self->read_gen) return;
        OnReadDeadline(*self);
      });
}

void Server::OnReadDeadline(Conn& c) {
  switch (c.phase) {
    case Conn::Phase::kHead:
    case Conn::Phase::kIdle:
    case Conn::Phase::kGather:
    case Conn::Phase::kLinger:
      return Close(c);
    case Conn::Phase::kWorker: {
      // The body did not arrive in its time: its reading ends broken, and
      // the read under way with it.
      boost::system::error_code ignored;
      c.socket.cancel(ignored);
      if (!c.reading) EndBody(c, {}, true, false);
      return;
    }
    default:
      return;
  }
}

// A worker asks for more of the body (and, when the client waits to be
// asked, asks it first).
void Server::ReadBodyPiece(Conn& c, bool ask, Clock::time_point deadline) {
  if (c.phase != Conn::Phase::kWorker || !c.ex) return;
  if (ask) Send(c, std::string(wire::kContinue), false, false);
  if (!c.body_deadline) {
    c.body_deadline = deadline;
    SetReadDeadline(c, deadline);
  }
  OnBodyBytes(c);
}

void Server::OnBodyBytes(Conn& c) {
  std::string piece;
  if (c.buf.size() > 0) {
    const auto data = c.buf.cdata();
    c.buf.consume(c.reader->Take({static_cast<const char*>(data.data()), data.size()}, &piece));
  }
  if (c.reader->refusal() != wire::Refusal::kNone) return EndBody(c, std::move(piece), true, false);
  if (c.reader->Done()) return EndBody(c, std::move(piece), true, true);
  if (!piece.empty()) return EndBody(c, std::move(piece), false, false);
  Read(c);
}

void Server::EndBody(Conn& c, std::string piece, bool ended, bool whole) {
  if (!c.ex) return;
  if (ended) {
    ++c.read_gen;
    c.read_timer.cancel();
  }
  {
    std::lock_guard<std::mutex> lock(c.ex->mu);
    c.ex->body += piece;
    c.ex->reading = false;
    if (ended) {
      c.ex->body_ended = true;
      c.ex->body_whole = whole;
    }
  }
  c.ex->cv.notify_all();
}

void Server::Send(Conn& c, std::string bytes, bool last, bool close) {
  if (c.phase == Conn::Phase::kClosed) return;
  if (last) {
    c.answered = true;
    c.close_after = c.close_after || close;
    if (c.phase == Conn::Phase::kWorker || c.phase == Conn::Phase::kQueued)
      c.phase = Conn::Phase::kWriting;
  }
  if (c.leaving) {
    if (last) Close(c);
    return;
  }
  if (!bytes.empty()) c.out.push_back(std::move(bytes));
  WriteNext(c);
  if (last && !c.writing) AfterAnswer(c);
}

void Server::WriteNext(Conn& c) {
  if (c.writing || c.out.empty()) return;
  c.writing = true;
  c.write_since = Clock::now();
  c.batch.assign(std::make_move_iterator(c.out.begin()), std::make_move_iterator(c.out.end()));
  c.out.clear();
  std::vector<asio::const_buffer> buffers;
  size_t total = 0;
  for (const std::string& b : c.batch) {
    buffers.emplace_back(b.data(), b.size());
    total += b.size();
  }
  // A reader too slow to take what it is sent loses its connection; none
  // of it holds a worker.
  c.write_timer.expires_after(stopping_ ? kStopGrace : WriteTime(head_time_, total));
  c.write_timer.async_wait(
      [this, self = c.shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->phase == Conn::Phase::kClosed || !self->writing) return;
        Drop(*self);
      });
  asio::async_write(
      c.socket, buffers,
      [this, self = c.shared_from_this(), total](const boost::system::error_code& ec, size_t) {
        Conn& c = *self;
        c.writing = false;
        c.batch.clear();
        c.write_timer.cancel();
        if (c.phase == Conn::Phase::kClosed) return;
        if (c.ex) {
          {
            std::lock_guard<std::mutex> lock(c.ex->mu);
            c.ex->unsent -= std::min(c.ex->unsent, total);
            if (ec) c.ex->gone = true;
          }
          c.ex->cv.notify_all();
        }
        if (ec) return Drop(c);
        if (!c.out.empty()) return WriteNext(c);
        if (c.answered) AfterAnswer(c);
      });
}

void Server::AfterAnswer(Conn& c) {
  if (c.phase != Conn::Phase::kWriting) return;
  c.ex.reset();
  if (stopping_) return Close(c);
  if (c.close_after || !c.reader || !c.reader->Done()) return Linger(c);
  ++c.served;
  BeginRequest(c, false);
}

void Server::Linger(Conn& c) {
  c.phase = Conn::Phase::kLinger;
  c.since = Clock::now();
  c.lingered = 0;
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  SetReadDeadline(c, c.since + kLinger);
  c.buf.consume(c.buf.size());
  LingerRead(c.shared_from_this());
}

void Server::LingerRead(std::shared_ptr<Conn> c) {
  c->socket.async_read_some(c->buf.prepare(kReadSize),
                            [this, c](const boost::system::error_code& ec, size_t n) {
                              if (c->phase != Conn::Phase::kLinger) return;
                              c->lingered += n;
                              if (ec || c->lingered >= kMaxLinger) return Close(*c);
                              LingerRead(c);
                            });
}

// ---- Workers.

void Server::Work() {
  for (;;) {
    std::shared_ptr<Exchange> ex;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return quit_ || !ready_.empty(); });
      if (quit_) return;
      ex = std::move(ready_.front());
      ready_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lock(ex->mu);
      if (ex->hand == Exchange::Hand::kDropped) continue;
      ex->hand = Exchange::Hand::kTaken;
    }
    asio::post(io_, [ex] {
      auto c = ex->conn.lock();
      if (c && c->ex == ex && c->phase == Conn::Phase::kQueued) c->phase = Conn::Phase::kWorker;
    });
    try {
      Serve(*ex);
    } catch (...) {
      // Out of memory, say: the connection ends without an answer.
      if (!ex->handed) Hand(*ex, {}, true, true);
    }
  }
}

// A request as the boundary carries it, with the storage its views use.
struct RequestView {
  std::string path;
  std::vector<wire::Field> params;
  std::vector<kelto_httpd_field> headers;
  std::vector<kelto_httpd_field> param_views;
  kelto_httpd_request c = {};

  explicit RequestView(const Exchange& ex) {
    wire::SplitTarget(ex.head.target, &path, &params);
    for (const auto& [k, v] : ex.head.fields) headers.push_back({Text(k), Text(v)});
    for (const auto& [k, v] : params) param_views.push_back({Text(k), Text(v)});
    c.method = Text(ex.head.method);
    c.path = Text(path);
    c.remote_addr = Text(ex.remote);
    c.headers = headers.data();
    c.header_count = headers.size();
    c.params = param_views.data();
    c.param_count = param_views.size();
    c.socket = ex.socket;
  }
};

bool Bodiless(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

void Server::Serve(Exchange& ex) {
  RequestView view(ex);
  kelto_httpd_answer answer;
  const bool announced = ex.head.HasBody();
  // A body these methods do not carry is taken only when it came whole
  // with its head.
  if (announced && !ex.gathered && Bodiless(ex.head.method)) {
    answer.status = 413;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "request body too large\n";
    return Answer(ex, answer, true);
  }
  uint64_t max_body = 0;
  if (!handler_->admit(handler_->user, &view.c, &answer, &max_body)) {
    // A body left unread ends the connection: what follows could not be
    // told from the next request.
    return Answer(ex, answer, announced);
  }
  max_body = std::min(max_body, options_->max_body);
  // A body that did not arrive whole with its head, to a route that takes
  // no more than such a body, is refused unread: read on a worker, it would
  // hold it for as long as its client takes to send it.
  kelto_httpd_body body{this, &ex, max_body, announced && !ex.gathered && max_body <= kShortBody,
                        -1};
  view.c.body = &body;
  answer.in_handle = true;
  handler_->handle(handler_->user, &view.c, &answer);
  Answer(ex, answer, false);
}

void Server::Answer(Exchange& ex, kelto_httpd_answer& a, bool forced_close) {
  bool whole_body;
  {
    std::lock_guard<std::mutex> lock(ex.mu);
    whole_body = ex.body_whole;
  }
  const bool head_only = ex.head.method == "HEAD";
  // The connection ends after the answer when the client asks, after its
  // last kept-alive request, or when serving stops; and when what follows
  // the request cannot be read as the next (its body was not read to its
  // end).
  const bool ending = (ex.head.version >= 11 && !ex.head.keep_alive) ||
                      ex.served + 1 >= kKeepAliveMax || winding_down_;
  const bool cut = forced_close || !whole_body;
  std::vector<wire::Field> fields = std::move(a.fields);
  if (ending) {
    fields.emplace_back("Connection", "close");
  } else {
    fields.emplace_back("Keep-Alive", kKeepAliveField);
    if (cut) fields.emplace_back("Connection", "close");
  }
  const bool close = ending || cut || ex.head.version < 11;
  if (head_only) fields.emplace_back("Accept-Ranges", "bytes");

  if (!a.stream || !a.in_handle) {
    if (!a.content_type.empty() || !a.body.empty())
      fields.emplace_back("Content-Type", a.content_type.empty() ? "text/plain" : a.content_type);
    fields.emplace_back("Content-Length", std::to_string(a.body.size()));
    std::string bytes = wire::AnswerHead(a.status, std::move(fields));
    if (!head_only) bytes += a.body;
    return Hand(ex, std::move(bytes), true, close);
  }
  const kelto_httpd_stream stream = *a.stream;
  fields.emplace_back("Content-Type",
                      a.content_type.empty() ? "application/octet-stream" : a.content_type);
  fields.emplace_back("Transfer-Encoding", "chunked");
  std::string head = wire::AnswerHead(a.status, std::move(fields));
  if (head_only) {
    stream.release(stream.user);
    return Hand(ex, std::move(head), true, close);
  }
  Hand(ex, std::move(head), false, close);
  kelto_httpd_writer writer{this, &ex, false};
  stream.produce(stream.user, kelto_httpd_api_v1(), &writer);
  stream.release(stream.user);
  Hand(ex, writer.gone ? std::string() : std::string("0\r\n\r\n"), true, close || writer.gone);
}

void Server::Hand(Exchange& ex, std::string bytes, bool last, bool close) {
  {
    std::lock_guard<std::mutex> lock(ex.mu);
    if (ex.gone) bytes.clear();
    ex.unsent += bytes.size();
  }
  if (last) ex.handed = true;
  if (bytes.empty() && !last) return;
  asio::post(io_, [this, conn = ex.conn.lock(), ex = &ex, bytes = std::move(bytes), last,
                   close]() mutable {
    if (conn && conn->ex.get() == ex) Send(*conn, std::move(bytes), last, close);
  });
}

int Server::Write(kelto_httpd_writer* w, const char* data, size_t size) {
  if (w->gone) return 0;
  if (size == 0) return 1;
  Exchange& ex = *w->ex;
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  std::string chunk;
  chunk.reserve(static_cast<size_t>(n) + size + 2);
  chunk.append(line, static_cast<size_t>(n)).append(data, size).append("\r\n");
  Hand(ex, std::move(chunk), false, false);
  bool cut = false;
  {
    std::lock_guard<std::mutex> lock(ex.mu);
    if (!ex.gone && ex.unsent > kStreamBacklog) ex.gone = cut = true;
    w->gone = ex.gone;
  }
  if (cut) {
    asio::post(io_, [this, conn = ex.conn.lock(), ex = &ex] {
      if (conn && conn->ex.get() == ex) Drop(*conn);
    });
  }
  return w->gone ? 0 : 1;
}

int Server::ReadBody(kelto_httpd_body* b, kelto_httpd_take take, void* user) {
  if (b->end >= 0) return KELTO_HTTPD_BODY_BROKEN;
  if (b->longer) return b->end = KELTO_HTTPD_BODY_LONGER;
  Exchange& ex = *b->ex;
  const uint64_t room = b->limit + 1;
  uint64_t given = 0;
  // The body must arrive within the head's time and a second for each MiB
  // its route admits.
  const Clock::time_point deadline =
      Clock::now() + head_time_ + std::chrono::seconds(b->limit >> 20);
  int end = KELTO_HTTPD_BODY_WHOLE;
  for (;;) {
    std::string piece;
    bool ended, whole;
    {
      std::unique_lock<std::mutex> lock(ex.mu);
      if (ex.body.empty() && !ex.body_ended && !ex.gone && !ex.reading) {
        ex.reading = true;
        const bool ask = ex.head.expect_continue && !ex.continued;
        ex.continued = true;
        asio::post(io_, [this, conn = ex.conn.lock(), ex = &ex, ask, deadline] {
          if (conn && conn->ex.get() == ex) ReadBodyPiece(*conn, ask, deadline);
        });
      }
      ex.cv.wait(lock, [&] { return !ex.body.empty() || ex.body_ended || ex.gone; });
      piece.swap(ex.body);
      ended = ex.body_ended || ex.gone;
      whole = ex.body_whole && !ex.gone;
    }
    if (!piece.empty()) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), room - given));
      if (take(user, piece.data(), k) == 0) {
        end = KELTO_HTTPD_BODY_STOPPED;
        break;
      }
      given += k;
      if (given >= room) {
        end = KELTO_HTTPD_BODY_LONGER;
        break;
      }
      // What came with the end is given before the end counts.
      if (!ended) continue;
    }
    if (ended) {
      if (!whole) end = KELTO_HTTPD_BODY_BROKEN;
      break;
    }
  }
  b->end = end;
  return end;
}

// ---- The boundary.

kelto_httpd_server* Create() { return reinterpret_cast<kelto_httpd_server*>(new Server()); }
Server& Of(kelto_httpd_server* s) { return *reinterpret_cast<Server*>(s); }

void Destroy(kelto_httpd_server* s) { delete &Of(s); }

int Bind(kelto_httpd_server* s, const char* host, int port, char* why, size_t why_size) {
  std::string text;
  const int bound = Of(s).Bind(host, port, &text);
  if (bound > 0) return bound;
  if (why_size > 0) {
    const size_t n = std::min(text.size(), why_size - 1);
    std::memcpy(why, text.data(), n);
    why[n] = '\0';
  }
  return -1;
}

int Listen(kelto_httpd_server* s, const kelto_httpd_options* options,
           const kelto_httpd_handler* handler) {
  return Of(s).Listen(options, handler);
}

void Stop(kelto_httpd_server* s) { Of(s).Stop(); }

void SetStatus(kelto_httpd_answer* a, int status) { a->status = status; }

void AddHeader(kelto_httpd_answer* a, kelto_httpd_text name, kelto_httpd_text value) {
  std::string n = Str(name);
  if (SameText(n, "Content-Type")) {
    a->content_type = Str(value);
    return;
  }
  a->fields.emplace_back(std::move(n), Str(value));
}

void SetBody(kelto_httpd_answer* a, kelto_httpd_text body) { a->body = Str(body); }

void SetStream(kelto_httpd_answer* a, kelto_httpd_stream stream) {
  if (!a->in_handle) {
    stream.release(stream.user);
    return;
  }
  if (a->stream) a->stream->release(a->stream->user);
  a->stream = stream;
}

int ReadBody(kelto_httpd_body* b, kelto_httpd_take take, void* user) {
  return b->server->ReadBody(b, take, user);
}

int Write(kelto_httpd_writer* w, const char* data, size_t size) {
  return w->server->Write(w, data, size);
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
