#pragma once

// The home directory: how it is found and prepared (its paths are spelled
// by layout/layout.h), the record of downloaded model sources
// (downloads.json), and the run records and logs under logs/.
//
// Nothing here holds a file open or takes a lock between calls; processes
// share the home directory only through its files.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "layout/layout.h"

namespace kelto::store {

// The record of one run, written as logs/<id>.json.
struct RunRecord {
  std::string id;          // also the base name of its two files under logs/
  std::string unit;        // the unit reference, name:version
  base::Time started;      // kept in the zone offset the writer gave (local time)
  base::Time ended;        // the zero time when not set; always written
  std::string device;      // the device that ran the model
  std::string backend;     // the backend's name
  int exit_code = 0;       // 0 for success, 1 for a failed run; always written
  int64_t tokens_out = 0;  // left out of the JSON when 0
  double tok_per_sec = 0;  // left out of the JSON when 0
  std::string error;       // left out of the JSON when empty

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("unit", unit);
    v("started", started);
    v("ended", ended);
    v("device", device);
    v("backend", backend);
    v("exit_code", exit_code);
    v("tokens_out", tokens_out, base::kOmitEmpty);
    v("tokens_per_sec", tok_per_sec, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
  }
};

// The JSON form of a record: keys id, unit, started, ended, device, backend,
// exit_code, tokens_out, tokens_per_sec, error in that order (the last three
// only when set). Times are RFC 3339 with as many fractional digits as needed
// and the record's own zone offset.
base::Json ToJson(const RunRecord& r);
// Decodes a record; keys it does not know are ignored, missing keys stay
// zero. Fails on a value of the wrong type or a bad time.
base::Result<RunRecord> RunRecordFromJson(const base::Json& j);

// The home directory. Only Open and OpenRoot create folders; a Store whose
// `root` is set directly works with every method. `root` is kept exactly as
// given (a relative root stays relative). Every path inside it comes from
// layout::Home.
struct Store : layout::Home {
  // The blob file of `digest`: blobs/sha256/<hex>. Only a parsed Digest is
  // taken, so the path never leaves blobs/sha256.
  std::string BlobPath(const base::Digest& digest) const;

  // A fresh run identifier for a unit named `unit_name`: the UTC time as
  // 20261208T002217Z, "-", and the name with every character other than
  // "-", 0-9 and a-z removed. The identifier is reserved by creating an
  // empty logs/<id>.json (mode 0600) that no other process can also create;
  // when taken, "-2", "-3", ... is appended (after the last one this process
  // reserved in that second, so its runs keep their order even when a
  // record was removed meanwhile). Every writer of run records
  // takes its identifier from here. Fails when logs/ cannot be written.
  base::Result<std::string> NewRunID(std::string_view unit_name) const;
  base::Result<std::string> NewRunID(std::string_view unit_name, const base::Time& now) const;

  // Writes logs/<id>.json in place (created 0600 when new, truncated
  // otherwise): the record as JSON indented by two spaces, no final line
  // break. The encoding or file error comes back unchanged.
  base::Status SaveRun(const RunRecord& record) const;

  // Every readable run record, newest first: descending identifier (time,
  // then the unit name), and the runs of one unit started in one second
  // latest first ("-3", "-2", then the plain one). Entries that cannot be
  // read or decoded are skipped; ".log" files are never read. A missing or
  // unreadable logs/ is an error.
  base::Result<std::vector<RunRecord>> Runs() const;

  // downloads.json as a table from model source to digest; a fresh table on
  // every call. A missing, unreadable or malformed file reads as empty; an
  // entry whose value is not a digest ("sha256:" plus 64 lower-case hex
  // digits: not null, a number or any other text) is dropped alone.
  std::map<std::string, base::Digest> RecordedDownloads() const;
  std::map<std::string, base::Digest> LoadDownloads() const;
  // Sets the entry for `source` and rewrites downloads.json (mode 0644,
  // two-space indent, sorted keys) through a unique temporary file and a
  // rename, all under the lock file downloads.json.lock, so recorders in
  // other processes neither lose entries nor see a partial file. Failures
  // are ignored: a download succeeds whether or not its recording does.
  void RecordDownload(std::string_view source, const base::Digest& digest) const;
};

// Opens the home directory layout::HomeRoot names, as OpenRoot.
base::Result<Store> Open();

// Creates `root` with any missing parents (mode 0700), then blobs/sha256,
// units, logs and evals under it (mode 0755); folders that exist keep their
// modes. Stops at the first failure, returning that error. First ends what
// the unit code of kelto processes that are gone left running
// (platform::Containment::EndLeftovers of containments/), then removes the
// owned temporary folders whose maker is gone (platform::SweepOwnedTemp).
base::Result<Store> OpenRoot(std::string root);

// The unit-name part of a run identifier: only "-", 0-9 and a-z kept.
std::string RunIDName(std::string_view unit_name);

// "<UTC time as 20250102T030405Z>-<RunIDName>": the first identifier
// NewRunID tries, and the one a run keeps when none could be reserved.
std::string PlainRunID(std::string_view unit_name, const base::Time& now);

}  // namespace kelto::store
