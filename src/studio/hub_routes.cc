// The Hub's routes: readiness, the catalog, install plans, file imports and
// the installed apps. The handlers are thin: HubState does the work.

#include <memory>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "hub/human.h"
#include "hub/tree.h"
#include "studio/http.h"
#include "studio/hub_app.h"
#include "studio/hub_jobs.h"
#include "studio/hub_state.h"
#include "studio/routes.h"
#include "studio/spliced_body.h"

namespace kelto::studio {
namespace {

// The hub's part in the studio's lifetime: while a job runs the studio
// stays; when it stops, the jobs are stopped and waited for (a while), and
// the plans it keeps (and their imported files) go.
class HubWork : public Background {
 public:
  explicit HubWork(const Shared& shared)
      : state(std::make_unique<HubState>(shared.store.root, shared.hub_catalog, shared.version,
                                         shared.ctx, HostFacts{}, shared.output)) {}
  bool Busy() const override { return state && state->Busy(); }
  void Shutdown() override {
    if (!state) return;
    state->ShutdownJobs();
    state->DropPlans();
    // A job that did not stop in time is left to end with the process,
    // with the state it reads.
    if (state->JobThreadsLeft()) (void)state.release();
  }

  std::unique_ptr<HubState> state;
};

struct PlanRequest {
  std::string app;
  std::string version;

  template <typename V>
  void Fields(V& v) {
    v("app", app);
    v("version", version);
  }
};

struct ImportRequest {
  std::string name;
  std::string data;  // standard base64

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("data", data);
  }
};

// The one string of `body` that is at least `min` bytes long and holds no
// escape, as a span of `body` without its quotes; none when there is no
// such string or more than one. Quotes are matched as the JSON reader
// matches them (a quote after an odd run of backslashes is inside).
std::optional<std::pair<size_t, size_t>> LongPlainString(std::string_view body, size_t min) {
  std::optional<std::pair<size_t, size_t>> found;
  size_t i = 0;
  while (i < body.size()) {
    size_t open = body.find('"', i);
    if (open == std::string_view::npos) break;
    size_t end = open + 1;
    for (;;) {
      end = body.find('"', end);
      if (end == std::string_view::npos) return std::nullopt;
      size_t slashes = 0;
      while (body[end - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++end;
    }
    const size_t len = end - open - 1;
    const bool escaped = body.substr(open + 1, len).find('\\') != std::string_view::npos;
    if (len >= min && !escaped) {
      if (found) return std::nullopt;
      found = std::pair{open + 1, len};
    }
    i = end + 1;
  }
  return found;
}

// Reads an import request strictly; `data` is then its base64 text (in the
// request's body, or in `in`). The body is one large base64 text beside a
// short name, and the general JSON reader takes several times as long over
// it as the rest of the import: when "data" is a plain string, it is cut
// out and the rest read as usual, with a text that decodes to a zero byte
// standing in for it (which no plain string can).
bool ReadImport(const HttpRequest& req, HttpResponse& res, ImportRequest* in,
                std::string_view* data) {
  constexpr std::string_view kStandIn = "\\u0000";
  if (auto span = LongPlainString(req.body, 4096)) {
    HttpRequest rest;
    rest.body = req.body.substr(0, span->first);
    rest.body += kStandIn;
    rest.body.append(req.body, span->first + span->second);
    if (!DecodeStrict(rest, res, in, kMaxImportBody)) return false;
    if (in->data == std::string_view("\0", 1)) {
      in->data.clear();
      *data = std::string_view(req.body).substr(span->first, span->second);
      return true;
    }
    *in = {};
  }
  if (!DecodeStrict(req, res, in, kMaxImportBody)) return false;
  *data = in->data;
  return true;
}

void HubPlan(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  PlanRequest in;
  if (!DecodeStrict(req, res, &in)) return;
  auto loaded = hub.Load(*req.ctx, false);
  if (!loaded) return Fail(res, 503, FriendlyCatalogError(loaded.error()));
  auto app = loaded->Find(in.app);
  if (!app) return Fail(res, 404, app.error().message());
  auto release = (*app)->Release(in.version);
  if (!release) return Fail(res, 404, release.error().message());
  InstallPlan plan = hub.MakePlan(*req.ctx, **app, **release, "");
  hub.KeepPlan(plan);
  WriteJSON(res, 200, base::EncodeJson(plan));
}

// An import whose body was read whole.
void ImportWhole(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  ImportRequest in;
  std::string_view data;
  if (!ReadImport(req, res, &in, &data)) return;
  auto stored = hub.LoadStored(*req.ctx);
  if (!stored) return Fail(res, 503, kNoImportCatalog);
  auto plan = hub.Import(*req.ctx, *stored, in.name, data);
  if (!plan) return Fail(res, plan.error().status, plan.error().text);
  WriteJSON(res, 200, base::EncodeJson(*plan));
}

// Reads the body as it arrives, the source's base64 decoded, hashed and
// written as it comes; a body of another shape is read whole and answered
// as ImportWhole answers it.
void HubImport(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  HttpRequest whole;
  whole.ctx = req.ctx;
  auto file = hub.NewImportFile();
  if (!file) {
    base::StringSink body;
    if (req.read_body(body) == httpd::BodyEnd::kTooLarge) return;
    whole.body = std::move(body.data());
    return ImportWhole(hub, whole, res);
  }
  Base64Spool spool(**file);
  SplicedBody body(spool);
  switch (req.read_body(body)) {
    case httpd::BodyEnd::kWhole:
      if (auto st = body.Close(); !st) return Fail(res, 500, st.error().message());
      break;
    case httpd::BodyEnd::kTooLarge:
      return;  // the router answers
    case httpd::BodyEnd::kStopped:
      return Fail(res, 500, body.error() ? body.error()->message() : "could not keep the file");
    case httpd::BodyEnd::kBroken:
      return Fail(res, 400, "request body incomplete");
  }
  if (body.Spliced()) {
    HttpRequest rest;
    rest.body = body.Rest();
    ImportRequest in;
    if (!DecodeStrict(rest, res, &in, kMaxImportBody)) return;
    if (in.data == std::string_view("\0", 1)) {
      auto stored = hub.LoadStored(*req.ctx);
      if (!stored) return Fail(res, 503, kNoImportCatalog);
      auto plan = hub.ImportDecoded(*req.ctx, *stored, in.name, std::move(*file),
                                    static_cast<int64_t>(spool.bytes()));
      if (!plan) return Fail(res, plan.error().status, plan.error().text);
      return WriteJSON(res, 200, base::EncodeJson(*plan));
    }
  }
  auto source = base::FileSource::Open((*file)->path());
  if (!source) return Fail(res, 500, source.error().message());
  auto text = body.Whole(*source);
  if (!text) return Fail(res, 500, text.error().message());
  file->reset();
  whole.body = std::move(*text);
  ImportWhole(hub, whole, res);
}

}  // namespace

void AddHubRoutes(httpd::Router& r, Project& root) {
  auto work = std::make_unique<HubWork>(root.shared);
  HubState* hub = work->state.get();
  hub->RemoveStaleImports();
  // App folders that a failed or killed download left empty.
  hub::ReclaimEmptyApps(hub->home());
  root.shared.hub = std::move(work);

  r.Handle("GET", "/api/readiness", [hub](const HttpRequest& req, HttpResponse& res) {
    WriteJSON(res, 200, hub->Readiness(*req.ctx));
  });
  r.Handle("GET", "/api/hub/catalog", [hub](const HttpRequest& req, HttpResponse& res) {
    WriteJSON(res, 200, hub->CatalogView(*req.ctx, req.Param("refresh") == "1"));
  });
  r.Handle("POST", "/api/hub/plan",
           [hub](const HttpRequest& req, HttpResponse& res) { HubPlan(*hub, req, res); });
  r.Handle("POST", "/api/hub/import",
           [hub](const HttpRequest& req, HttpResponse& res) { HubImport(*hub, req, res); },
           kMaxImportBody,
           {// Without a verified catalog there is nothing to match a file with:
            // say so before the file is sent.
            .admit =
                [hub](const HttpRequest& req, HttpResponse& res) {
                  if (hub->LoadStored(req.ctx ? *req.ctx : *hub->ctx())) return true;
                  Fail(res, 503, kNoImportCatalog);
                  return false;
                },
            .too_large = [](const HttpRequest&,
                            HttpResponse& res) { Fail(res, 400, ImportTooLargeText()); },
            .body = httpd::BodyUse::kStreamed});
  r.Handle("GET", "/api/hub/apps", [hub](const HttpRequest& req, HttpResponse& res) {
    WriteJSON(res, 200, hub->Apps(*req.ctx));
  });
  AddHubJobRoutes(r, *hub);
  AddHubAppRoutes(r, root.shared, *hub);
}

}  // namespace kelto::studio
