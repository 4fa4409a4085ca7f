#pragma once

// The Hub's background jobs: installing a reviewed plan, and running an
// installed app's acceptance tests again. Each job runs on a thread of its
// own with a context derived from the studio's lifetime, keeps a bounded
// log of progress events that the page polls, and ends with one final
// status and message. HubState (hub_state.h) starts, finds and stops them;
// at most one runs at a time.
//
// Lock order: HubState's lock before a job's. A job's own operations take
// only its lock, so they may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "httpd/router.h"
#include "install/install.h"

namespace kelto::studio {

class HubState;

// The newest events a job keeps, and how many jobs the map holds before
// the finished ones are dropped.
inline constexpr size_t kMaxJobEvents = 400;
inline constexpr size_t kMaxJobs = 20;

// The final message of a job whose work failed after a stop.
inline constexpr char kJobStopped[] =
    "Stopped. Nothing was activated; anything already installed is unchanged.";

// One entry of a job's log. For the stage "evaluate" the two counts are
// test cases, not bytes.
struct JobEvent {
  int64_t sequence = 0;
  std::string stage;
  std::string status;
  std::string message;
  int64_t bytes_completed = 0;
  int64_t bytes_total = 0;
  int64_t at = 0;  // Unix time in milliseconds

  template <typename V>
  void Fields(V& v) {
    v("sequence", sequence);
    v("stage", stage);
    v("status", status);
    v("message", message);
    v("bytesCompleted", bytes_completed, base::kOmitEmpty);
    v("bytesTotal", bytes_total, base::kOmitEmpty);
    v("at", at);
  }
};

// A job as GET /api/hub/jobs/{id} answers it: its state and the events
// after the number the page asked from.
struct JobAnswer {
  int64_t schema_version = 1;
  std::string job_id;
  std::string kind;
  std::string app;
  std::string version;
  std::string stage;
  std::string status;
  std::string error;
  std::vector<JobEvent> events;
  int64_t sequence = 0;
  std::optional<install::Tests> tests;  // null until the acceptance tests ran
  std::string started_at;               // RFC 3339, whole seconds
  int64_t elapsed_ms = 0;

  template <typename V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("jobId", job_id);
    v("kind", kind);
    v("app", app);
    v("version", version);
    v("stage", stage);
    v("status", status);
    v("error", error);
    v("events", events);
    v("sequence", sequence);
    v("tests", tests);
    v("startedAt", started_at);
    v("elapsedMs", elapsed_ms);
  }
};

// One background job. Made "running" by HubState::StartJob; ended once, by
// Finish, as "completed", "failed" or "cancelled". Thread-safe.
class Job {
 public:
  using Clock = std::chrono::steady_clock;

  Job(std::string id, std::string kind, std::string app, std::string version, base::ContextPtr ctx);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string id;
  const std::string kind;  // "install" or "test"
  const std::string app;
  const std::string version;

  // Ends when the job is stopped or the studio stops.
  const base::Context& ctx() const { return *ctx_; }
  // Ends the job's context; harmless once the job has finished.
  void Cancel() const { ctx_->Cancel(); }

  // Adds an event, or, for progress (a count above 0) repeating the
  // latest event's stage, status and message, updates that event in place
  // with a new sequence number, the counts and the time. Only the newest
  // kMaxJobEvents are kept.
  void Emit(std::string_view stage, std::string_view status, std::string_view message,
            int64_t done = 0, int64_t total = 0);
  // Ends a running job with `status` and `message` (kept as its error
  // unless it completed), then logs the final event, whose stage and
  // status are `status` and whose message is "Done" for "completed". Does
  // nothing once the job has ended.
  void Finish(std::string_view status, std::string_view message);
  // The acceptance tests of the job's last Apply.
  void SetTests(install::Tests tests);

  bool Running() const;
  // The job answer: its state, the events whose sequence is above `after`
  // (oldest first), the last sequence number, the tests or null, the start
  // time and the milliseconds since then.
  base::Json Answer(int64_t after) const;

 private:
  base::ContextPtr ctx_;
  const base::Time started_;
  const Clock::time_point started_clock_;

  mutable std::mutex mu_;
  std::deque<JobEvent> events_;          // guarded by mu_, oldest first
  int64_t seq_ = 0;                      // guarded by mu_: the last sequence given out
  std::string stage_;                    // guarded by mu_
  std::string status_ = "running";       // guarded by mu_
  std::string error_;                    // guarded by mu_
  std::optional<install::Tests> tests_;  // guarded by mu_
  base::Time ended_;                     // guarded by mu_
};

// Counts the threads of running jobs.
class JobTasks {
 public:
  void Add();
  void Done();
  int Left() const;
  // Waits until none is left or `d` has passed; gives whether none is.
  bool WaitFor(std::chrono::milliseconds d) const;
  // Waits until none is left.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int left_ = 0;  // guarded by mu_
};

// The job routes: POST /api/hub/install, GET /api/hub/jobs/{id}, POST
// /api/hub/jobs/{id}/cancel, POST /api/hub/apps/test, POST
// /api/hub/apps/rollback and POST /api/hub/apps/remove. `hub` must outlive
// the router.
void AddHubJobRoutes(httpd::Router& r, HubState& hub);

}  // namespace kelto::studio
