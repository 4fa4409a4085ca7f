// The studio's shared pieces: liveness, the one-time code, paths inside a
// project, whole-file reads and writes, the request readers and the page's
// policy.

#include "studio/shared.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "studio/http.h"
#include "studio/page.h"
#include "studio/serve.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using std::chrono::seconds;

// The cases fix three windows, each expiring strictly after its end: 180 s from Start with no
// ping, 300 s from the last ping (100 + 300 = 400), and 8 s after Closed (10 + 8 = 18); at each
// limit itself the result is still false, and one millisecond later it is true.
TEST(LivenessTest, ExpiresStrictlyAfterEachRule) {
  const Clock::time_point t0{};
  // Each case replays its Ping and Closed calls on a fresh Liveness and then asks about the moment
  // t0 + at.
  struct Case {
    const char* what;
    std::function<void(Liveness&)> events;
    Clock::duration at;
    bool expired;
  };
  const Case cases[] = {
      {"no ping, at 180 s", [](Liveness&) {}, seconds(180), false},
      {"no ping, past 180 s", [](Liveness&) {}, seconds(180) + std::chrono::milliseconds(1), true},
      {"pinged at 100 s, at 400 s", [&](Liveness& l) { l.Ping(t0 + seconds(100)); }, seconds(400),
       false},
      {"pinged at 100 s, past 400 s", [&](Liveness& l) { l.Ping(t0 + seconds(100)); },
       seconds(400) + std::chrono::milliseconds(1), true},
      {"closing at 10 s, at 18 s", [&](Liveness& l) { l.Closed(t0 + seconds(10)); }, seconds(18),
       false},
      {"closing at 10 s, past 18 s", [&](Liveness& l) { l.Closed(t0 + seconds(10)); },
       seconds(18) + std::chrono::milliseconds(1), true},
      {"pinged, then closing",
       [&](Liveness& l) {
         // An earlier ping does not stretch the close window: closed at 10 s, the session has
         // expired by 19 s.
         l.Ping(t0 + seconds(5));
         l.Closed(t0 + seconds(10));
       },
       seconds(19), true},
      {"closing, then a ping clears it",
       [&](Liveness& l) {
         // A ping after Closed cancels the closing window, so at 30 s only the 300 s window from
         // 12 s applies.
         l.Closed(t0 + seconds(10));
         l.Ping(t0 + seconds(12));
       },
       seconds(30), false},
  };
  for (const Case& c : cases) {
    // A new Liveness per case keeps one case's pings from reaching the next.
    Liveness live;
    live.Start(t0);
    c.events(live);
    EXPECT_EQ(live.Expired(t0 + c.at), c.expired) << c.what;
  }
}

// The watcher reads time only through shared.now, so the test moves the clock by hand; an expired
// session must still not be stopped while busy is set, and must be stopped once it clears.
TEST(LivenessTest, WatcherStopsOnlyWhenNothingIsBusy) {
  Shared shared;
  std::atomic<int64_t> now_s{0};
  shared.now = [&] { return Clock::time_point{} + seconds(now_s.load()); };
  shared.live.Start(shared.now());
  shared.live.Closed(shared.now());
  // Closed at 0 s means the session has expired once the clock passes 8 s, which leaves busy as
  // the only thing holding the watcher back.
  shared.busy = true;
  auto ctx = base::Context::Background()->WithCancel();
  std::atomic<bool> stopped{false};
  std::thread watcher(
      [&] { WatchLiveness(shared, *ctx, std::chrono::milliseconds(5), [&] { stopped = true; }); });
  now_s = 9;
  // 100 ms gives the 5 ms watcher many checks in which it could have stopped wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "stopped while a run was busy";
  shared.busy = false;
  kelto::testing::WaitUntil([&] { return stopped.load(); });
  EXPECT_TRUE(stopped);
  // Cancelling the context lets the watcher thread end, so the join can return.
  ctx->Cancel();
  watcher.join();
}

// Exchange returns the token only for the exact code, strictly before its deadline and only the
// first time; every refusal returns an empty string.
TEST(ExchangeTest, CodeWorksOnceAndOnlyInTime) {
  Shared shared;
  shared.token = std::string(64, 'a');
  const std::string code(32, 'c');
  const Clock::time_point t0{};
  shared.SetCode(code, t0 + seconds(120));
  // Codes one character longer and one shorter are both refused, as is a code of the right length
  // with other characters.
  EXPECT_EQ(shared.Exchange(code + "c", t0), "") << "another length";
  EXPECT_EQ(shared.Exchange(code.substr(1), t0), "") << "another length";
  EXPECT_EQ(shared.Exchange(std::string(32, 'd'), t0), "");
  // A refused attempt does not use the code up: the same code still works at 119 s on the next
  // line.
  EXPECT_EQ(shared.Exchange(code, t0 + seconds(120)), "") << "at the limit";
  EXPECT_EQ(shared.Exchange(code, t0 + seconds(119)), shared.token);
  EXPECT_EQ(shared.Exchange(code, t0 + seconds(119)), "") << "a repeat";
}

// Ten threads race with the valid code and exactly one gets the token, so the check and the use of
// the code happen as one step.
TEST(ExchangeTest, OneOfManyConcurrentExchangesWins) {
  Shared shared;
  shared.token = std::string(64, 'a');
  const std::string code(32, 'c');
  shared.SetCode(code, Clock::now() + seconds(120));
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      if (!shared.Exchange(code, Clock::now()).empty()) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
}

// Inside joins name elements under the project root; each element must be one plain name, and an
// element that is a symbolic link is refused even though its target exists.
TEST(InsideTest, RefusesEscapesAndLinks) {
  TempHome tmp;
  Shared shared;
  Project p(shared, tmp.path());
  auto ok = p.Inside({"agents", "x", "kelto.yaml"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, tmp.Join("agents/x/kelto.yaml"));

  // The expected messages quote the element with escaping, so the lone backslash shows up doubled
  // in the text.
  for (auto [elem, want] : {std::pair{"..", "invalid path element \"..\""},
                            {".", "invalid path element \".\""},
                            {"", "invalid path element \"\""},
                            {"a/b", "invalid path element \"a/b\""},
                            {"a\\b", "invalid path element \"a\\\\b\""}}) {
    auto r = p.Inside({"agents", elem});
    ASSERT_FALSE(r) << elem;
    EXPECT_EQ(r.error().message(), want);
  }

  ASSERT_TRUE(base::MakeDirs(tmp.Join("elsewhere"), 0755));
  // With agents now a link to elsewhere, the same path that was accepted above is refused, and the
  // message names the link element.
  ASSERT_TRUE(base::Symlink(tmp.Join("elsewhere"), tmp.Join("agents")));
  auto linked = p.Inside({"agents", "x", "kelto.yaml"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "agents is a symbolic link");
}

// The limit is inclusive: 1000 bytes are read under a limit of 1000, 1001 bytes fail, a missing
// file succeeds with an empty optional, and a folder fails.
TEST(FilesTest, ReadIfExistsHoldsToItsLimit) {
  TempHome tmp;
  WriteTestFile(tmp.Join("exact"), std::string(1000, 'x'));
  WriteTestFile(tmp.Join("over"), std::string(1001, 'x'));
  auto exact = ReadIfExists(tmp.Join("exact"), 1000);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 1000u);
  auto over = ReadIfExists(tmp.Join("over"), 1000);
  ASSERT_FALSE(over);
  // The message names the file by its base name, not by the full path.
  EXPECT_EQ(over.error().message(), "over is larger than 1000 bytes");
  auto missing = ReadIfExists(tmp.Join("missing"), 1000);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(ReadIfExists(tmp.path(), 1000)) << "a folder is no file";
}

// WriteAtomic creates the missing a/b folders, replaces the earlier contents, leaves the file at
// mode 0644 and leaves nothing else in the folder.
TEST(FilesTest, WriteAtomicMakesFoldersAndLeavesNoTemporary) {
  TempHome tmp;
  const std::string path = tmp.Join("a/b/file.json");
  ASSERT_TRUE(WriteAtomic(path, "one"));
  ASSERT_TRUE(WriteAtomic(path, "two"));
  EXPECT_EQ(kelto::testing::ReadTestFile(path), "two");
  auto info = base::Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0644u);
  auto names = base::ReadDirNames(tmp.Join("a/b"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"file.json"});
  // A folder standing where the file goes: the write fails and cleans up.
  ASSERT_TRUE(base::MakeDirs(tmp.Join("a/b/dir"), 0755));
  // The inner folder keeps dir non-empty.
  ASSERT_TRUE(base::MakeDirs(tmp.Join("a/b/dir/inner"), 0755));
  EXPECT_FALSE(WriteAtomic(tmp.Join("a/b/dir"), "x"));
  names = base::ReadDirNames(tmp.Join("a/b"));
  ASSERT_TRUE(names);
  // The two names are file.json and dir, so the failed write left no temporary beside them.
  EXPECT_EQ(names->size(), 2u) << base::Join(*names, " ");
}

// Probe gives the decoders something to fill: Fields hands each member to the visitor under its
// JSON key.
struct Probe {
  std::string name;
  std::vector<std::string> tags;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("tags", tags);
  }
};

// Decode skips unknown keys and DecodeStrict refuses them; on refusal both return false and write
// a 400 answer whose JSON error starts with "invalid request: ", including when the body is over
// kMaxBody.
TEST(DecodeTest, LenientAndStrictReaders) {
  struct Case {
    std::string body;
    bool strict;
    int status;  // 0: accepted
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"a","extra":1})", false, 0, ""},
      {R"({"name":"a","extra":1})", true, 400, "invalid request: unknown key \"extra\""},
      {R"({"name":5})", false, 400, "invalid request: name: expected a string"},
      {"not json", false, 400, ""},
      {"", false, 400, ""},
      {std::string(kMaxBody + 1, ' '), false, 400, "invalid request: http: request body too large"},
  };
  for (const Case& c : cases) {
    httpd::HttpRequest req;
    req.body = c.body;
    httpd::HttpResponse res;
    Probe p;
    const bool ok = c.strict ? DecodeStrict(req, res, &p) : Decode(req, res, &p);
    EXPECT_EQ(ok, c.status == 0) << c.body.substr(0, 40);
    if (c.status == 0) {
      EXPECT_EQ(p.name, "a");
      continue;
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    auto j = base::ParseJSON(res.body);
    ASSERT_TRUE(j) << res.body;
    const std::string err = (*j)["error"].get<std::string>();
    EXPECT_TRUE(err.starts_with("invalid request: ")) << err;
    // An empty expected error checks only the prefix, because the messages for "not json" and an
    // empty body are not pinned here.
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
    }
  }
}

TEST(WriteJSONTest, EscapesMarkupAndEndsWithALineFeed) {
  httpd::HttpResponse res;
  base::Json j = base::Json::object();
  j["t"] = "<b>&</b>";
  WriteJSON(res, 201, j);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"t\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

// The policy carries the base64 SHA-256 of each inline block, scripts before "; style-src" and
// styles after it, so the counts on each side must match the page's blocks.
TEST(PageTest, PolicyListsTheHashOfEveryInlineBlock) {
  const std::string& page = ServedPage();
  EXPECT_NE(page.find("</body>"), std::string::npos);
  EXPECT_EQ(page.find("\r"), std::string::npos) << "the page keeps LF line ends";
  const std::string policy = ContentSecurityPolicy(page);
  // Three scripts (the theme, the main one, the apps views') and two styles.
  auto hashes = [](std::string_view text) {
    // Searching again from one past each match counts every "'sha256-" exactly once.
    size_t n = 0;
    for (size_t at = text.find("'sha256-"); at != std::string_view::npos;
         at = text.find("'sha256-", at + 1))
      ++n;
    return n;
  };
  const size_t styles = policy.find("; style-src ");
  ASSERT_NE(styles, std::string::npos) << policy;
  EXPECT_EQ(hashes(std::string_view(policy).substr(0, styles)), 3u) << policy;
  EXPECT_EQ(hashes(std::string_view(policy).substr(styles)), 2u) << policy;

  // The script with a src gets no hash, so only "a" appears under script-src and only "b" under
  // style-src.
  const std::string small = "<script>a</script><script src=x>no</script><style>b</style>";
  auto hash = [](std::string_view s) { return base::Base64Encode(*crypto::Sha256Raw(s)); };
  EXPECT_EQ(ContentSecurityPolicy(small),
            "default-src 'none'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'; script-src 'sha256-" +
                hash("a") + "'; style-src 'sha256-" + hash("b") + "'");
  // The hash covers the exact text of a block, so a change of case alone gives another policy.
  EXPECT_NE(ContentSecurityPolicy("<script>a</script>"),
            ContentSecurityPolicy("<script>A</script>"));
}

}  // namespace
}  // namespace kelto::studio
