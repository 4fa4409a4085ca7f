// `kelto studio` as users and hostile pages meet it: the printed link, the
// start-up errors, the guard in front of every route, the one-time code of
// an opened link, liveness with --quit-when-closed, and the application
// menu entry.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpd/httpd_testing.h"
#include "platform/process.h"
#include "testing/slow_clients.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using httpd::Curl;
using httpd::CurlAnswer;
using kelto::testing::ReadTestFile;
using kelto::testing::RunKelto;
using kelto::testing::RunProgram;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// The whole start-up output must match from its first byte, since ^ anchors to the start of the
// text: the arrow (U+2192), a loopback URL whose port is capture 1 and whose 64-hex-digit token in
// the URL fragment is capture 2, then the stop hint. Anything printed before the link line makes
// the match fail.
const std::regex kLinkLine(
    "^KeltoVan Studio \u2192 "
    R"(http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})\nPress Ctrl\+C to stop\.\n)");

// One running studio, started as a user starts it.
class Studio {
 public:
  // Each Studio gets its own numbered output files, so two studios in one test, as in
  // QuitWhenClosedFollowsThePage, never write into each other's output.
  Studio(const TempHome& tmp, std::vector<std::string> args,
         std::map<std::string, std::string> env = {})
      : out_(tmp.Join("studio.out." + std::to_string(++count_))),
        err_(tmp.Join("studio.err." + std::to_string(count_))) {
    // emplace keeps a key the caller already set, so these two values are only defaults and a
    // caller's env wins.
    env.emplace("KELTOVAN_HOME", tmp.Join("home"));
    env.emplace("KELTOVAN_MODEL_DIRS", "");
    // A failed start is recorded as a test failure, but the object is still built with child_ left
    // default-constructed, so WaitForLink then reports false instead of the constructor throwing.
    auto child = kelto::testing::StartKelto(args, env, out_, err_);
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
  }
  // Kills and reaps only a child that is still running, so a test that fails early does not leave
  // a studio listening on its port.
  ~Studio() {
    if (child_.running()) {
      child_.Signal(SIGKILL);
      (void)child_.Wait();
    }
  }

  // Waits for the link line; false when the studio ended or printed none.
  bool WaitForLink() {
    // Polls up to 400 times at 25 ms, about 10 s, re-reading the whole output file each time
    // because the line may arrive in pieces.
    for (int i = 0; i < 400; ++i) {
      std::smatch m;
      const std::string out = Out();
      if (std::regex_search(out, m, kLinkLine)) {
        port_ = m[1];
        token_ = m[2];
        return true;
      }
      // Checked only after the search, so a studio that wrote its link and then exited still has
      // that link found.
      if (!child_.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Reads at most 1 MiB; a missing or unreadable file gives "", so failure messages can print it
  // without checks.
  std::string Out() const { return base::ReadFileLimited(out_, 1 << 20).value_or(""); }
  std::string Err() const { return base::ReadFileLimited(err_, 1 << 20).value_or(""); }
  // Built from the port captured by WaitForLink; before a successful WaitForLink the port part is
  // empty.
  std::string Base() const { return "http://127.0.0.1:" + port_; }
  const std::string& port() const { return port_; }
  const std::string& token() const { return token_; }
  // In the form curl takes after -H.
  std::string Bearer() const { return "Authorization: Bearer " + token_; }
  platform::Child& child() { return child_; }

 private:
  // Shared by every Studio in the process. err_ reads the value that out_'s initializer just
  // incremented, which holds because out_ is declared before err_ and members are initialized in
  // declaration order.
  static inline int count_ = 0;
  std::string out_, err_;
  platform::Child child_;
  std::string port_, token_;
};

// Asks the platform for an unused loopback port; when it cannot, the test is marked failed and
// port 0 is used.
std::string FreeAddr() {
  auto port = platform::FreeLoopbackPort();
  EXPECT_TRUE(port);
  return "127.0.0.1:" + std::to_string(port.value_or(0));
}

// Runs `sh -c script` and gives its standard output; a missing program
// fails the test.
std::string Shell(const std::string& script) {
  // A non-zero exit fails the test with the script and its stderr, but the output is still
  // returned so the caller can go on.
  auto r = RunProgram({"sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

// The token from the printed link must open /api/ping, and SIGINT must end the process with a
// successful status within 20 s.
TEST(StudioCmdTest, PrintsTheLinkAndStopsOnInterrupt) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  Studio studio(tmp, {"studio", "--no-browser", "--addr", FreeAddr(), tmp.Join("project")});
  ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
  auto ping = Curl({"-H", studio.Bearer()}, studio.Base() + "/api/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"ok\":true}\n");
  studio.child().Signal(SIGINT);
  auto status = studio.child().WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the studio did not stop on an interrupt";
  EXPECT_TRUE(status->Success()) << status->Text() << studio.Err();
}

// Each case must exit with status 1, print exactly the expected message on stderr and print
// nothing on stdout.
TEST(StudioCmdTest, StartUpErrors) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  const std::map<std::string, std::string> env = {{"KELTOVAN_HOME", tmp.Join("home")}};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"studio", "--no-browser", "--addr", "127.0.0.1:1", tmp.Join("missing")},
       "kelto: " + tmp.Join("missing") + " is not a folder\n"},
      {{"studio", "--no-browser", "--workspace", tmp.Join("ws"), tmp.Join("project")},
       "kelto: give a folder or --workspace, not both\n"},
      {{"studio", "--no-browser", "--addr", "0.0.0.0:7718", tmp.Join("project")},
       "kelto: refusing to listen on \"0.0.0.0:7718\": this server is for this machine only "
       "and binds to a loopback address (for example 127.0.0.1:7717)\n"},
  };
  for (const Case& c : cases) {
    auto r = RunKelto(c.args, env);
    EXPECT_EQ(r.status, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The second case names ws with --workspace; its absence shows the argument checks run before
  // any workspace folder is made.
  EXPECT_FALSE(base::Exists(tmp.Join("ws"))) << "nothing is made before the checks pass";
}

// The workspace path has two missing levels, both of which must be made before the link is
// printed.
TEST(StudioCmdTest, MissingWorkspaceIsCreated) {
  TempHome tmp;
  const std::string ws = tmp.Join("new/workspace");
  Studio studio(tmp, {"studio", "--no-browser", "--addr", FreeAddr(), "--workspace", ws});
  ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
  EXPECT_TRUE(base::IsDir(ws));
}

// python3's http.server holds port 7718. Without --addr the studio must move to another port; with
// --addr naming 7718 it must fail with a listen error.
TEST(StudioCmdTest, TakenPortMovesOnUnlessTheAddressIsGiven) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  // Something else holds the studio's usual port.
  platform::SpawnOptions held;
  held.argv = {"python3", "-m", "http.server", "7718", "--bind", "127.0.0.1"};
  held.dir = tmp.path();
  held.out = platform::Stdio::kNull;
  held.err = platform::Stdio::kNull;
  auto python = platform::Spawn(held);
  ASSERT_TRUE(python) << "python3 is needed: " << python.error().message();
  // Waits until the holder answers, so the port is surely taken before the studio starts;
  // --noproxy keeps proxy settings in the environment from routing the probe elsewhere.
  const bool up = kelto::testing::WaitUntil([] {
    return RunProgram({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "http://127.0.0.1:7718/"})
               .status == 0;
  });
  ASSERT_TRUE(up) << "nothing answers on 7718";

  {
    // No --addr is given, so the studio starts from its usual address; the scope kills it before
    // the explicit run below.
    Studio studio(tmp, {"studio", "--no-browser", tmp.Join("project")});
    ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
    EXPECT_NE(studio.port(), "7718");
  }
  // With the address given there is no fallback, so the taken port ends the run with status 1.
  auto r = RunKelto({"studio", "--no-browser", "--addr", "127.0.0.1:7718", tmp.Join("project")},
                    {{"KELTOVAN_HOME", tmp.Join("home")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kelto: listen on 127.0.0.1:7718: ")) << r.err;
  python->Signal(SIGKILL);
  (void)python->Wait();
}

// A connection to 127.0.0.1:port that has sent `head`; -1 when none could
// be made.
int SendHead(int port, const std::string& head) {
  // The caller owns the returned descriptor and must close it.
  const int fd = kelto::testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  (void)!::write(fd, head.data(), head.size());
  return fd;
}

// Sends the head of a request that announces a body and gives the status
// line of the answer, read before any of the body is sent.
std::string AnswerBeforeBody(int port, const std::string& head) {
  // Waits up to 10 s for the first readable data, reads it once (at most 512 bytes) and keeps the
  // text before the first CRLF. For example, "HTTP/1.1 403 Forbidden\r\n..." gives "HTTP/1.1 403
  // Forbidden"; no answer gives "".
  int fd = SendHead(port, head);
  if (fd < 0) return "connect failed";
  pollfd p{fd, POLLIN, 0};
  std::string got;
  if (::poll(&p, 1, 10000) == 1) {
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// The openssl hashes of the page's inline blocks whose opening tag is bare.
std::vector<std::string> OpensslHashes(const TempHome& tmp, const std::string& page,
                                       const std::string& tag) {
  // Only tags written exactly as <script> or <style> match, not ones with attributes. Each block's
  // text is written to one scratch file, which every block overwrites, and hashed with openssl as
  // raw SHA-256 then base64, giving the 'sha256-...' form a Content-Security-Policy lists. An
  // unclosed block ends the scan.
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    size_t end = page.find(close, at);
    if (end == std::string::npos) break;
    const std::string file = tmp.Join("block");
    WriteTestFile(file, page.substr(at + open.size(), end - at - open.size()));
    out.push_back("'sha256-" +
                  std::string(base::TrimSpace(
                      Shell("openssl dgst -sha256 -binary '" + file + "' | base64 -w0"))) +
                  "'");
  }
  return out;
}

// Besides the status and body, every answer, errors included, must carry nosniff, and every /api/
// answer must carry no-store.
TEST(StudioCmdTest, GuardAnswersHostileRequests) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  Studio studio(tmp, {"studio", "--no-browser", "--addr", FreeAddr(), tmp.Join("project")});
  ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
  const std::string base = studio.Base();
  const std::string json = "Content-Type: application/json";

  // The page needs no token, and admits its own inline blocks only.
  CurlAnswer page = Curl({}, base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
  auto scripts = OpensslHashes(tmp, page.body, "script");
  auto styles = OpensslHashes(tmp, page.body, "style");
  // These counts pin how many bare inline blocks the page has, so adding or removing one changes
  // both the counts and the policy.
  EXPECT_EQ(scripts.size(), 3u);
  EXPECT_EQ(styles.size(), 2u);
  EXPECT_EQ(page.headers["content-security-policy"],
            "default-src 'none'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'; script-src " +
                base::Join(scripts, " ") + "; style-src " + base::Join(styles, " "));

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // "" : not checked
  };
  // big holds 1 << 20 spaces and the file gets one more, so the body is 1 MiB plus one byte, just
  // over what the exchange accepts.
  const std::string big(1 << 20, ' ');
  WriteTestFile(tmp.Join("big.json"), big + " ");
  // The exchange cases carry no token and still get 400 rather than 401, so /api/exchange is
  // reached without the token. The host case is refused even on "/", which needs no token.
  const Case cases[] = {
      {"no token", {}, "/api/models", 401, "unauthorized\n"},
      {"plain text",
       {"-X", "POST", "-H", studio.Bearer(), "-H", "Content-Type: text/plain", "--data", "{}"},
       "/api/closing",
       415,
       "Content-Type must be application/json\n"},
      {"cross-site",
       {"-X", "POST", "-H", studio.Bearer(), "-H", json, "-H", "Sec-Fetch-Site: cross-site",
        "--data", "{}"},
       "/api/closing",
       403,
       "forbidden: cross-site request\n"},
      {"cross-origin",
       {"-X", "POST", "-H", studio.Bearer(), "-H", json, "-H", "Origin: http://evil.test", "--data",
        "{}"},
       "/api/closing",
       403,
       "forbidden: cross-origin request\n"},
      {"another host",
       {"-H", "Host: evil.test:" + studio.port()},
       "/",
       403,
       "forbidden: unexpected Host header\n"},
      {"method",
       {"-X", "PUT", "-H", studio.Bearer(), "-H", json, "--data", "{}"},
       "/api/ping",
       405,
       ""},
      {"head", {"-I", "-H", studio.Bearer()}, "/api/ping", 200, ""},
      {"unknown page", {}, "/nope", 404, "404 page not found\n"},
      {"1 MiB and one byte",
       {"-X", "POST", "-H", json, "--data-binary", "@" + tmp.Join("big.json")},
       "/api/exchange",
       400,
       "{\"error\":\"invalid request: http: request body too large\"}\n"},
      {"not JSON", {"-X", "POST", "-H", json, "--data", "code="}, "/api/exchange", 400, ""},
  };
  // A case whose body is "" checks only its status and headers; the headers checked after that
  // depend on the case name or the path.
  for (const Case& c : cases) {
    CurlAnswer a = Curl(c.args, base + c.path);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << c.what;
    if (c.path.starts_with("/api/")) {
      EXPECT_EQ(a.headers["cache-control"], "no-store") << c.what;
    }
    if (c.what == "no token") {
      EXPECT_EQ(a.headers["www-authenticate"], "Bearer realm=\"kelto\"");
    }
    if (c.what == "method") {
      EXPECT_EQ(a.headers["allow"], "GET, HEAD");
    }
    if (c.what == "not JSON") {
      EXPECT_TRUE(a.body.starts_with("{\"error\":\"invalid request: ")) << a.body;
    }
  }

  // A cross-site upload of 70 MB is refused on its headers, before any of
  // its body is sent.
  const std::string head = "POST /api/docs/files HTTP/1.1\r\nHost: 127.0.0.1:" + studio.port() +
                           "\r\nAuthorization: Bearer " + studio.token() +
                           "\r\nContent-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n"
                           "Content-Length: 70000000\r\n\r\n";
  // The head announces 70000000 bytes but none are sent; the token and content type are valid, so
  // only Sec-Fetch-Site can cause the refusal, and it must arrive while the server still waits for
  // the body.
  EXPECT_EQ(AnswerBeforeBody(std::stoi(studio.port()), head), "HTTP/1.1 403 Forbidden");
}

// A folder of stand-in programs that record their arguments, one line
// each, to <name>.args beside them.
std::string RecordingBin(const TempHome& tmp, std::initializer_list<std::string> names) {
  // Each script appends its arguments, one per line, to <path>.args with >>, so repeated runs add
  // lines instead of replacing them. chmod 0755 makes the script runnable from PATH.
  const std::string bin = tmp.Join("bin");
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(bin, name);
    WriteTestFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + path + ".args'\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  return bin;
}

// The lines a recording program wrote, once it has written some.
std::vector<std::string> RecordedArgs(const std::string& bin, const std::string& name) {
  // Waits until the file ends in a newline and gives {} on timeout. pop_back drops the final
  // newline so Split gives no empty last entry: "a\nb\n" becomes {"a", "b"}.
  const std::string file = base::JoinPath(bin, name + ".args");
  std::string text;
  if (!kelto::testing::WaitUntil([&] {
        text = base::ReadFileLimited(file, 1 << 16).value_or("");
        return text.ends_with("\n");
      }))
    return {};
  text.pop_back();
  return base::Split(text, "\n");
}

// Sends no Authorization header, since the code is how a page without the token gets it. The code
// is spliced into the JSON as it is, which suits the hex codes used here.
CurlAnswer ExchangeCode(const Studio& studio, const std::string& code) {
  return Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
               "{\"code\":\"" + code + "\"}"},
              studio.Base() + "/api/exchange");
}

// The same body is given for a wrong, shortened, lengthened or reused code, so the answer never
// tells which of these happened.
const char kUsedLink[] =
    "{\"error\":\"this link was already used or has expired; use the link printed in the "
    "terminal\"}\n";

// A studio started as a user starts it, with a recording xdg-open first on
// PATH; gives the link it opened.
std::string StartOpened(const TempHome& tmp, std::unique_ptr<Studio>* studio) {
  // No --no-browser is given, so the studio opens its link itself; PATH puts the recording
  // xdg-open ahead of the system folders.
  EXPECT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  const std::string bin = RecordingBin(tmp, {"xdg-open"});
  *studio = std::make_unique<Studio>(
      tmp, std::vector<std::string>{"studio", "--addr", FreeAddr(), tmp.Join("project")},
      std::map<std::string, std::string>{{"PATH", bin + ":/usr/bin:/bin"}});
  EXPECT_TRUE((*studio)->WaitForLink()) << (*studio)->Out() << (*studio)->Err();
  const auto opened = RecordedArgs(bin, "xdg-open");
  // One line means xdg-open got exactly one argument, the link. Without it "" is returned, which
  // fails the caller's regex check.
  EXPECT_EQ(opened.size(), 1u) << base::Join(opened, "\n");
  return opened.empty() ? "" : opened[0];
}

// The opened link must carry a 32-hex-digit code in its fragment and never the 64-hex-digit token.
TEST(StudioCmdTest, OpenedLinkCarriesAOneTimeCode) {
  TempHome tmp;
  std::unique_ptr<Studio> started;
  const std::string link = StartOpened(tmp, &started);
  Studio& studio = *started;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(link, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/#code=([0-9a-f]{32}))")))
      << link;
  EXPECT_EQ(m[1], studio.port());
  EXPECT_EQ(link.find(studio.token()), std::string::npos);
  const std::string code = m[2];

  // A code one digit longer and one a digit short are refused first and must not spend the real
  // code, which still succeeds once and is then refused.
  CurlAnswer longer = ExchangeCode(studio, code + "0");
  EXPECT_EQ(longer.status, 403);
  EXPECT_EQ(longer.body, kUsedLink);
  EXPECT_EQ(ExchangeCode(studio, code.substr(0, 31)).status, 403);
  CurlAnswer first = ExchangeCode(studio, code);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"token\":\"" + studio.token() + "\"}\n");
  CurlAnswer again = ExchangeCode(studio, code);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, kUsedLink);
}

// Ten threads exchange the same code at once; exactly one 200 and nine 403s show the code is spent
// only once under a race. Any other status counts in neither tally, which fails both checks.
TEST(StudioCmdTest, OneOfTenConcurrentExchangesWins) {
  TempHome tmp;
  std::unique_ptr<Studio> started;
  const std::string link = StartOpened(tmp, &started);
  const Studio& studio = *started;
  ASSERT_NE(link.find("#code="), std::string::npos) << link;
  const std::string code = link.substr(link.find("#code=") + 6);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      int status = ExchangeCode(studio, code).status;
      if (status == 200) ++ok;
      if (status == 403) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 9);
}

// With PATH holding only the recording folder, the first run finds the chromium script there and
// must give it the link as --app plus two flags without calling xdg-open.
TEST(StudioCmdTest, AppWindowUsesAnInstalledBrowserElseTheDefaultOne) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  {
    const std::string bin = RecordingBin(tmp, {"xdg-open", "chromium"});
    Studio studio(tmp, {"studio", "--app", "--addr", FreeAddr(), tmp.Join("project")},
                  {{"PATH", bin}});
    ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
    const auto args = RecordedArgs(bin, "chromium");
    ASSERT_EQ(args.size(), 3u) << base::Join(args, "\n");
    EXPECT_TRUE(std::regex_match(
        args[0], std::regex(R"(--app=http://127\.0\.0\.1:[0-9]+/#code=[0-9a-f]{32})")))
        << args[0];
    EXPECT_EQ(args[1], "--no-first-run");
    EXPECT_EQ(args[2], "--no-default-browser-check");
    EXPECT_FALSE(base::Exists(base::JoinPath(bin, "xdg-open.args")));
  }
  // The second run has only xdg-open, so the studio falls back to the default browser and says so
  // as the last line of its output.
  TempHome other;
  ASSERT_TRUE(base::MakeDirs(other.Join("project"), 0755));
  const std::string bin = RecordingBin(other, {"xdg-open"});
  Studio studio(other, {"studio", "--app", "--addr", FreeAddr(), other.Join("project")},
                {{"PATH", bin}});
  ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
  const auto opened = RecordedArgs(bin, "xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("/#code="), std::string::npos);
  // The notice may come after the link line; the result is ignored because the check below reports
  // a missing notice.
  kelto::testing::WaitUntil(
      [&] { return studio.Out().find("default browser") != std::string::npos; });
  EXPECT_TRUE(studio.Out().ends_with(
      "No Chrome, Edge, Chromium or Brave found for an app window; using your default "
      "browser.\n"))
      << studio.Out();
}

// closed posts /api/closing once and is left alone. reloaded posts it too, then is pinged 3 s
// later as a reloaded page would be. closed must exit successfully 8 to 12 s after t0, and
// reloaded must still be running 15 s after t0.
TEST(StudioCmdTest, QuitWhenClosedFollowsThePage) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  const std::vector<std::string> args = {"studio", "--no-browser", "--quit-when-closed",
                                         tmp.Join("project")};
  auto with_addr = [&](std::vector<std::string> a) {
    // Puts --addr and a free port right after "studio", ahead of the other flags.
    a.insert(a.begin() + 1, {"--addr", FreeAddr()});
    return a;
  };
  Studio closed(tmp, with_addr(args));
  Studio reloaded(tmp, with_addr(args));
  ASSERT_TRUE(closed.WaitForLink()) << closed.Out() << closed.Err();
  ASSERT_TRUE(reloaded.WaitForLink()) << reloaded.Out() << reloaded.Err();
  // A POST with a JSON content type and no body, as a page sends when it closes.
  auto post_closing = [](const Studio& s) {
    return Curl({"-X", "POST", "-H", s.Bearer(), "-H", "Content-Type: application/json"},
                s.Base() + "/api/closing")
        .status;
  };
  ASSERT_EQ(post_closing(closed), 200);
  // t0 is taken after closed's notice and before reloaded's, so both timings start from about the
  // same moment.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post_closing(reloaded), 200);
  // The ping falls inside the 8 s window, so reloaded must count as still open.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Curl({"-H", reloaded.Bearer()}, reloaded.Base() + "/api/ping").status, 200);

  auto status = closed.child().WaitFor(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status) << "a closed page did not stop the studio";
  EXPECT_TRUE(status->Success()) << status->Text() << closed.Err();
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LE(took, std::chrono::seconds(12));

  // Sleeps until well past the 8 to 12 s window in which closed had to stop.
  std::this_thread::sleep_until(t0 + std::chrono::seconds(15));
  EXPECT_TRUE(reloaded.child().running()) << "a page reloaded within 8 s stopped the studio";
}

// The request announces 100 body bytes but sends only "{"; SIGINT must still end the studio
// successfully within 12 s.
TEST(StudioCmdTest, InterruptDoesNotWaitForASlowClient) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  Studio studio(tmp, {"studio", "--no-browser", "--addr", FreeAddr(), tmp.Join("project")});
  ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
  // A request whose body never finishes arriving.
  const std::string head = "POST /api/exchange HTTP/1.1\r\nHost: 127.0.0.1:" + studio.port() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  int fd = SendHead(std::stoi(studio.port()), head);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  studio.child().Signal(SIGINT);
  auto status = studio.child().WaitFor(std::chrono::seconds(12));
  ::close(fd);
  ASSERT_TRUE(status) << "the studio hung on a slow client";
  EXPECT_TRUE(status->Success()) << status->Text();
}

// The names in `dir` that begin with one of `prefixes`.
std::vector<std::string> NamesStarting(const std::string& dir,
                                       std::initializer_list<std::string_view> prefixes) {
  // A name matching several prefixes is pushed once per prefix; the single prefix "" lists every
  // name once, as in the failure message below. A missing folder gives an empty list.
  std::vector<std::string> out;
  for (const std::string& name :
       base::ReadDirNamesIfAny(dir).value_or(std::vector<std::string>{})) {
    for (std::string_view p : prefixes) {
      if (name.starts_with(p)) out.push_back(name);
    }
  }
  return out;
}

// A studio killed with SIGKILL in the middle of a workflow run leaves the
// run's temporary folders behind (its own and those of the run's engine);
// the next studio removes them.
TEST(StudioCmdTest, FoldersOfAStudioKilledDuringARunGoWithTheNext) {
  TempHome tmp;
  const std::string project = tmp.Join("project");
  const std::string temp = tmp.Join("tmp");
  // TMPDIR is pointed here in env below, so the run's temporary folders land where the test can
  // count them.
  ASSERT_TRUE(base::MakeDirs(temp, 0700));
  kelto::testing::WriteUnit(project + "/agents/a", "a", "1.0.0",
                            kelto::testing::ChatUnitBody(kelto::testing::PeerTinyModel()));
  WriteTestFile(project + "/kelto-compose.yaml",
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: one\nversion: 0.1.0\n"
                "agents:\n  a: {unit: ./agents/a}\n");
  const std::string fakes = kelto::testing::FakesDir();
  // The reply delay keeps the run busy long past the kill below, so its folders exist while the
  // studio dies.
  const std::map<std::string, std::string> env = {
      {"TMPDIR", temp},
      {"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
      {"KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server")},
      {"KELTOVAN_ADDR", "127.0.0.1:9"},
      {"OLLAMA_HOST", "http://127.0.0.1:9"},
      {"KELTO_FAKE_REPLIES", R"({"replies": [{"text": "slow", "delay_ms": 120000}]})"}};
  const std::vector<std::string> args = {"studio", "--no-browser", "--addr", FreeAddr(), project};
  auto studio = std::make_unique<Studio>(tmp, args, env);
  ASSERT_TRUE(studio->WaitForLink()) << studio->Out() << studio->Err();

  // curl runs in the background so the /api/run request is still in flight when the studio is
  // killed.
  platform::SpawnOptions run;
  run.argv = {"curl",
              "-sS",
              "--noproxy",
              "*",
              "-X",
              "POST",
              "-H",
              studio->Bearer(),
              "-H",
              "Content-Type: application/json",
              "--data",
              R"({"input":"go"})",
              studio->Base() + "/api/run"};
  run.out_file = tmp.Join("run.out");
  run.err_file = tmp.Join("run.err");
  auto curl = platform::Spawn(run);
  ASSERT_TRUE(curl) << curl.error().message();
  const std::initializer_list<std::string_view> kinds = {"studio-run-", "kelto-prompt-"};
  // Waits for two names with either prefix; on timeout the message lists every name in the folder
  // and the studio's stderr.
  ASSERT_TRUE(kelto::testing::WaitUntil([&] { return NamesStarting(temp, kinds).size() == 2; }))
      << ::testing::PrintToString(NamesStarting(temp, {""})) << studio->Err();
  // SIGKILL gives the studio no chance to remove its folders.
  studio->child().Signal(SIGKILL);
  ASSERT_TRUE(studio->child().WaitFor(std::chrono::seconds(20)));
  // The run's child and its engine go with the studio.
  ASSERT_TRUE(
      kelto::testing::WaitUntil([&] { return kelto::testing::ProcessesWith(project).empty(); }));
  // Both folders are still there after the studio and its processes are gone; only the next studio
  // may remove them.
  ASSERT_EQ(NamesStarting(temp, kinds).size(), 2u);

  // Same env, so the same TMPDIR; the folders must be gone by the time its link is printed.
  Studio next(tmp, {"studio", "--no-browser", "--addr", FreeAddr(), project}, env);
  ASSERT_TRUE(next.WaitForLink()) << next.Out() << next.Err();
  EXPECT_THAT(NamesStarting(temp, kinds), ::testing::IsEmpty());
}

// Clients that send their heads, or the body of the exchange (which needs
// no token), a byte every 2 s hold no thread a request with the token needs,
// and are sent away by the deadline.
TEST(StudioCmdTest, SlowClientsDoNotStallRequestsWithTheToken) {
  TempHome tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("project"), 0755));
  Studio studio(tmp, {"studio", "--no-browser", "--addr", FreeAddr(), tmp.Join("project")});
  ASSERT_TRUE(studio.WaitForLink()) << studio.Out() << studio.Err();
  const int port = std::stoi(studio.port());
  // A body of the code's length, which the slow clients send to /api/exchange a byte at a time.
  const std::string code = "{\"code\":\"" + std::string(32, '0') + "\"}";
  kelto::testing::ExpectTokenedRequestsOutrunSlowClients(
      port, kelto::testing::SlowHeadsAndBodies(port, "/", "/api/exchange", code),
      [&] { return kelto::testing::GetWithBearer(port, "/api/ping", studio.token()); });
}

// The arguments of a desktop entry's Exec value, as a launcher reads them.
std::vector<std::string> ExecArgs(const std::string& value) {
  // Two passes. The first undoes the string escapes: \s, \n, \t and \r become their characters and
  // any other escaped character stays as itself. The second splits on spaces, keeping
  // double-quoted text together with backslash escaping the next character. For example, the value
  // "a \\$b 100%%" with its quotes becomes "a \$b 100%%" and then the single argument a $b 100%.
  std::string line;  // the string escapes undone
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      line += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      line += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        cur += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      // An opening quote starts an argument even when nothing follows it, so "" gives an empty
      // argument.
      quoted = in_arg = true;
    } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      cur += '%';
      ++i;
      in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(cur);
  // "%%" inside quotes as well.
  for (auto& a : args) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// The workspace name holds a space, a $ and a %, which the entry's Exec line must quote and escape
// so a launcher passes it as one argument.
TEST(StudioCmdTest, LauncherEntryOpensItsWorkspaceWithoutAShell) {
  TempHome tmp;
  const std::string ws = tmp.Join("my $work 100%");
  // HOME and XDG_DATA_HOME point into the temp folder, so the entry is written under
  // data/applications there.
  const std::map<std::string, std::string> env = {{"KELTOVAN_HOME", tmp.Join("home")},
                                                  {"HOME", tmp.Join("user")},
                                                  {"XDG_DATA_HOME", tmp.Join("data")}};
  auto added = RunKelto({"studio", "--install-launcher", "--workspace", ws}, env);
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string entry = tmp.Join("data/applications/keltovan-studio.desktop");
  ASSERT_TRUE(base::IsRegularFile(entry)) << added.out;
  auto valid = RunProgram({"desktop-file-validate", entry});
  // desktop-file-validate must exit 0 and print nothing.
  EXPECT_EQ(valid.status, 0) << "desktop-file-validate is needed\n" << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "");

  std::string exec;
  for (const std::string& line : base::Split(ReadTestFile(entry), "\n"))
    if (line.starts_with("Exec=")) exec = line.substr(5);
  const std::vector<std::string> args = ExecArgs(exec);
  ASSERT_GE(args.size(), 2u) << exec;
  // The first argument is the kelto binary itself, not a shell, so the workspace name is never
  // read by a shell.
  EXPECT_EQ(args[0], kelto::testing::KeltoBin()) << "the entry runs kelto itself, no shell";
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"studio", "--app", "--quit-when-closed", "--from-launcher",
                                      "--workspace", ws}))
      << exec;

  // What the entry starts opens that workspace and prints nothing.
  const std::string bin = RecordingBin(tmp, {"xdg-open"});
  std::map<std::string, std::string> run_env = env;
  run_env["PATH"] = bin;
  platform::SpawnOptions opts;
  opts.argv = args;
  // StartKelto adds the binary, so the entry's arguments are passed without their first one.
  auto entry_run =
      kelto::testing::StartKelto(std::vector<std::string>(args.begin() + 1, args.end()), run_env,
                                 tmp.Join("entry.out"), tmp.Join("entry.err"));
  ASSERT_TRUE(entry_run);
  const auto opened = RecordedArgs(bin, "xdg-open");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(base::IsDir(ws));
  // Started from the launcher, the studio must open its link through xdg-open and keep stdout
  // empty.
  EXPECT_EQ(ReadTestFile(tmp.Join("entry.out")), "") << "the link with its token was printed";
  entry_run->Signal(SIGINT);
  EXPECT_TRUE(entry_run->WaitFor(std::chrono::seconds(20)));

  // Removing the launcher must delete the entry it wrote.
  auto removed = RunKelto({"studio", "--remove-launcher"}, env);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(base::Exists(entry));
}

}  // namespace
}  // namespace kelto::studio
