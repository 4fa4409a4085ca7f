// The Hub's jobs: their log and lifetime, the install and test work on the
// hub library, and the routes that start, follow and stop them, and that
// roll installed apps back or remove them.

#include "studio/hub_jobs.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "hub/human.h"
#include "hub/installed.h"
#include "hub/sign.h"
#include "hub/stage.h"
#include "install/hub.h"
#include "store/store.h"
#include "studio/http.h"
#include "studio/hub_state.h"

namespace kelto::studio {
namespace {

// 512 MiB is added on top of the plan's need. For example, a plan needing 2 GiB is refused unless
// at least 2.5 GiB are free.
constexpr int64_t kSpareBytes = 536870912;  // kept free beyond what a plan needs
constexpr char kBusyText[] = "an install or test is running; wait for it to finish";
// HubInstall answers 410 with this when the plan is unknown, already taken, or past its expiry.
constexpr char kPlanGone[] = "this install plan has expired; review it again";

// Wall-clock milliseconds since the Unix epoch, used to stamp events. Elapsed time uses the steady
// clock instead.
int64_t NowMillis() { return base::Time::Now().UnixNanos() / 1000000; }

// Which job's progress an Apply callback reports.
enum class JobKind { kInstall, kTest };

// Apply's progress as events of `job`: a model download, an engine
// download and the acceptance tests each under their own stage.
install::ProgressFn ApplyProgress(Job& job, JobKind kind, std::string model_name) {
  // The job is captured by reference, so the callback must not outlive the job. StartJob's thread
  // holds the job for as long as the work runs.
  return [&job, kind, model_name = std::move(model_name)](
             std::string_view stage, std::string_view message, int64_t done, int64_t total) {
    if (stage == "model") {
      // During an install the model stage reports a fixed "Downloading <name>" text, so that
      // repeated progress calls merge into one event in Emit. A test passes the engine's own
      // message through.
      if (kind == JobKind::kInstall) {
        job.Emit("prepare_model", "running", "Downloading " + model_name, done, total);
      } else {
        job.Emit("prepare_model", "running", message, done, total);
      }
    } else if (stage == "runtime") {
      job.Emit("prepare_runtime", "running", message, done, total);
    } else if (stage == "tests" || kind == JobKind::kTest) {
      job.Emit("evaluate", "running", message, done, total);
    } else {
      job.Emit(stage, "running", message, done, total);
    }
  };
}

}  // namespace

// ---------------------------------------------------------------- threads

void JobTasks::Add() {
  // Counts a thread before it is started. Each Add is paired with one Done, made either by the
  // thread or by StartJob's failure path.
  std::lock_guard lock(mu_);
  ++left_;
}

void JobTasks::Done() {
  std::lock_guard lock(mu_);
  // Waiters only wait for zero, so they are woken only when the count reaches it.
  if (--left_ == 0) cv_.notify_all();
}

int JobTasks::Left() const {
  std::lock_guard lock(mu_);
  return left_;
}

// True when the count reached zero within d. The predicate form makes spurious wakeups harmless.
bool JobTasks::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return left_ == 0; });
}

void JobTasks::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return left_ == 0; });
}

// ---------------------------------------------------------------- the job

Job::Job(std::string id, std::string kind, std::string app, std::string version,
         base::ContextPtr ctx)
    : id(std::move(id)),
      kind(std::move(kind)),
      app(std::move(app)),
      version(std::move(version)),
      ctx_(std::move(ctx)),
      started_(base::Time::Now().UTC()),
      started_clock_(Clock::now()) {}

// A progress call that repeats the last event's stage, status and message updates that event in
// place, so a download's many callbacks stay one event. A call with done and total both 0 always
// appends a new event.
void Job::Emit(std::string_view stage, std::string_view status, std::string_view message,
               int64_t done, int64_t total) {
  const int64_t at = NowMillis();
  std::lock_guard lock(mu_);
  // The current stage is updated even when the event merges into the last one.
  stage_ = stage;
  if (!events_.empty() && (done > 0 || total > 0)) {
    JobEvent& last = events_.back();
    if (last.stage == stage && last.message == message && last.status == status) {
      // A merged event still gets a fresh sequence number, so a poller asking for events after its
      // last seen sequence receives the new byte counts.
      last.sequence = ++seq_;
      last.bytes_completed = done;
      last.bytes_total = total;
      last.at = at;
      return;
    }
  }
  // Once kMaxJobEvents is exceeded, the oldest events are dropped. Sequence numbers keep rising,
  // so a poller's `after` still works across the drop.
  events_.push_back({.sequence = ++seq_,
                     .stage = std::string(stage),
                     .status = std::string(status),
                     .message = std::string(message),
                     .bytes_completed = done,
                     .bytes_total = total,
                     .at = at});
  while (events_.size() > kMaxJobEvents) events_.pop_front();
}

// Only the first Finish counts: later calls return without changing the status or adding an event.
void Job::Finish(std::string_view status, std::string_view message) {
  {
    std::lock_guard lock(mu_);
    if (status_ != "running") return;
    status_ = status;
    // A completed job has its error cleared; every other status keeps the message as its error.
    error_ = status == "completed" ? "" : std::string(message);
    ended_ = base::Time::Now().UTC();
  }
  // Emit takes mu_ itself, so it is called after the block above has released the lock. With done
  // and total both 0, it appends a new event.
  Emit(status, status, status == "completed" ? "Done" : message);
}

void Job::SetTests(install::Tests tests) {
  std::lock_guard lock(mu_);
  tests_ = std::move(tests);
}

bool Job::Running() const {
  std::lock_guard lock(mu_);
  return status_ == "running";
}

base::Json Job::Answer(int64_t after) const {
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_clock_).count();
  std::lock_guard lock(mu_);
  JobAnswer out{.job_id = id,
                .kind = kind,
                .app = app,
                .version = version,
                .stage = stage_,
                .status = status_,
                .error = error_,
                .sequence = seq_,
                .tests = tests_,
                .started_at = base::FormatRFC3339(started_),
                .elapsed_ms = elapsed};
  // Only events with a sequence above `after` are sent, so `after` = 0 returns every event still
  // retained.
  for (const JobEvent& e : events_) {
    if (e.sequence > after) out.events.push_back(e);
  }
  return base::EncodeJson(out);
}

// ---------------------------------------------------------------- the jobs

base::Result<std::shared_ptr<Job>> HubState::StartJob(std::string kind, std::string app,
                                                      std::string version, JobWork work) {
  // The id is drawn before the lock is taken, so a failed draw never holds mu_.
  KELTO_TRY_ASSIGN(std::string id, RandomID());
  std::lock_guard lock(mu_);
  // One job at a time across all kinds. Any running job refuses the start, and the message names
  // its kind and app.
  for (const auto& [other_id, other] : jobs_) {
    if (other->Running())
      return base::Errorf("{} of {} is still running; wait for it to finish or stop it",
                          other->kind, other->app);
  }
  auto job = std::make_shared<Job>(id, std::move(kind), std::move(app), std::move(version),
                                   ctx_->WithCancel());
  // Pruning happens only once the map holds more than kMaxJobs. Because the loop above found no
  // running job, pruning here removes every earlier job.
  if (jobs_.size() > kMaxJobs)
    std::erase_if(jobs_, [](const auto& j) { return !j.second->Running(); });
  jobs_[id] = job;
  // The count is raised before the thread exists, so ShutdownJobs, waiting for zero, also waits
  // for this thread.
  tasks_->Add();
  // The thread holds what it touches after the work: the job and the
  // count. The work's own state is the caller's to keep.
  try {
    std::thread([job, tasks = tasks_, work = std::move(work)] {
      base::Status st;
      try {
        st = work(job->ctx(), *job);
      } catch (const std::exception& e) {
        st = base::Fail(e.what());
      }
      // A failure while the job's context is done counts as a stop, whatever the error says.
      if (st) {
        job->Finish("completed", "");
      } else if (job->ctx().Done()) {
        job->Finish("cancelled", kJobStopped);
      } else {
        job->Finish("failed", st.error().message());
      }
      // The job's context is cancelled on every ending, success included, after its final status
      // has been set.
      job->Cancel();
      // Done comes last, so a waiter in ShutdownJobs wakes only after the job's final status is
      // recorded.
      tasks->Done();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be made. The map entry and the count are
    // then undone, so Busy and the waiters see no trace of the job.
    jobs_.erase(id);
    tasks_->Done();
    return base::Errorf("start the {} job: {}", job->kind, e.what());
  }
  return job;
}

std::shared_ptr<Job> HubState::FindJob(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(std::string(id));
  return it == jobs_.end() ? nullptr : it->second;
}

bool HubState::Busy() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job->Running()) return true;
  }
  return false;
}

// Cancels every job, then waits at most `wait` for their threads. The threads are detached, so
// JobThreadsLeft tells whether any were still running.
void HubState::ShutdownJobs(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_) job->Cancel();
  }
  (void)tasks_->WaitFor(wait);
}

bool HubState::JobThreadsLeft() const { return tasks_->Left() > 0; }

std::string HubState::RuntimeName() const { return install::RuntimeName(EngineReady()); }

// ---------------------------------------------------------------- the work

base::Status HubState::Install(const base::Context& ctx, Job& job, const InstallPlan& plan) const {
  // Each check against the stored catalog runs before any download. The release's source and model
  // digests must still equal those the plan was made with.
  job.Emit("resolve", "running", "Checking the plan against the verified catalog");
  auto loaded = LoadStored(ctx);
  if (!loaded)
    return base::Errorf("the verified catalog could not be read: {}", loaded.error().message());
  KELTO_TRY_ASSIGN(const hub::App* app, loaded->Find(plan.app));
  KELTO_TRY_ASSIGN(const hub::Release* release, app->Release(plan.version));
  if (!release->source || release->source->digest != plan.digest || !release->model ||
      release->model->digest != plan.model_digest)
    return base::Fail("the catalog changed since this plan was made; review the install again");
  if (!release->Installable())
    return base::Errorf("{} {} is {} and cannot be installed", app->name, release->version,
                        release->status);
  KELTO_TRY_ASSIGN(store::Store st, store::OpenRoot(home()));
  // A negative FreeBytes means free space is unknown, and then the check is skipped.
  if (const int64_t free = FreeBytes(); free >= 0 && free < plan.disk_needed_bytes + kSpareBytes)
    return base::Errorf("not enough free space: about {} is needed and {} is free",
                        hub::Human(plan.disk_needed_bytes + kSpareBytes), hub::Human(free));

  // A plan with a local archive starts at verify, because there is nothing to download.
  job.Emit(plan.from.empty() ? "download" : "verify", "running", "Getting the app source");
  const install::HubEvents events{
      .download =
          [&job](int64_t done, int64_t total) {
            job.Emit("download", "running", "Downloading the app source", done, total);
          },
      .verified =
          [&job, release](const hub::Staged&) {
            job.Emit("verify", "completed",
                     "Source matches the signed catalog (" + release->source->digest.substr(0, 19) +
                         "…)");
            job.Emit("prepare_runtime", "running", "Checking the inference engine");
          },
      .progress = ApplyProgress(job, JobKind::kInstall, release->model->name),
      .pull_output = output_,
      .applied = [&ctx, &job](const install::Plan& result) -> base::Status {
        // A job stopped during apply returns here with the context's error, before any tests are
        // recorded on it.
        KELTO_TRY(ctx.Check());
        if (result.acceptance_tests) job.SetTests(*result.acceptance_tests);
        return base::Ok();
      },
      .activating =
          [&job](std::string_view version) {
            job.Emit("activate", "running", "Activating " + std::string(version));
          },
  };
  // A version installed and intact is tested again in its own folder, and
  // keeps the new result.
  KELTO_TRY(install::InstallRelease(ctx, st,
                                    {.app = app,
                                     .release = release,
                                     .key_id = loaded->key_id,
                                     .catalog = loaded->location,
                                     .local_archive = plan.from,
                                     .engine_ready = EngineReady().ready,
                                     .engine = [this] { return EngineReady(); },
                                     .retest_installed = true},
                                    events));
  return base::Ok();
}

base::Status HubState::TestApp(const base::Context& ctx, Job& job,
                               const hub::Installed& record) const {
  // The installed files are verified before any store is opened or any test runs.
  KELTO_TRY(record.Verify());
  KELTO_TRY_ASSIGN(store::Store st, store::OpenRoot(home()));
  const EngineState engine = EngineReady();
  job.Emit("evaluate", "running", "Running the acceptance tests");
  install::Request request{.models = true,
                           .runtime = !engine.ready,
                           .run_tests = true,
                           .progress = ApplyProgress(job, JobKind::kTest, ""),
                           .pull_output = output_};
  KELTO_TRY_ASSIGN(install::Plan result, install::Apply(ctx, st, record.dir, request));
  // Tests cut short by a stop say nothing of the app: the stored result
  // stays.
  KELTO_TRY(ctx.Check());
  if (result.acceptance_tests) job.SetTests(*result.acceptance_tests);
  const std::optional<install::Tests>& tests = result.acceptance_tests;
  // No tests, or a skipped test run, fails the job instead of recording an evaluation.
  if (!tests || tests->status == "skipped") return base::Fail("this app has no acceptance tests");
  hub::LocalEvaluation evaluation =
      install::HubEvaluation(*tests, record.model_digest, RuntimeName());
  // The evaluation is stored before the pass check, so a failing run is recorded as well.
  KELTO_TRY(hub::SetEvaluation(home(), record.id, record.version, evaluation));
  if (evaluation.gate_passed) return base::Ok();
  // Tests whose setup failed have no gate to give reasons: their own
  // account stands in.
  const std::string reasons = evaluation.reasons.empty() ? install::GateFailure(tests)
                                                         : base::Join(evaluation.reasons, "; ");
  return base::Errorf("the acceptance tests did not pass on this computer: {}", reasons);
}

// ---------------------------------------------------------------- routes

namespace {

struct InstallRequest {
  std::string plan;

  template <typename V>
  void Fields(V& v) {
    v("plan", plan);
  }
};

// The answer to a request that started a job.
struct JobStarted {
  std::string job_id;

  template <typename V>
  void Fields(V& v) {
    v("jobId", job_id);
  }
};

void WriteJobID(HttpResponse& res, const Job& job) {
  WriteJSON(res, 202, base::EncodeJson(JobStarted{job.id}));
}

// TakePlan hands the plan out once, so a second request with the same plan id gets 410.
void HubInstall(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  InstallRequest in;
  if (!DecodeStrict(req, res, &in)) return;
  // A plan is used once, whether a job starts or not.
  std::optional<InstallPlan> taken = hub.TakePlan(in.plan);
  // The plan is shared so that drop_file and the job's work both keep it alive after this handler
  // returns.
  auto plan = std::make_shared<const InstallPlan>(taken ? std::move(*taken) : InstallPlan{});
  auto drop_file = [plan] {
    if (!plan->from.empty()) (void)base::RemoveFile(plan->from);
  };
  if (!taken || plan->expires < base::Time::Now()) {
    drop_file();
    return Fail(res, 410, kPlanGone);
  }
  if (!plan->blockers.empty()) {
    drop_file();
    return Fail(res, 409, plan->blockers.front());
  }
  auto job = hub.StartJob("install", plan->app, plan->version,
                          [&hub, plan, drop_file](const base::Context& ctx, Job& job) {
                            // The local archive, if there is one, is removed when the work ends,
                            // whether it succeeded, failed or was stopped.
                            base::ScopeGuard done(drop_file);
                            return hub.Install(ctx, job, *plan);
                          });
  // No job started, so the archive is removed here, since no work will ever run its guard.
  if (!job) {
    drop_file();
    return Fail(res, 409, job.error().message());
  }
  WriteJobID(res, **job);
}

void HubJob(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<Job> job = hub.FindJob(req.PathValue("id"));
  if (!job) return Fail(res, 404, "no such job; it may have finished before Studio restarted");
  // A missing, unparsable or negative `after` becomes 0, which returns every event still retained.
  const int64_t after = std::max<int64_t>(0, base::ParseInt(req.Param("after")).value_or(0));
  WriteJSON(res, 200, job->Answer(after));
}

void HubJobCancel(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<Job> job = hub.FindJob(req.PathValue("id"));
  if (!job) return Fail(res, 404, "no such job");
  // Only the context is cancelled here. The job's thread records "cancelled" when its work returns
  // with the context done.
  job->Cancel();
  WriteOK(res);
}

void HubAppTest(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  AppRequest in;
  if (!DecodeStrict(req, res, &in)) return;
  auto record = hub.Installed(in.app);
  if (!record) return Fail(res, 404, record.error().message());
  auto job = hub.StartJob("test", record->id, record->version,
                          [&hub, record = *record](const base::Context& ctx, Job& job) {
                            return hub.TestApp(ctx, job, record);
                          });
  if (!job) return Fail(res, 409, job.error().message());
  WriteJobID(res, **job);
}

// Reads {"app"} for a change of an installed app: an id that is no app id
// never reaches a path, and nothing changes while a job runs.
std::optional<std::string> AppToChange(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  AppRequest in;
  if (!DecodeStrict(req, res, &in)) return std::nullopt;
  // This checks only the form of the id. An id of the right form that is not installed is refused
  // by Rollback or Remove with 409.
  if (!hub::IsAppID(in.app)) {
    Fail(res, 404, in.app + " is not installed");
    return std::nullopt;
  }
  // While any install or test job is running, no rollback or removal is allowed.
  if (hub.Busy()) {
    Fail(res, 409, kBusyText);
    return std::nullopt;
  }
  return std::move(in.app);
}

void HubRollback(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  std::optional<std::string> app = AppToChange(hub, req, res);
  if (!app) return;
  // The rolled-back record is encoded as the answer, so the page can show the version that is now
  // active.
  auto record = hub::Rollback(hub.home(), *app);
  if (!record) return Fail(res, 409, record.error().message());
  WriteJSON(res, 200, base::EncodeJson(*record));
}

void HubRemove(HubState& hub, const HttpRequest& req, HttpResponse& res) {
  std::optional<std::string> app = AppToChange(hub, req, res);
  if (!app) return;
  if (auto st = hub::Remove(hub.home(), *app); !st) return Fail(res, 409, st.error().message());
  WriteOK(res);
}

}  // namespace

void AddHubJobRoutes(httpd::Router& r, HubState& hub) {
  // The handlers capture a pointer, so hub must outlive the router.
  HubState* h = &hub;
  r.Handle("POST", "/api/hub/install",
           [h](const HttpRequest& req, HttpResponse& res) { HubInstall(*h, req, res); });
  r.Handle("GET", "/api/hub/jobs/{id}",
           [h](const HttpRequest& req, HttpResponse& res) { HubJob(*h, req, res); });
  r.Handle("POST", "/api/hub/jobs/{id}/cancel",
           [h](const HttpRequest& req, HttpResponse& res) { HubJobCancel(*h, req, res); });
  r.Handle("POST", "/api/hub/apps/test",
           [h](const HttpRequest& req, HttpResponse& res) { HubAppTest(*h, req, res); });
  r.Handle("POST", "/api/hub/apps/rollback",
           [h](const HttpRequest& req, HttpResponse& res) { HubRollback(*h, req, res); });
  r.Handle("POST", "/api/hub/apps/remove",
           [h](const HttpRequest& req, HttpResponse& res) { HubRemove(*h, req, res); });
}

}  // namespace kelto::studio
