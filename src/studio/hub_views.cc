// What the Hub shows: the readiness report, the catalog as cards, and the
// installed apps.

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "base/time.h"
#include "hub/sign.h"
#include "studio/hub_state.h"

namespace kelto::studio {
namespace {

constexpr char kModelMissing[] = "Its model is missing. Install the app again to download it.";
constexpr char kEngineMissing[] =
    "No inference engine is installed. Install the app again to download one.";
constexpr char kOlderInstall[] = "Installed by an older KeltoVan. Install it again from the Hub.";

// The installed state of an app on its card.
struct AppRecord {
  std::string version;
  std::string update_available;
  std::optional<hub::LocalEvaluation> evaluation;

  template <typename V>
  void Fields(V& v) {
    v("version", version);
    v("updateAvailable", update_available, base::kOmitEmpty);
    v("evaluation", evaluation, base::kOmitEmpty);
  }
};

}  // namespace

base::Json HubState::Readiness(const base::Context& ctx) const {
  const hardware::Report report = Detect();
  const EngineState engine = EngineReady();
  const std::optional<RuntimeOffer> offer = Offer();
  const int64_t free = FreeBytes();
  const bool writable = base::TempFile::Make(".write-test-", "", home()).has_value();

  std::string status, detail;
  if (!writable) {
    status = "blocked";
    detail = "KeltoVan cannot write to " + home() + ".";
  } else if (engine.ready) {
    status = "ready";
  } else if (!offer) {
    status = "unsupported";
    detail = "KeltoVan has no tested inference engine for " + report.os + "/" + report.arch +
             ", and none is installed. Install llama.cpp yourself to run apps here.";
  } else {
    status = "setup";
    detail = "Apps need an inference engine. Installing your first app downloads " + offer->name +
             " " + offer->version + "; no administrator rights are needed.";
  }

  base::Json catalog = {{"state", "none"}};
  if (auto stored = LoadStored(ctx)) {
    catalog = {{"state", "cached"},
               {"fetched", base::FormatRFC3339(stored->fetched.UTC())},
               {"sequence", stored->sequence},
               {"apps", static_cast<int64_t>(stored->apps.size())}};
  }

  base::Json out = base::Json::object();
  out["status"] = status;
  out["detail"] = detail;
  out["version"] = version();
  out["os"] = report.os;
  out["arch"] = report.arch;
  out["cpu"] = report.cpu_model;
  out["ramBytes"] = report.total_ram_mb * 1048576;
  out["home"] = home();
  out["writable"] = writable;
  out["diskFreeBytes"] = free;
  out["engine"] = base::EncodeJson(engine);
  out["runtimeOffer"] = offer ? base::EncodeJson(*offer) : base::Json(nullptr);
  out["ollama"] = OllamaInstalled();
  out["catalog"] = std::move(catalog);
  out["installedApps"] = static_cast<int64_t>(hub::List(home()).size());
  return out;
}

base::Json HubState::CatalogView(const base::Context& ctx, bool refresh) const {
  auto loaded = Load(ctx, refresh);
  if (!loaded) {
    return {{"apps", base::Json::array()}, {"error", FriendlyCatalogError(loaded.error())}};
  }
  const EngineState engine = EngineReady();
  base::Json cards = base::Json::array();
  for (const hub::App* app : loaded->Search("", "")) {
    const hub::Release* latest = app->Latest();
    base::Json card = base::EncodeJson(*app);
    if (latest != nullptr) card["latest"] = base::EncodeJson(*latest);
    auto [ok, reason] = Compatible(latest, engine);
    if (auto record = hub::Get(home(), app->id); record && *record && (*record)->Current()) {
      AppRecord installed{(*record)->version, "", (*record)->evaluation};
      if (latest != nullptr && hub::CompareVersions(latest->version, installed.version) > 0)
        installed.update_available = latest->version;
      card["installed"] = base::EncodeJson(installed);
    }
    card["compatible"] = ok;
    if (!reason.empty()) card["reason"] = reason;
    cards.push_back(std::move(card));
  }
  base::Json out = base::Json::object();
  out["apps"] = std::move(cards);
  out["fetched"] = base::FormatRFC3339(loaded->fetched.UTC());
  out["sequence"] = loaded->sequence;
  out["fromCache"] = loaded->from_cache;
  out["stale"] = loaded->stale;
  if (loaded->stale && loaded->stale_err)
    out["refreshError"] = FriendlyCatalogError(*loaded->stale_err);
  return out;
}

base::Json HubState::View(const hub::Loaded* catalog, const hub::Installed& record,
                          const EngineState& engine) const {
  std::string name = record.id, summary, update, revoked, problem, origin;
  bool ready = true;
  if (catalog != nullptr) {
    if (auto app = catalog->Find(record.id)) {
      name = (*app)->name;
      summary = (*app)->summary;
      if (const hub::Release* latest = (*app)->Latest();
          latest != nullptr && hub::CompareVersions(latest->version, record.version) > 0)
        update = latest->version;
      if (auto release = (*app)->Release(record.version);
          release && (*release)->status == "revoked") {
        revoked = "This version was revoked by its publisher.";
        if (!(*release)->revoked_reason.empty()) revoked += " " + (*release)->revoked_reason;
      }
    }
  }
  if (!record.model_source.empty()) {
    origin = record.model_source.starts_with("ollama:") ? "Ollama" : "Hugging Face";
    hub::Model model{.name = record.model_source,
                     .source = record.model_source,
                     .digest = record.model_digest,
                     .bytes = record.model_bytes};
    if (!hub::ModelPresent(home(), model)) {
      ready = false;
      problem = kModelMissing;
    }
  }
  if (!engine.ready && ready) {
    ready = false;
    problem = kEngineMissing;
  }
  if (auto verified = record.Verify(); !verified) {
    ready = false;
    problem = verified.error().message();
  }
  if (!revoked.empty()) ready = false;

  base::Json out = base::EncodeJson(record);
  out["name"] = name;
  out["summary"] = summary;
  if (!update.empty()) out["updateAvailable"] = update;
  out["ready"] = ready;
  if (!problem.empty()) out["problem"] = problem;
  if (!revoked.empty()) out["revoked"] = revoked;
  if (!origin.empty()) out["modelOrigin"] = origin;
  return out;
}

base::Json HubState::Apps(const base::Context& ctx) const {
  const std::vector<hub::Installed> records = hub::List(home());
  auto stored = LoadStored(ctx);
  const hub::Loaded* catalog = stored ? &*stored : nullptr;
  const EngineState engine = EngineReady();
  base::Json views = base::Json::array();
  for (const hub::Installed& record : records) {
    if (record.Current()) {
      views.push_back(View(catalog, record, engine));
      continue;
    }
    base::Json out = base::EncodeJson(record);
    out["name"] = record.id;
    out["ready"] = false;
    out["problem"] = kOlderInstall;
    views.push_back(std::move(out));
  }
  return base::Json{{"apps", std::move(views)}};
}

}  // namespace kelto::studio
