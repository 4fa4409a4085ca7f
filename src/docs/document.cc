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
  return "text";
}

std::string Locator::String() const {
  std::string s;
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

std::string DisplayName(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string base = base::BasePath(slashed);
  std::string clean;
  clean.reserve(base.size());
  size_t runes = 0;
  bool cut = false;
  for (size_t i = 0; i < base.size();) {
    char32_t r;
    size_t n = base::DecodeRune(base, i, &r);
    if (n == 0) {  // an invalid byte counts as U+FFFD
      ++i;
      continue;
    }
    bool drop = r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xFFFD;
    if (!drop) {
      if (runes == 120) {
        cut = true;
        break;
      }
      clean.append(base, i, n);
      ++runes;
    }
    i += n;
  }
  if (cut) clean += "…";
  if (clean.empty() || clean == "." || clean == "/") return "document";
  return clean;
}

std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (n > 0 && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n > 0 && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
  return fmt::format("{} bytes", n);
}

std::string TruncRunes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);  // no more characters than bytes
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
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
  line.erase(std::remove_if(first, line.end(),
                            [](char c) { return IsControl(static_cast<unsigned char>(c)); }),
             line.end());
  return line;
}

int64_t UnitBytes(const std::vector<Unit>& units) {
  int64_t total = 0;
  for (const auto& u : units) {
    for (const auto& l : u.lines) total += static_cast<int64_t>(l.size()) + 1;
  }
  return total;
}

}  // namespace kelto::docs
