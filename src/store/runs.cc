// Run records and run logs under logs/.

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "store/store.h"

namespace kelto::store {

namespace {

constexpr mode_t kRecordMode = 0600;

// The last identifier this process reserved, by the file it was reserved
// in: a process that starts many runs of one unit within a second (the
// daemon) goes on after its own last suffix instead of trying every one
// taken before it. Other processes' runs are still found taken. Plain
// globals that need no code at start-up: most processes never reserve one.
std::mutex g_last_mu;
std::string* g_last_path = nullptr;  // kept for the life of the process
int g_last_n = 0;

// A run record is a few hundred bytes.
constexpr uint64_t kMaxRecordBytes = 1 << 20;

// How many suffixes NewRunID tries before it gives up.
constexpr int kMaxRunIDTries = 10000;

// Where a run sorts among the runs: its identifier without the "-<n>" that
// NewRunID appended when the identifier was taken, and that n (1 when
// none). Runs of one unit started in the same second then list in the order
// they were made, whatever the number of digits in n. The record's unit
// tells a unit whose own name ends in "-<digits>" from such a suffix.
struct RunOrder {
  std::string_view stem;
  uint64_t n = 1;
};

RunOrder OrderOf(const RunRecord& r) {
  std::string_view id = r.id;
  std::string_view unit = r.unit;
  unit = unit.substr(0, unit.find(':'));
  const size_t dash = id.rfind('-');
  if (dash == std::string_view::npos) return {id, 1};
  if (const size_t name_at = id.find('-');
      name_at != std::string_view::npos && id.substr(name_at + 1) == RunIDName(unit)) {
    return {id, 1};
  }
  std::string_view digits = id.substr(dash + 1);
  // At most what kMaxRunIDTries needs, with no leading zero.
  if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {id, 1};
  }
  uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
  if (n < 2) return {id, 1};
  return {id.substr(0, dash), n};
}

}  // namespace

base::Json ToJson(const RunRecord& r) { return base::EncodeJson(r); }

base::Result<RunRecord> RunRecordFromJson(const base::Json& j) {
  RunRecord r;
  KELTO_TRY_WRAP(base::DecodeJson(j, &r), "run record");
  return r;
}

std::string RunIDName(std::string_view unit_name) {
  std::string out;
  for (char c : unit_name) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

base::Result<std::string> Store::NewRunID(std::string_view unit_name) const {
  return NewRunID(unit_name, base::Time::Now());
}

std::string PlainRunID(std::string_view unit_name, const base::Time& now) {
  return base::FormatTime(now.UTC(), "%Y%m%dT%H%M%SZ") + "-" + RunIDName(unit_name);
}

base::Result<std::string> Store::NewRunID(std::string_view unit_name, const base::Time& now) const {
  const std::string base_id = PlainRunID(unit_name, now);
  const std::string base_path = RunRecordPath(base_id);
  int first = 1;
  {
    std::lock_guard<std::mutex> lock(g_last_mu);
    if (g_last_path != nullptr && *g_last_path == base_path) first = g_last_n + 1;
  }
  for (int n = first; n <= kMaxRunIDTries; ++n) {
    std::string id = n == 1 ? base_id : fmt::format("{}-{}", base_id, n);
    auto reserved = base::CreateExclusive(RunRecordPath(id), kRecordMode);
    if (reserved) {
      std::lock_guard<std::mutex> lock(g_last_mu);
      if (g_last_path == nullptr) g_last_path = new std::string;
      if (*g_last_path != base_path || g_last_n < n) {
        *g_last_path = base_path;
        g_last_n = n;
      }
      return id;
    }
    if (!reserved.error().Is(base::Code::kExists)) return base::Unexpected(reserved.error());
  }
  return base::Errorf(base::Code::kExists, "run identifier {}: too many runs in one second",
                      base_id);
}

base::Status Store::SaveRun(const RunRecord& record) const {
  // Written over the empty file that reserved the run's identifier.
  return base::OverwriteFile(RunRecordPath(record.id), base::ToJSON(ToJson(record), 2),
                             kRecordMode);
}

base::Result<std::vector<RunRecord>> Store::Runs() const {
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(LogsDir()));
  std::vector<RunRecord> out;
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    // Only plain files are read: a pipe or device under that name would
    // block the listing or never end it.
    auto text = base::ReadRegularFile(base::JoinPath(LogsDir(), name), kMaxRecordBytes);
    if (!text) continue;
    auto doc = base::ParseJSON(*text);
    if (!doc) continue;
    auto record = RunRecordFromJson(*doc);
    // A file without an identifier holds no run (an identifier reserved by
    // a run that has not saved its record yet reads as empty).
    if (!record || record->id.empty()) continue;
    out.push_back(std::move(*record));
  }
  // Newest first: the identifier (time, then unit name) descending, and
  // within one identifier the later suffix first.
  std::stable_sort(out.begin(), out.end(), [](const RunRecord& a, const RunRecord& b) {
    RunOrder x = OrderOf(a), y = OrderOf(b);
    if (x.stem != y.stem) return x.stem > y.stem;
    return x.n > y.n;
  });
  return out;
}

}  // namespace kelto::store
