/*
 * HTTP handlers for an installed app's page. Each handler resolves the app id through OpenApp or
 * HubState::Installed before any path is built. OpenApp gathers the record, a view judged against
 * the stored catalog, and a form, which is the app's own, a generic one, or an error text. HubRun
 * checks the submission, binds it to the form and takes the shared busy hold. It then sends the
 * run down one of two paths: with a bound collection, RunDocumentsApp asks the documents commands;
 * otherwise RunPlainApp spawns the studio executable in a temporary folder and copies chosen keys
 * of its JSON output into a RunAnswer.
 */
#include "studio/hub_app.h"

#include <concepts>
#include <map>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "eval/record.h"
#include "hub/fetch.h"
#include "platform/owned_temp.h"
#include "store/store.h"
#include "studio/bridge.h"
#include "studio/docs_bridge.h"
#include "studio/http.h"

namespace kelto::studio {
namespace {

using httpd::HttpRequest;
using httpd::HttpResponse;

// HubRun answers 409 with this text when the shared busy hold is already taken.
constexpr std::string_view kBusy = "something is already running; wait for it to finish or stop it";
// HubReport answers 404 with this when the installed record has no evaluation or its record name
// is empty.
constexpr std::string_view kNoRecordedRun =
    "no acceptance run is recorded for this version on this computer";

// GET /api/hub/app: the app as My Apps shows it, and its form; a form
// that cannot be shown is null, with the reason.
struct AppAnswer {
  base::Json app;
  base::Json ui;
  // Set only when the form could not be loaded. kOmitEmpty then drops the key in the normal case,
  // and `ui` is left at its default value when this is set.
  std::optional<std::string> ui_error;

  template <typename V>
  void Fields(V& v) {
    v("app", app);
    v("ui", ui);
    v("uiError", ui_error, base::kOmitEmpty);
  }
};

// GET /api/hub/app/report.
struct ReportAnswer {
  // Both always given.
  std::optional<hub::LocalEvaluation> evaluation;
  std::optional<eval::Report> report;

  template <typename V>
  void Fields(V& v) {
    v("evaluation", evaluation);
    v("report", report);
  }
};

// What a run of an app answers: the release and model that answered and
// how long it took, then a documents app's answer, or the keys of a plain
// run's JSON answer, each only when the run printed it.
struct RunAnswer {
  std::string version;
  // Measured on the steady clock from just before the child or the documents request starts, so a
  // change of the wall clock cannot skew it.
  int64_t took_ms = 0;
  std::string model;
  // Filled only by RunDocumentsApp. RunKeyTaker skips "answer", so a plain run's output can never
  // fill it.
  std::optional<base::Json> answer;
  // These optional fields are copied by RunKeyTaker from the plain run's top-level JSON keys of
  // the same name. A key the output lacks leaves its field empty, and the field is then omitted.
  std::optional<base::Json> text;
  std::optional<base::Json> backend;
  std::optional<base::Json> device;
  std::optional<base::Json> tokens_out;
  std::optional<base::Json> eval_tokens_per_sec;
  std::optional<base::Json> load_ms;
  std::optional<base::Json> total_ms;
  std::optional<base::Json> line_check;

  template <typename V>
  void Fields(V& v) {
    v("version", version);
    v("tookMs", took_ms);
    v("model", model);
    v("answer", answer, base::kOmitEmpty);
    v("text", text, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
    // These JSON names keep the child's snake_case, unlike "tookMs", because RunKeyTaker looks
    // each one up in the output by exactly this name.
    v("tokens_out", tokens_out, base::kOmitEmpty);
    v("eval_tokens_per_sec", eval_tokens_per_sec, base::kOmitEmpty);
    v("load_ms", load_ms, base::kOmitEmpty);
    v("total_ms", total_ms, base::kOmitEmpty);
    v("line_check", line_check, base::kOmitEmpty);
  }
};

// Takes the key of a plain run's answer a RunAnswer field of the same name
// passes on.
class RunKeyTaker {
 public:
  // Holds a reference to the parsed output, which must outlive the visit. Each value taken is
  // moved out of that document.
  explicit RunKeyTaker(base::Json& doc) : doc_(doc) {}
  template <typename T>
  void operator()(base::FieldKey key, T& field, unsigned = 0) {
    // Only std::optional<base::Json> fields take part. version, tookMs and model are left as the
    // caller set them.
    if constexpr (std::same_as<T, std::optional<base::Json>>) {
      // Skipping "answer" keeps a plain run's output from posing as a documents app's answer.
      if (key.json == "answer") return;
      if (auto it = doc_.find(key.json); it != doc_.end()) field = std::move(*it);
    }
  }

 private:
  base::Json& doc_;
};

struct AppRunRequest {
  std::string app;
  // The submitted form values, keyed by string. The form's Bind turns them into a prompt, a
  // collection or an input.
  std::map<std::string, appui::Value> values;

  template <typename V>
  void Fields(V& v) {
    v("app", app);
    v("values", values);
  }
};

struct SaveRequest {
  std::string app;
  std::string text;

  template <typename V>
  void Fields(V& v) {
    v("app", app);
    v("text", text);
  }
};

// duration_cast truncates toward zero, so a run of 1999 microseconds reports 1 ms.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Only an unknown app gives 404. A form that fails to load still answers 200 with uiError, so the
// page can show the app together with the reason.
void HubApp(const HubState& hub, const HttpRequest& req, HttpResponse& res) {
  auto opened = OpenApp(hub, *req.ctx, req.Param("app"));
  if (!opened) return Fail(res, 404, opened.error().message());
  AppAnswer out{.app = opened->view};
  if (opened->ui) {
    out.ui = appui::ToJson(*opened->ui);
  } else {
    out.ui_error = opened->ui_error;
  }
  WriteJSON(res, 200, base::EncodeJson(out));
}

// The "label" query parameter selects the sample. When the app has no usable form, the form's load
// error is given as the 404 message.
void HubSample(const HubState& hub, const HttpRequest& req, HttpResponse& res) {
  auto opened = OpenApp(hub, *req.ctx, req.Param("app"));
  if (!opened) return Fail(res, 404, opened.error().message());
  if (!opened->ui) return Fail(res, 404, opened->ui_error);
  // The sample is read relative to the installed version folder, so it comes from the release the
  // record points at.
  auto text = opened->ui->ReadSample(opened->record.dir, req.Param("label"));
  if (!text) return Fail(res, 404, text.error().message());
  WriteJSON(res, 200, base::Json{{"text", *text}});
}

// Uses HubState::Installed rather than OpenApp, so showing a report loads no catalog and no form.
void HubReport(const HubState& hub, const HttpRequest& req, HttpResponse& res) {
  auto record = hub.Installed(req.Param("app"));
  if (!record) return Fail(res, 404, record.error().message());
  if (!record->evaluation || record->evaluation->record.empty())
    return Fail(res, 404, kNoRecordedRun);
  // Only the root is set; this is all that LoadRecord is given here to find the stored record.
  store::Store store;
  store.root = hub.home();
  auto report = eval::LoadRecord(store, record->evaluation->record);
  if (!report) return Fail(res, 404, report.error().message());
  // The evaluation is moved out of the local record, which is not used again afterward.
  WriteJSON(res, 200,
            base::EncodeJson(ReportAnswer{.evaluation = std::move(*record->evaluation),
                                          .report = std::move(*report)}));
}

// A documents app answers from the collection the form chose.
void RunDocumentsApp(Shared& shared, const OpenedApp& app, const appui::Bound& bound,
                     const HttpRequest& req, HttpResponse& res) {
  // The deadline is derived from the request's context and is also passed to the documents
  // question.
  auto limited = req.ctx->WithTimeout(kAppRunLimit);
  const auto start = std::chrono::steady_clock::now();
  DocsBridge docs{shared.exe, shared.store.root};
  auto answer = docs.Ask(*limited, app.record.dir, bound.collection, bound.prompt);
  // This check comes before the error check, so nothing at all is answered to a page that has
  // already gone.
  if (req.ctx->Done()) return;  // the page went away
  if (!answer) return Fail(res, 422, answer.error().message());
  WriteJSON(res, 200,
            base::EncodeJson(RunAnswer{.version = app.record.version,
                                       .took_ms = MillisSince(start),
                                       .model = app.record.model_source,
                                       .answer = std::move(*answer)}));
}

// A plain app runs as `run --json` in a temporary folder of its own.
void RunPlainApp(Shared& shared, const OpenedApp& app, const appui::Bound& bound,
                 const HttpRequest& req, HttpResponse& res) {
  auto dir = platform::MakeOwnedTempDir(platform::OwnedTemp::kStudioApp);
  if (!dir) return Fail(res, 500, dir.error().message());
  AppRunFiles files;
  // An empty prompt writes no file, so AppRunArgs leaves out --prompt-file.
  if (!bound.prompt.empty()) {
    files.prompt_file = base::JoinPath(dir->path(), "prompt.txt");
    if (auto st = base::WriteFile(files.prompt_file, bound.prompt, 0600); !st)
      return Fail(res, 500, st.error().message());
  }
  // The input is written into its own "in" subfolder under the name the form bound, so the child
  // is given that file name.
  if (bound.input) {
    const std::string in = base::JoinPath(dir->path(), "in");
    if (auto st = base::MakeDir(in, 0700); !st) return Fail(res, 500, st.error().message());
    files.input_file = base::JoinPath(in, bound.input_name);
    if (auto st = base::WriteFile(files.input_file, *bound.input, 0600); !st)
      return Fail(res, 500, st.error().message());
    files.input_max_bytes = bound.max_bytes;
  }

  auto limited = req.ctx->WithTimeout(kAppRunLimit);
  const auto start = std::chrono::steady_clock::now();
  Command cmd(shared.exe, dir->path(),
              AppRunArgs(app.record.dir, app.ui ? app.ui->max_tokens : 0, files));
  cmd.spawn.env = EnvWithHome(shared.store.root);
  // Standard output is gathered into a buffer sized by kMaxAppOutput. Of standard error only the
  // tail is kept, to serve as the failure reason.
  LimitedBuffer out(kMaxAppOutput);
  TailWriter err;
  auto ended = cmd.Run(*limited, {.out = &out, .err = &err});
  const int64_t took = MillisSince(start);

  // The run's own deadline passed while the page is still waiting, so the answer is a 504 rather
  // than the silent return below.
  if (!req.ctx->Done() && limited->Done()) {
    return Fail(res, 504,
                "no answer within " +
                    base::FormatDuration(std::chrono::duration_cast<base::Duration>(kAppRunLimit)));
  }
  if (req.ctx->Done()) return;  // the page went away
  // The run failed to spawn or ended without success. The tail of standard error is the preferred
  // reason, then the end's own text, then the spawn error.
  if (!ended || !ended->Success()) {
    std::string why = err.Tail();
    if (why.empty()) why = ended ? ended->Text() : ended.error().message();
    return Fail(res, 422, why);
  }
  auto doc = base::ParseJSON(out.data());
  // Output that is a JSON array or scalar is refused as unreadable, just like output that is not
  // JSON at all.
  if (!doc || !doc->is_object())
    return Fail(res, 500, "the app ran but its answer could not be read");
  RunAnswer answer{
      .version = app.record.version, .took_ms = took, .model = app.record.model_source};
  RunKeyTaker take(*doc);
  // Fields visits every member in turn, and RunKeyTaker fills only the optional Json ones from the
  // output.
  answer.Fields(take);
  WriteJSON(res, 200, base::EncodeJson(answer));
}

// The checks run in a fixed order: decode, open, form, readiness, bind, and only then the busy
// hold. A request refused by any earlier check therefore never takes the hold.
void HubRun(Shared& shared, const HubState& hub, const HttpRequest& req, HttpResponse& res) {
  AppRunRequest in;
  if (!DecodeStrict(req, res, &in, kMaxAppRunBody)) return;
  auto opened = OpenApp(hub, *req.ctx, in.app);
  if (!opened) return Fail(res, 404, opened.error().message());
  if (!opened->ui) return Fail(res, 404, opened->ui_error);
  const base::Json& view = opened->view;
  // An app that is not ready is refused with 409. A "revoked" text takes precedence over the
  // generic "problem" text.
  if (!view.value("ready", false)) {
    if (auto revoked = view.find("revoked"); revoked != view.end())
      return Fail(res, 409, revoked->get<std::string>() + " Update it from the Hub.");
    return Fail(res, 409, view.value("problem", ""));
  }
  auto bound = opened->ui->Bind(in.values);
  if (!bound) return Fail(res, 400, bound.error().message());
  BusyHold busy;
  if (!busy.Take(shared.busy)) return Fail(res, 409, kBusy);
  // A non-empty bound collection is what marks a documents app; without one, the plain path runs.
  if (!bound->collection.empty()) return RunDocumentsApp(shared, *opened, *bound, req, res);
  RunPlainApp(shared, *opened, *bound, req, res);
}

// Reuses a collection only when it is named "<title> samples" and already holds documents. A
// same-named collection with no documents is not reused, and a new one is created.
void HubSampleDocuments(Shared& shared, const HubState& hub, const HttpRequest& req,
                        HttpResponse& res) {
  AppRequest in;
  if (!DecodeStrict(req, res, &in)) return;
  auto opened = OpenApp(hub, *req.ctx, in.app);
  if (!opened) return Fail(res, 404, opened.error().message());
  // Unlike HubRun, readiness is checked before the form, and a missing form gets its own message
  // instead of the load error.
  if (!opened->view.value("ready", false)) return Fail(res, 409, opened->view.value("problem", ""));
  if (!opened->ui) return Fail(res, 404, "this app has no sample documents");
  auto files = opened->ui->SampleDocumentFiles(opened->record.dir);
  if (!files) return Fail(res, 404, files.error().message());
  const std::string name = opened->ui->title + " samples";

  DocsBridge docs{shared.exe, shared.store.root};
  auto list = docs.List(*req.ctx);
  if (!list) return Fail(res, 500, list.error().message());
  for (const CollectionView& c : *list) {
    if (c.name == name && c.documents > 0) return WriteJSON(res, 200, base::EncodeJson(c));
  }
  auto made = docs.Create(*req.ctx, name);
  if (!made) return Fail(res, 422, made.error().message());
  std::vector<std::string> paths;
  paths.reserve(files->size());
  // The sample paths are relative to the version folder and are joined to it before being handed
  // to the documents commands.
  for (const std::string& rel : *files) paths.push_back(base::JoinPath(opened->record.dir, rel));
  auto added = docs.AddFiles(*req.ctx, made->id, paths);
  if (!added) return Fail(res, 422, added.error().message());
  // The count starts from what Create reported and goes up by one for each file whose status is
  // "added". For example, three files with two added add 2.
  for (const docs::AddResult& r : *added) made->documents += r.status == "added" ? 1 : 0;
  WriteJSON(res, 200, base::EncodeJson(*made));
}

// Saves into the home folder's Downloads when that folder exists, otherwise straight into the home
// folder. The app id only names the file, and only after Installed has accepted it.
void HubSave(const HubState& hub, const HttpRequest& req, HttpResponse& res) {
  SaveRequest in;
  if (!DecodeStrict(req, res, &in)) return;
  auto record = hub.Installed(in.app);
  if (!record) return Fail(res, 404, record.error().message());
  // Text made only of Unicode white space is refused before any folder is looked up.
  if (base::TrimUnicodeSpace(in.text).empty()) return Fail(res, 400, "there is nothing to save");
  const std::string home = base::HomeDir();
  if (home.empty()) return Fail(res, 500, "the home folder cannot be found");
  std::string folder = base::JoinPath(home, "Downloads");
  if (!base::IsDir(folder)) folder = home;
  auto saved = SaveAnswer(folder, SaveBaseName(record->id, base::Time::Now().Local()), in.text);
  // SaveAnswer's refusals carry their own status, either 500 or 409, and it is passed on as given.
  if (!saved) return Fail(res, saved.error().status, saved.error().message);
  WriteJSON(res, 200, base::Json{{"path", *saved}});
}

}  // namespace

// An unknown app is the only failure. A catalog that cannot be loaded only makes View judge the
// app without one, through a null pointer.
base::Result<OpenedApp> OpenApp(const HubState& hub, const base::Context& ctx,
                                std::string_view app_id) {
  KELTO_TRY_ASSIGN(hub::Installed record, hub.Installed(app_id));
  // offline is set, so the catalog comes from the stored verified copy named by the record's
  // location.
  hub::Source source{.home = hub.home(), .location = record.catalog, .offline = true};
  auto catalog = source.Load(ctx);
  OpenedApp out;
  out.view = hub.View(catalog ? &*catalog : nullptr, record, hub.EngineReady());
  // Load has three outcomes: an error, an empty optional for an app without a descriptor of its
  // own, or the app's descriptor.
  auto ui = appui::Load(record.dir);
  if (!ui) {
    out.ui_error = "this app's form cannot be shown: " + ui.error().message();
  } else if (*ui) {
    out.ui = std::move(**ui);
  } else {
    // The generic form takes the view's "name" as its title, or the record id when the view has no
    // name.
    out.ui = appui::Generic(out.view.value("name", record.id));
  }
  // The record is moved only at the end, because record.id and record.dir are read above.
  out.record = std::move(record);
  return out;
}

std::vector<std::string> AppRunArgs(const std::string& app_dir, int64_t max_tokens,
                                    const AppRunFiles& files) {
  // A max_tokens below 1 means none was set. For example, 0 gives "-n 512", while 200 gives "-n
  // 200".
  std::vector<std::string> args = {
      "run", app_dir, "--json", "-n",
      std::to_string(max_tokens >= 1 ? max_tokens : kAppDefaultTokens)};
  if (!files.prompt_file.empty()) {
    args.push_back("--prompt-file");
    args.push_back(files.prompt_file);
  }
  if (!files.input_file.empty()) {
    args.push_back("--input");
    args.push_back(files.input_file);
    // An input budget of 0 leaves --input-max-bytes out, so only budgets above 0 are passed on.
    if (files.input_max_bytes > 0) {
      args.push_back("--input-max-bytes");
      args.push_back(std::to_string(files.input_max_bytes));
    }
  }
  return args;
}

std::string SaveBaseName(std::string_view app_id, const base::Time& local) {
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so such an id is used whole.
  // "owner/app" gives "app".
  std::string_view slug = app_id.substr(app_id.rfind('/') + 1);
  return std::string(slug) + "-" + base::FormatTime(local, "%Y-%m-%d-%H%M%S");
}

Answer<std::string> SaveAnswer(const std::string& folder, const std::string& base,
                               std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // i = 0 tries "<base>.txt" and i = 1 to 99 try "<base>-<i>.txt", 100 names in all.
  constexpr int kNames = 100;
  for (int i = 0; i < kNames; ++i) {
    const std::string path =
        base::JoinPath(folder, i == 0 ? base + ".txt" : base + "-" + std::to_string(i) + ".txt");
    // A name that is already taken fails with kExists and moves on to the next name; any other
    // error ends the search at once.
    auto file = base::FileSink::CreateNew(path, 0600);
    if (!file) {
      if (file.error().code() == base::Code::kExists) continue;
      return Refuse(500, "could not save: " + file.error().message());
    }
    base::Status st = file->Write(text);
    // Trailing line feeds were stripped above and a single one is written back, so "hi\n\n" is
    // saved as "hi\n" and "hi" as "hi\n".
    if (st) st = file->Write("\n");
    // Close runs even after a failed write. Its error is kept only when the writes succeeded, so
    // the first failure is the one reported.
    if (base::Status closed = file->Close(); st && !closed) st = closed;
    if (!st) {
      (void)base::RemoveFile(path);
      return Refuse(500, "could not save: " + st.error().message());
    }
    return path;
  }
  return Refuse(409, "could not find a free file name in " + folder);
}

void AddHubAppRoutes(httpd::Router& r, Shared& shared, const HubState& hub) {
  // The handlers capture pointers and outlive this call, so both hub and shared must outlive the
  // router.
  const HubState* h = &hub;
  Shared* s = &shared;
  r.Handle("GET", "/api/hub/app",
           [h](const HttpRequest& req, HttpResponse& res) { HubApp(*h, req, res); });
  r.Handle("GET", "/api/hub/app/sample",
           [h](const HttpRequest& req, HttpResponse& res) { HubSample(*h, req, res); });
  r.Handle("GET", "/api/hub/app/report",
           [h](const HttpRequest& req, HttpResponse& res) { HubReport(*h, req, res); });
  // Only the run route passes a body limit to the router, kMaxAppRunBody (1.5 MiB), the same limit
  // HubRun passes to DecodeStrict.
  r.Handle(
      "POST", "/api/hub/app/run",
      [s, h](const HttpRequest& req, HttpResponse& res) { HubRun(*s, *h, req, res); },
      kMaxAppRunBody);
  r.Handle("POST", "/api/hub/app/save",
           [h](const HttpRequest& req, HttpResponse& res) { HubSave(*h, req, res); });
  r.Handle(
      "POST", "/api/hub/app/sample-documents",
      [s, h](const HttpRequest& req, HttpResponse& res) { HubSampleDocuments(*s, *h, req, res); });
}

}  // namespace kelto::studio
