#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kelto::base {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool IsDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Whether a number the parser found out of range is too large (rather than
// too small): the position of its first significant digit, in digits of its
// base scaled to the exponent's unit, plus the exponent. `text` is the
// matched mantissa and exponent, without sign or "0x".
bool TooLarge(std::string_view text, bool hex) {
  char exp_mark = hex ? 'p' : 'e';
  int64_t digit_weight = hex ? 4 : 1;  // a hex digit is four binary places
  size_t i = 0;
  int64_t int_digits = 0, leading_zeros = 0;
  bool significant = false;
  while (i < text.size() && IsDigit(text[i], hex)) {
    if (text[i] != '0') significant = true;
    if (significant) ++int_digits;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i], hex) && int_digits == 0 && text[i] == '0') {
      ++leading_zeros;
      ++i;
    }
  }
  while (i < text.size() && (text[i] | 0x20) != exp_mark) ++i;
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  int64_t magnitude = int_digits > 0 ? int_digits * digit_weight : -leading_zeros * digit_weight;
  return magnitude + exponent > 0;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFoldAscii(text, "inf") || EqualFoldAscii(text, "infinity")) {
    return negative ? -kInf : kInf;
  }
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  // The parser below also takes words (nan, inf) and a minus sign: only a
  // digit or a point may start what it is given.
  if (!IsDigit(text[0], hex) && text[0] != '.') return std::nullopt;
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (TooLarge(text, hex)) return std::nullopt;
    v = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (std::isnan(v)) return std::nullopt;
  return negative ? -v : v;
}

std::optional<double> ParsePercent(std::string_view text) {
  std::optional<double> v = ParseFloat(text);
  if (!v || !(*v >= 0 && *v <= 100)) return std::nullopt;
  return *v == 0 ? 0.0 : *v;  // -0 reads as 0
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) return sci;
  return FormatFloatPlain(v);
}

std::string FormatFloatPlain(double v) {
  if (!std::isfinite(v)) return FormatFloatG(v);
  // The longest shortest fixed form: a subnormal's 324 places after the
  // point, or the 309 digits of the largest double.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return FormatFloatG(v);
  return std::string(buf, end);
}

}  // namespace kelto::base
