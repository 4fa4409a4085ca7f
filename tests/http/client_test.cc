#include "http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "loopback_server.h"
#include "testing/testing.h"

namespace kelto::http {
namespace {

using kelto::testing::LoopbackServer;
using kelto::testing::ScopedEnv;

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What a server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string authorization;
  std::string cookie;
  std::string content_type;
  std::string body;
};

class Recorder {
 public:
  void Add(const httplib::Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({r.method, r.path, r.get_header_value("Authorization"),
                     r.get_header_value("Cookie"), r.get_header_value("Content-Type"), r.body});
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      w.set_content("hello world", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("no such thing", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      w.set_content(r.body, "application/json");
    });
    s.Get("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      w.set_content("echo", "text/plain");
    });
    s.Put("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      w.set_content(std::to_string(r.body.size()), "text/plain");
    });
    s.Get("/lines", [](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
        std::string a = "{\"a\":1}\n{\"b\"";
        std::string b = ":2}\r\n\n{\"c\":3}";
        sink.write(a.data(), a.size());
        sink.write(b.data(), b.size());
        sink.done();
        return true;
      });
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset > (1 << 20)) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string chunk(4096, 'x');
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       return sink.write(chunk.data(), chunk.size());
                                     });
    });
    s.Get(R"(/redirect/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      int n = std::stoi(r.matches[1]);
      w.set_redirect(n > 0 ? "/redirect/" + std::to_string(n - 1) : "/echo");
    });
    s.Get("/to", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      w.set_redirect(r.get_param_value("u"), std::stoi(r.get_param_value("code")));
    });
    s.Post("/to", [this](const httplib::Request& r, httplib::Response& w) {
      rec_.Add(r);
      w.set_redirect(r.get_param_value("u"), std::stoi(r.get_param_value("code")));
    });
    // Whether the client's end of this very connection sends at once.
    s.Post("/nodelay", [this](const httplib::Request& r, httplib::Response& w) {
      auto on = kelto::testing::TcpNoDelayOfOwnSocket(r.remote_port, server_.port());
      w.set_content(!on ? "no such socket" : *on ? "on" : "off", "text/plain");
    });
    server_.Start();
  }

  base::Context ctx_;
  Recorder rec_;
  LoopbackServer<> server_;
};

TEST_F(ClientTest, GetBuffersBodyAndReportsStatus) {
  auto r = Default().Get(ctx_, server_.URL("/hello"), {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Status(), "200 OK");
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->content_length, 11);
  EXPECT_EQ(r->Header("content-type"), "text/plain");
  EXPECT_EQ(rec_.All().at(0).authorization, "Bearer t");

  auto missing = Default().Get(ctx_, server_.URL("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status(), "404 Not Found");
  EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(ClientTest, PostJSONSendsBodyAndContentType) {
  auto r = Default().PostJSON(ctx_, server_.URL("/echo"), R"({"x":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"x":1})");
  auto seen = rec_.All().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.content_type, "application/json");
}

// A small request is never held back waiting for an acknowledgement
// (Nagle's algorithm meeting delayed ACKs costs some 40 ms on loopback).
TEST_F(ClientTest, ConnectionsSendWithoutDelay) {
  auto r = Default().PostJSON(ctx_, server_.URL("/nodelay"), "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "on");
}

TEST_F(ClientTest, StreamLinesSplitsAcrossChunks) {
  std::vector<std::string> lines;
  Request req;
  req.url = server_.URL("/lines");
  auto r = Default().StreamLines(ctx_, req, [&](std::string_view line) -> base::Status {
    lines.emplace_back(line);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", "", R"({"c":3})"}));
  EXPECT_TRUE(r->body.empty());

  // Error answers are not streamed; their body is kept for the message.
  req.url = server_.URL("/missing");
  lines.clear();
  auto e = Default().StreamLines(ctx_, req, [&](std::string_view line) -> base::Status {
    lines.emplace_back(line);
    return {};
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(e->body, "no such thing");
}

// A sink that runs a function on every piece written.
class FnSink : public base::Sink {
 public:
  explicit FnSink(std::function<base::Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  base::Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<base::Status(std::string_view)> fn_;
};

TEST_F(ClientTest, SinkErrorStopsTransfer) {
  Request req;
  req.url = server_.URL("/slow");
  FnSink full([](std::string_view) -> base::Status { return base::Fail("disk full"); });
  auto r = Default().Stream(ctx_, req, nullptr, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

TEST_F(ClientTest, CancellationEndsTransfer) {
  Request req;
  req.url = server_.URL("/slow");
  base::Context ctx;
  size_t got = 0;
  FnSink sink([&](std::string_view d) -> base::Status {
    got += d.size();
    ctx.Cancel();
    return {};
  });
  auto r = Default().Stream(ctx, req, nullptr, sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kCancelled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": context canceled");
  EXPECT_LT(got, 1u << 20);
}

// A request body made while it is read, never whole in memory: byte i is
// 'a' + i % 23. Counts its rewinds and its largest read.
class PatternSource : public base::RewindableSource {
 public:
  PatternSource(uint64_t size, bool announce) : size_(size), announce_(announce) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fail_at_ && pos_ >= *fail_at_) return base::Fail("read weights.bin: input/output error");
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_ + i) % 23);
    pos_ += k;
    largest_read = std::max(largest_read, k);
    return k;
  }
  base::Status Rewind() override {
    pos_ = 0;
    ++rewinds;
    return {};
  }
  std::optional<uint64_t> Size() const override {
    return announce_ ? std::optional<uint64_t>(size_) : std::nullopt;
  }
  static std::string Expected(uint64_t size) {
    std::string s(size, '\0');
    for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }
  void FailAt(uint64_t pos) { fail_at_ = pos; }

  int rewinds = 0;
  size_t largest_read = 0;

 private:
  uint64_t size_;
  bool announce_;
  uint64_t pos_ = 0;
  std::optional<uint64_t> fail_at_;
};

TEST_F(ClientTest, StreamedBodyIsSentInPieces) {
  constexpr uint64_t kSize = 6u << 20;
  const std::string want = PatternSource::Expected(kSize);
  for (const char* method : {"PUT", "POST"}) {
    for (bool announce : {true, false}) {
      rec_.Clear();
      PatternSource body(kSize, announce);
      Request req;
      req.method = method;
      req.url = server_.URL("/echo");
      req.headers = {{"Content-Type", "application/octet-stream"}};
      req.body_stream = &body;
      auto r = Default().Do(ctx_, req);
      ASSERT_TRUE(r) << method << announce << ": " << r.error().message();
      EXPECT_EQ(r->status, 200) << method << announce;
      auto seen = rec_.All();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, method);
      EXPECT_TRUE(seen[0].body == want) << method << announce << ": " << seen[0].body.size();
      EXPECT_LE(body.largest_read, 1u << 20) << "the body is read piece by piece";
      EXPECT_EQ(body.rewinds, 0);
    }
  }
}

TEST_F(ClientTest, StreamedBodyFollowsRedirectMethodRules) {
  constexpr uint64_t kSize = 300000;
  const std::string want = PatternSource::Expected(kSize);
  struct Case {
    int code;
    std::string method_after;
    bool body_after;
  };
  for (const Case& c : {Case{303, "GET", false}, Case{302, "GET", false}, Case{307, "POST", true},
                        Case{308, "POST", true}}) {
    rec_.Clear();
    PatternSource body(kSize, true);
    Request req;
    req.method = "POST";
    req.url = server_.URL("/to?code=" + std::to_string(c.code) + "&u=%2Fecho");
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body_stream = &body;
    auto r = Default().Do(ctx_, req);
    ASSERT_TRUE(r) << c.code << ": " << r.error().message();
    auto seen = rec_.All();
    ASSERT_EQ(seen.size(), 2u) << c.code;
    EXPECT_TRUE(seen[0].body == want) << c.code;
    EXPECT_EQ(seen[1].method, c.method_after) << c.code;
    EXPECT_TRUE(seen[1].body == (c.body_after ? want : ""))
        << c.code << ": " << seen[1].body.size();
    EXPECT_EQ(body.rewinds, c.body_after ? 1 : 0) << c.code;
  }
}

TEST_F(ClientTest, StreamedBodyReadErrorEndsRequest) {
  PatternSource body(4u << 20, true);
  body.FailAt(1u << 20);
  Request req;
  req.method = "PUT";
  req.url = server_.URL("/echo");
  req.body_stream = &body;
  auto r = Default().Do(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read weights.bin: input/output error");
}

TEST_F(ClientTest, TimeoutEndsTransfer) {
  Request req;
  req.url = server_.URL("/slow");
  req.timeout = std::chrono::milliseconds(150);
  auto start = std::chrono::steady_clock::now();
  auto r = Default().Do(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kDeadline)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ClientTest, TransportErrorNamesRedactedAddress) {
  auto r = Default().Get(ctx_, "http://user:secret@127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"http://********@127.0.0.1:1/x\": "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

TEST_F(ClientTest, FollowsRedirectsWithinLimit) {
  auto r = Default().Get(ctx_, server_.URL("/redirect/3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "echo");
  EXPECT_EQ(r->url, server_.URL("/echo"));

  auto loop = Default().Get(ctx_, server_.URL("/redirect/10"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().message().ends_with("stopped after 10 redirects"))
      << loop.error().message();

  Request raw;
  raw.url = server_.URL("/redirect/0");
  raw.max_redirects = 0;
  auto first = Default().Do(ctx_, raw);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->Header("Location"), "/echo");
}

TEST_F(ClientTest, RedirectKeepsCredentialsOnlyForTheSameHost) {
  LoopbackServer<> other;
  other.server().Get("/echo", [this](const httplib::Request& r, httplib::Response& w) {
    rec_.Add(r);
    w.set_content("other", "text/plain");
  });
  other.Start();

  struct Case {
    std::string target;
    bool keeps;
  };
  const Case cases[] = {
      {"/echo", true},                                     // same host, relative
      {server_.URL("/echo"), true},                        // same host, absolute
      {server_.URL("/echo", "http", "localhost"), false},  // another host name
      {other.URL("/echo"), false},                         // another port
  };
  for (const auto& c : cases) {
    rec_.Clear();
    auto url = server_.URL("/to?code=302&u=" + QueryEscape(c.target));
    auto r = Default().Get(ctx_, url, {{"Authorization", "Bearer tok"}, {"Cookie", "a=b"}});
    ASSERT_TRUE(r) << c.target << ": " << r.error().message();
    auto seen = rec_.All();
    ASSERT_EQ(seen.size(), 2u) << c.target;
    EXPECT_EQ(seen[0].authorization, "Bearer tok");
    EXPECT_EQ(seen[1].authorization, c.keeps ? "Bearer tok" : "") << c.target;
    EXPECT_EQ(seen[1].cookie, c.keeps ? "a=b" : "") << c.target;
  }
}

TEST_F(ClientTest, RedirectRefusesOtherSchemes) {
  for (std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto url = server_.URL("/to?code=302&u=" + QueryEscape(target));
    auto r = Default().Get(ctx_, url);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(base::Contains(r.error().message(), "refused")) << r.error().message();
  }
}

TEST_F(ClientTest, HttpsOnlyRedirectsStayOnHttps) {
  const std::string dir = std::string(KELTO_TEST_DATA) + "/testdata";
  ScopedEnv trust("SSL_CERT_FILE", dir + "/cert.pem");
  LoopbackServer<httplib::SSLServer> tls((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  tls.server().Get("/to", [](const httplib::Request& r, httplib::Response& w) {
    w.set_redirect(r.get_param_value("u"), 302);
  });
  tls.server().Get("/file", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("secure file", "application/octet-stream");
  });
  tls.Start();
  struct Case {
    std::string url;
    std::string err;  // empty: followed
  } cases[] = {
      {tls.URL("/to?u=%2Ffile", "https"), ""},
      {tls.URL("/to?u=" + QueryEscape(tls.URL("/file", "https", "localhost")), "https"), ""},
      {tls.URL("/to?u=" + QueryEscape(server_.URL("/echo")), "https"),
       "redirect from https to http refused"},
      {server_.URL("/redirect/0"), "redirect from http to http refused"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.https_redirects_only = true;
    auto r = Default().Do(ctx_, req);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(r->body, "secure file");
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().message().ends_with(c.err)) << r.error().message();
    }
  }
  // A plain answer needs no redirect and is fine from http too.
  Request plain;
  plain.url = server_.URL("/hello");
  plain.https_redirects_only = true;
  auto r = Default().Do(ctx_, plain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello world");
}

TEST_F(ClientTest, HeadTimeoutEndsAWaitForTheAnswer) {
  LoopbackServer<> slow;
  slow.server().Get("/late", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    w.set_content("late", "text/plain");
  });
  slow.server().Get("/drip", [](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return sink.write("drip", 4);
    });
  });
  slow.Start();
  Request req;
  req.url = slow.URL("/late");
  req.head_timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = Default().Do(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kDeadline)) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": timeout awaiting response headers"))
      << r.error().message();
  // Well before the answer would come, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // A body that is slow once the head has arrived is not cut.
  req.url = slow.URL("/drip");
  auto body = Default().Do(ctx_, req);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->body, "drip");
}

TEST_F(ClientTest, RedirectCheckDecidesEachHop) {
  std::vector<std::pair<std::string, int>> asked;
  Request req;
  req.url = server_.URL("/redirect/3");
  req.check_redirect = [&](std::string_view target, int requests) -> base::Status {
    asked.emplace_back(std::string(target), requests);
    if (requests > 2) return base::Fail("too many redirects");
    return base::Ok();
  };
  auto r = Default().Do(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get " + base::Quote(server_.URL("/redirect/0")) + ": too many redirects");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{server_.URL("/redirect/2"), 1},
                                                             {server_.URL("/redirect/1"), 2},
                                                             {server_.URL("/redirect/0"), 3}}));
}

TEST_F(ClientTest, IdleTimeoutEndsAStalledBody) {
  LoopbackServer<> stall;
  stall.server().Get("/stall", [](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      sink.done();
      return true;
    });
  });
  stall.Start();
  Request req;
  req.url = stall.URL("/stall");
  req.idle_timeout = std::chrono::milliseconds(500);
  base::StringSink got;
  auto start = std::chrono::steady_clock::now();
  auto r = Default().Stream(ctx_, req, nullptr, got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kDeadline)) << r.error().message();
  EXPECT_EQ(r.error().reason(), kIdleReason);
  EXPECT_TRUE(r.error().message().ends_with(": no data for 500ms")) << r.error().message();
  EXPECT_EQ(got.data(), "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(ClientTest, RedirectMethodRules) {
  struct Case {
    int code;
    std::string method_after;
    std::string body_after;
  };
  for (const Case& c : {Case{303, "GET", ""}, Case{302, "GET", ""}, Case{307, "POST", "{}"},
                        Case{308, "POST", "{}"}}) {
    rec_.Clear();
    auto url = server_.URL("/to?code=" + std::to_string(c.code) + "&u=%2Fecho");
    auto r = Default().PostJSON(ctx_, url, "{}");
    ASSERT_TRUE(r) << c.code << ": " << r.error().message();
    auto seen = rec_.All();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method_after) << c.code;
    EXPECT_EQ(seen[1].body, c.body_after) << c.code;
  }
}

TEST(ForwardsCredentials, Policy) {
  struct Case {
    const char* from;
    const char* to;
    bool want;
  };
  const Case cases[] = {
      {"https://huggingface.co/a", "https://huggingface.co/b", true},
      {"https://huggingface.co/a", "https://cdn-lfs.huggingface.co/b", true},
      {"https://huggingface.co/a", "https://HuggingFace.co/b", true},
      {"https://huggingface.co/a", "http://huggingface.co/b", false},  // https to http
      {"https://huggingface.co/a", "https://evilhuggingface.co/b", false},
      {"https://huggingface.co/a", "https://example.com/b", false},
      {"https://cdn.huggingface.co/a", "https://huggingface.co/b", false},  // not below it
      {"https://huggingface.co/a", "https://huggingface.co:8443/b", false},
      {"https://huggingface.co:443/a", "https://huggingface.co/b", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},  // loopback may use http
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:9090/b", false},
      {"http://localhost:80/a", "http://api.localhost/b", true},
      {"http://[::1]:80/a", "http://[::1]/b", true},
      {"http://example.com/a", "http://example.com/b", false},  // plain http off loopback
  };
  for (const auto& c : cases)
    EXPECT_EQ(ForwardsCredentials(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

TEST(IsLoopbackHost, Hosts) {
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.1.2.3", "::1",
                        "[::1]", "localhost."})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"example.com", "128.0.0.1", "127.0.0.1.example.com", "localhost.com",
                        "10.0.0.1", "::2", ""})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(ResolveURL, LocationsAgainstTheAnsweringAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v2/o/blobs/uploads/u1?_state=a%3D", "http://h:5000/v2/o/blobs/uploads/u1?_state=a%3D"},
      {"u2", "http://h:5000/v2/o/blobs/uploads/u2"},
      {"../x", "http://h:5000/v2/o/blobs/x"},
      {"//other.example/p", "http://other.example/p"},
      {"https://s.example/b?sig=1", "https://s.example/b?sig=1"},
  };
  for (const auto& [location, want] : cases)
    EXPECT_EQ(ResolveURL("http://h:5000/v2/o/blobs/uploads/?q=1", location), want) << location;
  EXPECT_EQ(ResolveURL("not an address", "/x"), std::nullopt);
}

TEST(Redact, MasksUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h.example/x?q=1", "https://********@h.example/x?q=1"},
      {"https://token@github.com/o/r", "https://********@github.com/o/r"},
      {"https://h.example/a@b", "https://h.example/a@b"},
      {"http://h.example/?u=a@b", "http://h.example/?u=a@b"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
}

TEST(Proxy, LoopbackBypassesEnvironmentProxy) {
  LoopbackServer<> s;
  s.server().Get("/x", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("direct", "text/plain");
  });
  s.Start();
  // A proxy that does not exist: any request sent through it would fail.
  ScopedEnv a("http_proxy", "http://127.0.0.1:1");
  ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:1");
  ScopedEnv c("ALL_PROXY", "http://127.0.0.1:1");
  ScopedEnv d("no_proxy", nullptr);
  ScopedEnv e("NO_PROXY", nullptr);
  base::Context ctx;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = Default().Get(ctx, s.URL("/x", "http", host));
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->body, "direct");
  }
}

TEST(Proxy, RemoteHostsUseEnvironmentProxy) {
  LoopbackServer<> proxy;
  std::string target;
  std::mutex mu;
  proxy.server().Get(".*", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lock(mu);
    target = r.get_header_value("Host") + " " + r.target;
    w.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  ScopedEnv a("http_proxy", proxy.URL(""));
  ScopedEnv d("no_proxy", nullptr);
  ScopedEnv e("NO_PROXY", nullptr);
  base::Context ctx;
  auto r = Default().Get(ctx, "http://models.example.invalid/w.gguf");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(base::Contains(target, "models.example.invalid")) << target;
}

TEST(Tls, TrustsCertificateFromSSLCertFile) {
  const std::string dir = std::string(KELTO_TEST_DATA) + "/testdata";
  LoopbackServer<httplib::SSLServer> s((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  s.server().Get("/x", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("secure " + r.get_header_value("Authorization"), "text/plain");
  });
  s.Start();
  base::Context ctx;
  {
    ScopedEnv none("SSL_CERT_FILE", nullptr);
    auto r = Default().Get(ctx, s.URL("/x", "https"));
    EXPECT_FALSE(r) << "a self-signed certificate must not be trusted by default";
  }
  ScopedEnv trust("SSL_CERT_FILE", dir + "/cert.pem");
  auto r = Default().Get(ctx, s.URL("/x", "https"), {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "secure Bearer k");
}

TEST_F(ClientTest, ToFileWritesOnlySuccessfulBodies) {
  testing::TempHome home;
  std::string path = home.Join("out.txt");
  Request req;
  req.url = server_.URL("/hello");
  auto r = Default().ToFile(ctx_, req, path, 0600);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::ReadTestFile(path), "hello world");

  std::string missing = home.Join("missing.txt");
  req.url = server_.URL("/missing");
  auto m = Default().ToFile(ctx_, req, missing);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
  EXPECT_FALSE(base::Exists(missing));
}

}  // namespace
}  // namespace kelto::http
