// What the Hub shows: the readiness report, the catalog as cards, and the
// installed apps.

#include <optional>
#include <tuple>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "base/time.h"
#include "hub/sign.h"
#include "studio/hub_state.h"

namespace kelto::studio {
namespace {

// The problem text when the record names a model that ModelPresent does not find in the store.
constexpr char kModelMissing[] = "Its model is missing. Install the app again to download it.";
// Used only while the app still counts as ready, so a missing model's text takes precedence over
// this one.
constexpr char kEngineMissing[] =
    "No inference engine is installed. Install the app again to download one.";
// The problem text of every record whose Current() is false; Apps runs no other check on such
// records.
constexpr char kOlderInstall[] = "Installed by an older KeltoVan. Install it again from the Hub.";

// The installed state of an app on its card.
struct AppRecord {
  std::string version;
  // Empty unless the catalog's latest release compares newer than the installed version, and then
  // omitted.
  std::string update_available;
  std::optional<hub::LocalEvaluation> evaluation;

  template <typename V>
  void Fields(V& v) {
    v("version", version);
    v("updateAvailable", update_available, base::kOmitEmpty);
    v("evaluation", evaluation, base::kOmitEmpty);
  }
};

// The catalog as the readiness report sees it: "none" stored yet, or the
// stored copy's date, sequence and number of apps.
struct StoredCatalog {
  // Stays "none" when LoadStored fails for any reason; the optional fields then stay unset and are
  // omitted.
  std::string state = "none";
  std::optional<std::string> fetched;
  std::optional<int64_t> sequence;
  std::optional<int64_t> apps;

  template <typename V>
  void Fields(V& v) {
    v("state", state);
    v("fetched", fetched, base::kOmitEmpty);
    v("sequence", sequence, base::kOmitEmpty);
    v("apps", apps, base::kOmitEmpty);
  }
  bool operator==(const StoredCatalog&) const = default;
};

// GET /api/readiness.
struct ReadinessAnswer {
  std::string status;
  std::string detail;
  std::string version;
  std::string os;
  std::string arch;
  std::string cpu;
  int64_t ram_bytes = 0;
  std::string home;
  bool writable = false;
  int64_t disk_free_bytes = 0;
  // Optional only so the field is written as an object; Readiness always sets it.
  std::optional<EngineState> engine;          // always given
  std::optional<RuntimeOffer> runtime_offer;  // null when there is none
  bool ollama = false;
  StoredCatalog catalog;
  int64_t installed_apps = 0;

  template <typename V>
  void Fields(V& v) {
    v("status", status);
    v("detail", detail);
    v("version", version);
    v("os", os);
    v("arch", arch);
    v("cpu", cpu);
    v("ramBytes", ram_bytes);
    v("home", home);
    v("writable", writable);
    v("diskFreeBytes", disk_free_bytes);
    v("engine", engine);
    v("runtimeOffer", runtime_offer);
    v("ollama", ollama);
    v("catalog", catalog);
    v("installedApps", installed_apps);
  }
};

// A catalog app as its card shows it: the app's own fields, then what this
// computer makes of its latest release.
struct Card {
  hub::App app;
  std::optional<hub::Release> latest;
  std::optional<AppRecord> installed;
  bool compatible = false;
  std::string reason;

  template <typename V>
  void Fields(V& v) {
    // Writes the app's own fields straight into the card's object, not nested under a key.
    app.Fields(v);
    v("latest", latest, base::kOmitEmpty);
    v("installed", installed, base::kOmitEmpty);
    v("compatible", compatible);
    v("reason", reason, base::kOmitEmpty);
  }
};

// GET /api/hub/catalog.
struct CatalogAnswer {
  std::vector<Card> apps;
  std::string fetched;
  int64_t sequence = 0;
  bool from_cache = false;
  bool stale = false;
  std::optional<std::string> refresh_error;

  template <typename V>
  void Fields(V& v) {
    v("apps", apps);
    v("fetched", fetched);
    v("sequence", sequence);
    v("fromCache", from_cache);
    v("stale", stale);
    v("refreshError", refresh_error, base::kOmitEmpty);
  }
};

// GET /api/hub/catalog when there is no verified catalog: no cards.
struct CatalogFailure {
  // Left empty, so a failure answer still carries an apps field for the page.
  std::vector<Card> apps;
  std::string error;

  template <typename V>
  void Fields(V& v) {
    v("apps", apps);
    v("error", error);
  }
};

// An installed app as My Apps shows it: its record, then what keeps it from
// running. A record of an older install has no summary.
struct AppView {
  hub::Installed record;
  std::string name;
  // View starts it as "" for a current record, while Apps leaves it unset for an older install.
  std::optional<std::string> summary;
  std::string update_available;
  bool ready = false;
  std::string problem;
  std::string revoked;
  std::string model_origin;

  template <typename V>
  void Fields(V& v) {
    // Flattens the installed record's fields into the view's object.
    record.Fields(v);
    v("name", name);
    v("summary", summary, base::kOmitEmpty);
    v("updateAvailable", update_available, base::kOmitEmpty);
    v("ready", ready);
    v("problem", problem, base::kOmitEmpty);
    v("revoked", revoked, base::kOmitEmpty);
    v("modelOrigin", model_origin, base::kOmitEmpty);
  }
};

// GET /api/hub/apps.
struct AppsAnswer {
  // Each element is an already encoded view, since View and Apps build them as Json.
  std::vector<base::Json> apps;

  template <typename V>
  void Fields(V& v) {
    v("apps", apps);
  }
};

}  // namespace

base::Json HubState::Readiness(const base::Context& ctx) const {
  const hardware::Report report = Detect();
  const EngineState engine = EngineReady();
  const std::optional<RuntimeOffer> offer = Offer();
  const int64_t free = FreeBytes();
  // Writability is tested by creating a temporary file in the store root; any failure counts as
  // not writable.
  const bool writable = base::TempFile::Make(".write-test-", "", home()).has_value();

  ReadinessAnswer out;
  out.version = version();
  out.os = report.os;
  out.arch = report.arch;
  out.cpu = report.cpu_model;
  // The report gives mebibytes: 16384 MB gives 17179869184 bytes.
  out.ram_bytes = report.total_ram_mb * 1048576;
  out.home = home();
  out.writable = writable;
  out.disk_free_bytes = free;
  out.engine = engine;
  out.runtime_offer = offer;
  out.ollama = OllamaInstalled();
  // Counts every listed record, current or from an older install.
  out.installed_apps = static_cast<int64_t>(hub::List(home()).size());
  // The first matching case wins: an unwritable store blocks even with a ready engine, and
  // "unsupported" means no ready engine and no pinned build for this host.
  if (!writable) {
    out.status = "blocked";
    out.detail = "KeltoVan cannot write to " + home() + ".";
  } else if (engine.ready) {
    out.status = "ready";
  } else if (!offer) {
    out.status = "unsupported";
    out.detail = "KeltoVan has no tested inference engine for " + report.os + "/" + report.arch +
                 ", and none is installed. Install llama.cpp yourself to run apps here.";
  } else {
    out.status = "setup";
    out.detail = "Apps need an inference engine. Installing your first app downloads " +
                 offer->name + " " + offer->version + "; no administrator rights are needed.";
  }
  // The catalog state is only ever "none" or "cached" here; the network is never asked.
  if (auto stored = LoadStored(ctx)) {
    out.catalog.state = "cached";
    out.catalog.fetched = base::FormatRFC3339(stored->fetched.UTC());
    out.catalog.sequence = stored->sequence;
    out.catalog.apps = static_cast<int64_t>(stored->apps.size());
  }
  return base::EncodeJson(out);
}

base::Json HubState::CatalogView(const base::Context& ctx, bool refresh) const {
  auto loaded = Load(ctx, refresh);
  // With no verified catalog, from the network or stored, the answer has no cards and only a
  // friendly error text.
  if (!loaded)
    return base::EncodeJson(CatalogFailure{.error = FriendlyCatalogError(loaded.error())});
  const EngineState engine = EngineReady();
  CatalogAnswer out{.fetched = base::FormatRFC3339(loaded->fetched.UTC()),
                    .sequence = loaded->sequence,
                    .from_cache = loaded->from_cache,
                    .stale = loaded->stale};
  for (const hub::App* app : loaded->Search("", "")) {
    const hub::Release* latest = app->Latest();
    Card card{.app = *app};
    if (latest != nullptr) card.latest = *latest;
    // An app without a latest release gets Compatible's "No release can be installed." and no
    // latest field.
    std::tie(card.compatible, card.reason) = Compatible(latest, engine);
    // A failed read, a missing record and a record from an older install all give the card no
    // installed state.
    if (auto record = hub::Get(home(), app->id); record && *record && (*record)->Current()) {
      AppRecord installed{(*record)->version, "", (*record)->evaluation};
      // For example, latest 1.2.0 against installed 1.1.0 compares above zero, so the card offers
      // 1.2.0.
      if (latest != nullptr && hub::CompareVersions(latest->version, installed.version) > 0)
        installed.update_available = latest->version;
      card.installed = std::move(installed);
    }
    out.apps.push_back(std::move(card));
  }
  // A refresh error shows only when the hub library fell back to a stale stored copy and kept the
  // error that caused it.
  if (loaded->stale && loaded->stale_err)
    out.refresh_error = FriendlyCatalogError(*loaded->stale_err);
  return base::EncodeJson(out);
}

base::Json HubState::View(const hub::Loaded* catalog, const hub::Installed& record,
                          const EngineState& engine) const {
  // Starts out ready, named by its id with an empty summary; the catalog, when given, supplies the
  // real name and summary.
  AppView out{.record = record, .name = record.id, .summary = "", .ready = true};
  if (catalog != nullptr) {
    if (auto app = catalog->Find(record.id)) {
      out.name = (*app)->name;
      out.summary = (*app)->summary;
      if (const hub::Release* latest = (*app)->Latest();
          latest != nullptr && hub::CompareVersions(latest->version, record.version) > 0)
        out.update_available = latest->version;
      // Only the installed version's release is checked for revocation, not the latest.
      if (auto release = (*app)->Release(record.version);
          release && (*release)->status == "revoked") {
        out.revoked = "This version was revoked by its publisher.";
        if (!(*release)->revoked_reason.empty()) out.revoked += " " + (*release)->revoked_reason;
      }
    }
  }
  if (!record.model_source.empty()) {
    // Any source without the "ollama:" prefix is shown as coming from Hugging Face.
    out.model_origin = record.model_source.starts_with("ollama:") ? "Ollama" : "Hugging Face";
    // A model built from the record's own source, digest and size, so presence is checked against
    // what was installed, not the catalog.
    hub::Model model{.name = record.model_source,
                     .source = record.model_source,
                     .digest = record.model_digest,
                     .bytes = record.model_bytes};
    if (!hub::ModelPresent(home(), model)) {
      out.ready = false;
      out.problem = kModelMissing;
    }
  }
  // The engine is reported only if no model problem was found first.
  if (!engine.ready && out.ready) {
    out.ready = false;
    out.problem = kEngineMissing;
  }
  // A failed verification replaces any earlier problem text with its own message.
  if (auto verified = record.Verify(); !verified) {
    out.ready = false;
    out.problem = verified.error().message();
  }
  // Revocation makes the app not ready without setting a problem; its text is in `revoked`.
  if (!out.revoked.empty()) out.ready = false;
  return base::EncodeJson(out);
}

base::Json HubState::Apps(const base::Context& ctx) const {
  const std::vector<hub::Installed> records = hub::List(home());
  // Any failure to load the stored catalog leaves `catalog` null, so views fall back to the
  // record's id as the name.
  auto stored = LoadStored(ctx);
  const hub::Loaded* catalog = stored ? &*stored : nullptr;
  const EngineState engine = EngineReady();
  AppsAnswer out;
  for (const hub::Installed& record : records) {
    // Records from an older install skip View and get a fixed view with the older-install problem
    // and no summary.
    if (record.Current()) {
      out.apps.push_back(View(catalog, record, engine));
      continue;
    }
    out.apps.push_back(base::EncodeJson(
        AppView{.record = record, .name = record.id, .ready = false, .problem = kOlderInstall}));
  }
  return base::EncodeJson(out);
}

}  // namespace kelto::studio
