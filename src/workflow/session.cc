/*
 * Records of detached runs are kept as one JSON file per workflow name in the store's workflows
 * folder. A record counts as live only while its pid still shows the start ticks it was saved
 * with, so a reused pid does not count. Stop kills the run's whole process group. Sessions lists
 * the live records, newest first, and deletes dead ones through RemoveSession. RemoveSession takes
 * the folder lock and deletes a record only if it still names the process the caller saw.
 */
#include "workflow/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "layout/workflows.h"
#include "platform/process.h"
#include "platform/process_mark.h"
#include "workflow/spec.h"

namespace kelto::workflow {

bool Alive(int64_t pid, int64_t start_ticks) {
  // A pid or start ticks of zero or below is never treated as alive.
  if (pid <= 0 || start_ticks <= 0) return false;
  auto mark = platform::MarkOf(pid);
  // Matching the start ticks as well as the pid keeps a new process that reused the pid from
  // counting as this run.
  return mark && mark->start == static_cast<uint64_t>(start_ticks);
}

bool Alive(const Session& s) { return Alive(s.pid, s.start_ticks); }

base::Status Stop(const Session& s) {
  if (!Alive(s)) return base::Ok();
  // The child leads its own session and group: the whole run goes.
  auto st = platform::SignalProcess(-static_cast<pid_t>(s.pid), SIGKILL);
  // A failed signal is reported only if the process is still alive afterwards; if it is gone, the
  // stop counts as done.
  if (!st && Alive(s)) return st;
  return base::Ok();
}

std::string SessionPath(const store::Store& st, std::string_view name) {
  return layout::WorkflowSessionPath(st, name);
}

base::Result<platform::FileLock> LockSessions(const store::Store& st) {
  KELTO_TRY(base::MakeDirs(st.WorkflowsDir(), 0755));
  // kYes waits until the lock is free instead of failing at once.
  return platform::FileLock::AcquireFolder(st.WorkflowsDir(), platform::FileLock::Wait::kYes);
}

base::Status SaveSession(const store::Store& st, const Session& s) {
  KELTO_TRY(base::MakeDirs(st.WorkflowsDir(), 0755));
  // The atomic write means a reader sees either the old record or the new one, never part of one.
  return base::WriteFileAtomic(SessionPath(st, s.name), base::ToJSON(base::EncodeJson(s), 2) + "\n",
                               0644);
}

namespace {

base::Status CheckName(std::string_view name) {
  if (IsWorkflowName(name)) return base::Ok();
  return base::Errorf(base::Code::kInvalid, "name {} must be lowercase alphanumeric with hyphens",
                      base::Quote(name));
}

}  // namespace

base::Result<Session> LoadSession(const store::Store& st, std::string_view name) {
  KELTO_TRY(CheckName(name));
  // The record is read only if it is at most 1 MiB.
  auto text = base::ReadRegularFile(SessionPath(st, name), 1 << 20);
  if (!text) {
    if (text.error().Is(base::Code::kNotFound)) {
      return base::Errorf(base::Code::kNotFound,
                          "no detached run named {} \u2014 `kelto compose ls` shows what is "
                          "running",
                          base::Quote(name));
    }
    return base::Unexpected(text.error());
  }
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(*text));
  Session s;
  KELTO_TRY(base::DecodeJson(j, &s));
  // The name comes from the argument and overrides whatever name the file held.
  s.name = std::string(name);
  return s;
}

base::Status RemoveSession(const store::Store& st, std::string_view name, const Session& seen) {
  KELTO_TRY(CheckName(name));
  KELTO_TRY_ASSIGN(platform::FileLock lock, LockSessions(st));
  auto now = LoadSession(st, name);
  if (!now)
    return now.error().Is(base::Code::kNotFound) ? base::Ok() : base::Unexpected(now.error());
  // The record now names a different process, so a newer run took the name since `seen` was read
  // and is left in place.
  if (now->pid != seen.pid || now->start_ticks != seen.start_ticks) return base::Ok();
  auto removed = base::RemoveFile(SessionPath(st, name));
  // A file already gone counts as removed.
  if (!removed && removed.error().Is(base::Code::kNotFound)) return base::Ok();
  return removed;
}

base::Result<std::vector<Session>> Sessions(const store::Store& st) {
  std::vector<Session> live;
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNamesIfAny(st.WorkflowsDir()));
  for (const std::string& entry : names) {
    if (!entry.ends_with(".json")) continue;
    // Strips the five characters of ".json".
    const std::string_view name = std::string_view(entry).substr(0, entry.size() - 5);
    auto s = LoadSession(st, name);
    // Unreadable or undecodable records are skipped, but not deleted.
    if (!s) continue;
    if (Alive(*s)) {
      live.push_back(std::move(*s));
    } else {
      (void)RemoveSession(st, name, *s);
    }
  }
  // Newest first by `started`; the stable sort keeps directory order for equal start times.
  std::stable_sort(live.begin(), live.end(),
                   [](const Session& a, const Session& b) { return b.started < a.started; });
  return live;
}

}  // namespace kelto::workflow
