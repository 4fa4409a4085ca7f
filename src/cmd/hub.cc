// The hub commands: the signed catalog of ready-made applications, searched
// and described.

#include "cmd/hub.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "hub/human.h"
#include "hub/installed.h"
#include "store/store.h"

namespace kelto::cmd {

// Opens the store, loads the catalog from the location and offline settings given by the hub's
// persistent flags, and hands back the loaded catalog together with the store root. Store and load
// errors come back unchanged, and a cancelled context fails the command even when a stored copy
// was loaded.
base::Result<HubCatalog> LoadHubCatalog(const Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  hub::Source source{
      .home = st.root, .location = inv.Get(kHubCatalogFlag), .offline = inv.Get(kHubOfflineFlag)};
  KELTO_TRY_ASSIGN(hub::Loaded loaded, source.Load(inv.ctx()));
  // An interrupted fetch stops the command; the stored copy is no answer to it.
  KELTO_TRY(inv.ctx().Check());
  // A stale load means the refresh failed and the stored copy is used. When no cause was kept, the
  // parentheses stay empty. The time shown is the copy's fetch time in local time, for example
  // "2024-…" formatted as "%Y-%m-%d %H:%M".
  if (loaded.stale) {
    inv.Log(fmt::format("note: could not refresh the catalog ({}); using the copy verified {}",
                        loaded.stale_err ? loaded.stale_err->message() : std::string(),
                        base::FormatTime(loaded.fetched.Local(), "%Y-%m-%d %H:%M")));
  }
  // The store root goes along so that Info can look up the app's installed record without opening
  // the store a second time.
  return HubCatalog{std::move(loaded), st.root};
}

// Starts with a space so it can be appended straight after a command or phrase. Zero or a negative
// size gives an empty string, so an unknown size adds nothing.
std::string ModelSize(int64_t bytes) {
  return bytes > 0 ? " (" + hub::Human(bytes) + ")" : std::string();
}

// An app with no capabilities gets the fixed no-tools sentence. Otherwise the capabilities are
// joined with commas, and any secrets follow. For example, capabilities {net, files} and secrets
// {KEY} give "access: net, files; secrets: KEY".
std::string Permissions(const hub::Release& r) {
  std::string out = r.capabilities.empty()
                        ? "no tools; reads only the input you give it and runs on this "
                          "computer's own inference engine"
                        : "access: " + base::Join(r.capabilities, ", ");
  if (!r.secrets.empty()) out += "; secrets: " + base::Join(r.secrets, ", ");
  return out;
}

// The MODEL column of Search. A release with no model gives an empty cell. A model not yet on this
// computer shows its Ollama pull command or its download size. A local one shows the Ollama
// reference or "model ready".
std::string ModelState(const hub::Release& r) {
  if (!r.model) return "";
  const hub::Model& m = *r.model;
  if (!hub::LocalModel(m)) {
    return m.IsOllama() ? "needs: " + m.PullCommand() : "downloads " + hub::Human(m.bytes);
  }
  return m.IsOllama() ? m.OllamaRef() + " ready" : "model ready";
}

// Each label is padded to twelve columns so the values line up, and continuation lines are
// indented by the same width. Only the Version and Needs lines always appear.
std::string ReleaseBlock(const hub::Release& r) {
  std::string out = fmt::format("Version:    {} (published {})\n", r.version, r.published);
  if (r.model) {
    const hub::Model& m = *r.model;
    out += fmt::format("Model:      {}, license {}\n", m.name, m.license);
    if (m.IsOllama()) {
      out += fmt::format("            get it with: {}{}\n", m.PullCommand(), ModelSize(m.bytes));
    } else {
      out += fmt::format("            downloaded from Hugging Face during install{}\n",
                         ModelSize(m.bytes));
    }
  }
  // A memory recommendation of zero or less is left out.
  if (r.recommended_ram_bytes > 0)
    out += fmt::format("Memory:     {} recommended\n", hub::Human(r.recommended_ram_bytes));
  out += fmt::format("Needs:      {}\n", Permissions(r));
  if (r.evaluation) {
    const hub::Evaluation& e = *r.evaluation;
    // The host is added only when the evaluation names one. For example, 9 of 10 passing on
    // backend b and device cpu reads "9/10 cases of <quoted suite> passed with b/cpu".
    out += fmt::format(
        "Tests:      {}/{} cases of {} passed with {}/{}{} (run them here with `kelto hub test`)\n",
        e.passed, e.total, base::Quote(e.suite), e.backend, e.device,
        e.host.empty() ? std::string() : " on " + e.host);
    // A gate is shown only when a minimum is set. For example, min_passed 8 of 10 with required
    // {a, b} gives "8 of 10, including a, b must pass".
    if (e.min_passed > 0) {
      std::string gate = fmt::format("{} of {}", e.min_passed, e.total);
      if (!e.required.empty()) gate += ", including " + base::Join(e.required, ", ");
      out += fmt::format("Gate:       {} must pass\n", gate);
    }
  }
  if (!r.changelog.empty()) out += fmt::format("Changes:    {}\n", r.changelog);
  return out;
}

namespace {

constexpr StringFlag kCategoryFlag{"--category", "only apps in this category"};

// The search text is the optional first argument, and the category comes from --category. JSON
// output encodes each matching app in full. The table shows each app's latest release.
base::Status Search(Invocation& inv) {
  KELTO_TRY_ASSIGN(HubCatalog hub, LoadHubCatalog(inv));
  std::vector<const hub::App*> apps = hub.catalog.Search(inv.ArgOr(0), inv.Get(kCategoryFlag));
  if (inv.Json())
    return inv.PrintJSONList(apps, [](const hub::App* a) { return base::EncodeJson(*a); });
  if (apps.empty()) return inv.Write("No applications match.\n");
  std::vector<std::vector<std::string>> rows{{"ID", "VERSION", "MODEL", "SUMMARY"}};
  for (const hub::App* app : apps) {
    const hub::Release& latest = *app->Latest();
    rows.push_back({app->id, latest.version, ModelState(latest), app->summary});
  }
  return inv.Write(AlignColumns(rows));
}

base::Status Info(Invocation& inv) {
  KELTO_TRY_ASSIGN(HubCatalog hub, LoadHubCatalog(inv));
  std::string id = hub::SplitRef(inv.arg(0)).first;
  KELTO_TRY_ASSIGN(const hub::App* app, hub.catalog.Find(id));
  if (inv.Json()) return inv.PrintJSON(base::EncodeJson(*app));
  std::string out = fmt::format("{}  ({})\n{}\n\n", app->name, app->id, app->summary);
  if (!app->description.empty()) out += app->description + "\n\n";
  out += fmt::format("Publisher:  {}\nLicense:    {}\nSource:     {}\n", app->publisher,
                     app->license, app->source_url);
  if (!app->support_url.empty()) out += fmt::format("Support:    {}\n", app->support_url);
  // An app with no latest release gets no release block and no install hint.
  const hub::Release* latest = app->Latest();
  if (latest != nullptr) out += "\n" + ReleaseBlock(*latest);
  if (!app->limitations.empty()) {
    out += "\nLimits:\n";
    for (const auto& limit : app->limitations) out += fmt::format("  - {}\n", limit);
  }
  out += "\nReleases:\n";
  // Releases are listed in the order the app holds them, with the version padded to ten columns
  // and the status to eleven. A reason is shown only for revoked releases.
  for (const auto& r : app->releases) {
    out += "  " + base::PadRight(r.version, 10) + " " + base::PadRight(r.status, 11) + " " +
           r.published;
    if (r.status == "revoked" && !r.revoked_reason.empty()) out += "  " + r.revoked_reason;
    out += "\n";
  }
  // A record that cannot be read shows as not installed.
  auto installed = hub::Get(hub.root, app->id);
  // An install hint replaces the Installed line when the lookup failed, when there is no record,
  // or when the record is not current. The hint appears only if there is a release to install.
  if (installed && *installed && (*installed)->Current()) {
    out += fmt::format("\nInstalled: {} in {}\n", (*installed)->version, (*installed)->dir);
  } else if (latest != nullptr) {
    out += fmt::format("\nInstall:   kelto hub install {}\n", app->id);
  }
  return inv.Write(out);
}

// Reads only the installed records, so it needs no catalog and sends nothing over the network. A
// record that is not current shows "reinstall needed" in place of its unit reference.
base::Status ListInstalled(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  std::vector<hub::Installed> apps = hub::List(st.root);
  if (inv.Json()) {
    return inv.PrintJSONList(apps, [](const hub::Installed& a) { return base::EncodeJson(a); });
  }
  if (apps.empty()) {
    return inv.Write("No Hub applications installed. Find one with `kelto hub search`.\n");
  }
  std::vector<std::vector<std::string>> rows{{"ID", "VERSION", "UNIT", "INSTALLED"}};
  for (const hub::Installed& app : apps) {
    rows.push_back({app.id, app.version, app.Current() ? app.unit_ref : "reinstall needed",
                    base::FormatTime(app.installed_at.Local(), "%Y-%m-%d %H:%M")});
  }
  return inv.Write(AlignColumns(rows));
}

// The version suffix is ignored, as in Info. A failed removal returns its error before anything is
// printed.
base::Status RemoveApp(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  std::string id = hub::SplitRef(inv.arg(0)).first;
  KELTO_TRY(hub::Remove(st.root, id));
  return inv.Write(fmt::format("Removed {}\n", id));
}

// The record returned is the one now active. Its previous entry is the version it just replaced,
// and that name is printed as empty when there is none.
base::Status RollbackApp(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  std::string id = hub::SplitRef(inv.arg(0)).first;
  KELTO_TRY_ASSIGN(hub::Installed now, hub::Rollback(st.root, id));
  return inv.Write(fmt::format("{}@{} is active again ({} is kept).\n", id, now.version,
                               now.previous ? now.previous->version : std::string()));
}

// The persistent flags of hub, so every child accepts --catalog and offline mode, which
// LoadHubCatalog reads.
constexpr Flag kHubFlags[] = {
    kHubCatalogFlag,
    kHubOfflineFlag,
};
constexpr Flag kSearchAppsFlags[] = {
    kCategoryFlag,
    JsonFlag(),
};
constexpr Flag kInstallAppFlags[] = {
    kHubFromFlag,
    kHubInstallYesFlag,
};
constexpr Flag kUpdateFlags[] = {
    kHubUpdateYesFlag,
};

// Children that fetch, install or run set Signals::kCancel, so an interrupt cancels their context
// and the check after loading stops them. List, remove and rollback touch only the local store and
// do not set it.
constexpr Command kHubChildren[] = {
    {.use = "search [text]",
     .short_help = "Search the catalog",
     .args = Args::Max(1),
     .flags = kSearchAppsFlags,
     .run = Search,
     .signals = Signals::kCancel},
    {.use = "info <publisher/app>",
     .short_help = "Show an application's requirements, permissions and releases",
     .args = Args::Exact(1),
     .flags = kJsonOnlyFlags,
     .run = Info,
     .signals = Signals::kCancel},
    {.use = "install <publisher/app>[@version]",
     .short_help = "Download, verify and install an application",
     .long_help =
         "Resolves the app to an exact version and source digest from the signed catalog,\n"
         "downloads the source (or reads it from --from) and verifies it. Then, as in the\n"
         "studio, an inference engine is fetched if this computer has none and the pinned\n"
         "model is fetched (a Hugging Face file into the store, or an Ollama model through\n"
         "ollama pull), after asking or with --yes. The app's acceptance tests run here, and\n"
         "the version becomes active only when they meet the release's gate. A failed,\n"
         "refused or interrupted install leaves any previously installed version active; the\n"
         "replaced version is kept and `kelto hub rollback` restores it.\n"
         "\n"
         "For a computer without internet access, copy the source archive and the catalog\n"
         "files (catalog.v4.json and catalog.v4.json.sig), have the model already in the store\n"
         "or in Ollama, and run\n"
         "  kelto hub install --catalog ./catalog.v4.json --from ./app.tar.gz publisher/app",
     .args = Args::Exact(1),
     .flags = kInstallAppFlags,
     .run = HubInstallCmd,
     .signals = Signals::kCancel},
    {.use = "update <publisher/app>",
     .short_help = "Install the newest published release of an installed application",
     .args = Args::Exact(1),
     .flags = kUpdateFlags,
     .run = HubUpdateCmd,
     .signals = Signals::kCancel},
    {.use = "list",
     .short_help = "List installed applications",
     .args = Args::None(),
     .flags = kJsonOnlyFlags,
     .run = ListInstalled},
    {.use = "remove <publisher/app>",
     .short_help = "Remove an installed application",
     .long_help =
         "Deletes the application's installed source. It never touches files you passed to the\n"
         "app, its model in Ollama, other apps, or the rest of the store.",
     .args = Args::Exact(1),
     .run = RemoveApp},
    {.use = "run <publisher/app> [-- run flags]",
     .short_help = "Run an installed application",
     .long_help =
         "Runs the installed app with `kelto run` on this computer's engine. Everything after\n"
         "\"--\" is passed on, for example: kelto hub run acme/notes -- --input ./app.log\n"
         "An app that answers from documents is asked with `kelto docs ask` instead, with the\n"
         "collection id and the question after \"--\".",
     .args = Args::Min(1),
     .run = HubRunCmd,
     .signals = Signals::kCancel},
    {.use = "test <publisher/app> [-- eval flags]",
     .short_help = "Run an installed application's acceptance tests on this computer",
     .long_help =
         "Runs the app's own acceptance suite with `kelto eval` on this computer and saves the\n"
         "result like any other evaluation. Everything after \"--\" is passed on, for example:\n"
         "kelto hub test acme/notes -- --repeats 3",
     .args = Args::Min(1),
     .run = HubTestCmd,
     .signals = Signals::kCancel},
    {.use = "rollback <publisher/app>",
     .short_help = "Make the previously installed version of an application active again",
     .long_help =
         "Each install keeps the version it replaced. Rollback makes that version active again\n"
         "and keeps the current one, so running it twice switches back.",
     .args = Args::Exact(1),
     .run = RollbackApp},
};

}  // namespace

// Has external linkage so the command tree elsewhere can reference it. The children and persistent
// flags are the tables above.
extern const Command kHubCmd{
    .use = "hub",
    .short_help = "Find, install, test and run applications from the KeltoVan Hub",
    .long_help =
        "The Hub lists ready-made applications. Each one is a unit source: a kelto.yaml with\n"
        "its prompts and acceptance tests, the same on every operating system. Its model is\n"
        "pinned by digest and either downloaded from Hugging Face into the store or taken from\n"
        "Ollama. The catalog is signed, and every source is checked against it before anything\n"
        "is unpacked or run. No account is needed. The studio (kelto studio) does the same\n"
        "from a window.",
    .persistent_flags = kHubFlags,
    .children = kHubChildren,
};

}  // namespace kelto::cmd
