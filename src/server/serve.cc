#include "server/serve.h"

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "engine/backend.h"
#include "engine/backends.h"
#include "hardware/hardware.h"
#include "httpd/answer.h"
#include "httpd/guard.h"
#include "httpd/router.h"
#include "install/install.h"
#include "unit/build.h"
#include "unit/layout.h"
#include "unit/local.h"

namespace kelto::server {
namespace {

using httpd::Fail;
using httpd::HttpRequest;
using httpd::HttpResponse;
using httpd::Refuse;
using httpd::Router;
using httpd::WriteJSON;

constexpr int kThreads = 64;
// The API's answers are indented for people reading them.
constexpr int kIndent = 2;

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

// One stored unit as the unit list gives it.
struct UnitInfo {
  std::string ref;
  std::string description;
  int64_t size = 0;  // of its layers
  bool sealed = false;
  int64_t models = 0;
  std::string prefer;  // the preferred devices, joined by " → "

  template <typename V>
  void Fields(V& v) {
    v("ref", ref);
    v("description", description);
    v("size", size);
    v("sealed", sealed);
    v("models", models);
    v("prefer", prefer);
  }
};

base::Result<base::Json> Units(const store::Store& st) {
  KELTO_TRY_ASSIGN(unit::Layout layout, unit::OpenUnitStore(st));
  base::Json list = base::Json::array();
  for (const std::string& tag : layout.Tags()) {
    auto stored = unit::Resolve(*base::Context::Background(), layout, tag);
    if (!stored) continue;
    const manifest::Manifest& m = stored->manifest;
    UnitInfo info{
        .ref = tag,
        .description = m.description,
        .sealed = stored->image.Annotation(unit::kAnnotationSealed) == "true",
        .models = static_cast<int64_t>(m.models.size()),
        .prefer =
            base::Join(std::vector<std::string>(m.hardware.prefer.begin(), m.hardware.prefer.end()),
                       " \u2192 "),
    };
    for (const auto& layer : stored->image.layers) info.size += layer.size;
    list.push_back(base::EncodeJson(info));
  }
  return list;
}

void RunOutput(const store::Store& st, const HttpRequest& req, HttpResponse& res) {
  const std::string id = req.PathValue("id");
  // Only a plain run id reaches the file system.
  const bool plain = !id.empty() && id != "." && id.find('/') == std::string::npos &&
                     id.find('\\') == std::string::npos && id.find('\0') == std::string::npos &&
                     id.find("..") == std::string::npos;
  if (!plain) return Refuse(res, 400, "invalid run id");
  auto text = base::ReadRegularFile(st.LogPath(id), uint64_t{1} << 30);
  if (!text) return Refuse(res, 404, "not found");
  res.status = 200;
  res.SetContent(std::move(*text), "text/plain; charset=utf-8");
}

void PoolRun(daemon::Pool& pool, const HttpRequest& http, HttpResponse& res) {
  daemon::RunRequest req;
  auto j = base::ParseJSON(http.body);
  base::Status decoded = j ? base::DecodeJson(*j, &req) : base::Status(base::Unexpected(j.error()));
  if (!decoded) return Refuse(res, 400, "invalid request: " + decoded.error().message());
  if (req.unit.empty()) return Refuse(res, 400, "unit is required");
  auto ran = pool.Run(*http.ctx, req);
  if (!ran) return Fail(res, 500, ran.error().message());
  WriteJSON(res, 200, base::EncodeJson(*ran), kIndent);
}

constexpr std::string_view kInstallPath = "/api/install";

// The body of POST /api/install: the unit and what Apply may do.
struct InstallBody {
  std::string unit;
  install::Request request;

  template <typename V>
  void Fields(V& v) {
    v("unit", unit);
    request.Fields(v);
  }
};

void InstallPlan(const store::Store& st, const HttpRequest& req, HttpResponse& res) {
  const std::string target = req.Param("unit");
  if (target.empty()) return Refuse(res, 400, "unit is required");
  auto plan = install::Inspect(*req.ctx, st, target, /*probe_sizes=*/true);
  if (!plan) return Fail(res, 500, plan.error().message());
  WriteJSON(res, 200, base::EncodeJson(*plan), kIndent);
}

// Installing changes this machine: only a peer on it may ask, and only
// with a JSON body named as such in exactly these letters. False when the
// refusal has been written.
bool InstallAllowed(const HttpRequest& req, HttpResponse& res) {
  if (!httpd::LoopbackRequest(req)) {
    Refuse(res, 403, "installation is available only from this machine");
    return false;
  }
  if (!req.Header("Content-Type").starts_with("application/json")) {
    Refuse(res, 415, "Content-Type must be application/json");
    return false;
  }
  return true;
}

void InstallApply(const store::Store& st, base::Sink* output, const HttpRequest& http,
                  HttpResponse& res) {
  if (!InstallAllowed(http, res)) return;
  InstallBody body;
  auto j = base::ParseJSON(http.body);
  base::Status decoded =
      j ? base::DecodeJson(*j, &body) : base::Status(base::Unexpected(j.error()));
  if (!decoded) return Refuse(res, 400, "invalid request: " + decoded.error().message());
  if (body.unit.empty()) return Refuse(res, 400, "unit is required");
  body.request.pull_output = output;
  auto plan = install::Apply(*http.ctx, st, body.unit, body.request);
  if (!plan) return Fail(res, 500, plan.error().message());
  WriteJSON(res, 200, base::EncodeJson(*plan), kIndent);
}

Router Routes(const store::Store& st, daemon::Pool* pool, base::Sink* output) {
  Router r;
  r.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.SetContent(std::string(kConsolePage), "text/html; charset=utf-8");
  });
  r.Handle("GET", "/api/hardware",
           [](const HttpRequest&, HttpResponse& res) { WriteJSON(res, 200, Hardware(), kIndent); });
  r.Handle("GET", "/api/units", [&st](const HttpRequest&, HttpResponse& res) {
    auto units = Units(st);
    if (!units) return Fail(res, 500, units.error().message());
    WriteJSON(res, 200, *units, kIndent);
  });
  r.Handle("GET", "/api/runs", [&st](const HttpRequest&, HttpResponse& res) {
    auto runs = st.Runs();
    if (!runs) return Fail(res, 500, runs.error().message());
    base::Json list = base::Json::array();
    for (const auto& rec : *runs) list.push_back(store::ToJson(rec));
    WriteJSON(res, 200, list, kIndent);
  });
  r.Handle("GET", std::string(kInstallPath),
           [&st](const HttpRequest& req, HttpResponse& res) { InstallPlan(st, req, res); });
  r.Handle("POST", std::string(kInstallPath),
           [&st, output](const HttpRequest& req, HttpResponse& res) {
             InstallApply(st, output, req, res);
           });
  // The rest of the path, slashes and all, is checked as a run id.
  r.Handle("GET", "/api/runs/{id...}",
           [&st](const HttpRequest& req, HttpResponse& res) { RunOutput(st, req, res); });
  if (pool != nullptr) {
    r.Handle("POST", "/api/run",
             [pool](const HttpRequest& req, HttpResponse& res) { PoolRun(*pool, req, res); });
    r.Handle("GET", "/api/pool", [pool](const HttpRequest&, HttpResponse& res) {
      WriteJSON(res, 200, base::EncodeJson(pool->Status()), kIndent);
    });
  }
  // Bodies are read up to 1 MiB: a longer one is refused unread, in the
  // words of a request that cannot be decoded (an install request from
  // elsewhere or of another type is refused for that first).
  r.OnBodyTooLarge([](const HttpRequest& req, HttpResponse& res) {
    if (req.path == kInstallPath && !InstallAllowed(req, res)) return;
    Refuse(res, 400, "invalid request: request body too large");
  });
  return r;
}

}  // namespace

base::Status Serve(const base::Context& ctx, const store::Store& st, const std::string& address,
                   daemon::Pool* pool, const ListeningFn& listening, base::Sink* output) {
  const Router router = Routes(st, pool, output);
  KELTO_TRY(httpd::RequireLoopback(address));

  KELTO_TRY_ASSIGN(std::unique_ptr<httpd::Httpd> server, httpd::NewHttpd());
  KELTO_TRY_ASSIGN(const std::string actual, httpd::BindAddress(*server, address));
  // Only once the port is ours: a server already running there keeps the
  // token its clients hold.
  auto token = httpd::NewToken(st.root);
  if (!token) return base::Wrap(token.error(), "create API token");

  // Every request passes the guard and the token layer before its body is
  // read and before routing; a request they answer never reaches a route.
  httpd::HttpdOptions options = httpd::Protected(router, actual, *token, {});
  options.threads = kThreads;
  options.header_timeout_sec = 5;

  if (listening) listening(actual, *token);
  // Serving ends with `ctx`; the requests in flight see their contexts end.
  const bool ok = server->Listen(ctx, options);
  if (!ok && !ctx.Done()) return base::Fail("serve: the listener stopped");
  return {};
}

}  // namespace kelto::server
