// The checks made on one model answer, and the outcome of a case.

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>

#include "attach/text.h"
#include "base/json.h"
#include "base/strings.h"
#include "eval/suite.h"

namespace kelto::eval {
namespace {

constexpr std::string_view kFence = "```";

// A reply with its Markdown code fence taken off: after the opening fence
// the rest of its line (the language tag) goes, and the text ends at the
// last closing fence. Text that does not begin with a fence stays as it is.
std::string_view Unfence(std::string_view text) {
  text = attach::TrimSpace(text);
  if (!text.starts_with(kFence)) return text;
  text.remove_prefix(kFence.size());
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  if (size_t close = text.rfind(kFence); close != std::string_view::npos) {
    text = text.substr(0, close);
  }
  return attach::TrimSpace(text);
}

}  // namespace

bool Expect::IsEmpty() const {
  return contains.empty() && not_contains.empty() && regex.empty() && equals.empty() &&
         one_of.empty() && !json && !cites_input && max_words == 0;
}

std::vector<eval::Check> Expect::Check(std::string_view answer,
                                       CaseSensitive case_sensitive) const {
  const bool fold = case_sensitive == CaseSensitive::kNo;
  auto comparable = [fold](std::string_view s) {
    return fold ? base::FoldCase(s) : std::string(s);
  };
  const std::string text = comparable(answer);
  auto occurs = [&](const std::string& part) {
    return text.find(comparable(part)) != std::string::npos;
  };

  std::vector<eval::Check> out;
  for (const std::string& c : contains) out.push_back({"contains", c, occurs(c), ""});
  for (const std::string& c : not_contains) out.push_back({"not_contains", c, !occurs(c), ""});
  for (const std::string& pattern : regex) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(fold ? "(?i)" + pattern : pattern, options);
    if (!re.ok()) {
      out.push_back({"regex", pattern, false, "invalid pattern: " + re.error()});
      continue;
    }
    out.push_back({"regex", pattern, RE2::PartialMatch(answer, re), ""});
  }
  if (!equals.empty()) {
    std::string want(attach::TrimSpace(equals));
    bool pass = comparable(attach::TrimSpace(answer)) == comparable(want);
    out.push_back({"equals", want, pass, ""});
  }
  if (!one_of.empty()) {
    std::string detail;
    for (const std::string& option : one_of) {
      if (occurs(option)) {
        detail = "matched " + option;
        break;
      }
    }
    out.push_back({"one_of", base::Join(one_of, " | "), !detail.empty(), detail});
  }
  if (json) {
    bool pass = base::ParseJSON(Unfence(answer)).has_value();
    out.push_back({"json", "valid JSON", pass, pass ? "" : "output is not valid JSON"});
  }
  if (max_words > 0) {
    int64_t words = static_cast<int64_t>(base::CountWords(answer));
    out.push_back({"max_words", fmt::format("<= {}", max_words), words <= max_words,
                   fmt::format("got {} words", words)});
  }
  return out;
}

std::string CaseResult::Status() const {
  if (!error.empty()) return "error";
  if (Passed()) return "pass";
  if (passes <= 0) return "fail";
  return "flaky";
}

}  // namespace kelto::eval
