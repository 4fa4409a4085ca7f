#include "docs/space.h"

#include "attach/text.h"
#include "base/strings.h"

namespace kelto::docs {
namespace {

// Length of the white-space character at s[i], or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return attach::IsSpace(c) ? 1 : 0;
  char32_t r;
  size_t n = base::DecodeRune(s, i, &r);
  return n != 0 && attach::IsSpace(r) ? n : 0;
}

// Length of the character at s[i] that is no white space (an invalid byte
// counts as one character).
size_t OtherAt(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  char32_t r;
  size_t n = base::DecodeRune(s, i, &r);
  return n == 0 ? 1 : n;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

// Start of the white-space character that ends s[0, end), or end when the
// character there is no space.
size_t SpaceBefore(std::string_view s, size_t end) {
  size_t start = end - 1;
  // Step back over continuation bytes to the start of the last character.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t n = SpaceAt(s, start);
  return n == end - start ? start : end;
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = SpaceBefore(s, end);
    if (start == end) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t') return TrimLeftSpace(s).empty();
  }
  return true;
}

size_t CountWords(std::string_view s, size_t max) {
  size_t words = 0;
  size_t i = 0;
  while (i < s.size() && words <= max) {
    while (i < s.size()) {
      size_t n = SpaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    if (i == s.size()) break;
    ++words;
    while (i < s.size() && SpaceAt(s, i) == 0) i += OtherAt(s, i);
  }
  return words;
}

}  // namespace kelto::docs
