// The server module's connections as clients of every kind meet them: one
// bound on open connections whatever state they are in, requests sent
// together answered in order, framing HTTP/1.1 refuses refused, and readers
// too slow to take their answers holding no worker.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "httpd/router.h"
#include "httpd/served.h"
#include "testing/testing.h"

namespace kelto::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string HostOf(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The status of the first answer in `got`, or 0.
int StatusOf(const std::string& got) {
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

// A body of 8 MiB, more than a connection's buffers hold.
const std::string& Big() {
  static const std::string big(8 << 20, 'b');
  return big;
}

// A connection with a small receive buffer, so that an answer longer than
// the socket buffers waits on the server's side for it to be read.
int ConnectNarrow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Routes behind the guard and the token, as the program's servers have
// them: a quick answer, a long one, a page that needs no token and an
// upload that takes a large body.
Router TokenedRoutes() {
  Router r;
  r.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("page", "text/html");
  });
  r.Handle("GET", "/api/ping", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("pong", "text/plain");
  });
  r.Handle("GET", "/api/big", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent(Big(), "text/plain");
  });
  r.Handle(
      "POST", "/api/upload",
      [](const HttpRequest& req, HttpResponse& res) {
        res.status = 200;
        res.SetContent(std::to_string(req.body.size()), "text/plain");
      },
      64 << 20);
  return r;
}

// A client with the token that connects, writes its request 50 ms later
// and reads the answer: its status, and how long it took from the write.
struct Answered {
  int status = 0;
  std::chrono::milliseconds took{0};
};
Answered TokenedPing(int port) {
  Answered a;
  const int fd = Connect(port);
  if (fd < 0) return a;
  std::this_thread::sleep_for(50ms);  // the client's own pace
  const std::string request = "GET /api/ping HTTP/1.1\r\n" + HostOf(port) +
                              "Authorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const std::string got = ReadUntilQuiet(fd, 5s);
    a.status = StatusOf(got);
  }
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::close(fd);
  return a;
}

// Twice the bound's worth of connections of one kind, each brought to the
// state it holds the server in.
struct Holding {
  const char* name;
  // Opens one connection and brings it to its state; gives its descriptor.
  std::function<int(int port)> open;
};

TEST(ConnectionsTest, OneBoundInEveryStateAndTokenedRequestsServed) {
  constexpr int kBound = 8;
  // Deadlines far away: only the bound closes a connection here.
  Served s(TokenedRoutes(),
           ServedOptions{
               .threads = 4, .header_timeout_sec = 60, .max_connections = kBound, .token = kToken});
  const int port = s.port();
  const std::string host = HostOf(port);
  const std::vector<Holding> kinds = {
      {"slow heads",
       [&](int p) {
         const int fd = Connect(p);
         const std::string part = "GET /api/ping HTTP/1.1\r\n" + host + "X-Slow: a";
         (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
         return fd;
       }},
      {"lingering after a refusal",
       [&](int p) {
         // No token, and a large body announced that never comes: refused,
         // then the server reads what might still come before it closes.
         const int fd = Connect(p);
         const std::string head =
             "POST /api/upload HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
         (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
         kelto::testing::WaitUntil([&] { return Readable(fd); });
         return fd;
       }},
      {"kept alive, next request begun",
       [&](int p) {
         const int fd = Connect(p);
         const std::string page = "GET / HTTP/1.1\r\n" + host + "\r\n";
         (void)!::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
         kelto::testing::WaitUntil([&] { return Readable(fd); });
         char buf[4096];
         (void)!::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
         (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
         return fd;
       }},
      {"slow readers",
       [&](int p) {
         const int fd = ConnectNarrow(p);
         const std::string get =
             "GET /api/big HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken + "\r\n\r\n";
         (void)!::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
         kelto::testing::WaitUntil([&] { return Readable(fd); });
         return fd;
       }},
  };
  // The server's listener, the connection it has just accepted beyond the
  // bound, and a duplicate of a served request's socket the program watches.
  constexpr int kSlack = 3;
  for (const Holding& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<int> held;
    for (int i = 0; i < 2 * kBound; ++i) {
      const int fd = kind.open(port);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      EXPECT_LE(DescriptorsOnPort(port), kBound + kSlack) << i;
    }
    for (int round = 0; round < 3; ++round) {
      const Answered a = TokenedPing(port);
      EXPECT_EQ(a.status, 200) << round;
      EXPECT_LT(a.took, 1s) << round;
      EXPECT_LE(DescriptorsOnPort(port), kBound + kSlack) << round;
    }
    for (int fd : held) ::close(fd);
  }
}

// Requests sent in one write are each answered, in order, at once.
TEST(ConnectionsTest, RequestsSentTogetherAreAnsweredInOrder) {
  Router r;
  r.Handle("GET", "/first", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("first", "text/plain");
  });
  r.Handle("GET", "/second", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("second", "text/plain");
  });
  r.Handle("POST", "/first", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.SetContent("first " + std::to_string(req.body.size()), "text/plain");
  });
  Served s(std::move(r), 4);
  const std::string host = "Host: x\r\n";
  const std::string second = "GET /second HTTP/1.1\r\n" + host + "\r\n";
  const std::string long_body(6000, 'x');
  struct Case {
    const char* what;
    std::string first;
    std::string first_answer;
  } cases[] = {
      {"GET after GET", "GET /first HTTP/1.1\r\n" + host + "\r\n", "first"},
      {"GET after a POST with a body",
       "POST /first HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", "first 5"},
      {"more than 4 KiB read ahead",
       "POST /first HTTP/1.1\r\n" + host + "Content-Length: 6000\r\n\r\n" + long_body,
       "first 6000"},
      {"GET after a long head",
       "GET /first HTTP/1.1\r\n" + host + "X-Pad: " + long_body + "\r\n\r\n", "first"},
      {"GET after chunks",
       "POST /first HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       "first 5"},
  };
  for (const Case& c : cases) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    const std::string both = c.first + second;
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(both.size()));
    std::string got;
    char buf[65536];
    while (!got.ends_with("\r\n\r\nsecond") && Clock::now() - start < 5s) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const auto took = Clock::now() - start;
    ::close(fd);
    const size_t one = got.find("\r\n\r\n" + c.first_answer + "HTTP/1.1 200 ");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.what << ": " << got;
    EXPECT_NE(one, std::string::npos) << c.what << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nsecond")) << c.what << ": " << got;
    EXPECT_LT(took, 1s) << c.what;
  }
}

// Framing HTTP/1.1 refuses gets a status line and the end of the
// connection: never an answer from a route.
TEST(ConnectionsTest, FramingErrorsAreRefusedAndTheConnectionClosed) {
  Router r = TokenedRoutes();
  r.Handle("POST", "/echo", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.SetContent(req.body, "text/plain");
  });
  Served s(std::move(r), ServedOptions{.token = kToken});
  const std::string host = HostOf(s.port());
  const std::string post = "POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"two lengths that differ", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"one length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"a length as a list", post + "Content-Length: 3,3\r\n\r\nabc", 400},
      {"a signed length", post + "Content-Length: +3\r\n\r\nabc", 400},
      {"a length and chunks",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunks and a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"a space before a colon", "GET / HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n", 400},
      {"two hosts, the first a loopback one",
       "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
      {"line feeds alone", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"a line feed alone among the fields", "GET / HTTP/1.1\r\n" + host + "X-A: b\nX-B: c\r\n\r\n",
       400},
      {"a head over 64 KiB",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 << 10, 'x') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    (void)!::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string got = ReadUntilQuiet(fd, 10s, &closed);
    ::close(fd);
    EXPECT_EQ(StatusOf(got), c.status) << c.what << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.what << ": " << got;
    EXPECT_TRUE(closed) << c.what << ": the connection stayed open";
  }
}

// Readers that take their answers slowly hold no worker: with two workers
// and six such readers, a request is answered at once; each slow reader
// loses its connection at its answer's write deadline, and a streamed
// answer's producer learns it then.
TEST(ConnectionsTest, SlowReadersHoldNoWorker) {
  std::atomic<int> streams_ended = 0;
  Router r;
  r.Handle("GET", "/big", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent(Big(), "text/plain");
  });
  r.Handle("GET", "/stream", [&streams_ended](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.stream = [&streams_ended](base::Sink& body, const base::Context& ctx) {
      const std::string piece(64 << 10, 's');
      while (!ctx.Done() && body.Write(piece)) {
      }
      ++streams_ended;
    };
  });
  r.Handle("GET", "/ping", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("pong", "text/plain");
  });
  // An answer has a second, and a second for each MiB, to be taken.
  Served s(std::move(r), 2, 1);
  std::vector<int> readers;
  for (const char* path : {"/big", "/big", "/big", "/big", "/stream", "/stream"}) {
    const int fd = ConnectNarrow(s.port());
    ASSERT_GE(fd, 0);
    const std::string get = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    readers.push_back(fd);
  }
  for (int fd : readers) ASSERT_TRUE(kelto::testing::WaitUntil([&] { return Readable(fd); }));
  // The readers take 4 KiB every 100 ms until the server closes them.
  std::atomic<bool> stop = false;
  std::vector<bool> closed(readers.size(), false);
  std::atomic<int> closed_count = 0;
  std::thread pace([&] {
    char buf[4096];
    while (!stop && closed_count < static_cast<int>(readers.size())) {
      for (size_t i = 0; i < readers.size(); ++i) {
        if (closed[i]) continue;
        const ssize_t n = ::recv(readers[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed[i] = true;
          ++closed_count;
        }
      }
      std::this_thread::sleep_for(100ms);  // the readers' own pace
    }
  });

  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const std::string got =
        Exchange(s.port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(StatusOf(got), 200) << round << ": " << got;
    EXPECT_LT(Clock::now() - start, 1s) << round;
  }
  EXPECT_TRUE(kelto::testing::WaitUntil([&] { return streams_ended == 2; }))
      << "a streamed answer's producer went on past its reader's deadline";
  EXPECT_TRUE(kelto::testing::WaitUntil([&] {
    return closed_count == static_cast<int>(readers.size());
  })) << closed_count
      << " of " << readers.size() << " slow readers lost their connection";
  stop = true;
  pace.join();
  for (int fd : readers) ::close(fd);
}

}  // namespace
}  // namespace kelto::httpd
