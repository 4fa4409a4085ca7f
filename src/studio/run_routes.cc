// Workflow runs and model tests: children of the studio's own executable,
// one at a time (the studio's busy flag), stopped when their request goes.

#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "modelscan/modelscan.h"
#include "platform/owned_temp.h"
#include "studio/bridge.h"
#include "studio/editor.h"
#include "studio/http.h"
#include "studio/routes.h"

namespace kelto::studio {

namespace {

using httpd::HttpRequest;
using httpd::HttpResponse;

constexpr std::string_view kBusy = "something is already running; wait for it to finish or stop it";

// max_tokens is 0 when the field is absent; Run passes it through RunTokenLimit to the child's -n
// flag.
struct RunRequest {
  std::string input;
  int64_t max_tokens = 0;

  template <typename V>
  void Fields(V& v) {
    v("input", input);
    v("max_tokens", max_tokens);
  }
};

struct TestRequest {
  std::string ref;

  template <typename V>
  void Fields(V& v) {
    v("ref", ref);
  }
};

// A run in flight: the busy flag it holds, its temporary folder and its
// child. Releasing it (or dropping the last reference) frees the flag and
// removes the folder.
struct RunState {
  BusyHold busy;
  std::optional<base::TempDir> dir;
  std::optional<platform::Child> child;

  // The child goes first, then the folder holding its input file, and the flag last, so no new run
  // can start while either of them remains.
  void Release() {
    child.reset();
    dir.reset();
    busy.Release();
  }
};

void Run(Project& p, const HttpRequest& req, HttpResponse& res) {
  Shared& shared = p.shared;
  RunRequest in;
  if (!Decode(req, res, &in)) return;
  // Checked before the flag is taken, so an input that is too large fails with 400 even while
  // something else runs.
  if (in.input.size() > kMaxRunInput)
    return Fail(res, 400, "the input is larger than " + std::to_string(kMaxRunInput) + " bytes");
  auto state = std::make_shared<RunState>();
  // Taken before the folder is made, so a second request gets 409 without creating anything; any
  // early return after this drops `state` and undoes what it holds.
  if (!state->busy.Take(shared.busy)) return Fail(res, 409, kBusy);
  auto dir = platform::MakeOwnedTempDir(platform::OwnedTemp::kStudioRun);
  if (!dir) return Fail(res, 500, dir.error().message());
  const std::string input_path = base::JoinPath(dir->path(), "input.txt");
  state->dir = std::move(*dir);
  // Mode 0600: only the owner can read the input.
  if (auto st = base::WriteFile(input_path, in.input, 0600); !st)
    return Fail(res, 500, st.error().message());
  Command cmd(shared.exe, p.root,
              {"compose", "up", "-f", p.root, "--events", "--input-file", input_path, "-n",
               std::to_string(RunTokenLimit(in.max_tokens))});
  cmd.spawn.env = EnvWithHome(shared.store.root);
  auto child = cmd.Start();
  if (!child) return Fail(res, 500, "could not start: " + child.error().message());
  state->child = std::move(*child);
  res.status = 200;
  res.Set("Content-Type", "application/x-ndjson");
  res.Set("Cache-Control", "no-store");
  // The stream holds `state` by shared pointer, so flag, folder and child outlive this handler
  // until the body is streamed; Release then frees them even if the lambda lives on.
  res.stream = [state](base::Sink& body, const base::Context& ctx) {
    StreamRun(ctx, std::move(*state->child), body);
    state->Release();
  };
}

void TestModelRoute(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  TestRequest in;
  if (!Decode(req, res, &in)) return;
  auto models =
      modelscan::Scan(*req.ctx, &shared.store, AllDirs(shared.fixed_dirs, shared.store.root), 0,
                      nullptr, modelscan::Ollama::kInclude);
  if (!models) return Fail(res, 500, models.error().message());
  bool listed = false;
  // A ref counts only when its entry has no error, so a model whose scan failed answers 404 just
  // as an unlisted one does.
  for (const auto& m : *models) listed = listed || (m.ref == in.ref && m.error.empty());
  if (!listed) return Fail(res, 404, "that model is not in your list");
  // The scan above runs without the flag; it is held only for the test itself, until this handler
  // returns.
  BusyHold busy;
  if (!busy.Take(shared.busy)) return Fail(res, 409, kBusy);
  auto test = TestModel(*req.ctx, shared.exe, shared.store.root, in.ref);
  if (!test) return Fail(res, test.error().status, test.error().message);
  WriteJSON(res, 200, base::EncodeJson(*test));
}

}  // namespace

void AddRunRoutes(httpd::Router& r, Project& root) {
  Shared& shared = root.shared;
  // `shared` is captured by reference, so it must outlive the router; the model test needs no
  // project, unlike /api/run, which Scoped resolves per request.
  r.Handle("POST", "/api/test-model", [&shared](const HttpRequest& req, HttpResponse& res) {
    TestModelRoute(shared, req, res);
  });
  r.Handle("POST", "/api/run", Scoped(root, Run));
}

}  // namespace kelto::studio
