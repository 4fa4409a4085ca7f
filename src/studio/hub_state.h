#pragma once

// The studio's Hub: whether this computer can run apps (the readiness
// report), the signed catalog as cards with their compatibility and
// installed state, install plans a user reviews before anything is
// downloaded, plans for an app source file the user chose, the views of
// installed apps, and the jobs that install a plan or test an installed app
// (hub_jobs.h). Everything runs in the studio's own process on the hub and
// install libraries; only the jobs change anything (the app folders under
// <home>/hub, and models and engines in the store), and their acceptance
// tests are the only children started.
//
// Files:
//   <home>/hub/.import-<random>.tar.gz   an imported source, owned by the one
//                                        kept plan that names it
//
// A HubState may be used from several request threads at once: `mu_`
// guards the plan store and the jobs (hub_jobs.h); everything else reads
// files the hub library replaces whole.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "engine/backend.h"
#include "hardware/hardware.h"
#include "hub/catalog.h"
#include "hub/fetch.h"
#include "hub/installed.h"
#include "install/hub.h"
#include "runtimeinstall/runtimeinstall.h"

namespace kelto::studio {

class Job;
class JobTasks;

// The work of a job, on its own thread: an error ends it "failed", or
// "cancelled" when its context had ended by then.
using JobWork = std::function<base::Status(const base::Context& ctx, Job& job)>;

// Whether this computer has an inference engine an app can run on, and
// when it has none, what to do.
struct EngineState : install::Engine {
  std::string detail;

  template <typename V>
  void Fields(V& v) {
    v("ready", ready);
    v("name", name, base::kOmitEmpty);
    v("version", version, base::kOmitEmpty);
    v("managed", managed);
    v("detail", detail, base::kOmitEmpty);
  }
};

// The pinned engine build a first installation would download here.
struct RuntimeOffer {
  std::string name;
  std::string version;
  std::string origin;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("origin", origin);
  }
};

// One thing an installation fetches, or finds already here.
struct PlanStep {
  std::string kind;  // "source", "runtime" or "model"
  std::string summary;
  int64_t bytes = 0;
  std::string origin;
  bool present = false;

  template <typename V>
  void Fields(V& v) {
    v("kind", kind);
    v("summary", summary);
    v("bytes", bytes);
    v("origin", origin, base::kOmitEmpty);
    v("present", present);
  }
};

// The acceptance gate the publisher's evaluation announces.
struct PlanGate {
  int64_t min_passed = 0;
  int64_t total = 0;
  std::vector<std::string> required;

  template <typename V>
  void Fields(V& v) {
    v("minPassed", min_passed);
    v("total", total);
    v("required", required);
  }
};

// What installing one release would do here, for the user to review. A
// plan with a blocker cannot be installed.
struct InstallPlan {
  std::string plan;  // RandomID
  std::string app;
  std::string name;
  std::string version;
  std::string current;  // the installed, complete version; "" for none
  std::string publisher;
  std::string license;
  std::optional<hub::Model> model;
  // Empty (written null) when the release lacks a source or a model.
  std::vector<PlanStep> steps;
  int64_t download_bytes = 0;
  int64_t disk_needed_bytes = 0;
  int64_t disk_free_bytes = -1;
  int64_t ram_bytes = 0;
  int64_t recommended_ram_bytes = 0;
  std::vector<std::string> capabilities;
  std::vector<std::string> secrets;
  std::optional<hub::Evaluation> publisher_evaluation;
  std::string privacy;
  std::vector<std::string> access;
  std::string storage;
  std::vector<std::string> warnings;
  std::vector<std::string> blockers;
  std::string imported;  // display name of the chosen file
  std::string changelog;
  std::optional<PlanGate> gate;

  // Kept with the plan, never shown.
  base::Time expires;
  std::string digest;        // the release source's digest
  std::string model_digest;  // the release model's digest
  std::string from;          // the imported source file; "" for catalog plans

  template <typename V>
  void Fields(V& v) {
    v("plan", plan);
    v("app", app);
    v("name", name);
    v("version", version);
    v("current", current, base::kOmitEmpty);
    v("publisher", publisher);
    v("license", license);
    v("model", model);
    v("steps", steps, base::kNullIfEmpty);
    v("downloadBytes", download_bytes);
    v("diskNeededBytes", disk_needed_bytes);
    v("diskFreeBytes", disk_free_bytes);
    v("ramBytes", ram_bytes);
    v("recommendedRamBytes", recommended_ram_bytes);
    v("capabilities", capabilities);
    v("secrets", secrets);
    v("publisherEvaluation", publisher_evaluation, base::kOmitEmpty);
    v("privacy", privacy);
    v("access", access);
    v("storage", storage);
    v("warnings", warnings);
    v("blockers", blockers);
    v("imported", imported, base::kOmitEmpty);
    v("changelog", changelog, base::kOmitEmpty);
    v("gate", gate, base::kOmitEmpty);
  }
};

// What the Hub asks of this computer, one seam so tests can stand in for
// the hardware, the engines and the disk. Each member left empty uses the
// real thing.
struct HostFacts {
  std::function<hardware::Report()> detect;
  std::function<std::vector<engine::Capability>()> probe_engines;
  // The pinned engine build for this program's own system and processor.
  std::function<std::optional<runtimeinstall::Release>()> pinned_engine;
  // The size of a pinned build's archive when its row names none; given an
  // 8-second context.
  std::function<int64_t(const base::Context&, const runtimeinstall::Release&)> engine_size;
  std::function<int64_t(const std::string& path)> free_bytes;
  // Whether an executable called `ollama` is on the search path.
  std::function<bool()> ollama_installed;
};

// How long a plan may wait for its installation.
inline constexpr std::chrono::minutes kPlanLifetime{30};
// The largest app source a file import takes, and the largest request body
// that carries one (its base64 and a name).
inline constexpr int64_t kMaxImportBytes = 16777216;
inline constexpr uint64_t kMaxImportBody = 22377812;

// The fixed texts of this view.
inline constexpr char kNoEngineDetail[] =
    "No inference engine is installed. Installing an app downloads one into KeltoVan's own "
    "folder.";
inline constexpr char kPrivacyText[] =
    "Runs on this computer. Studio downloads only the files listed above and sends nothing "
    "about you, your files or your answers anywhere.";
inline constexpr char kDocumentsAccess[] =
    "Reads the documents you add to a collection and choose in its form. Their text is kept in "
    "KeltoVan's folder on this computer; the original files are not copied, and nothing is sent "
    "anywhere.";
inline constexpr char kNoImportCatalog[] =
    "Importing an app needs a verified Hub catalog on this computer. Open the Hub once while "
    "online, then try again.";

// The body {"app": "<publisher>/<slug>"} of the routes that act on one
// installed app.
struct AppRequest {
  std::string app;

  template <typename V>
  void Fields(V& v) {
    v("app", app);
  }
};

// An app source file being imported: written to a temporary
// <home>/hub/.import-*.tar.gz (removed unless a plan takes it over) and
// hashed as its bytes come.
class ImportFile : public base::Sink {
 public:
  base::Status Write(std::string_view data) override;
  const std::string& path() const { return file_.path(); }

 private:
  friend class HubState;
  ImportFile(base::TempFile file, base::FileSink out)
      : file_(std::move(file)), out_(std::move(out)) {}
  base::TempFile file_;
  base::FileSink out_;
  crypto::HashingSink hash_;
};

class HubState {
 public:
  // `home` is the store root; `catalog` the catalog location the studio was
  // started with ("" for the default); `version` the program's release
  // version; `ctx` the studio's lifetime; `output` where what the jobs'
  // child programs print goes (`ollama pull`; not owned; null: nowhere).
  HubState(std::string home, std::string catalog, std::string version, base::ContextPtr ctx,
           HostFacts facts = {}, base::Sink* output = nullptr);
  ~HubState();
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  const std::string& home() const { return home_; }
  const std::string& catalog_location() const { return catalog_; }
  const std::string& version() const { return version_; }
  const base::ContextPtr& ctx() const { return ctx_; }
  const HostFacts& facts() const { return facts_; }

  // Removes <home>/hub/.import-*.tar.gz files older than 30 minutes, left
  // by a studio that did not stop cleanly. Errors are ignored.
  void RemoveStaleImports() const;
  // Deletes the imported file of every kept plan and forgets the plans;
  // the studio calls it when it stops.
  void DropPlans();

  // The engine an app would run on: the first probed backend that is
  // available and takes a model file.
  EngineState EngineReady() const;
  // The pinned engine build for this program's system, or none.
  std::optional<RuntimeOffer> Offer() const;
  // Whether `release` can run here, and why not.
  std::pair<bool, std::string> Compatible(const hub::Release* release,
                                          const EngineState& engine) const;

  // The verified catalog: without `refresh` the stored copy, else (or when
  // there is none) the network; with `refresh` only the network, the hub
  // library deciding whether a stored copy stands in, marked stale.
  base::Result<hub::Loaded> Load(const base::Context& ctx, bool refresh) const;
  // The stored verified copy only; never the network.
  base::Result<hub::Loaded> LoadStored(const base::Context& ctx) const;

  // The readiness report (never fails).
  base::Json Readiness(const base::Context& ctx) const;
  // The catalog answer: cards, or an error text with no cards.
  base::Json CatalogView(const base::Context& ctx, bool refresh) const;
  // An install plan for `release` of `app`; `from` names an imported source
  // file ("" for a catalog plan).
  InstallPlan MakePlan(const base::Context& ctx, const hub::App& app, const hub::Release& release,
                       const std::string& from) const;
  // Stores `plan` under its id, first dropping the expired plans (and
  // deleting their imported files).
  void KeepPlan(InstallPlan plan);
  // Removes the plan `id` from the store and gives it; none when unknown.
  std::optional<InstallPlan> TakePlan(std::string_view id);

  // The installed record of `app_id`. An id that is not an app id never
  // reaches a path: it gives "<id> is not installed" like an app that is
  // not there (code kNotFound), as does a record that is not complete.
  base::Result<hub::Installed> Installed(std::string_view app_id) const;
  // An installed app as My Apps shows it; `catalog` may be null.
  base::Json View(const hub::Loaded* catalog, const hub::Installed& record,
                  const EngineState& engine) const;
  // {"apps": every installed app's view, in record order}. Records that
  // cannot be read are left out.
  base::Json Apps(const base::Context& ctx) const;

  // The plan for an imported source archive: the first release of the
  // stored catalog whose source has the data's digest and size. Status 503,
  // 422 or 500 with the answer's text on failure, as the import route
  // answers. `name` is the name the user's file had.
  struct ImportError {
    int status;
    std::string text;
  };
  std::expected<InstallPlan, ImportError> Import(const base::Context& ctx,
                                                 const hub::Loaded& stored, std::string_view name,
                                                 std::string_view data);
  // A new file to import into.
  base::Result<std::unique_ptr<ImportFile>> NewImportFile() const;
  // Import, for data that was plain base64 and is decoded in `file`
  // already, `size` bytes.
  std::expected<InstallPlan, ImportError> ImportDecoded(const base::Context& ctx,
                                                        const hub::Loaded& stored,
                                                        std::string_view name,
                                                        std::unique_ptr<ImportFile> file,
                                                        int64_t size);

  // Jobs (hub_jobs.cc).

  // Starts `work` for `app` at `version` on a thread of its own, with a
  // context derived from the studio's lifetime. Refused with "<kind> of
  // <app> is still running; wait for it to finish or stop it" while any
  // job runs: the check and the storing of the new job are one step. Once
  // more than kMaxJobs are kept, the finished ones are dropped first.
  base::Result<std::shared_ptr<Job>> StartJob(std::string kind, std::string app,
                                              std::string version, JobWork work);
  // The job `id`, or null.
  std::shared_ptr<Job> FindJob(std::string_view id) const;
  // Whether any job runs.
  bool Busy() const;
  // Stops every job and waits for their threads, at most `wait`.
  void ShutdownJobs(std::chrono::milliseconds wait = kJobWait);
  // Whether a job's thread is still going (after ShutdownJobs: one that
  // did not stop in time).
  bool JobThreadsLeft() const;

  // The work of an install job: `plan` checked against the stored catalog
  // again, its release staged, the model and (without a ready engine) an
  // engine fetched, the acceptance tests run here, and the release
  // activated only when they pass. A failure before activation discards the
  // staged release.
  base::Status Install(const base::Context& ctx, Job& job, const InstallPlan& plan) const;
  // The work of a test job: the installed version verified, its acceptance
  // tests run here, and their result stored as its evaluation.
  base::Status TestApp(const base::Context& ctx, Job& job, const hub::Installed& record) const;
  // The ready engine's name and version, one space between, trimmed; ""
  // without a ready engine.
  std::string RuntimeName() const;

  static constexpr std::chrono::milliseconds kJobWait{20000};

 private:
  hardware::Report Detect() const;
  int64_t FreeBytes() const;
  // The plan for the file of a decoded import.
  std::expected<InstallPlan, ImportError> Match(const base::Context& ctx, const hub::Loaded& stored,
                                                std::string_view name,
                                                std::unique_ptr<ImportFile> file, int64_t size);
  bool OllamaInstalled() const;

  std::string home_;
  std::string catalog_;
  std::string version_;
  base::ContextPtr ctx_;
  HostFacts facts_;
  base::Sink* output_;

  mutable std::mutex mu_;
  std::map<std::string, InstallPlan> plans_;          // guarded by mu_
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by mu_
  // Counts the jobs' threads; shared with them.
  std::shared_ptr<JobTasks> tasks_;

  // The engine last found usable by the real probes, and when: probing
  // starts the engine's programs, so a usable engine is taken as found for
  // kEngineReuse. A missing one is probed again every time, so an engine
  // installed a moment ago shows at once.
  static constexpr std::chrono::seconds kEngineReuse{10};
  mutable std::mutex engine_mu_;
  mutable std::optional<std::pair<std::chrono::steady_clock::time_point, EngineState>>
      engine_;  // guarded by engine_mu_
};

// "That file is larger than an app source can be (16 MiB)."
std::string ImportTooLargeText();
// 24 lower-case hex digits from 12 random bytes.
base::Result<std::string> RandomID();
// The text a user sees for a failed catalog load.
std::string FriendlyCatalogError(const base::Error& e);
// The host of a URL ("https://a.b:8/x" gives "a.b"; text without a scheme
// gives its first path element).
std::string HostOf(std::string_view url);
// A file name as the page shows it: its last path element (a backslash
// counts as a separator), control characters removed, at most 80
// characters; "the file you chose" when nothing is left.
std::string ImportName(std::string_view name);

}  // namespace kelto::studio
