/*
 * Gives formats their names, locators their citation labels and units their joined text, and holds
 * the text helpers that cut strings to a count of code points, drop control characters and measure
 * extracted text.
 */
#include "docs/document.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"

namespace kelto::docs {

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kPdf:
      return "pdf";
    case Format::kText:
      return "text";
    case Format::kMarkdown:
      return "markdown";
  }
  // A Format value outside the three enumerators is named "text".
  return "text";
}

std::string Locator::String() const {
  std::string s;
  // A page wins over lines, so a locator with page 3 and lines set reads "p. 3".
  if (page > 0) {
    s = fmt::format("p. {}", page);
  } else if (start_line == end_line) {
    s = fmt::format("line {}", start_line);
  } else {
    s = fmt::format("lines {}–{}", start_line, end_line);
  }
  if (!heading.empty()) {
    s += " · ";
    s += heading;
  }
  return s;
}

std::string Unit::Text() const { return base::Join(lines, "\n"); }

std::string TruncRunes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);  // no more characters than bytes
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    // With n = 2, "héllo" gives "hé…"; a text of exactly n characters leaves the loop and comes
    // back whole, without "…".
    if (runes == n) return std::string(text.substr(0, i)) + "…";
    char32_t r;
    size_t len = base::DecodeRune(text, i, &r);
    i += len == 0 ? 1 : len;  // an invalid byte is one character
    ++runes;
  }
  return std::string(text);
}

namespace {

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string StripControl(std::string line) {
  auto first = std::find_if(line.begin(), line.end(),
                            [](char c) { return IsControl(static_cast<unsigned char>(c)); });
  if (first == line.end()) return line;
  // Removal starts at the first control character found.
  line.erase(std::remove_if(first, line.end(),
                            [](char c) { return IsControl(static_cast<unsigned char>(c)); }),
             line.end());
  return line;
}

int64_t UnitBytes(const std::vector<Unit>& units) {
  int64_t total = 0;
  for (const auto& u : units) {
    // The + 1 counts each line's terminator, so lines "ab" and "" add up to 4.
    for (const auto& l : u.lines) total += static_cast<int64_t>(l.size()) + 1;
  }
  return total;
}

}  // namespace kelto::docs
