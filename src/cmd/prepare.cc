/*
 * Surrounds a run: AttachInput reads a file or standard input, has attach::Format number and cut
 * it to the budget, and composes it after the prompt. After the answer, RunJSON and
 * ReportCitations each run the attached input's citation check on the answer text, the first into
 * the JSON document and the second as log lines. Neither adds anything when there is no input or
 * the answer cites no lines.
 */
#include "cmd/prepare.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"

namespace kelto::cmd {

base::Result<Attached> AttachInput(std::string_view prompt, const std::string& path, int64_t budget,
                                   base::Source& stdin_source, const LogFn& logf) {
  std::string name;
  std::string data;
  // "-" reads the stdin source the caller gives, under the name "stdin".
  if (path == "-") {
    name = "stdin";
    auto read = attach::Read(stdin_source);
    if (!read) return base::Wrap(read.error(), "--input");
    data = std::move(*read);
  } else {
    // Looked at before opening: opening a named pipe would wait for a
    // writer. A path that cannot be examined is left to the open.
    if (auto info = base::Stat(path); info && !info->IsRegular())
      return base::Errorf("--input {} is not a regular file", path);
    auto file = base::FileSource::Open(path);
    if (!file) return base::Wrap(file.error(), "--input");
    // Only the base name is passed to attach::Format and the log; the Format error keeps the full
    // path.
    name = base::BasePath(path);
    auto read = attach::Read(*file);
    if (!read) return base::Wrap(read.error(), "--input");
    data = std::move(*read);
  }
  auto formatted = attach::Format(name, data, budget);
  if (!formatted) return base::Wrap(formatted.error(), "--input " + path);
  base::Log(logf, fmt::format("attached {}: {} line(s)", name, formatted->total_lines));
  for (const auto& note : formatted->Notes()) base::Log(logf, "note: " + note);
  Attached out;
  // Compose reads *formatted, so it must come before the move below.
  out.prompt = attach::Compose(prompt, *formatted);
  out.input = std::move(*formatted);
  return out;
}

namespace {

// The same value with the keys of every object in lexical order.
base::Json SortKeys(const base::Json& v) {
  if (v.is_object()) {
    std::map<std::string, const base::Json*> sorted;
    // The std::map orders the keys; each child is sorted recursively as the object is rebuilt.
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    base::Json out = base::Json::object();
    for (const auto& [k, child] : sorted) out[k] = SortKeys(*child);
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& child : v) out.push_back(SortKeys(child));
    return out;
  }
  // Numbers, strings, booleans and null are returned unchanged.
  return v;
}

}  // namespace

base::Json RunJSON(const base::Json& value, std::string_view text, const attach::Result* input) {
  base::Json out = value;
  // Built apart from the sort so its own keys stay checked, mismatches, file rather than being
  // alphabetised.
  std::optional<base::Json> line_check;
  if (input != nullptr) {
    attach::CitationCheck check = input->CheckCitations(text);
    // The line_check key is added only when at least one cited line was checked.
    if (check.checked > 0) {
      base::Json mismatches = base::Json::array();
      for (const auto& c : check.failed) mismatches.push_back(c.String());
      line_check = base::Json::object();
      (*line_check)["checked"] = check.checked;
      (*line_check)["mismatches"] = std::move(mismatches);
      (*line_check)["file"] = input->name;
      // A placeholder that takes its place among the sorted keys.
      out["line_check"] = nullptr;
    }
  }
  out = SortKeys(out);
  // Assigning to the placeholder keeps line_check at its sorted place: {"text", "backend"} becomes
  // backend, line_check, text.
  if (line_check) out["line_check"] = std::move(*line_check);
  return out;
}

void ReportCitations(const attach::Result* input, std::string_view text, const LogFn& logf) {
  if (input == nullptr) return;
  attach::CitationCheck check = input->CheckCitations(text);
  // An answer that cites no lines logs nothing.
  if (check.checked == 0) return;
  if (check.failed.empty()) {
    base::Log(logf, fmt::format("line check: all {} line reference(s) match {}", check.checked,
                                input->name));
    return;
  }
  base::Log(logf, fmt::format("line check: {} of {} line reference(s) do not match {}:",
                              check.failed.size(), check.checked, input->name));
  for (const auto& c : check.failed) base::Log(logf, "  " + c.String());
}

}  // namespace kelto::cmd
