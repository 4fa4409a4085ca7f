#pragma once

// The record of one run in the home: the run record (store::SaveRun) and
// the answer as the run's log file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace kelto::runpath {

class RunRecorder {
 public:
  // Starts the record of a run of `m` on `backend` and `device` that began
  // at `started` (now when not given), under a fresh run ID (the plain one
  // when none could be reserved).
  RunRecorder(const store::Store& st, const manifest::Manifest& m, std::string backend,
              std::string device, const base::Time& started = base::Time::Now());

  const std::string& id() const { return record_.id; }

  // Ends the record now, with the run's tokens and speed and, for a failed
  // run, its error and exit code 1, and saves it. Gives the save's error.
  base::Status Finish(int64_t tokens_out, double tok_per_sec, const base::Error* error);

  // Writes `text` as the run's log file (mode 0600). A failure is ignored:
  // the log is a convenience beside the record.
  void KeepLog(std::string_view text) const;

  // Leaves no record of this run: gives back the identifier reserved for it.
  // For a run that another will stand in for; not after Finish.
  void Discard() const;

 private:
  store::Store store_;
  store::RunRecord record_;
};

}  // namespace kelto::runpath
