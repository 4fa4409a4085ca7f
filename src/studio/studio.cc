/*
 * Serves the studio's page and API on a loopback address until the given context ends or the
 * browser tab is judged gone. Serve resolves the project or workspace folder, fills one Shared
 * with a session token and a one-time code, and builds the routes over a root Project. The browser
 * gets its token either directly in a link or by trading the code once at the exchange path, the
 * only path Protected lets through without the token. Pings and a closing notice feed Liveness,
 * which an optional watcher thread polls. The watcher cancels the same context that ends the
 * listener.
 */
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpd/guard.h"
#include "httpd/httpd.h"
#include "httpd/router.h"
#include "platform/process.h"
#include "studio/http.h"
#include "studio/page.h"
#include "studio/routes.h"
#include "studio/serve.h"

namespace kelto::studio {
namespace {

// After this long from the start the code is refused even if never used.
constexpr auto kCodeLife = std::chrono::seconds(120);
// The code is the first 32 characters of a second session token, and the printed link carries the
// same prefix.
constexpr size_t kCodeLength = 32;
constexpr char kExchangePath[] = "/api/exchange";
// The exchange needs no token, so its body is held to what it needs: a
// code of 32 characters in a small JSON object.
constexpr uint64_t kMaxExchangeBody = 1024;
// Passed to the server as options.threads.
constexpr int kThreads = 64;

// The exchange body: Fields hands the visitor its one member under the JSON key "code".
struct ExchangeRequest {
  std::string code;

  template <typename V>
  void Fields(V& v) {
    v("code", code);
  }
};

// `given` made absolute with its links resolved; it must be a folder.
base::Result<std::string> RealFolder(const std::string& given) {
  std::error_code ec;
  // canonical both makes the path absolute and resolves every link, and it fails through `ec` when
  // the path does not exist.
  std::filesystem::path real = std::filesystem::canonical(base::AbsPath(given), ec);
  if (ec) return base::Unexpected(base::SysError("resolve", given, ec.value()));
  // A path that resolves to a file is refused here.
  if (!base::IsDir(real.string())) return base::Errorf("{} is not a folder", given);
  return real.string();
}

}  // namespace

// Until the first ping, Expired measures kFirstPing from this time.
void Liveness::Start(Clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  started_ = t;
}

// A ping clears a pending close, so a page that posted closing and then pinged again keeps the
// studio alive.
void Liveness::Ping(Clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  last_ping_ = t;
  pinged_ = true;
  closing_.reset();
}

void Liveness::Closed(Clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = t;
}

// The checks run in this order: a close notice wins over pings, and pings win over the start time,
// so only the most recent kind of signal sets the deadline.
bool Liveness::Expired(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return now - *closing_ > kClosing;
  if (pinged_) return now - last_ping_ > kSilence;
  return now - started_ > kFirstPing;
}

// Clearing code_used_ makes the new code good for exactly one exchange.
void Shared::SetCode(std::string code, Clock::time_point code_by) {
  std::lock_guard<std::mutex> lock(code_mu_);
  code_ = std::move(code);
  code_by_ = code_by;
  code_used_ = false;
}

std::string Shared::Exchange(std::string_view code, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(code_mu_);
  // The length is compared first, so ConstantTimeEqual only ever sees inputs of equal length. An
  // unset code refuses every input.
  const bool valid = !code_used_ && now < code_by_ && !code_.empty() &&
                     code.size() == code_.size() && crypto::ConstantTimeEqual(code, code_);
  if (!valid) return "";
  // The code is marked used under the same lock, so of two concurrent exchanges only one gets the
  // token.
  code_used_ = true;
  return token;
}

// Each element is joined onto the root and checked with Lstat before the next one, so no step can
// climb out or pass through a link. An element that does not exist yet passes, so the result may
// name a file that is still to be made.
base::Result<std::string> Project::Inside(std::initializer_list<std::string_view> elements) const {
  std::string path = root;
  for (std::string_view e : elements) {
    if (e.empty() || e == "." || e == ".." || e.find_first_of("/\\") != std::string_view::npos)
      return base::Errorf("invalid path element {}", base::Quote(e));
    path = base::JoinPath(path, e);
    if (auto info = base::Lstat(path); info && info->kind == base::FileKind::kSymlink)
      return base::Errorf("{} is a symbolic link", e);
  }
  return path;
}

// `root` is captured by reference, so it must outlive the router; in Serve it lives until Listen
// returns.
httpd::RouteFn Scoped(Project& root, ProjectFn fn) {
  return [&root, fn = std::move(fn)](const httpd::HttpRequest& req, httpd::HttpResponse& res) {
    auto project = Resolve(root, req);
    // If Resolve fails, its message comes back as a 404 and `fn` is not called.
    if (!project) return Fail(res, 404, project.error().message());
    fn(**project, req, res);
  };
}

httpd::Router Routes(Project& root) {
  Shared& shared = root.shared;
  httpd::Router r;
  // The page and its policy are fixed for the life of the process.
  const std::string& page = ServedPage();
  // The policy is computed once from the page, so every GET / sends the same header.
  std::string policy = ContentSecurityPolicy(page);
  r.Handle("GET", "/", [&page, policy = std::move(policy)](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.Set("Content-Security-Policy", policy);
    res.SetContent(page, "text/html; charset=utf-8");
  });
  r.Handle(
      "POST", kExchangePath,
      [&shared](const HttpRequest& req, HttpResponse& res) {
        ExchangeRequest in;
        if (!Decode(req, res, &in, kMaxExchangeBody)) return;
        // An empty result means refused, and the route maps it to 403.
        std::string token = shared.Exchange(in.code, shared.now());
        if (token.empty())
          return Fail(res, 403,
                      "this link was already used or has expired; use the link printed in the "
                      "terminal");
        base::Json j = base::Json::object();
        j["token"] = std::move(token);
        WriteJSON(res, 200, j);
      },
      kMaxExchangeBody);
  r.Handle("GET", "/api/ping", [&shared](const HttpRequest&, HttpResponse& res) {
    shared.live.Ping(shared.now());
    WriteOK(res);
  });
  // The body, if any, is not looked at.
  r.Handle("POST", "/api/closing", [&shared](const HttpRequest&, HttpResponse& res) {
    shared.live.Closed(shared.now());
    WriteOK(res);
  });
  AddEditorRoutes(r, root);
  AddRunRoutes(r, root);
  AddHubRoutes(r, root);
  AddDocsRoutes(r, root);
  // A body over a route's limit gets a 400 and the message shown.
  r.OnBodyTooLarge([](const HttpRequest&, HttpResponse& res) {
    Fail(res, 400, "invalid request: http: request body too large");
  });
  return r;
}

void WatchLiveness(Shared& shared, const base::Context& ctx, Clock::duration every,
                   const std::function<void()>& stop) {
  // WaitFor returning true means the context ended, and the loop then exits without calling stop.
  while (!ctx.WaitFor(every)) {
    if (!shared.live.Expired(shared.now())) continue;
    // An expired session is kept alive while work is running, and is checked again on the next
    // tick.
    if (shared.busy.load()) continue;
    if (shared.hub && shared.hub->Busy()) continue;
    stop();
    return;
  }
}

base::Status Serve(const base::Context& ctx, const ServeOptions& opts) {
  KELTO_TRY(httpd::RequireLoopback(opts.addr));
  // Exactly one of the two folders must be given.
  if (opts.project_dir.empty() == opts.workspace_dir.empty())
    return base::Fail("give either a project folder or a workspace folder");

  auto shared = std::make_unique<Shared>();
  if (opts.now) shared->now = opts.now;
  std::string root;
  if (!opts.workspace_dir.empty()) {
    // A missing workspace is created, but a project folder must already exist.
    if (!base::Exists(opts.workspace_dir)) KELTO_TRY(base::MakeDirs(opts.workspace_dir, 0755));
    KELTO_TRY_ASSIGN(shared->ws, RealFolder(opts.workspace_dir));
  } else {
    KELTO_TRY_ASSIGN(root, RealFolder(opts.project_dir));
  }
  shared->store = opts.store;
  shared->fixed_dirs = opts.model_dirs;
  shared->version = opts.version;
  shared->hub_catalog = opts.hub_catalog;
  shared->output = opts.output;
  KELTO_TRY_ASSIGN(shared->token, httpd::NewSessionToken());
  KELTO_TRY_ASSIGN(shared->exe, platform::ExecutablePath());
  KELTO_TRY_ASSIGN(std::string code, httpd::NewSessionToken());
  const Clock::time_point start = shared->now();
  shared->SetCode(code.substr(0, kCodeLength), start + kCodeLife);
  shared->live.Start(start);

  KELTO_TRY_ASSIGN(std::unique_ptr<httpd::Httpd> server, httpd::NewHttpd());
  // `actual` is the address as bound; it is used for Protected and for the printed links.
  KELTO_TRY_ASSIGN(const std::string actual, httpd::BindAddress(*server, opts.addr));

  // Everything the studio starts ends with this context: the server stops
  // serving, every request's context ends, and so do the hub's jobs.
  base::ContextPtr life = ctx.WithCancel();
  shared->ctx = life;
  // In workspace mode `root` stays empty.
  Project root_project(*shared, root);
  const httpd::Router router = Routes(root_project);
  httpd::HttpdOptions options =
      httpd::Protected(router, actual, shared->token, {std::string(kExchangePath)});
  options.threads = kThreads;
  options.header_timeout_sec = 5;

  std::thread watcher;
  if (opts.quit_when_closed) {
    // The watcher holds its own copy of `life` and stops serving by cancelling it.
    watcher = std::thread([&shared = *shared, life, every = opts.watch_every] {
      WatchLiveness(shared, *life, every, [life] { life->Cancel(); });
    });
  }
  if (opts.open) {
    (void)opts.open(fmt::format("http://{}/#token={}", actual, shared->token),
                    fmt::format("http://{}/#code={}", actual, code.substr(0, kCodeLength)));
  }

  // Serving ends with `life`; the requests in flight see their contexts end
  // and are waited for.
  const bool ok = server->Listen(*life, options);
  // Read before the Cancel below, so it tells a shutdown that was asked for apart from a listener
  // that failed on its own.
  const bool stopped = life->Done();
  // The hub is shut down before the cancel. Cancelling then ends the watcher's WaitFor, so the
  // join below returns.
  if (shared->hub) shared->hub->Shutdown();
  life->Cancel();
  if (watcher.joinable()) watcher.join();
  if (!ok && !stopped) return base::Fail("serve: the listener stopped");
  return {};
}

}  // namespace kelto::studio
