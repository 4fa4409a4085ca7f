/*
 * Implements HubState's lifetime, its store of install plans, its host lookups and engine check,
 * and catalog loading, plus free helpers for ids, catalog error texts, URL hosts and import file
 * names. Each host lookup uses its HostFacts hook when one is set and the real query otherwise.
 * Plans live in `plans_` under `mu_`, keyed by their id: KeepPlan adds one after sweeping out
 * expired ones, and TakePlan removes one so it can be used once. Imported files of dropped plans
 * are deleted only after the lock is released. The destructor stops the jobs, waits for their
 * threads and only then drops the plans.
 */
#include "studio/hub_state.h"

#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/human.h"
#include "hub/lock.h"
#include "hub/sign.h"
#include "platform/dirhandle.h"
#include "platform/host.h"
#include "platform/process.h"
#include "studio/hub_jobs.h"

namespace kelto::studio {
namespace {

// Where the engine project publishes its releases.
constexpr char kEngineOrigin[] = "github.com/ggml-org/llama.cpp";

// Name pattern of the temporary import files that RemoveStaleImports matches,
// "<home>/hub/.import-*.tar.gz".
constexpr std::string_view kImportPrefix = ".import-";
constexpr std::string_view kImportSuffix = ".tar.gz";

// The directory under the store root that holds the import files.
std::string HubDir(const std::string& home) { return base::JoinPath(home, "hub"); }

}  // namespace

HubState::HubState(std::string home, std::string catalog, std::string version, base::ContextPtr ctx,
                   HostFacts facts, base::Sink* output)
    : home_(std::move(home)),
      catalog_(std::move(catalog)),
      version_(std::move(version)),
      ctx_(ctx ? std::move(ctx) : base::Context::Background()),
      facts_(std::move(facts)),
      output_(output),
      tasks_(std::make_shared<JobTasks>()) {}

HubState::~HubState() {
  // A job's work reads this state: its thread is waited for however long
  // it takes. (The studio itself waits only so long, then leaves a state
  // whose jobs did not stop to go with the process.)
  ShutdownJobs();
  // ShutdownJobs waits at most kJobWait; this wait has no limit, so no job thread outlives the
  // state it reads.
  tasks_->Wait();
  DropPlans();
}

// A missing hub directory or an unreadable listing ends the sweep silently, as does any failed
// removal.
void HubState::RemoveStaleImports() const {
  auto dir = platform::DirHandle::Open(HubDir(home_));
  if (!dir) return;
  auto items = dir->List();
  if (!items) return;
  // With kPlanLifetime of 30 minutes and now at 10000 s, the cutoff is 8200, so a file modified at
  // 8200 or later is kept.
  const int64_t cutoff = base::Time::Now().unix_seconds -
                         std::chrono::duration_cast<std::chrono::seconds>(kPlanLifetime).count();
  for (const platform::DirItem& item : *items) {
    // Only regular files with both the prefix and the suffix that are older than the cutoff are
    // removed.
    if (item.kind != base::FileKind::kRegular || !item.name.starts_with(kImportPrefix) ||
        !item.name.ends_with(kImportSuffix) || item.mtime >= cutoff)
      continue;
    (void)base::RemoveFile(base::JoinPath(dir->path(), item.name));
  }
}

void HubState::DropPlans() {
  std::map<std::string, InstallPlan> plans;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the store under the lock, so the file removals below run without holding
    // `mu_`.
    plans.swap(plans_);
  }
  for (const auto& [id, plan] : plans) {
    if (!plan.from.empty()) (void)base::RemoveFile(plan.from);
  }
}

hardware::Report HubState::Detect() const {
  return facts_.detect ? facts_.detect() : hardware::Detect();
}

int64_t HubState::FreeBytes() const {
  return facts_.free_bytes ? facts_.free_bytes(home_) : hub::FreeBytes(home_);
}

bool HubState::OllamaInstalled() const {
  if (facts_.ollama_installed) return facts_.ollama_installed();
  return platform::LookPath("ollama").has_value();
}

// The cache is used only with the real probes (no `probe_engines` hook), so a test's hook is
// called on every check.
EngineState HubState::EngineReady() const {
  const auto now = std::chrono::steady_clock::now();
  if (!facts_.probe_engines) {
    std::lock_guard lock(engine_mu_);
    if (engine_ && now - engine_->first < kEngineReuse) return engine_->second;
  }
  EngineState out;
  // Only the backends up to the first usable one are probed.
  static_cast<install::Engine&>(out) = install::FindEngine(home_, facts_.probe_engines);
  // A not-ready result returns before the cache is written, so the next call probes again.
  if (!out.ready) {
    out.detail = kNoEngineDetail;
    return out;
  }
  if (!facts_.probe_engines) {
    std::lock_guard lock(engine_mu_);
    engine_ = {now, out};
  }
  return out;
}

// The `origin` is always kEngineOrigin, whichever source gave the row.
std::optional<RuntimeOffer> HubState::Offer() const {
  std::optional<runtimeinstall::Release> row =
      facts_.pinned_engine ? facts_.pinned_engine() : runtimeinstall::HostRecommendation();
  if (!row) return std::nullopt;
  return RuntimeOffer{row->name, row->version, kEngineOrigin};
}

std::pair<bool, std::string> HubState::Compatible(const hub::Release* release,
                                                  const EngineState& engine) const {
  if (release == nullptr || !release->model) return {false, "No release can be installed."};
  const hub::Model& model = *release->model;
  // An Ollama model never needs the inference engine: it is compatible only when its model is
  // already in the store.
  if (model.IsOllama()) {
    if (hub::ModelPresent(home_, model)) return {true, ""};
    if (!OllamaInstalled())
      return {false,
              "This release runs a model from Ollama, which is not installed on this computer."};
    return {false, "Get its model first with: " + model.PullCommand()};
  }
  // Without a ready engine, a pinned build for this host is enough, because an install can
  // download it.
  if (engine.ready || Offer()) return {true, ""};
  return {false, "KeltoVan has no tested inference engine for " + platform::HostOS() + "/" +
                     platform::HostArch() + "."};
}

base::Result<hub::Loaded> HubState::LoadStored(const base::Context& ctx) const {
  hub::Source src{.home = home_, .location = catalog_, .offline = true};
  return src.Load(ctx);
}

// Without `refresh`, any failure of the stored copy falls through to the network.
base::Result<hub::Loaded> HubState::Load(const base::Context& ctx, bool refresh) const {
  if (!refresh) {
    if (auto stored = LoadStored(ctx)) return stored;
  }
  hub::Source src{.home = home_, .location = catalog_, .offline = false};
  return src.Load(ctx);
}

void HubState::KeepPlan(InstallPlan plan) {
  std::vector<std::string> orphans;
  {
    std::lock_guard lock(mu_);
    const base::Time now = base::Time::Now();
    for (auto it = plans_.begin(); it != plans_.end();) {
      if (it->second.expires < now) {
        if (!it->second.from.empty()) orphans.push_back(it->second.from);
        it = plans_.erase(it);
      } else {
        ++it;
      }
    }
    // The id is copied first because the assignment moves `plan`, which would leave `plan.plan`
    // empty if it were read as the key afterwards.
    std::string id = plan.plan;
    plans_[id] = std::move(plan);
  }
  // Files of expired plans are deleted after the lock is released, so file I/O never holds `mu_`.
  for (const std::string& path : orphans) (void)base::RemoveFile(path);
}

std::optional<InstallPlan> HubState::TakePlan(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(id));
  if (it == plans_.end()) return std::nullopt;
  InstallPlan plan = std::move(it->second);
  plans_.erase(it);
  return plan;
}

base::Result<hub::Installed> HubState::Installed(std::string_view app_id) const {
  auto not_installed = [&] {
    return base::Errorf(base::Code::kNotFound, "{} is not installed", app_id);
  };
  if (!hub::IsAppID(app_id)) return not_installed();
  // A failed read of the record is passed on as it is, not turned into kNotFound.
  KELTO_TRY_ASSIGN(std::optional<hub::Installed> record, hub::Get(home_, app_id));
  if (!record || !record->Current()) return not_installed();
  return std::move(*record);
}

base::Result<std::string> RandomID() {
  // 12 random bytes hex-encode to 24 digits; a failure of the random source is returned.
  KELTO_TRY_ASSIGN(std::string bytes, crypto::RandomBytes(12));
  return base::HexEncode(bytes);
}

std::string FriendlyCatalogError(const base::Error& e) {
  if (hub::IsNoCatalogKey(e))
    return "This copy of KeltoVan has no trusted Hub key, so it cannot verify the catalog.";
  // Any message that matches none of the phrases below is returned unchanged.
  const std::string& text = e.message();
  // The first three are the words of resolvers and sockets; the others the
  // transport's own for the same failures.
  for (std::string_view offline :
       {"no such host", "dial tcp", "network is unreachable", "Network is unreachable",
        "Could not resolve host", "Failed to connect to"}) {
    if (base::Contains(text, offline))
      return "The Hub catalog could not be reached, and no verified copy is stored on this "
             "computer yet. Connect to the internet and try again.";
  }
  return text;
}

std::string HostOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/:")));
}

std::string ImportName(std::string_view name) {
  // Backslashes become slashes before the last element is taken, so "C:\\x\\app.tar.gz" gives
  // "app.tar.gz".
  const std::string last = base::BasePath(base::ReplaceAll(name, "\\", "/"));
  std::string out;
  for (char c : last) {
    // Drops bytes below 0x20 and DEL, one byte at a time; multi-byte characters pass through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out.push_back(c);
  }
  if (out.empty() || out == "." || out == "/") return "the file you chose";
  // Cuts by decoded characters, not bytes, so a multi-byte character is never split; the first 80
  // are kept and "…" is added.
  if (base::RuneCount(out) > 80) {
    std::string cut;
    size_t i = 0;
    for (int n = 0; n < 80 && i < out.size(); ++n) {
      char32_t rune;
      size_t len = base::DecodeRune(out, i, &rune);
      cut.append(out, i, len);
      i += len;
    }
    out = cut + "…";
  }
  return out;
}

}  // namespace kelto::studio
