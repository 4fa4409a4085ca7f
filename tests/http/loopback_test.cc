/*
 * Tests the loopback HTTP client DoLoopback against a cpp-httplib server that each test starts on
 * a free port of 127.0.0.1. The tests cover answers to GET and POST, chunked bodies and the body
 * limit, which URLs count as loopback, the client socket's no-delay setting, and the error
 * messages for refused addresses, timeouts and cancellation. The fixture registers every route in
 * SetUp before Start() begins serving, so each test sees the same set.
 */
#include "http/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "testing/testing.h"

namespace kelto::http {
namespace {

using kelto::testing::LoopbackServer;

class LoopbackClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes are added to the underlying server before Start() below, which binds the port and
    // launches the listening thread.
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("X-Seen-Authorization", r.get_header_value("Authorization"));
      w.set_content("hello " + r.get_param_value("who"), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("no such thing", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(r.get_header_value("Content-Type") + " " + r.body, "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& w) {
      // Each call writes 1000 bytes, so offset runs 0, 1000, …, 299000, and the stream ends once
      // it reaches 300000: 300 pieces in all.
      w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 300000) {
          sink.done();
          return true;
        }
        // The letter changes every piece and wraps after z; for example, offset 27000 gives 27 %
        // 26 = 1, so the piece is 'b'.
        std::string piece(1000, static_cast<char>('a' + offset / 1000 % 26));
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/stall", [](const httplib::Request&, httplib::Response& w) {
      // Sleeps 1500 ms, well past the 200 ms timeout the stall test sets, so the client's deadline
      // fires first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      w.set_content("late", "text/plain");
    });
    s.Get("/nodelay", [this](const httplib::Request& r, httplib::Response& w) {
      // The request's remote port identifies the client's own socket to the server port; an empty
      // result means no matching socket was found.
      auto on = kelto::testing::TcpNoDelayOfOwnSocket(r.remote_port, server_.port());
      w.set_content(!on ? "no such socket" : *on ? "on" : "off", "text/plain");
    });
    server_.Start();
  }

  base::Context ctx_;
  LoopbackServer<> server_;
};

TEST_F(LoopbackClientTest, AnswersAsTheGeneralClientDoes) {
  // Both the numeric address and the name must reach the same server.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Request req;
    req.url = server_.URL("/hello?who=me", "http", host);
    req.headers = {{"Authorization", "Bearer t"}};
    auto r = DoLoopback(ctx_, req);
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->Status(), "200 OK");
    EXPECT_EQ(r->body, "hello me");
    // 8 is the length of "hello me".
    EXPECT_EQ(r->content_length, 8);
    EXPECT_EQ(r->Header("content-type"), "text/plain");
    EXPECT_EQ(r->Header("X-Seen-Authorization"), "Bearer t");
  }

  Request missing;
  missing.url = server_.URL("/missing");
  auto r = DoLoopback(ctx_, missing);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status(), "404 Not Found");
  EXPECT_EQ(r->body, "no such thing");

  Request post;
  post.method = "POST";
  post.url = server_.URL("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"x":1})";
  r = DoLoopback(ctx_, post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"(application/json {"x":1})");
}

TEST_F(LoopbackClientTest, ReadsAChunkedBodyWithinItsLimit) {
  Request req;
  req.url = server_.URL("/chunked");
  auto r = DoLoopback(ctx_, req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->body.size(), 300000u);
  EXPECT_EQ(r->body.substr(0, 3), "aaa");
  EXPECT_EQ(r->body.substr(299997), std::string(3, static_cast<char>('a' + 299 % 26)));
  // A chunked answer carries no Content-Length, which the client reports as -1.
  EXPECT_EQ(r->content_length, -1);

  // The same 300000-byte stream against a 1000-byte limit must fail rather than be truncated.
  req.max_body = 1000;
  r = DoLoopback(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than 1000 bytes"), std::string::npos)
      << r.error().message();
}

TEST(LoopbackURL, TakesPlainAddressesOnThisHostOnly) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:7717/api/run", true},
      {"http://127.1.2.3:80", true},
      {"HTTP://LOCALHOST:8080/x?y=1", true},
      {"http://[::1]:7717/", true},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1:7717/", false},
      {"http://user@127.0.0.1:7717/", false},
      {"http://example.com:7717/", false},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},
      {"http://[::1/", false},
      {"http://:7717/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackURL(c.url), c.want) << c.url;
}

TEST_F(LoopbackClientTest, SendsAtOnce) {
  Request req;
  req.url = server_.URL("/nodelay");
  auto r = DoLoopback(ctx_, req);
  ASSERT_TRUE(r) << r.error().message();
  // The /nodelay route answers "on" only when it finds the client's socket and no-delay is set on
  // it.
  EXPECT_EQ(r->body, "on");
}

// Each case checks only a fragment of the error message, so the message may carry more detail
// around it; port 1 is assumed to have nothing listening.
TEST_F(LoopbackClientTest, FailsInTheGeneralClientsWords) {
  struct Case {
    const char* what;
    std::string url;
    std::string want;
  } cases[] = {
      {"a remote host", "http://example.com/x", "Get \"http://example.com/x\": not an http"},
      {"https", server_.URL("/hello", "https"), "not an http address on this host"},
      {"nobody listening", "http://127.0.0.1:1/x", "connect 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    auto r = DoLoopback(ctx_, req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.what << ": " << r.error().message();
  }

  Request slow;
  slow.url = server_.URL("/stall");
  slow.timeout = std::chrono::milliseconds(200);
  auto r = DoLoopback(ctx_, slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kDeadline)) << r.error().message();

  // This context is cancelled before the call, so the error must be kCancelled even though the
  // request still carries its 200 ms timeout.
  base::Context cancelled;
  cancelled.Cancel();
  r = DoLoopback(cancelled, slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kCancelled)) << r.error().message();
}

}  // namespace
}  // namespace kelto::http
