/*
 * Turns an Answer into its two texts: FormatAnswer for the terminal and RenderAnswer for
 * evaluations. For unverified answers, FormatAnswer returns early, listing the problems and the
 * indented evidence passages instead of claims. Otherwise both number claims from 1 and list each
 * claim's citations beneath it; only the terminal text flattens quotes through CollapseSpace.
 */
#include "docs/answer.h"

#include <fmt/format.h>

#include "attach/text.h"
#include "base/strings.h"

namespace kelto::docs {
namespace {

// `s` with each run of white space (line breaks included) made one blank
// and none at either end.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    // A zero length marks a byte that does not decode. Such a byte is copied through as one byte
    // and is never taken for space.
    size_t len = base::DecodeRune(s, i, &r);
    if (len != 0 && attach::IsSpace(r)) {
      space = true;
      i += len;
      continue;
    }
    // A blank is written only before a visible character and only after some output, so "  a \n b
    // " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    size_t n = len == 0 ? 1 : len;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string FormatAnswer(const Answer& answer) {
  std::string out;
  if (answer.status == kUnverified) {
    out += "No verified answer. The model's reply could not be checked against the documents:\n";
    for (const std::string& p : answer.problems) out += fmt::format("  - {}\n", p);
    out += "\nPassages that match the question:\n";
    for (const Evidence& e : answer.evidence) {
      out += fmt::format("\n[{}] {}\n", e.id, e.cite);
      for (const std::string& line : base::Split(e.text, "\n")) {
        out += fmt::format("    {}\n", line);
      }
    }
    return out;
  }
  if (answer.status == kConflictingSources) {
    out += "The documents disagree:\n";
  } else if (answer.status == kInsufficientEvidence) {
    out += "The documents do not answer this.\n";
  }
  for (size_t n = 0; n < answer.claims.size(); ++n) {
    const Claim& claim = answer.claims[n];
    out += fmt::format("{}. {}\n", n + 1, claim.text);
    for (const Citation& c : claim.citations) {
      out += fmt::format("   {}: \"{}\"\n", c.cite, CollapseSpace(c.quote));
    }
  }
  for (const std::string& l : answer.limitations) out += fmt::format("Note: {}\n", l);
  if (answer.omitted > 0) {
    out += fmt::format("Note: {} more matching passages did not fit the model's context.\n",
                       answer.omitted);
  }
  return out;
}

std::string RenderAnswer(const Answer& answer) {
  // Unlike FormatAnswer, this prints the status for every answer, lists problems alongside claims,
  // and always writes the model-call count, even when it is zero.
  std::string out = fmt::format("status: {}\n", answer.status);
  for (size_t n = 0; n < answer.claims.size(); ++n) {
    const Claim& claim = answer.claims[n];
    out += fmt::format("{}. {}\n", n + 1, claim.text);
    for (const Citation& c : claim.citations) {
      out += fmt::format("   [{}] {}\n", c.cite, base::Quote(c.quote));
    }
  }
  for (const std::string& l : answer.limitations) out += fmt::format("note: {}\n", l);
  for (const std::string& p : answer.problems) out += fmt::format("problem: {}\n", p);
  out += fmt::format("model calls: {}\n", answer.model_calls);
  return out;
}

}  // namespace kelto::docs
