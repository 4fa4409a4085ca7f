/*
 * UTF-8 and byte-string helpers. DecodeRune is the shared decoder: quoting, case mapping, white
 * space, counting and validation walk text rune by rune through it, and each treats a return of 0
 * as one invalid byte to copy, escape, count or replace. Case mapping beyond ASCII uses the C
 * library tables of a "C.UTF-8" locale created once on first use and shared by LowerRune,
 * UpperRune and MapCase. Trimming, splitting, hex, base64, percent encoding and number formatting
 * work on bytes without decoding.
 */
#include "base/strings.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace kelto::base {
namespace {

// Runes shown as escapes: controls, separators other than ' ', format
// characters, private use and non-characters.
bool IsPrintRune(char32_t r) {
  // C0 controls and DEL.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // C1 controls, and U+00A0, a space other than ' '.
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  // The Unicode spaces other than ' ' (U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000), together
  // with the zero-width, line and paragraph separator, and direction and invisible-operator
  // characters that lie beside them.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000)
    return false;
  if (r == 0x061C || r == 0x180E || r == 0xFEFF) return false;
  // The other format characters.
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F || r == 0x0890 || r == 0x0891 ||
      r == 0x08E2 || r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  // The private use area of the Basic Multilingual Plane.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masking with 0xFFFE matches the last two code points of every plane, U+FFFE, U+FFFF, U+1FFFE
  // and so on up to U+10FFFF, with one test.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  // Plane 14 and the private use planes 15 and 16.
  if (r >= 0xE0000) return false;
  return true;
}

// Appends `s` with the escapes of the %q form; with `quotes` also `"` and
// `\` are escaped.
void AppendEscaped(std::string* out, std::string_view s, bool quotes) {
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // An invalid byte is written with its own value and the scan moves on by one byte, so the byte
    // after it can still begin a rune.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      *out += buf;
      ++i;
      continue;
    }
    switch (r) {
      // `"` and `\` are escaped only in Quote's form; EscapeUnprintable passes them through.
      case '"':
        *out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        *out += quotes ? "\\\\" : "\\";
        break;
      case '\a':
        *out += "\\a";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\v':
        *out += "\\v";
        break;
      default:
        // A printable rune is copied as its original bytes, not re-encoded.
        if (IsPrintRune(r)) {
          out->append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          *out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          *out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          *out += buf;
        }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // Two extra bytes hold the quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(&out, s, true);
  out.push_back('"');
  return out;
}

bool Printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0 || !IsPrintRune(r)) return false;
    i += n;
  }
  return true;
}

std::string EscapeUnprintable(std::string_view s) {
  // Text with nothing to escape is returned as a plain copy.
  if (Printable(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscaped(&out, s, false);
  return out;
}

namespace {
// ASCII white space only, used by TrimSpace and Fields; multi-byte spaces such as U+00A0 stay.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void AppendRune(std::string* out, char32_t r) {
  // The byte count follows the size of the rune: one below 0x80, two below 0x800, three below
  // 0x10000, else four. U+00E9 gives 0xC3 0xA9.
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// The C library's case tables for all of Unicode come with its UTF-8
// locale; without it only ASCII letters change.
locale_t Utf8Locale() {
  // Made once, even with several threads, and kept for the life of the process; if newlocale fails
  // it stays the null locale_t and LowerRune and UpperRune return runes above ASCII unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8;
}

enum class Case { kLower, kUpper };

// `s` with every character mapped to `to`'s case. Blocks of plain ASCII are
// mapped in a small buffer without decoding (the loop vectorises); a block
// that holds any other byte goes rune by rune.
std::string MapCase(std::string_view s, Case to) {
  constexpr size_t kBlock = 4096;
  // The first letter of the range that changes: 'A'..'Z' when lowering.
  const unsigned char first = to == Case::kLower ? 'A' : 'a';
  std::string out;
  out.reserve(s.size());
  char buf[kBlock];
  size_t i = 0;
  while (i < s.size()) {
    const size_t end = std::min(s.size(), i + kBlock);
    unsigned char any = 0;
    // OR-ing every byte of the block leaves the top bit set if any byte is not ASCII, so one test
    // picks the path.
    for (size_t k = i; k < end; ++k) any |= static_cast<unsigned char>(s[k]);
    if (any < 0x80) {
      for (size_t k = i; k < end; ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        // The unsigned subtraction wraps bytes below `first` to large values, so one comparison
        // tests the 26-letter range; XOR 0x20 flips case ('G' 0x47 becomes 'g' 0x67).
        buf[k - i] = static_cast<char>(static_cast<unsigned char>(c - first) < 26 ? c ^ 0x20 : c);
      }
      out.append(buf, end - i);
      i = end;
      continue;
    }
    // A rune may run past the block's end; the next block starts after it.
    while (i < end) {
      char32_t r;
      size_t n = DecodeRune(s, i, &r);
      if (n == 0) {
        // Invalid bytes are copied as they are.
        out += s[i++];
        continue;
      }
      // The mapped rune is re-encoded because its UTF-8 form can differ in length from the
      // original's.
      AppendRune(&out, to == Case::kLower ? LowerRune(r) : UpperRune(r));
      i += n;
    }
  }
  return out;
}

// The length of the white space rune that ends `s`, or 0. Every multi-byte
// white space rune begins with a lead byte (never a continuation byte), so
// reading from the end agrees with decoding from the start.
size_t SpaceSuffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t back) { return static_cast<unsigned char>(s[s.size() - back]); };
  if (b(1) < 0x80) return IsSpaceRune(b(1)) ? 1 : 0;
  // U+0085 and U+00A0 are the only two-byte white space runes, encoded C2 85 and C2 A0.
  if (s.size() >= 2 && b(2) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    char32_t r;
    // Every other multi-byte white space rune lies between U+1680 and U+3000, all three bytes
    // long, so decoding the last three bytes is enough.
    if (DecodeRune(s, s.size() - 3, &r) == 3 && IsSpaceRune(r)) return 3;
  }
  return 0;
}

}  // namespace

char32_t LowerRune(char32_t r) {
  // ASCII is mapped directly, so it works even without the locale.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  const locale_t utf8 = Utf8Locale();
  if (utf8 == locale_t{}) return r;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), utf8));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  const locale_t utf8 = Utf8Locale();
  if (utf8 == locale_t{}) return r;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), utf8));
}

// Folding uses the same mapping as LowerCase.
std::string FoldCase(std::string_view s) { return MapCase(s, Case::kLower); }
std::string LowerCase(std::string_view s) { return MapCase(s, Case::kLower); }
std::string UpperCase(std::string_view s) { return MapCase(s, Case::kUpper); }

bool IsSpaceRune(char32_t r) {
  // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

size_t CountWords(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    const bool space = n != 0 && IsSpaceRune(r);
    i += n == 0 ? 1 : n;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, 0, &r);
    // Leading space is removed by decoding forward; an invalid byte stops it.
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (size_t n = SpaceSuffix(s)) s.remove_suffix(n);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator splits into single bytes, not runes; with an empty `s` this gives no
    // element.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The text after the last separator is always added, so "a," gives {"a", ""} and "" gives
      // {""}.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // The search resumes after the separator, so matches never overlap: "aaa" split at "aa" gives
    // {"", "a"}.
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Only ASCII white space separates, and empty runs are skipped: "  a  b " gives {"a", "b"}.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` leaves the text unchanged rather than matching at every position.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Replacement goes left to right without overlap: replacing "aa" with "b" in "aaa" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first, in either case: "4F" and "4f" both give the byte 0x4F.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

namespace {

// `text` with every byte but the unreserved ones and those of `keep` written
// as "%XX", and a space as "+" when `space` says so.
std::string PercentEncode(std::string_view text, std::string_view keep, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // A NUL byte is always encoded, even if `keep` were to hold one.
    if (unreserved || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      out.push_back('+');
    } else {
      // Upper-case hex: '/' becomes "%2F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text, SpaceAs space) {
  return PercentEncode(text, "", space);
}

std::string PathEscape(std::string_view segment) {
  // '/' is not kept, so "a/b" becomes "a%2Fb" and stays one segment.
  return PercentEncode(segment, "$&+:=@", SpaceAs::kPercent);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for every started group of three bytes: 5 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes into kB64.
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" gives "TQ==",
  // "Ma" gives "TWE=".
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

// Each byte's six bits in base64, or 64 for a byte outside the alphabet.
constexpr std::array<uint8_t, 256> kB64Values = [] {
  std::array<uint8_t, 256> t{};
  // 64 marks every byte outside the alphabet, '=' included; the table is built at compile time
  // from kB64.
  t.fill(64);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
  return t;
}();

}  // namespace

bool Base64DecodeAppend(std::string_view text, std::string* out) {
  // Unpadded base64, whose length is not a multiple of 4, is refused.
  if (text.size() % 4) return false;
  const size_t start = out->size();
  // Room for three bytes per group is made first and filled through a raw pointer; padding then
  // shrinks the string by one or two bytes.
  out->resize(start + text.size() / 4 * 3);
  char* to = out->data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  for (size_t g = 0; g < groups; ++g, in += 4) {
    uint32_t a = kB64Values[in[0]], b = kB64Values[in[1]], c = kB64Values[in[2]],
             d = kB64Values[in[3]];
    // The OR of the four values stays below 64 only if every character is in the alphabet, so one
    // test finds ordinary groups.
    if ((a | b | c | d) < 64) {
      uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
      *to++ = static_cast<char>(n >> 16);
      *to++ = static_cast<char>((n >> 8) & 255);
      *to++ = static_cast<char>(n & 255);
      continue;
    }
    // Padding: "xx==" or "xxx=", in the last group only.
    if (g + 1 != groups || a > 63 || b > 63 || d != 64 || in[3] != '=') return false;
    uint32_t n = (a << 18) | (b << 12);
    *to++ = static_cast<char>(n >> 16);
    // "xx==" carries one byte.
    if (in[2] == '=') {
      out->resize(out->size() - 2);
    } else {
      // "xxx=" needs a valid third character and carries two bytes.
      if (c > 63) return false;
      n |= c << 6;
      *to++ = static_cast<char>((n >> 8) & 255);
      out->resize(out->size() - 1);
    }
  }
  return true;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (!Base64DecodeAppend(text, &out)) return std::nullopt;
  return out;
}

std::string HumanSize(int64_t bytes) {
  char buf[64];
  // Counts below 1024, negative ones included, are written as plain bytes.
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    return buf;
  }
  static constexpr char kUnits[] = "KMGTPE";
  int64_t div = 1024;
  int exp = 0;
  // The unit rises while the quotient is still 1024 or more: 1536 gives "1.5 KB", 5 GiB gives "5.0
  // GB", and 1048575 stays in KB as "1024.0 KB".
  for (int64_t n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  // "%.1f" rounds halves to even on the exact binary value.
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div),
                kUnits[exp]);
  return buf;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // An invalid byte counts as one character and moves on by one byte.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Width counts runes, not terminal columns.
  if (size_t chars = RuneCount(s); chars < width) out.append(width - chars, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  std::string out;
  if (size_t chars = RuneCount(s); chars < width) out.append(width - chars, ' ');
  out += s;
  return out;
}

size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  // `s[i]` is read unchecked, so `i` must be below `s.size()`.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t n;
  char32_t r, min;
  // The lead byte's high bits give the length; continuation bytes (10xxxxxx) and bytes F8 to FF
  // fall to the last branch.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms (C0 80 decodes to 0, below 0x80), as well as values above
  // U+10FFFF and the surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      if (!in_bad) out += "\uFFFD";
      in_bad = true;
      ++i;
      continue;
    }
    // A valid rune ends the run, so separate bad runs each get their own U+FFFD.
    in_bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v;
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  if (*b == '+') {
    ++b;
    // std::from_chars takes no leading '+', so it is skipped here; "+" alone and "+-5", which
    // from_chars would read as negative, are refused.
    if (s.size() < 2 || s[1] == '-') return std::nullopt;
  }
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // Trailing text and values outside int64_t (result_out_of_range) both give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v;
  if (s.empty()) return std::nullopt;
  // No sign is accepted: from_chars for an unsigned type refuses both '+' and '-'.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = 1024 * 1024;
  // MiB is tried first because every multiple of 1 MiB is also one of 1 KiB: 2097152 gives "2
  // MiB", 3072 "3 KiB", and 0 and negative counts fall to bytes.
  if (n > 0 && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n > 0 && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
  return fmt::format("{} bytes", n);
}

}  // namespace kelto::base
