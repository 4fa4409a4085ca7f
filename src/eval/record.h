#pragma once

// Saved evaluation reports: one JSON file per report, evals/<ID>.json under
// the home directory, listed newest first by ID. The folder is the whole
// collection; there is no index.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eval/report.h"
#include "store/store.h"

namespace kelto::eval {

// Writes the report as evals/<ID>.json (indented by two spaces, no final
// line feed, mode 0644) through a temporary file, never over another
// report: when the name is taken, "-2", "-3", ... is appended to the ID
// (in the report too) until a free one is found, so `report->id` is the ID
// saved under. Fails with "report has no ID", "invalid evaluation ID %q"
// (an ID with "/", "\", NUL or a leading "."), or the file error. Does not
// create evals/.
base::Status Save(const store::Store& store, Report* report);

// The report saved under `id` (a trailing ".json" is allowed). Fails with
// "invalid evaluation ID %q", "no saved evaluation %q: <cause>" when it
// cannot be read, "parse saved evaluation %q: <cause>" when it is not a
// report.
base::Result<Report> LoadRecord(const store::Store& store, std::string_view id);

// Every readable report, newest first (descending ID, byte order). Files
// that cannot be read or decoded, folders and names not ending in ".json"
// are passed over in silence. No evals/ folder: an empty list.
base::Result<std::vector<Report>> List(const store::Store& store);

// The newest report whose unit is exactly `unit` (an empty unit takes the
// newest of all); nullopt when there is none.
base::Result<std::optional<Report>> Latest(const store::Store& store, std::string_view unit);

}  // namespace kelto::eval
