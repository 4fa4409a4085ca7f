/*
 * RunRecorder fills a store::RunRecord when it is built and stamps the end time and saves it in
 * Finish. KeepLog and Discard act on store paths derived from the record's ID.
 */
#include "runpath/record.h"

#include <utility>

#include "base/file.h"
#include "base/time.h"

namespace kelto::runpath {

RunRecorder::RunRecorder(const store::Store& st, const manifest::Manifest& m, std::string backend,
                         std::string device, const base::Time& started)
    : store_(st) {
  auto id = store_.NewRunID(m.name, started);
  // A failure to reserve an ID is not reported; the plain ID is used instead.
  record_.id = id ? *id : store::PlainRunID(m.name, started);
  record_.unit = m.Ref();
  record_.started = started.Local();
  record_.device = std::move(device);
  record_.backend = std::move(backend);
}

base::Status RunRecorder::Finish(int64_t tokens_out, double tok_per_sec, const base::Error* error) {
  record_.ended = base::Time::Now().Local();
  record_.tokens_out = tokens_out;
  record_.tok_per_sec = tok_per_sec;
  if (error != nullptr) {
    record_.error = error->message();
    // Set only for a failed run; a successful run keeps the record's default exit code.
    record_.exit_code = 1;
  }
  return store_.SaveRun(record_);
}

void RunRecorder::KeepLog(std::string_view text) const {
  (void)base::WriteFile(store_.LogPath(record_.id), text, 0600);
}

void RunRecorder::Discard() const { (void)base::RemoveFile(store_.RunRecordPath(record_.id)); }

}  // namespace kelto::runpath
