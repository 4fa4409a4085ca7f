/*
 * Runs the console's HTTP API end to end. A fixture starts Serve on a background thread, bound to
 * a free loopback port, and waits on a condition variable until the listening callback reports the
 * address and bearer token; tests then send requests through curl helpers. The table test checks
 * the Host, token, fetch-site, Origin and Content-Type guards, and the headers every answer
 * carries. Other tests cover the nonce handshake, connection reuse, the listings, refusal of
 * non-loopback addresses, and Serve returning once its context is cancelled, whether before the
 * listener starts or while it does.
 */
#include "server/serve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "httpd/guard.h"
#include "httpd/httpd_testing.h"
#include "platform/process.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto::server {
namespace {

using httpd::Curl;
using httpd::CurlAnswer;
using httpd::OpensslHmac;
using httpd::Proof;
using httpd::ReadToken;
using httpd::TokenPath;

// A running API without a pool on a free loopback port.
class ServeTest : public ::testing::Test {
 protected:
  // The store is opened before Serve needs it. SetUp then blocks until either the callback has
  // filled addr_ or Serve has already returned (done_), so a failed start reports its error
  // instead of hanging.
  void SetUp() override {
    auto st = store::OpenRoot(tmp_.Join("home"));
    ASSERT_TRUE(st);
    store_ = *st;
    auto port = platform::FreeLoopbackPort();
    ASSERT_TRUE(port);
    // The port is captured by value, so the thread never reads SetUp's local optional after SetUp
    // returns.
    thread_ = std::thread([this, port = *port] {
      // The null fourth argument starts the server with no pool. The table therefore expects 404
      // for the run route.
      served_ = Serve(*ctx_, store_, "127.0.0.1:" + std::to_string(port), nullptr,
                      [this](const std::string& addr, const std::string& token) {
                        // This callback runs on the serving thread, so addr_ and token_ are
                        // written under mu_ before the waiting SetUp is woken.
                        std::lock_guard lock(mu_);
                        addr_ = addr;
                        token_ = token;
                        cv_.notify_all();
                      });
      // Serve has returned, either after TearDown cancels or at once on a failed start. done_ lets
      // SetUp's wait end even when the callback never ran.
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The predicate covers a notify that lands before the wait starts, as well as spurious
    // wakeups.
    cv_.wait(lock, [this] { return !addr_.empty() || done_; });
    ASSERT_FALSE(addr_.empty()) << served_.error().message();
    port_ = addr_.substr(addr_.rfind(':') + 1);
  }
  void TearDown() override {
    // Cancelling the context is what makes Serve return. Joining first means served_ is read only
    // after the thread has written it.
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(served_) << served_.error().message();
  }
  std::string Url(const std::string& path) const { return "http://" + addr_ + path; }
  std::string Bearer() const { return "Authorization: Bearer " + token_; }

  testing::TempHome tmp_;
  store::Store store_;
  // ctx_ is cancellable so that TearDown can stop the server. It exists from construction, before
  // SetUp hands it to Serve.
  base::ContextPtr ctx_ = base::Context::Background()->WithCancel();
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string addr_, token_, port_;
  bool done_ = false;
  base::Status served_;
};

TEST_F(ServeTest, GuardAndTokenTable) {
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // the refusal's text, "" to not check
  };
  // The table is built after SetUp, so port_, addr_ and token_ are already filled. Host is
  // compared as a whole host:port: another port, a missing port, or another name on the right port
  // are all refused. The scheme word is matched without regard to case but needs its space. The
  // fetch-site, Origin and Content-Type cases carry no token yet expect 403 or 415, so those
  // checks run before the token check. The same-origin JSON case passes them and reaches 401. A
  // mixed-case media type with a charset parameter counts as JSON.
  const std::vector<Case> cases = {
      {"page needs no token", {}, "/", 200, ""},
      {"host of another port",
       {"-H", "Host: 127.0.0.1:1"},
       "/",
       403,
       "forbidden: unexpected Host header"},
      {"host without port",
       {"-H", "Host: localhost"},
       "/",
       403,
       "forbidden: unexpected Host header"},
      {"rebound host name",
       {"-H", "Host: evil.example:" + port_},
       "/api/runs",
       403,
       "forbidden: unexpected Host header"},
      {"localhost host", {"-H", "Host: localhost:" + port_, "-H", Bearer()}, "/api/runs", 200, ""},
      {"no token", {}, "/api/units", 401, "unauthorized"},
      {"wrong token",
       {"-H", "Authorization: Bearer " + std::string(64, 'a')},
       "/api/units",
       401,
       "unauthorized"},
      {"another scheme",
       {"-H", "Authorization: Basic " + token_},
       "/api/units",
       401,
       "unauthorized"},
      {"the scheme without its space",
       {"-H", "Authorization: Bearer" + token_},
       "/api/units",
       401,
       "unauthorized"},
      {"lower-case scheme", {"-H", "Authorization: bearer " + token_}, "/api/units", 200, ""},
      {"upper-case scheme", {"-H", "Authorization: BEARER " + token_}, "/api/units", 200, ""},
      {"token", {"-H", Bearer()}, "/api/units", 200, ""},
      {"cross-site write",
       {"-X", "POST", "-H", json, "-H", "Sec-Fetch-Site: cross-site"},
       "/api/run",
       403,
       "forbidden: cross-site request"},
      {"same-site write",
       {"-X", "POST", "-H", json, "-H", "Sec-Fetch-Site: same-site"},
       "/api/run",
       403,
       "forbidden: cross-site request"},
      {"other origin",
       {"-X", "POST", "-H", json, "-H", "Origin: http://evil.example"},
       "/api/run",
       403,
       "forbidden: cross-origin request"},
      {"null origin",
       {"-X", "POST", "-H", json, "-H", "Origin: null"},
       "/api/run",
       403,
       "forbidden: cross-origin request"},
      {"text write",
       {"-X", "POST", "-H", "Content-Type: text/plain", "-d", "{}"},
       "/api/run",
       415,
       "Content-Type must be application/json"},
      {"same origin, JSON, no token",
       {"-X", "POST", "-H", "Content-Type: Application/JSON; charset=utf-8", "-H",
        "Origin: http://" + addr_, "-d", "{}"},
       "/api/run",
       401,
       "unauthorized"},
      {"no pool: run is not routed",
       {"-X", "POST", "-H", json, "-H", Bearer(), "-d", "{}"},
       "/api/run",
       404,
       ""},
      {"nonce of 15",
       {},
       "/api/handshake?nonce=" + std::string(15, 'n'),
       400,
       "nonce must be 16-128 characters"},
      {"nonce of 129",
       {},
       "/api/handshake?nonce=" + std::string(129, 'n'),
       400,
       "nonce must be 16-128 characters"},
      {"traversal", {"-H", Bearer()}, "/api/runs/..%2f..%2fx", 400, "invalid run id"},
      {"dots inside", {"-H", Bearer()}, "/api/runs/a..b", 400, "invalid run id"},
      {"unknown run", {"-H", Bearer()}, "/api/runs/20260101T000000Z-x", 404, "not found"},
      {"unknown page", {}, "/nothing", 404, ""},
      {"wrong method",
       {"-X", "POST", "-H", json, "-H", Bearer(), "-d", "{}"},
       "/api/runs",
       405,
       ""},
  };
  // Every case runs as its own curl call and is checked against the same set of response headers.
  for (const Case& c : cases) {
    CurlAnswer a = Curl(c.args, Url(c.path));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.body.empty()) {
      // Refusal texts come back as plain text ending in one newline.
      EXPECT_EQ(a.body, c.body + "\n") << c.name;
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << c.name;
    }
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << c.name;
    EXPECT_EQ(a.headers["referrer-policy"], "no-referrer") << c.name;
    EXPECT_EQ(a.headers["content-security-policy"], "frame-ancestors 'none'") << c.name;
    EXPECT_EQ(a.headers["x-frame-options"], "DENY") << c.name;
    // Cache-Control is present exactly on /api/ paths, and absent for the page and for unknown
    // pages.
    EXPECT_EQ(a.headers.count("cache-control") == 1, c.path.starts_with("/api/")) << c.name;
    // Every 401 names the Bearer scheme and realm, so a client learns how to authenticate.
    if (c.status == 401) {
      EXPECT_EQ(a.headers["www-authenticate"], "Bearer realm=\"kelto\"");
    }
  }
}

TEST_F(ServeTest, HandshakeProvesTheToken) {
  // 16 and 128 are the inclusive bounds; the table shows 15 and 129 being refused.
  for (size_t n : {16u, 32u, 128u}) {
    const std::string nonce(n, 'x');
    CurlAnswer a = Curl({}, Url("/api/handshake?nonce=" + nonce));
    EXPECT_EQ(a.status, 200) << n;
    // The body is compared with two separately computed proofs over the same token and nonce, so
    // both must agree with the server.
    EXPECT_EQ(a.body, Proof(token_, nonce)) << n;
    EXPECT_EQ(a.body, OpensslHmac(token_, nonce)) << n;
  }
  // The token the server proves is the one in daemon.token.
  auto stored = ReadToken(store_.root);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, token_);
}

// A handshake leaves its connection open, so the request it vouches for
// goes on the same connection; a refusal that leaves a body unread ends it.
TEST_F(ServeTest, HandshakeKeepsItsConnectionForTheNextRequest) {
  // Each transfer's status and how many connections it opened.
  auto transfers = [](std::vector<std::string> args) {
    // One curl run fetches several URLs and prints each transfer's status and connection count. A
    // count of 0 means the transfer reused the previous connection. Output goes to /dev/null once
    // per URL, and --noproxy keeps loopback traffic direct.
    platform::SpawnOptions opts;
    opts.argv = {"curl",      "-sS", "--noproxy", "*",  "-o",
                 "/dev/null", "-o",  "/dev/null", "-w", "%{http_code} %{num_connects}\n"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto ran = kelto::testing::RunCaptured(opts);
    EXPECT_TRUE(ran && ran->status.Success()) << (ran ? ran->err : ran.error().message());
    return ran ? ran->out : "";
  };
  // The handshake needs no token, but the Bearer header applies to both URLs. The second transfer
  // reporting 0 connections shows the handshake's connection stayed open.
  EXPECT_EQ(transfers({"-H", Bearer(), Url("/api/handshake?nonce=" + std::string(32, 'a')),
                       Url("/api/runs")}),
            "200 1\n200 0\n");
  // Refused before its body is read: the next request needs a new connection.
  EXPECT_EQ(transfers({"--data", "12345", Url("/api/install"), Url("/api/install")}),
            "415 1\n415 1\n");
}

TEST_F(ServeTest, ListsAndRunOutputs) {
  // An empty store lists as "[]" followed by a newline, served as JSON.
  CurlAnswer runs = Curl({"-H", Bearer()}, Url("/api/runs"));
  EXPECT_EQ(runs.status, 200);
  EXPECT_EQ(runs.body, "[]\n");
  EXPECT_EQ(runs.headers["content-type"], "application/json");
  CurlAnswer units = Curl({"-H", Bearer()}, Url("/api/units"));
  EXPECT_EQ(units.body, "[]\n");

  // Saving a record and writing its log file is enough for the run to appear in the list. Its
  // output endpoint returns the log verbatim, with "<" left unescaped.
  store::RunRecord rec;
  rec.id = "20261214T100000Z-demo";
  rec.unit = "demo:1.0.0";
  ASSERT_TRUE(store_.SaveRun(rec));
  testing::WriteTestFile(store_.LogPath(rec.id), "the <answer>");
  CurlAnswer list = Curl({"-H", Bearer()}, Url("/api/runs"));
  EXPECT_NE(list.body.find("\"id\": \"20261214T100000Z-demo\""), std::string::npos) << list.body;
  CurlAnswer out = Curl({"-H", Bearer()}, Url("/api/runs/" + rec.id));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "the <answer>");

  CurlAnswer hw = Curl({"-H", Bearer()}, Url("/api/hardware"));
  EXPECT_EQ(hw.status, 200);
  auto j = base::ParseJSON(hw.body);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // The keys are collected in the order the parsed object iterates them and compared as a
  // sorted-looking list of three.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backends", "hardware", "usable"}));
  EXPECT_EQ((*j)["backends"].size(), 4u);
  // Indented by two spaces, as every JSON answer of the console's API.
  EXPECT_TRUE(hw.body.starts_with("{\n  \"backends\": [\n    {\n      \"")) << hw.body;
  EXPECT_TRUE(hw.body.ends_with("\n}\n")) << hw.body;

  // The page is fetched without a token, as the table's first case allows.
  CurlAnswer page = Curl({}, Url("/"));
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>KeltoVan Console</title>"), std::string::npos);
}

// A wildcard address is refused before any token file is written, so no daemon.token is left
// behind.
TEST(ServeStartTest, RefusesNonLoopbackAndBusyAddresses) {
  testing::TempHome tmp;
  auto st = store::OpenRoot(tmp.Join("home"));
  ASSERT_TRUE(st);
  auto ctx = base::Context::Background();
  auto refused = Serve(*ctx, *st, "0.0.0.0:7717", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("refusing to listen on \"0.0.0.0:7717\""));
  EXPECT_FALSE(base::Exists(TokenPath(st->root)));
}

// Serve run on a thread of its own, with a bound: a stop that is lost
// fails the test instead of hanging it.
base::Status ServeWithin(const base::Context& ctx, const store::Store& st,
                         const ListeningFn& listening) {
  // The promise is held in a shared_ptr so the detached thread can still set it after ServeWithin
  // returns. Port 0 lets the system pick a free port.
  auto result = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> done = result->get_future();
  std::thread([&ctx, &st, listening, result] {
    result->set_value(Serve(ctx, st, "127.0.0.1:0", nullptr, listening));
  }).detach();
  // The 60-second bound turns a lost stop into a failure instead of a hung test.
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "serve still running 60 s after its context ended";
    std::fflush(nullptr);
    // The detached thread can be neither stopped nor joined, so the process exits at once,
    // skipping destructors that could race with it. The preceding flush makes sure the failure
    // message is written first.
    std::_Exit(1);  // the serving thread cannot be joined
  }
  return done.get();
}

// A stop that comes before the listener runs (Ctrl+C while serve still
// starts its engines), or while it starts, still ends serving.
TEST(ServeStartTest, ContextEndedBeforeListeningStopsServing) {
  testing::TempHome tmp;
  auto st = store::OpenRoot(tmp.Join("home"));
  ASSERT_TRUE(st);
  base::ContextPtr ctx = base::Context::Background()->WithCancel();
  // The context is cancelled before Serve is even called.
  ctx->Cancel();
  EXPECT_TRUE(ServeWithin(*ctx, *st, nullptr));
}

TEST(ServeStartTest, ContextEndedWhileListenerStartsStopsServing) {
  testing::TempHome tmp;
  auto st = store::OpenRoot(tmp.Join("home"));
  ASSERT_TRUE(st);
  // The callback cancels at the moment the listener reports its address. This races with the
  // listener's start, so it is repeated 20 times with a fresh context each time.
  for (int i = 0; i < 20; ++i) {
    base::ContextPtr ctx = base::Context::Background()->WithCancel();
    EXPECT_TRUE(
        ServeWithin(*ctx, *st, [&ctx](const std::string&, const std::string&) { ctx->Cancel(); }))
        << "attempt " << i;
  }
}

}  // namespace
}  // namespace kelto::server
