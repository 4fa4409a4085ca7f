#pragma once

// Detached workflow runs: one record per workflow name under the home's
// workflows/ folder, naming the child that runs it. A record names its
// child by process id and start time together, so a process that reuses
// the id of an ended run is never taken for it: not listed, not stopped.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "platform/fs.h"
#include "store/store.h"

namespace kelto::workflow {

// The record workflows/<name>.json (indented by two spaces).
struct Session {
  std::string name;  // the workflow's name, also the record's file name
  std::string ref;   // name:version
  std::string file;  // the workflow's location as handed to the child
  int64_t pid = 0;
  std::string state_path;   // the absolute path of the bus log the child writes
  base::Time started;       // local time with its offset
  int64_t start_ticks = 0;  // the child's start in clock ticks since boot; 0: unknown

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("ref", ref);
    v("file", file);
    v("pid", pid);
    v("state_path", state_path, base::kOmitEmpty);
    v("started", started);
    v("start_ticks", start_ticks, base::kOmitEmpty);
  }
};

// Whether the process `pid` that started at `start_ticks` runs now. Never
// waits; a pid of 0 or below, or a start of 0, is never alive.
bool Alive(int64_t pid, int64_t start_ticks);
bool Alive(const Session& s);

// Kills the process group the child of `s` leads, at once (SIGKILL), when
// that child still runs. Fails with the system's error when it cannot be
// killed; a child that has ended is no error.
base::Status Stop(const Session& s);

// workflows/<name>.json of the home.
std::string SessionPath(const store::Store& st, std::string_view name);

// Holds the records still while the caller acts on what one says: the
// start of a detached run (the check that none runs, the child and its
// record) and the removal of an ended run's record happen under it, so two
// starts of one workflow never both start and a removal never takes the
// record of a run started meanwhile. Waits while another process holds it;
// creates workflows/ (0755) when missing.
base::Result<platform::FileLock> LockSessions(const store::Store& st);

// Writes the record of s.name through a temporary file and a rename (0644),
// creating workflows/ (0755).
base::Status SaveSession(const store::Store& st, const Session& s);

// The record workflows/<name>.json; a record is named by its file, whatever
// name it holds. Fails with "name %q must be lowercase alphanumeric with
// hyphens" for a name no workflow can have (such as "../x"), with "no
// detached run named %q — `kelto compose ls` shows what is running" when
// there is no record; other read and decode errors come back unchanged.
base::Result<Session> LoadSession(const store::Store& st, std::string_view name);

// Deletes the record of `name` when it still names the child that `seen`
// names (under LockSessions), so the record of a run started since `seen`
// was read stays. A record that does not exist is no error; a name fails as
// LoadSession's does.
base::Status RemoveSession(const store::Store& st, std::string_view name, const Session& seen);

// The records of live runs, newest first. Records whose run has ended are
// deleted; records that do not read are passed over and left in place.
base::Result<std::vector<Session>> Sessions(const store::Store& st);

}  // namespace kelto::workflow
