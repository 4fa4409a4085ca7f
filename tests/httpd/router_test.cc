// The shared router over the real server module: routing answers, body
// limits checked before the body is read, streamed answers and the
// request's context.

#include "httpd/router.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "httpd/guard.h"
#include "httpd/httpd_testing.h"
#include "httpd/served.h"
#include "testing/testing.h"

namespace kelto::httpd {
namespace {

using namespace std::chrono_literals;

// The server's end of every accepted connection sends at once: an answer's
// body never waits for the client's delayed acknowledgement of its headers.
TEST(RouterTest, AcceptedConnectionsSendWithoutDelay) {
  Router r;
  r.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("page", "text/html");
  });
  Served s(std::move(r));
  const int fd = Connect(s.port());
  ASSERT_GE(fd, 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The server takes the connection on its own thread: ask once a request
  // has been answered on it.
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buf[512];
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(kelto::testing::TcpNoDelayOfOwnSocket(s.port(), ntohs(mine.sin_port)),
            std::optional<bool>(true));
  ::close(fd);
}

TEST(RouterTest, RoutesHeadAs405AndThePlain404) {
  Router r;
  r.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("page", "text/html");
  });
  r.Handle("GET", "/things", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("list", "text/plain");
  });
  r.Handle("GET", "/things/{id}", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.SetContent("thing " + req.PathValue("id"), "text/plain");
  });
  r.Handle("POST", "/things/{id}/cancel", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.SetContent("cancel " + req.PathValue("id"), "text/plain");
  });
  r.Handle("PUT", "/things/{id}", [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
  r.Handle("GET", "/files/{rest...}", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.SetContent("file " + req.PathValue("rest"), "text/plain");
  });
  Served s(std::move(r));
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {{}, "/", 200, "page", ""},
      {{}, "/things", 200, "list", ""},
      {{"-I"}, "/things", 200, "", ""},
      {{}, "/things/42", 200, "thing 42", ""},
      {{"-I"}, "/things/42", 200, "", ""},
      {{"-X", "POST"}, "/things/42/cancel", 200, "cancel 42", ""},
      {{}, "/files/a/b.txt", 200, "file a/b.txt", ""},
      {{"-X", "POST"}, "/things", 405, "method not allowed\n", "GET, HEAD"},
      {{"-X", "DELETE"}, "/things/7", 405, "method not allowed\n", "GET, HEAD, PUT"},
      {{"-X", "PATCH"}, "/", 405, "method not allowed\n", "GET, HEAD"},
      {{}, "/things/42/cancel", 405, "method not allowed\n", "POST"},
      {{}, "/nothing", 404, "404 page not found\n", ""},
      {{}, "/things/", 404, "404 page not found\n", ""},
      {{}, "/things/1/2", 404, "404 page not found\n", ""},
      {{}, "/files/", 404, "404 page not found\n", ""},
      {{"-X", "OPTIONS"}, "/nothing", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl(c.args, s.Url(c.path));
    const std::string name = base::Join(c.args, " ") + " " + c.path;
    EXPECT_EQ(a.status, c.status) << name;
    EXPECT_EQ(a.body, c.body) << name;
    EXPECT_EQ(a.headers["allow"], c.allow) << name;
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << name;
    }
  }
  // HEAD answers with the length GET's body would have.
  CurlAnswer head = Curl({"-I"}, s.Url("/things/42"));
  EXPECT_EQ(head.headers["content-length"], "8");
}

// A server may word its own 404 and 405; the Allow header stays the
// router's.
TEST(RouterTest, OwnWordsForUnroutedRequests) {
  Router r;
  r.Handle("POST", "/v1/ask", [](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  r.OnNotFound([](const HttpRequest& req, HttpResponse& res) {
    res.status = 404;
    res.SetContent("{\"missing\":\"" + req.path + "\"}\n", "application/json");
  });
  r.OnNotAllowed([](const HttpRequest& req, HttpResponse& res) {
    res.status = 405;
    res.SetContent("{\"refused\":\"" + req.method + "\"}\n", "application/json");
  });
  Served s(std::move(r));
  CurlAnswer missing = Curl({}, s.Url("/v1/other"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"missing\":\"/v1/other\"}\n");
  EXPECT_EQ(missing.headers["content-type"], "application/json");
  CurlAnswer refused = Curl({}, s.Url("/v1/ask"));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"refused\":\"GET\"}\n");
  EXPECT_EQ(refused.headers["allow"], "POST");
}

// Each route takes bodies up to its own limit. One byte more is refused as
// soon as the headers announce it, before any of the body is sent, and the
// route never runs; a body without a length that turns out longer is
// refused too.
TEST(RouterTest, BodyOverItsRoutesLimitIsRefusedUnread) {
  std::atomic<int> ran = 0;
  Router r;
  const uint64_t limits[] = {16, 262'144, 1'572'864, 22'377'812, 70'953'642};
  for (uint64_t limit : limits) {
    r.Handle(
        "POST", "/up/" + std::to_string(limit),
        [&ran](const HttpRequest& req, HttpResponse& res) {
          ++ran;
          res.status = 200;
          res.SetContent(std::to_string(req.body.size()), "text/plain");
        },
        limit);
  }
  r.Handle("POST", "/plain", [&ran](const HttpRequest& req, HttpResponse& res) {
    ++ran;
    res.status = 200;
    res.SetContent(std::to_string(req.body.size()), "text/plain");
  });
  Served s(std::move(r));

  for (uint64_t limit : limits) {
    std::string request = "POST /up/" + std::to_string(limit) +
                          " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) +
                          "\r\n\r\n";
    // No long body follows: the answer comes all the same. A short one is
    // waited for (without a worker), and not read either.
    if (limit + 1 <= kShortBody) request += std::string(limit + 1, 'x');
    std::string got = Exchange(s.port(), request, 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << limit << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nrequest body too large\n")) << limit << ": " << got;
  }
  EXPECT_EQ(ran, 0);
  // A client that sends all of a body over the limit before it reads still
  // gets the answer: the connection is not cut under it while it sends.
  httplib::Client client("127.0.0.1", s.port());
  const std::string big(8 << 20, 'x');
  for (int i = 0; i < 5; ++i) {
    auto answer = client.Post("/up/16", big, "text/plain");
    ASSERT_TRUE(answer) << i << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 413) << i;
  }
  EXPECT_EQ(ran, 0);

  CurlAnswer exact = Curl({"--data-binary", std::string(16, 'x')}, s.Url("/up/16"));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "16");
  CurlAnswer chunked = Curl(
      {"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(17, 'x')}, s.Url("/up/16"));
  EXPECT_EQ(chunked.status, 413);
  testing::TempHome tmp;
  const std::string mib = tmp.Join("mib"), more = tmp.Join("more");
  testing::WriteTestFile(mib, std::string(1 << 20, 'x'));
  testing::WriteTestFile(more, std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(Curl({"--data-binary", "@" + mib}, s.Url("/plain")).body, std::to_string(1 << 20));
  EXPECT_EQ(Curl({"--data-binary", "@" + more}, s.Url("/plain")).status, 413);
  EXPECT_EQ(ran, 2);

  Router custom;
  custom.Handle(
      "POST", "/x", [](const HttpRequest&, HttpResponse&) {}, 4);
  custom.OnBodyTooLarge([](const HttpRequest&, HttpResponse& res) {
    Refuse(res, 400, "invalid request: request body too large");
  });
  Served c(std::move(custom));
  CurlAnswer refused = Curl({"--data-binary", "12345"}, c.Url("/x"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "invalid request: request body too large\n");
}

// A route's own checks run before its body is read: its admission first,
// then its own answer to a body over its limit, in place of the router's.
TEST(RouterTest, RouteHooksAnswerBeforeTheBody) {
  std::atomic<bool> open = false;
  std::atomic<int> ran = 0;
  Router r;
  r.OnBodyTooLarge([](const HttpRequest&, HttpResponse& res) { Refuse(res, 413, "router's"); });
  r.Handle(
      "POST", "/up",
      [&ran](const HttpRequest&, HttpResponse& res) {
        ++ran;
        res.status = 200;
      },
      8,
      {.admit =
           [&open](const HttpRequest&, HttpResponse& res) {
             if (!open) Refuse(res, 503, "closed");
             return open.load();
           },
       .too_large = [](const HttpRequest&, HttpResponse& res) { Refuse(res, 400, "route's"); }});
  r.Handle(
      "POST", "/other", [](const HttpRequest&, HttpResponse&) {}, 8);
  Served s(std::move(r));

  // A long body is not waited for: the answer comes before it.
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kShortBody + 1) +
      "\r\n\r\n";
  std::string got = Exchange(s.port(), head, 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nclosed\n")) << got;
  open = true;
  got = Exchange(s.port(), head, 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nroute's\n")) << got;
  // A short one arrives first, and is still not read.
  got =
      Exchange(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789", 5s);
  EXPECT_TRUE(got.ends_with("\r\n\r\nroute's\n")) << got;
  CurlAnswer chunked = Curl(
      {"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(9, 'x')}, s.Url("/up"));
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(Curl({"--data-binary", std::string(9, 'x')}, s.Url("/other")).body, "router's\n");
  EXPECT_EQ(Curl({"--data-binary", "12345678"}, s.Url("/up")).status, 200);
  EXPECT_EQ(ran, 1);
}

// A route that reads its own body gets each piece as it arrives, before the
// client has sent the rest. Past the route's limit it gets no more than the
// limit and one byte, and the answer is the route's too-large one; a body
// cut short ends its reading as broken.
TEST(RouterTest, StreamedBodyArrivesAsItIsSent) {
  struct Seen : base::Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    base::Status Write(std::string_view data) override {
      std::lock_guard lock(mu);
      text.append(data);
      cv.notify_all();
      return {};
    }
    bool WaitFor(std::string_view want) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 5s, [&] { return text == want; });
    }
  };
  Seen seen;
  std::atomic<int> ends[4] = {};
  auto route = [&](const HttpRequest& req, HttpResponse& res) {
    {
      std::lock_guard lock(seen.mu);
      seen.text.clear();
    }
    BodyEnd end = req.read_body(seen);
    ++ends[static_cast<int>(end)];
    if (end != BodyEnd::kWhole) return;
    res.status = 200;
    std::lock_guard lock(seen.mu);
    res.SetContent("got " + std::to_string(seen.text.size()), "text/plain");
  };
  Router r;
  const RouteHooks hooks = {
      .too_large = [](const HttpRequest&, HttpResponse& res) { Refuse(res, 400, "route's"); },
      .body = BodyUse::kStreamed};
  r.Handle("POST", "/up", route, 16, hooks);
  r.Handle("POST", "/long", route, 1 << 20, hooks);
  Served s(std::move(r));

  // A long body (a short one arrives whole before a worker takes it).
  const std::string hello = std::string(kShortBody, 'h') + "hello";
  const std::string world = "world";
  const int fd = Connect(s.port());
  ASSERT_GE(fd, 0);
  const std::string first = "POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(hello.size() + world.size()) + "\r\n\r\n" + hello;
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_TRUE(seen.WaitFor(hello));
  ASSERT_EQ(::write(fd, world.data(), world.size()), 5);
  const std::string want = "got " + std::to_string(hello.size() + world.size());
  std::string got;
  char buf[4096];
  while (!got.ends_with(want)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with(want)) << got;

  CurlAnswer chunked = Curl(
      {"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(100, 'x')}, s.Url("/up"));
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "route's\n");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.text, std::string(17, 'x'));
  }

  // Half a long body, then the client goes.
  const std::string cut =
      "POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * kShortBody) +
      "\r\n\r\n" + hello;
  Exchange(s.port(), cut, 200ms);
  kelto::testing::WaitUntil([&] { return ends[static_cast<int>(BodyEnd::kBroken)] != 0; });
  EXPECT_EQ(ends[static_cast<int>(BodyEnd::kWhole)], 1);
  EXPECT_EQ(ends[static_cast<int>(BodyEnd::kTooLarge)], 1);
  EXPECT_EQ(ends[static_cast<int>(BodyEnd::kBroken)], 1);
}

// When did a request's context end, as its route saw it.
struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> at;
  void Mark() {
    std::lock_guard lock(mu);
    at = std::chrono::steady_clock::now();
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return at.has_value(); });
  }
};

// Each piece of a streamed answer reaches the client as it is written; a
// client that hangs up ends the request's context within a second, both
// while the answer streams and while a plain answer is still being worked
// out.
TEST(RouterTest, StreamedAnswerAndClientHangingUp) {
  Ended streamed, plain;
  Router r;
  r.Handle("GET", "/stream", [&streamed](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.Set("Content-Type", "application/x-ndjson");
    res.stream = [&streamed](base::Sink& body, const base::Context& ctx) {
      for (int i = 0; !ctx.Done(); ++i) {
        if (!body.Write("{\"n\":" + std::to_string(i) + "}\n")) break;
        // Writes slow down, so that a hang-up is seen by the watch, not by
        // a failed write.
        ctx.WaitFor(i == 0 ? 50ms : 5s);
      }
      ctx.Wait();
      streamed.Mark();
    };
  });
  r.Handle("GET", "/slow", [&plain](const HttpRequest& req, HttpResponse& res) {
    req.ctx->WaitFor(30s);
    plain.Mark();
    res.status = 200;
  });
  Served s(std::move(r));

  // HEAD gets the headers alone; the stream never starts.
  CurlAnswer head = Curl({"-I"}, s.Url("/stream"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/x-ndjson");
  EXPECT_FALSE(streamed.at);

  httplib::Client cli("127.0.0.1", s.port());
  std::string first;
  auto hung_up = std::chrono::steady_clock::now();
  auto got = cli.Get("/stream", [&](const char* data, size_t n) {
    first.append(data, n);
    if (first.find('\n') == std::string::npos) return true;
    hung_up = std::chrono::steady_clock::now();
    return false;  // the client goes away after the first line
  });
  EXPECT_EQ(first, "{\"n\":0}\n");
  ASSERT_TRUE(streamed.WaitFor(5s)) << "the stream's context did not end";
  EXPECT_LT(*streamed.at - hung_up, 1s);

  std::thread client([&] {
    httplib::Client quitter("127.0.0.1", s.port());
    quitter.set_read_timeout(0, 200000);
    (void)quitter.Get("/slow");
  });
  client.join();
  auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(plain.WaitFor(5s)) << "the request's context did not end";
  EXPECT_LT(*plain.at - gone, 1s);
}

// Stopping the server ends the contexts of the requests in flight, and
// serving returns once they have answered; a kept-alive idle connection
// does not hold it up.
TEST(RouterTest, StopEndsRequestsInFlight) {
  Ended ended;
  std::atomic<bool> arrived{false};
  Router r;
  r.Handle("GET", "/wait", [&ended, &arrived](const HttpRequest& req, HttpResponse& res) {
    arrived = true;
    req.ctx->WaitFor(30s);
    ended.Mark();
    res.status = 200;
  });
  r.Handle("GET", "/quick", [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
  auto s = std::make_unique<Served>(std::move(r));
  httplib::Client idle("127.0.0.1", s->port());
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/quick"));
  std::thread waiting([&] {
    httplib::Client cli("127.0.0.1", s->port());
    (void)cli.Get("/wait");
  });
  ASSERT_TRUE(kelto::testing::WaitUntil([&] { return arrived.load(); }));
  auto stop = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  ASSERT_TRUE(ended.WaitFor(1s));
  EXPECT_TRUE(s->listened());
  waiting.join();
}

// A request takes a worker only once it has arrived: with one worker,
// connections that wait for their heads or short bodies, or sit idle, leave
// it to a request that has come whole. Short bodies are asked for and
// waited for whatever their framing; a GET's body is taken only when it
// came whole with its head.
TEST(RouterTest, WaitingConnectionsHoldNoWorker) {
  Router r;
  r.Handle("GET", "/ping", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("pong", "text/plain");
  });
  r.Handle("POST", "/echo", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.SetContent(std::to_string(req.body.size()), "text/plain");
  });
  Served s(std::move(r), 1);
  std::vector<int> waiting;
  for (const std::string& partial :
       {std::string("GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: aaa"),
        std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"),
        std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"),
        std::string()}) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    waiting.push_back(fd);
  }
  httplib::Client idle("127.0.0.1", s.port());
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/ping"));  // now kept alive, idle
  for (int i = 0; i < 3; ++i) {
    CurlAnswer pong = Curl({"--max-time", "20"}, s.Url("/ping"));
    EXPECT_EQ(pong.status, 200);
    EXPECT_EQ(pong.body, "pong");
  }
  const std::string kib(2048, 'x');
  EXPECT_EQ(Curl({"-H", "Expect: 100-continue", "--data-binary", kib}, s.Url("/echo")).body,
            "2048");
  EXPECT_EQ(Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", kib}, s.Url("/echo")).body,
            "2048");
  const std::string long_body(kShortBody + 1, 'x');
  EXPECT_EQ(Curl({"-H", "Expect:", "--data-binary", long_body}, s.Url("/echo")).body,
            std::to_string(long_body.size()));
  EXPECT_EQ(Curl({"-X", "GET", "--data-binary", "short"}, s.Url("/ping")).status, 200);
  EXPECT_EQ(Curl({"-X", "GET", "-H", "Expect:", "--data-binary", long_body}, s.Url("/ping")).status,
            413);
  for (int fd : waiting) ::close(fd);
}

// A request's head, and its body, must arrive within their time however
// steadily they trickle in: the connection is closed, and a body read as it
// arrives ends broken.
TEST(RouterTest, HeadsAndBodiesHaveDeadlines) {
  std::atomic<int> broken = 0;
  Router r;
  r.Handle("POST", "/long",
           [&broken](const HttpRequest& req, HttpResponse& res) {
             base::StringSink sink;
             if (req.read_body(sink) == BodyEnd::kBroken) ++broken;
             res.status = 200;
           },
           1 << 20, {.body = BodyUse::kStreamed});
  Served s(std::move(r), 4, 1);
  // The head's time is 1 s, a body of a route that takes 1 MiB has 2 s.
  const std::string long_head =
      "POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(4 * kShortBody) +
      "\r\n\r\n" + std::string(kShortBody + 1, 'x');
  // Chunks the waiting room gives up on, whose framing (read by httplib
  // line by line, apart from the body's bytes) then trickles in.
  const std::string chunked =
      "POST /long HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_chunk = "4001\r\n" + std::string(0x4001, 'x');
  struct Case {
    const char* what;
    std::string first;  // sent at once, then a byte every 200 ms
    std::chrono::seconds within;
  } cases[] = {
      {"a head", "GET /long HTTP/1.1\r\nHost: x\r\nX-Slow: ", 10s},
      {"a body", long_head, 15s},
      {"a chunk's size line", chunked + "1;" + std::string(1100, 'a'), 15s},
      {"a chunk's end", chunked + long_chunk, 15s},
      {"the trailers", chunked + long_chunk + "\r\n0\r\nX-Trailer: ", 15s},
  };
  for (const Case& c : cases) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.first.data(), c.first.size()), static_cast<ssize_t>(c.first.size()));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < c.within) {
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN);
      }
    }
    ::close(fd);
    EXPECT_TRUE(closed) << c.what << " kept the connection open past its deadline";
  }
  EXPECT_EQ(broken, 4);
}

// A body that did not arrive whole with its head, to a route that takes no
// more than such a body, is refused unread with the route's answer to a
// body too large, and the connection ends: its client cannot hold a worker
// with a route that needs a few bytes. A body in a transfer coding the
// server does not read is refused with 501.
TEST(RouterTest, BodiesNotGatheredAreRefusedUnread) {
  std::atomic<int> ran = 0;
  Router r;
  r.Handle(
      "POST", "/small",
      [&ran](const HttpRequest&, HttpResponse& res) {
        ++ran;
        res.status = 200;
      },
      1024);
  r.Handle(
      "POST", "/own", [&ran](const HttpRequest&, HttpResponse&) { ++ran; }, 1024,
      {.too_large = [](const HttpRequest&, HttpResponse& res) { Refuse(res, 400, "route's"); }});
  r.Handle("POST", "/large", [&ran](const HttpRequest&, HttpResponse& res) {
    ++ran;
    res.status = 200;
  });
  // Were the body read, it would take until the client gives up.
  Served s(std::move(r), 4, 60);
  const auto head = [](const std::string& path, const std::string& coding) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Transfer-Encoding: " + coding + "\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // how the answer begins and ends
  } cases[] = {
      {"a long chunk", head("/small", "chunked") + "4001\r\nabc", "413 |request body too large\n"},
      {"a long chunk, the route's answer", head("/own", "chunked") + "4001\r\n", "400 |route's\n"},
      {"a chunk's size line too long to wait for",
       head("/small", "chunked") + "1;" + std::string(1100, 'a'), "413 |request body too large\n"},
      {"another coding", head("/small", "gzip") + "abc", "501 |transfer coding not supported\n"},
      {"another coding before chunks", head("/large", "gzip, chunked") + "3\r\nabc\r\n0\r\n\r\n",
       "501 |transfer coding not supported\n"},
      {"chunks twice", head("/large", "chunked\r\nTransfer-Encoding: chunked") + "0\r\n\r\n",
       "501 |transfer coding not supported\n"},
  };
  for (const Case& c : cases) {
    const std::string got = Exchange(s.port(), c.request, 20s);
    const size_t bar = c.answer.find('|');
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.answer.substr(0, bar))) << c.what << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.answer.substr(bar + 1))) << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.what << ": " << got;
  }
  EXPECT_EQ(ran, 0);
  // What arrives whole is read as ever, long chunks to a route that takes
  // them too.
  EXPECT_EQ(
      Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "{}"}, s.Url("/small")).status,
      200);
  const std::string long_body(kShortBody + 1, 'x');
  EXPECT_EQ(Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", long_body}, s.Url("/large"))
                .status,
            200);
  EXPECT_EQ(ran, 2);
}

// Connections waiting for their requests are bounded: past the bound, the
// one that has waited longest is closed and a new client is served. A
// server takes all the descriptors the process may have.
TEST(RouterTest, WaitingConnectionsAreBounded) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Router r;
  r.Handle("GET", "/ping", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent("pong", "text/plain");
  });
  // Deadlines far away: only the bound closes a connection here.
  Served s(std::move(r), 2, 120, 8);
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &saved);

  // Twelve connections, one after the other: some have begun their heads,
  // some have sent nothing.
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    const std::string partial = i % 2 == 0 ? "GET /ping HTTP/1.1\r\nHost: x\r\n" : "";
    ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    fds.push_back(fd);
  }
  const auto is_closed = [](int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  // The four oldest are closed; the eight newest still wait.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(is_closed(fds[i], 30s)) << i;
  CurlAnswer pong = Curl({"--max-time", "30"}, s.Url("/ping"));
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, "pong");
  // At most the oldest left made room for it.
  for (size_t i = 5; i < fds.size(); ++i) EXPECT_FALSE(is_closed(fds[i], 0ms)) << i;
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kelto::httpd
