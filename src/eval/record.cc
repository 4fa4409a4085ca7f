// Saved evaluation reports under evals/.

#include "eval/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::eval {
namespace {

constexpr mode_t kReportMode = 0644;
constexpr std::string_view kExt = ".json";
// The largest report file read back.
constexpr uint64_t kMaxReportBytes = 64 << 20;
// How many suffixes Save tries before it gives up.
constexpr int kMaxSaveTries = 10000;

// Refuses an ID that would name a file outside evals/ or a hidden one.
base::Status CheckID(std::string_view id) {
  if (id.empty() || id.front() == '.' ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Errorf(base::Code::kInvalid, "invalid evaluation ID {}", base::Quote(id));
  }
  return base::Ok();
}

std::string ReportPath(const store::Store& store, std::string_view id) {
  return base::JoinPath(store.EvalsDir(), std::string(id) + std::string(kExt));
}

base::Result<Report> Decode(std::string_view text) {
  KELTO_TRY_ASSIGN(base::Json doc, base::ParseJSON(text));
  Report report;
  KELTO_TRY(base::DecodeJson(doc, &report));
  return report;
}

}  // namespace

base::Status Save(const store::Store& store, Report* report) {
  if (report->id.empty()) return base::Fail("report has no ID");
  KELTO_TRY(CheckID(report->id));
  const std::string base_id = report->id;
  for (int n = 1; n <= kMaxSaveTries; ++n) {
    report->id = n == 1 ? base_id : fmt::format("{}-{}", base_id, n);
    // The temporary name is unique to this save and does not end in .json.
    base::AtomicFile out(ReportPath(store, report->id), kReportMode);
    KELTO_TRY(out.Write(base::ToJSON(base::EncodeJson(*report), 2)));
    auto saved = out.CommitAs(ReportPath(store, report->id), base::Replace::kNo);
    if (saved) return base::Ok();
    if (!saved.error().Is(base::Code::kExists)) {
      report->id = base_id;
      return saved;
    }
  }
  report->id = base_id;
  return base::Errorf(base::Code::kExists, "save evaluation {}: too many reports with this ID",
                      base_id);
}

base::Result<Report> LoadRecord(const store::Store& store, std::string_view id) {
  if (id.ends_with(kExt)) id.remove_suffix(kExt.size());
  KELTO_TRY(CheckID(id));
  auto text = base::ReadRegularFile(ReportPath(store, id), kMaxReportBytes);
  if (!text) return base::Wrap(text.error(), "no saved evaluation " + base::Quote(id));
  auto report = Decode(*text);
  if (!report) return base::Wrap(report.error(), "parse saved evaluation " + base::Quote(id));
  return report;
}

base::Result<std::vector<Report>> List(const store::Store& store) {
  const std::string dir = store.EvalsDir();
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNamesIfAny(dir));
  std::vector<Report> read;
  for (const std::string& name : names) {
    if (!name.ends_with(kExt)) continue;
    // Only plain files: a folder, pipe or device under such a name is not a
    // report, and reading it could block.
    auto text = base::ReadRegularFile(base::JoinPath(dir, name), kMaxReportBytes);
    if (!text) continue;
    auto report = Decode(*text);
    if (!report) continue;
    read.push_back(std::move(*report));
  }
  // Sorted as positions, so that each report is moved once.
  std::vector<size_t> order(read.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return read[a].id > read[b].id; });
  std::vector<Report> out;
  out.reserve(read.size());
  for (size_t i : order) out.push_back(std::move(read[i]));
  return out;
}

base::Result<std::optional<Report>> Latest(const store::Store& store, std::string_view unit) {
  KELTO_TRY_ASSIGN(std::vector<Report> reports, List(store));
  for (Report& r : reports) {
    if (unit.empty() || r.unit == unit) return std::optional<Report>(std::move(r));
  }
  return std::optional<Report>();
}

}  // namespace kelto::eval
