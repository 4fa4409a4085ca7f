// Run records and run logs under logs/.

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "store/store.h"

namespace kelto::store {

namespace {

constexpr mode_t kRecordMode = 0600;

// How many suffixes NewRunID tries before it gives up.
constexpr int kMaxRunIDTries = 10000;

base::Result<std::string> TextField(const base::Json& j, const char* key) {
  std::string text;
  KELTO_TRY_WRAP(base::ReadJsonString(j, key, &text), "run record");
  return text;
}

base::Result<base::Time> TimeField(const base::Json& j, const char* key) {
  KELTO_TRY_ASSIGN(std::string text, TextField(j, key));
  if (text.empty()) return base::Time{};
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Wrap(t.error(), fmt::format("run record: {}", key));
  return *t;
}

base::Result<int64_t> IntField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (auto v = base::JsonInt64(*it)) return *v;
  return base::Errorf(base::Code::kInvalid, "run record: {}: not an integer", key);
}

base::Result<double> NumberField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0.0;
  if (!it->is_number())
    return base::Errorf(base::Code::kInvalid, "run record: {}: not a number", key);
  return it->get<double>();
}

}  // namespace

base::Json ToJson(const RunRecord& r) {
  base::Json j = base::Json::object();
  j["id"] = r.id;
  j["unit"] = r.unit;
  j["started"] = base::FormatRFC3339Nano(r.started);
  j["ended"] = base::FormatRFC3339Nano(r.ended);
  j["device"] = r.device;
  j["backend"] = r.backend;
  j["exit_code"] = r.exit_code;
  if (r.tokens_out != 0) j["tokens_out"] = r.tokens_out;
  if (r.tok_per_sec != 0) j["tokens_per_sec"] = r.tok_per_sec;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

base::Result<RunRecord> RunRecordFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("run record: not a JSON object", base::Code::kInvalid);
  RunRecord r;
  KELTO_TRY_ASSIGN(r.id, TextField(j, "id"));
  KELTO_TRY_ASSIGN(r.unit, TextField(j, "unit"));
  KELTO_TRY_ASSIGN(r.started, TimeField(j, "started"));
  KELTO_TRY_ASSIGN(r.ended, TimeField(j, "ended"));
  KELTO_TRY_ASSIGN(r.device, TextField(j, "device"));
  KELTO_TRY_ASSIGN(r.backend, TextField(j, "backend"));
  KELTO_TRY_ASSIGN(int64_t code, IntField(j, "exit_code"));
  if (code < INT_MIN || code > INT_MAX)
    return base::Fail("run record: exit_code: out of range", base::Code::kInvalid);
  r.exit_code = static_cast<int>(code);
  KELTO_TRY_ASSIGN(r.tokens_out, IntField(j, "tokens_out"));
  KELTO_TRY_ASSIGN(r.tok_per_sec, NumberField(j, "tokens_per_sec"));
  KELTO_TRY_ASSIGN(r.error, TextField(j, "error"));
  return r;
}

std::string RunIDName(std::string_view unit_name) {
  std::string out;
  for (char c : unit_name) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

std::string Store::LogPath(std::string_view id) const {
  return base::JoinPath(LogsDir(), std::string(id) + ".log");
}

std::string Store::RunRecordPath(std::string_view id) const {
  return base::JoinPath(LogsDir(), std::string(id) + ".json");
}

base::Result<std::string> Store::NewRunID(std::string_view unit_name) const {
  return NewRunID(unit_name, base::Time::Now());
}

base::Result<std::string> Store::NewRunID(std::string_view unit_name, const base::Time& now) const {
  const std::string base_id =
      base::FormatTime(now.UTC(), "%Y%m%dT%H%M%SZ") + "-" + RunIDName(unit_name);
  for (int n = 1; n <= kMaxRunIDTries; ++n) {
    std::string id = n == 1 ? base_id : fmt::format("{}-{}", base_id, n);
    auto reserved = base::CreateExclusive(RunRecordPath(id), kRecordMode);
    if (reserved) return id;
    if (!reserved.error().Is(base::Code::kExists)) return base::Unexpected(reserved.error());
  }
  return base::Errorf(base::Code::kExists, "run identifier {}: too many runs in one second",
                      base_id);
}

base::Status Store::SaveRun(const RunRecord& record) const {
  return base::WriteFile(RunRecordPath(record.id), base::ToJSON(ToJson(record), 2), kRecordMode);
}

base::Result<std::vector<RunRecord>> Store::Runs() const {
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(LogsDir()));
  std::vector<RunRecord> out;
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    // Only plain files are read: a pipe or device under that name would
    // block the listing or never end it.
    auto text = base::ReadRegularFile(base::JoinPath(LogsDir(), name), UINT64_MAX);
    if (!text) continue;
    auto doc = base::ParseJSON(*text);
    if (!doc) continue;
    auto record = RunRecordFromJson(*doc);
    // A file without an identifier holds no run (an identifier reserved by
    // a run that has not saved its record yet reads as empty).
    if (!record || record->id.empty()) continue;
    out.push_back(std::move(*record));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kelto::store
