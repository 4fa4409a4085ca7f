// The editor's routes: a project's workflow file, layout and agents'
// units, the workflow text checked and rendered, the models of this
// machine, the studio's settings, and the workspace's projects.

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "hardware/hardware.h"
#include "modelscan/modelscan.h"
#include "studio/editor.h"
#include "studio/http.h"
#include "studio/routes.h"
#include "studio/workspace.h"
#include "workflow/spec.h"

namespace kelto::studio {

namespace {

using httpd::HttpRequest;
using httpd::HttpResponse;

constexpr uint64_t kMaxWorkflowBytes = 1 << 20;
constexpr uint64_t kMaxLayoutBytes = 262144;
constexpr uint64_t kMaxUnitBytes = 1 << 20;
constexpr std::string_view kBackupName = "kelto-compose.yaml.bak";

struct YamlRequest {
  std::string yaml;

  template <typename V>
  void Fields(V& v) {
    v("yaml", yaml);
  }
};

// A workflow save: the text, and the version of the file it replaces as
// the page read it (absent: not checked). In place of the text, the page
// may send the workflow itself, which is written as /api/render writes it:
// a page that is going away cannot wait for a render first.
struct WorkflowSave {
  std::string yaml;
  std::optional<std::string> version;
  base::Json spec;

  template <typename V>
  void Fields(V& v) {
    v("yaml", yaml);
    v("version", version);
    v("spec", spec);
  }
};

struct SettingsRequest {
  std::vector<std::string> model_dirs;

  template <typename V>
  void Fields(V& v) {
    v("model_dirs", model_dirs);
  }
};

struct NameRequest {
  std::string name;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
  }
};

// GET /api/project.
struct ProjectAnswer {
  std::string dir;
  std::string name;
  std::string file;
  bool exists = false;
  std::string yaml;
  std::string version;
  bool has_comments = false;
  base::Json layout;
  // null when the settings name none (or cannot be read), [] when they
  // name none on purpose.
  std::optional<std::vector<std::string>> model_dirs;
  std::vector<std::string> fixed_dirs;

  template <typename V>
  void Fields(V& v) {
    v("dir", dir);
    v("name", name);
    v("file", file);
    v("exists", exists);
    v("yaml", yaml);
    v("version", version);
    v("has_comments", has_comments);
    v("layout", layout);
    v("model_dirs", model_dirs);
    v("fixed_dirs", fixed_dirs, base::kNullIfEmpty);
  }
};

// PUT /api/workflow.
struct SavedAnswer {
  bool ok = true;
  std::string version;

  template <typename V>
  void Fields(V& v) {
    v("ok", ok);
    v("version", version);
  }
};

// GET /api/models.
struct ModelsAnswer {
  base::Json models;
  base::Json hardware;

  template <typename V>
  void Fields(V& v) {
    v("models", models);
    v("hardware", hardware);
  }
};

// GET /api/workspace: whether the studio was opened on a workspace, and
// then its folder and projects.
struct WorkspaceAnswer {
  bool workspace = false;
  std::optional<std::string> root;
  std::optional<std::vector<ProjectEntry>> projects;

  template <typename V>
  void Fields(V& v) {
    v("workspace", workspace);
    v("root", root, base::kOmitEmpty);
    v("projects", projects, base::kOmitEmpty);
  }
};

void Refused(HttpResponse& res, const Refusal& r) { Fail(res, r.status, r.message); }

void GetProject(Project& p, const HttpRequest&, HttpResponse& res) {
  auto path = p.Inside({workflow::kFileName});
  if (!path) return Fail(res, 400, path.error().message());
  auto text = ReadIfExists(*path, kMaxWorkflowBytes);
  if (!text) return Fail(res, 422, text.error().message());
  base::Json layout = base::Json::object();
  if (auto layout_path = p.Inside({".keltovan", "studio.json"})) {
    if (auto bytes = ReadIfExists(*layout_path, kMaxLayoutBytes); bytes && *bytes) {
      if (auto parsed = base::ParseJSON(**bytes)) layout = std::move(*parsed);
    }
  }
  const std::string& root = p.root.empty() ? p.shared.ws : p.root;
  ProjectAnswer out{.dir = root,
                    .name = base::BasePath(root),
                    .file = std::string(workflow::kFileName),
                    .exists = text->has_value(),
                    .yaml = text->value_or(""),
                    .version = FileVersion(*text),
                    .has_comments = text->has_value() && HasComments(**text),
                    .layout = std::move(layout),
                    .model_dirs = LoadSettings(p.shared.store.root),
                    .fixed_dirs = p.shared.fixed_dirs};
  WriteJSON(res, 200, base::EncodeJson(out));
}

void PutWorkflow(Project& p, const HttpRequest& req, HttpResponse& res) {
  WorkflowSave in;
  if (!Decode(req, res, &in)) return;
  if (!in.spec.is_null()) {
    base::Json doc = base::Json::object();
    doc["spec"] = std::move(in.spec);
    auto report = RenderValue(std::move(doc));
    if (!report) return Refused(res, report.error());
    in.yaml = std::move(report->yaml);
  }
  auto path = p.Inside({workflow::kFileName});
  if (!path) return Fail(res, 400, path.error().message());
  std::lock_guard<std::mutex> lock(p.mu);
  auto current = ReadIfExists(*path, kMaxWorkflowBytes);
  if (in.version) {
    // The page replaces only the text it read: a file changed by another
    // tab or an editor since then is left as it is. A save of the very
    // text the file holds changes nothing, whatever version it names.
    if (!current) return Fail(res, 422, current.error().message());
    const bool same_text = *current && **current == in.yaml;
    if (!same_text && !StillAt(in.version, *current))
      return Refused(res, ChangedElsewhere(workflow::kFileName));
  }
  if (current && *current && **current != in.yaml) {
    // The first text the studio replaces is kept once; a failed backup
    // never stops the save.
    if (auto bak = p.Inside({kBackupName}); bak && !base::Lstat(*bak))
      (void)WriteAtomic(*bak, **current);
  }
  if (auto st = WriteAtomic(*path, in.yaml); !st)
    return Fail(res, 500, "could not save: " + st.error().message());
  WriteJSON(res, 200, base::EncodeJson(SavedAnswer{.version = FileVersion(in.yaml)}));
}

// The answer to a layout that is too large or not JSON.
void LayoutTooLarge(HttpResponse& res) {
  Fail(res, 400, "layout must be JSON of at most " + std::to_string(kMaxLayoutBytes) + " bytes");
}

void PutLayout(Project& p, const HttpRequest& req, HttpResponse& res) {
  if (req.body.size() > kMaxLayoutBytes || !base::ParseJSON(req.body)) return LayoutTooLarge(res);
  auto path = p.Inside({".keltovan", "studio.json"});
  if (!path) return Fail(res, 400, path.error().message());
  std::lock_guard<std::mutex> lock(p.mu);
  if (auto st = WriteAtomic(*path, req.body); !st)
    return Fail(res, 500, "could not save: " + st.error().message());
  WriteOK(res);
}

// The agent a unit request names and its unit file; answers and gives
// nullopt when there is none.
std::optional<std::pair<std::string, std::string>> UnitPath(Project& p, const HttpRequest& req,
                                                            HttpResponse& res) {
  std::string agent = req.Param("agent");
  if (!ValidAgentName(agent)) {
    Fail(res, 400, "agent must be a name like writer or fact_checker");
    return std::nullopt;
  }
  auto path = p.Inside({"agents", agent, manifest::kFileName});
  if (!path) {
    Fail(res, 400, path.error().message());
    return std::nullopt;
  }
  return std::make_pair(std::move(agent), std::move(*path));
}

void GetUnit(Project& p, const HttpRequest& req, HttpResponse& res) {
  auto unit = UnitPath(p, req, res);
  if (!unit) return;
  const auto& [agent, path] = *unit;
  auto bytes = ReadIfExists(path, kMaxUnitBytes);
  if (!bytes) return Fail(res, 422, bytes.error().message());
  UnitView view;
  if (!*bytes) {
    view = MissingUnitView(agent);
  } else if (auto m = LoadUnit(**bytes); !m) {
    view = BrokenUnitView(agent, m.error().message());
  } else {
    view = ViewOf(agent, *m);
  }
  view.version = FileVersion(*bytes);
  WriteJSON(res, 200, base::EncodeJson(view));
}

void PutUnit(Project& p, const HttpRequest& req, HttpResponse& res) {
  auto unit = UnitPath(p, req, res);
  if (!unit) return;
  const auto& [agent, path] = *unit;
  auto body = DecodeValue(req, res);
  if (!body) return;
  auto edit = ParseUnitEdit(*body);
  if (!edit) return Fail(res, 400, "invalid request: " + edit.error().message());
  std::lock_guard<std::mutex> lock(p.mu);
  auto current = ReadIfExists(path, kMaxUnitBytes);
  if (!current) return Fail(res, 422, current.error().message());
  const bool stale = !StillAt(edit->version, *current);
  const Refusal changed =
      ChangedElsewhere("agents/" + agent + "/" + std::string(manifest::kFileName));
  auto m = EditUnit(agent, *current, *edit);
  if (!m) return Refused(res, stale ? changed : m.error());
  auto yaml = UnitYaml(*m);
  if (!yaml) return Fail(res, 500, yaml.error().message());
  if (stale) {
    // Read at another version: accepted only when the edit leaves the file
    // as it is now, so that nothing written elsewhere is replaced.
    if (!*current || **current != *yaml) return Refused(res, changed);
  } else if (auto st = WriteAtomic(path, *yaml); !st) {
    return Fail(res, 500, "could not save: " + st.error().message());
  }
  UnitView view = ViewOf(agent, *m);
  view.version = FileVersion(*yaml);
  WriteJSON(res, 200, base::EncodeJson(view));
}

void Models(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  std::vector<std::string> dirs = AllDirs(shared.fixed_dirs, shared.store.root);
  auto models =
      modelscan::Scan(*req.ctx, &shared.store, dirs, 0, nullptr, modelscan::Ollama::kInclude);
  if (!models) return Fail(res, 500, models.error().message());
  WriteJSON(res, 200,
            base::EncodeJson(ModelsAnswer{.models = modelscan::ToJson(*models),
                                          .hardware = hardware::ToJson(hardware::Detect())}));
}

void PutSettings(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  SettingsRequest in;
  if (!Decode(req, res, &in)) return;
  auto dirs = CleanModelDirs(in.model_dirs);
  if (!dirs) return Refused(res, dirs.error());
  std::lock_guard<std::mutex> lock(shared.settings_mu);
  if (auto st = WriteAtomic(SettingsPath(shared.store.root), SettingsBytes(*dirs)); !st)
    return Fail(res, 500, "could not save: " + st.error().message());
  WriteJSON(res, 200, base::EncodeJson(SettingsRequest{.model_dirs = *dirs}));
}

void WorkspaceInfo(Shared& shared, const HttpRequest&, HttpResponse& res) {
  if (shared.ws.empty()) return WriteJSON(res, 200, base::EncodeJson(WorkspaceAnswer{}));
  auto projects = ListProjects(shared.ws);
  if (!projects) return Fail(res, 500, projects.error().message());
  WriteJSON(res, 200,
            base::EncodeJson(WorkspaceAnswer{
                .workspace = true, .root = shared.ws, .projects = std::move(*projects)}));
}

void NewProject(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  NameRequest in;
  if (!Decode(req, res, &in)) return;
  if (shared.ws.empty())
    return Fail(res, 400, "this editor was opened on one folder, not a workspace");
  if (auto made = CreateProject(shared.ws, in.name); !made) return Refused(res, made.error());
  WriteJSON(res, 201, base::EncodeJson(in));
}

}  // namespace

base::Result<Project*> Resolve(Project& root, const HttpRequest& req) {
  Shared& shared = root.shared;
  if (shared.ws.empty()) return &root;
  const std::string name = req.Header("X-Studio-Project");
  KELTO_TRY_ASSIGN(std::string dir, ProjectFolder(shared.ws, name));
  std::lock_guard<std::mutex> lock(shared.ws_mu);
  auto& slot = shared.projects[name];
  if (!slot) slot = std::make_unique<Project>(shared, std::move(dir));
  return slot.get();
}

void AddEditorRoutes(httpd::Router& r, Project& root) {
  Shared& shared = root.shared;
  auto plain = [&shared](void (*fn)(Shared&, const HttpRequest&, HttpResponse&)) {
    return [&shared, fn](const HttpRequest& req, HttpResponse& res) { fn(shared, req, res); };
  };
  r.Handle("GET", "/api/workspace", plain(WorkspaceInfo));
  r.Handle("POST", "/api/workspace/new", plain(NewProject));
  r.Handle("GET", "/api/project", Scoped(root, GetProject));
  r.Handle("PUT", "/api/workflow", Scoped(root, PutWorkflow));
  r.Handle("POST", "/api/parse", [](const HttpRequest& req, HttpResponse& res) {
    YamlRequest in;
    if (!Decode(req, res, &in)) return;
    WriteJSON(res, 200, ToJson(Diagnose(in.yaml)));
  });
  r.Handle("POST", "/api/render", [](const HttpRequest& req, HttpResponse& res) {
    auto report = Render(req.body);
    if (!report) return Refused(res, report.error());
    WriteJSON(res, 200, ToJson(*report));
  });
  r.Handle("PUT", "/api/layout", Scoped(root, PutLayout), kMaxLayoutBytes,
           {.too_large = [](const HttpRequest&, HttpResponse& res) { LayoutTooLarge(res); }});
  r.Handle("GET", "/api/unit", Scoped(root, GetUnit));
  r.Handle("PUT", "/api/unit", Scoped(root, PutUnit));
  r.Handle("GET", "/api/models", plain(Models));
  r.Handle("PUT", "/api/settings", plain(PutSettings));
}

}  // namespace kelto::studio
