#include "server/serve.h"

#include <cerrno>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "engine/backend.h"
#include "engine/backends.h"
#include "hardware/hardware.h"
#include "server/guard.h"
#include "unit/build.h"
#include "unit/layout.h"
#include "unit/local.h"

namespace kelto::server {
namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr int kThreads = 64;
constexpr char kRunsPrefix[] = "/api/runs/";

// One request as the routes see it: the body is at most kMaxBody + 1 bytes.
struct Call {
  const HttpRequest& req;
  HttpResponse& res;
  const std::string& body;
};

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;  // `path` followed by one more segment
  std::function<void(const Call&)> answer;

  bool Matches(std::string_view p) const {
    return prefix ? p.starts_with(path) && p.size() > path.size() : p == path;
  }
};

// The routes and the 404 and 405 answers for everything else.
class Router {
 public:
  void Add(std::string method, std::string path, std::function<void(const Call&)> answer,
           bool prefix = false) {
    routes_.push_back({std::move(method), std::move(path), prefix, std::move(answer)});
  }

  void Dispatch(const Call& call) const {
    const std::string method = call.req.method == "HEAD" ? "GET" : call.req.method;
    std::vector<std::string> allowed;
    for (const Route& r : routes_) {
      if (!r.Matches(call.req.path)) continue;
      if (r.method == method) return r.answer(call);
      allowed.push_back(r.method);
    }
    if (allowed.empty()) return Refuse(call.res, 404, "404 page not found");
    call.res.Set("Allow", base::Join(allowed, ", "));
    Refuse(call.res, 405, "method not allowed");
  }

 private:
  std::vector<Route> routes_;
};

// The usable device classes: offered by an available backend and present
// on this host, in the order npu, gpu, cpu.
base::Json Hardware() {
  hardware::Report report = hardware::Detect();
  std::vector<engine::Capability> backends = engine::ProbeAll();
  base::Json usable = nullptr;
  for (const char* cls : {"npu", "gpu", "cpu"}) {
    if (!report.Has(cls)) continue;
    for (const auto& b : backends) {
      if (b.available && std::find(b.devices.begin(), b.devices.end(), cls) != b.devices.end()) {
        usable.push_back(cls);
        break;
      }
    }
  }
  base::Json list = base::Json::array();
  for (const auto& b : backends) list.push_back(engine::ToJson(b));
  base::Json out = base::Json::object();
  out["backends"] = std::move(list);
  out["hardware"] = hardware::ToJson(report);
  out["usable"] = std::move(usable);
  return out;
}

base::Result<base::Json> Units(const store::Store& st) {
  KELTO_TRY_ASSIGN(unit::Layout layout, unit::OpenUnitStore(st));
  base::Json list = base::Json::array();
  for (const std::string& tag : layout.Tags()) {
    auto stored = unit::Resolve(*base::Context::Background(), layout, tag);
    if (!stored) continue;
    int64_t size = 0;
    for (const auto& layer : stored->image.layers) size += layer.size;
    const manifest::Manifest& m = stored->manifest;
    base::Json info = base::Json::object();
    info["ref"] = tag;
    info["description"] = m.description;
    info["size"] = size;
    info["sealed"] = stored->image.Annotation(unit::kAnnotationSealed) == "true";
    info["models"] = static_cast<int64_t>(m.models.size());
    info["prefer"] = base::Join(
        std::vector<std::string>(m.hardware.prefer.begin(), m.hardware.prefer.end()), " \u2192 ");
    list.push_back(std::move(info));
  }
  return list;
}

void RunOutput(const store::Store& st, const Call& call) {
  const std::string id = call.req.path.substr(sizeof(kRunsPrefix) - 1);
  // Only a plain run id reaches the file system.
  const bool plain = !id.empty() && id != "." && id.find('/') == std::string::npos &&
                     id.find('\\') == std::string::npos && id.find('\0') == std::string::npos &&
                     id.find("..") == std::string::npos;
  if (!plain) return Refuse(call.res, 400, "invalid run id");
  auto text = base::ReadRegularFile(st.LogPath(id), uint64_t{1} << 30);
  if (!text) return Refuse(call.res, 404, "not found");
  call.res.status = 200;
  call.res.SetContent(std::move(*text), "text/plain; charset=utf-8");
}

void PoolRun(const base::Context& ctx, daemon::Pool& pool, const Call& call) {
  std::string_view body = call.body;
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  daemon::RunRequest req;
  auto j = base::ParseJSON(body);
  base::Status decoded = j ? base::DecodeJson(*j, &req) : base::Status(base::Unexpected(j.error()));
  if (!decoded) return Refuse(call.res, 400, "invalid request: " + decoded.error().message());
  if (req.unit.empty()) return Refuse(call.res, 400, "unit is required");
  auto ran = pool.Run(ctx, req);
  if (!ran) return WriteErr(call.res, ran.error().message());
  WriteJSON(call.res, base::EncodeJson(*ran));
}

Router Routes(const base::Context& ctx, const store::Store& st, daemon::Pool* pool) {
  Router r;
  r.Add("GET", "/", [](const Call& c) {
    c.res.status = 200;
    c.res.SetContent(std::string(kConsolePage), "text/html; charset=utf-8");
  });
  r.Add("GET", "/api/hardware", [](const Call& c) { WriteJSON(c.res, Hardware()); });
  r.Add("GET", "/api/units", [&st](const Call& c) {
    auto units = Units(st);
    if (!units) return WriteErr(c.res, units.error().message());
    WriteJSON(c.res, *units);
  });
  r.Add("GET", "/api/runs", [&st](const Call& c) {
    auto runs = st.Runs();
    if (!runs) return WriteErr(c.res, runs.error().message());
    base::Json list = base::Json::array();
    for (const auto& rec : *runs) list.push_back(store::ToJson(rec));
    WriteJSON(c.res, list);
  });
  r.Add(
      "GET", kRunsPrefix, [&st](const Call& c) { RunOutput(st, c); }, /*prefix=*/true);
  if (pool != nullptr) {
    r.Add("POST", "/api/run", [&ctx, pool](const Call& c) { PoolRun(ctx, *pool, c); });
    r.Add("GET", "/api/pool",
          [pool](const Call& c) { WriteJSON(c.res, base::EncodeJson(pool->Status())); });
  }
  return r;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

void WriteJSON(HttpResponse& res, const base::Json& value) {
  res.status = 200;
  res.SetContent(base::ToJSON(value, 2) + "\n", "application/json");
}

void WriteErr(HttpResponse& res, std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = std::string(message);
  res.status = 500;
  res.SetContent(base::ToJSON(j, -1) + "\n", "application/json");
}

base::Status Serve(const base::Context& ctx, const store::Store& st, const std::string& address,
                   daemon::Pool* pool, const ListeningFn& listening) {
  const Router router = Routes(ctx, st, pool);
  KELTO_TRY(RequireLoopback(address));

  KELTO_TRY_ASSIGN(std::unique_ptr<Httpd> httpd, NewHttpd());
  KELTO_TRY_ASSIGN(HostPort hp, SplitHostPort(address));
  auto port = base::ParseInt(hp.port);
  std::string why = "invalid port";
  int bound = -1;
  if (port && *port >= 0 && *port < 65536)
    bound = httpd->Bind(hp.host, static_cast<int>(*port), &why);
  if (bound <= 0) return base::Errorf("listen on {}: {}", address, why);
  const std::string actual = JoinHostPort(hp.host, bound);
  // Only once the port is ours: a server already running there keeps the
  // token its clients hold.
  auto token = NewToken(st.root);
  if (!token) return base::Wrap(token.error(), "create API token");

  // Every request passes the guard and the token layer before its body is
  // read and before routing; a request they answer never reaches a route.
  thread_local bool admitted = false;
  Handler gate =
      ProtectExcept([](const HttpRequest&, HttpResponse&) { admitted = true; }, actual, *token, {});
  HttpdOptions options;
  options.threads = kThreads;
  options.header_timeout_sec = 5;
  options.max_body = kMaxBody;
  options.admit = [gate](const HttpRequest& req, HttpResponse& res) {
    admitted = false;
    gate(req, res);
    return admitted;
  };
  // The guard's headers go on every answer, routed ones too.
  options.handle = [gate, &router](const HttpRequest& req, HttpResponse& res) {
    gate(req, res);
    router.Dispatch({req, res, req.body});
  };

  if (listening) listening(actual, *token);
  // The watcher stops the server when the caller's context ends, and ends
  // itself with `serving` whichever way serving stopped.
  base::ContextPtr serving = ctx.WithCancel();
  Httpd* server = httpd.get();
  std::thread watcher([server, serving] {
    serving->Wait();
    server->Stop();
  });
  const bool ok = httpd->Listen(options);
  const bool shut_down = ctx.Done();
  serving->Cancel();
  watcher.join();
  if (!ok && !shut_down) return base::Fail("serve: the listener stopped");
  return {};
}

}  // namespace kelto::server
