// Reading a suite file strictly and the rules a suite must meet. Every
// problem becomes one line, so a user can fix a suite in one pass.

#include "eval/suite.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "base/path.h"
#include "base/problems.h"
#include "base/strings.h"
#include "strictyaml/strictyaml.h"

namespace kelto::eval {
namespace {

// Whitespace-only text counts as blank.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string Q(std::string_view s) { return base::Quote(s); }

// A "/"-separated path that names something beneath the suite's folder and
// is written the way cleaning would write it: not empty, not absolute, no
// "." or ".." segments (a lone "." is the folder itself), no doubled or
// trailing separator.
bool CleanRelative(const std::string& p) { return base::IsLocal(p) && base::CleanPath(p) == p; }

std::string CaseLabel(size_t i, const std::string& name) {
  if (name.empty()) return fmt::format("cases[{}]", i);
  return fmt::format("cases[{}] ({})", i, name);
}

// `names` is shared across all cases and gets every name, blank ones too, so duplicates are caught
// across the whole suite; Validate later checks `gate.required` against it.
void ValidateCase(size_t i, const Case& c, std::unordered_set<std::string>& names,
                  base::Problems& out) {
  std::string label = CaseLabel(i, c.name);
  if (Blank(c.name)) {
    out.Add(label + ": name is required");
  } else if (names.contains(c.name)) {
    out.Add(label + ": duplicate case name");
  }
  names.insert(c.name);
  if (Blank(c.prompt) && c.input.empty()) out.Add(label + ": prompt or input is required");
  if (!c.input.empty() && !CleanRelative(c.input)) {
    out.Addf("{}: input {} must be a clean path relative to the suite file", label, Q(c.input));
  }
  if (c.expect.IsEmpty()) {
    out.Add(label + ": expect must contain at least one assertion, or the case cannot fail");
  }
  // Error logging is turned off so that a bad pattern becomes a problem line instead of a log
  // message.
  for (const std::string& pattern : c.expect.regex) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(pattern, options);
    if (!re.ok()) out.Addf("{}: invalid regex {}: {}", label, Q(pattern), re.error());
  }
  if (c.expect.cites_input && c.input.empty()) {
    out.Add(label + ": cites_input needs an input file to check citations against");
  }
  if (c.expect.max_words < 0) out.Add(label + ": max_words cannot be negative");
}

}  // namespace

// Problems are collected rather than returned at the first one, in a fixed order: header fields,
// documents, cases in order, then the gate. An empty collection gives success.
base::Status Suite::Validate() const {
  base::Problems out;
  if (api_version != kAPIVersion) {
    out.Addf("apiVersion must be {}, got {}", Q(kAPIVersion), Q(api_version));
  }
  if (kind != kKind) out.Addf("kind must be {}, got {}", Q(kKind), Q(kind));
  if (Blank(name)) out.Add("name is required");
  if (cases.empty()) out.Add("at least one case is required");
  if (temperature && (*temperature < 0 || *temperature > 2)) {
    out.Addf("temperature {:.2f} is outside 0\u20132", *temperature);
  }
  std::unordered_set<std::string> listed;
  for (const std::string& doc : documents) {
    if (!CleanRelative(doc)) {
      out.Addf("documents: {} must be a clean path relative to the suite file", Q(doc));
    }
    if (!listed.insert(doc).second) out.Addf("documents: {} is listed twice", Q(doc));
  }
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < cases.size(); ++i) ValidateCase(i, cases[i], names, out);
  if (gate) {
    // With 3 cases, a `min_passed` of 0 or 4 is refused, and 1 to 3 are accepted.
    if (gate->min_passed < 1 || gate->min_passed > static_cast<int64_t>(cases.size())) {
      out.Addf("gate.min_passed must be between 1 and the number of cases ({})", cases.size());
    }
    std::unordered_set<std::string> required;
    for (const std::string& r : gate->required) {
      if (!names.contains(r)) out.Addf("gate.required names {}, which is not a case", Q(r));
      if (!required.insert(r).second) out.Addf("gate.required lists {} twice", Q(r));
    }
  }
  return out.ToStatus("invalid eval suite:");
}

base::Result<Suite> Parse(std::string_view bytes) {
  Suite suite;
  // Every decoding problem is collected rather than stopping at the first one.
  strictyaml::Decoder d(strictyaml::Mode::kEveryProblem);
  auto decoded = strictyaml::DecodeDocument(d, bytes, &suite);
  base::Problems problems;
  problems.Append(d.problems());
  // The empty-file message is used only when decoding found nothing else wrong.
  if (!decoded && decoded.error().message() == strictyaml::kNoDocument && problems.empty())
    return base::Fail("parse eval suite: the file is empty (it holds no YAML document)",
                      base::Code::kInvalid);
  if (!decoded) problems.Add(decoded.error().message());
  // A single problem gives a one-line error; several give the header followed by one line each.
  if (problems.size() == 1)
    return base::Fail("parse eval suite: " + problems.items()[0], base::Code::kInvalid);
  KELTO_TRY(problems.ToStatus("parse eval suite:"));
  // Validate runs only after the YAML decoded without problems, so rule errors never mix with
  // syntax errors.
  KELTO_TRY(suite.Validate());
  return suite;
}

}  // namespace kelto::eval
