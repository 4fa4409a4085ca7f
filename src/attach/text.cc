/*
 * Builds the comparison form of quotes and lines. Normalize strips the outer white space, one
 * trailing ellipsis, then one trailing "...", and any quote marks. It then re-encodes the rest
 * rune by rune: each white-space run becomes one space, and each rune is lowered and written back
 * as UTF-8. Lowering uses a C.UTF-8 locale that is made once and only read afterwards. Bytes that
 * do not decode are copied through unchanged.
 */
#include "attach/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/strings.h"

namespace kelto::attach {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
// Characters trimmed from both ends of a quote: " ' ` “ ” ‘ ’ and space.
constexpr std::string_view kQuoteMarks[] = {
    "\"", "'", "`", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98", "\xE2\x80\x99", " "};

// Unicode case mapping comes with the C.UTF-8 locale; without it only ASCII
// letters are lowered.
locale_t CaseLocale() {
  // A function-local static is initialised once, even under concurrent first calls; when newlocale
  // fails it holds (locale_t)0, which Lower checks.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Writes a scalar value as 1 to 4 UTF-8 bytes chosen by its range; for example U+00E9 gives 0xC3
// 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t Lower(char32_t r) {
  // ASCII is lowered without the locale, so it works even when C.UTF-8 is missing.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(0)) return r;
  char32_t l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  // Keep the mapping inside valid scalar values.
  return (l > 0x10FFFF || (l >= 0xD800 && l <= 0xDFFF)) ? r : l;
}

std::string_view TrimQuoteMarks(std::string_view s) {
  // Passes repeat until nothing is removed, so nested marks peel off in any order: “ 'x' ” loses
  // “, ”, the spaces, then both ' on the next pass, leaving x.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::string_view mark : kQuoteMarks) {
      if (s.starts_with(mark)) {
        s.remove_prefix(mark.size());
        changed = true;
      }
      if (s.ends_with(mark)) {
        s.remove_suffix(mark.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

bool IsSpace(char32_t r) { return base::IsSpaceRune(r); }

std::string_view TrimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

std::string Normalize(std::string_view s) {
  // Trimming first lets "quote… " still lose its ellipsis; "x...…" loses both, leaving x.
  s = TrimSpace(s);
  if (s.ends_with(kEllipsis)) s.remove_suffix(kEllipsis.size());
  if (s.ends_with("...")) s.remove_suffix(3);
  s = TrimQuoteMarks(s);
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    // Clearing in_space means white space after an undecodable byte still yields one space.
    if (n == 0) {  // not UTF-8: kept as it is
      out.push_back(s[i]);
      in_space = false;
      ++i;
      continue;
    }
    i += n;
    if (IsSpace(r)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    AppendRune(out, Lower(r));
  }
  return out;
}

}  // namespace kelto::attach
