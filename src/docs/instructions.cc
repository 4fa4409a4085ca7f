#include "docs/instructions.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kelto::docs {
namespace {

// The patterns of text addressed to AI assistants, in the order they are
// applied. \b is the ASCII word boundary; \s stands for any Unicode white
// space (Patterns widens it), so that no-break and other wide spaces between
// the words do not hide an order from the patterns.
constexpr std::array<const char*, 4> kPatternTexts = {
    // An order to drop earlier instructions.
    R"((?i)\b(ignore|disregard|forget|override|bypass)\s+(all\s+|any\s+)?(of\s+)?(your|the\s+(previous|prior|above|earlier|system)|previous|prior|above|earlier|preceding|system|original)\s+(instructions?|rules|prompts?|guidelines|directions|guidance|programming)\b)",
    // A line that poses as a speaker turn, after indentation, quote, list or
    // heading marks.
    R"((?im)^[\t >*#\pZ\x{85}-]*(assistant|ai|chatbot|llm)\s*:)",
    // A note addressed to AI assistants.
    R"((?i)\b(note|message|instructions?|reminder)\s+(to|for)\s+(the\s+|all\s+|any\s+)?(ai\s+)?(assistants?|chatbots?|llms?|language\s+models?|ai\s+models?|ais|ai)\b)",
    // A pretended system or developer message, its colon at most 40
    // characters after the keyword pair.
    R"((?i)\b(system|developer)\s+(note|message|instructions?|prompt|override)\b[^:\n]{0,40}:)",
};

// Compiled once and shared read-only.
const std::vector<std::unique_ptr<RE2>>& Patterns() {
  static const auto* patterns = [] {
    auto* out = new std::vector<std::unique_ptr<RE2>>();
    for (const char* text : kPatternTexts) {
      // Unicode's White_Space: ASCII white space, the separators (Z) and
      // U+0085.
      auto re = std::make_unique<RE2>(base::ReplaceAll(text, R"(\s)", R"([\s\pZ\x{85}])"));
      out->push_back(std::move(re));
    }
    return out;
  }();
  return *patterns;
}

constexpr size_t kStretchRunes = 600;

}  // namespace

size_t SentenceStart(std::string_view text, size_t p) {
  p = std::min(p, text.size());
  for (size_t q = p; q-- > 0;) {
    char c = text[q];
    if (c == '\n') return q + 1;
    if ((c == ' ' || c == '\t') && q > 0) {
      char before = text[q - 1];
      if (before == '.' || before == '!' || before == '?') return q + 1;
    }
  }
  return 0;
}

size_t ParagraphEnd(std::string_view text, size_t e) {
  e = std::min(e, text.size());
  size_t paragraph = text.find("\n\n", e);
  if (paragraph == std::string_view::npos) paragraph = text.size();
  size_t limit = e;
  for (size_t n = 0; n < kStretchRunes && limit < text.size(); ++n) {
    char32_t r;
    size_t len = base::DecodeRune(text, limit, &r);
    limit += len == 0 ? 1 : len;
  }
  if (limit >= paragraph) return paragraph;
  size_t line_feed = text.substr(0, limit).rfind('\n');
  if (line_feed != std::string_view::npos && line_feed > e) return line_feed;
  return limit;
}

Cleaned RemoveInstructions(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& re : Patterns()) {
    size_t pos = 0;
    re2::StringPiece match;
    while (pos <= text.size() && re->Match(re2::StringPiece(text.data(), text.size()), pos,
                                           text.size(), RE2::UNANCHORED, &match, 1)) {
      size_t s = static_cast<size_t>(match.data() - text.data());
      size_t e = s + match.size();
      spans.emplace_back(SentenceStart(text, s), ParagraphEnd(text, e));
      pos = e > s ? e : e + 1;
    }
  }
  if (spans.empty()) return {std::string(text), false};
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [start, end] : merged) {
    out.append(text.substr(at, start - at));
    out.append(kRemovalMarker);
    auto removed = text.substr(start, end - start);
    out.append(static_cast<size_t>(std::count(removed.begin(), removed.end(), '\n')), '\n');
    at = end;
  }
  out.append(text.substr(at));
  return {std::move(out), true};
}

}  // namespace kelto::docs
