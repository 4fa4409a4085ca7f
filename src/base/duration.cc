/*
 * Formats and parses nanosecond durations as text. FormatDuration fills a fixed buffer from its
 * end backwards: first the unit suffix, then the fraction from FmtFrac, then whole digits from
 * FmtInt, and from one second up also minutes and hours. ParseDuration reads number-and-unit pairs
 * and adds their nanoseconds into an unsigned total, checking it against 2^63. RoundDuration
 * rounds to a multiple of a unit, and CompactDuration uses it to drop detail below a millisecond
 * before formatting.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"
#include "base/round.h"

namespace kelto::base {
namespace {

// Writes the fraction of v/10^prec into buf ending at w, dropping trailing
// zeros; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Zero digits are skipped until the first non-zero one from the low end, which drops trailing
  // zeros: v=1500000 with prec 6 writes ".5" and leaves rest 1, giving "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned copy gives the magnitude even for the most negative count, whose
  // magnitude 2^63 fits in uint64.
  if (neg) u = -u;
  // Below a second a single unit is used: ns with no fraction, µs with 3 fraction digits, ms with
  // 6.
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 's';
      w--;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µs": the micro sign is two bytes in UTF-8.
      buf[w] = 's';
      w -= 2;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 's';
      w--;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // Example: 5400e9 ns has no fraction and leaves 5400 s, written as "0s", then 90 minutes as
    // "30m", then "1h", giving "1h30m0s".
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The longest result, -2^63 ns as "-2562047h47m16.854775808s", is 25 bytes, within the 32-byte
  // buffer.
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig), Code::kInvalid); };
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A signed or unsigned "0" is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // The bound keeps v*10+9 from wrapping; the remaining digits are still consumed before the
      // error is returned.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
    }
    if (overflow) return invalid();
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Fraction digits past what fits are skipped, and scale stops growing with them, so extra
        // precision is cut off rather than refused.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          f = f * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
      post = fl != s.size();
    }
    // Rejects a lone "." as in ".s", while ".5s" and "5.s" are accepted.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig), Code::kInvalid);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else
      return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig),
                  Code::kInvalid);
    // The limit is 2^63 rather than the int64 maximum, so the magnitude of the most negative
    // duration can be built.
    if (v > (1ULL << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Example: "1.5s" has v=1, f=5, scale=10 and unit 1e9, giving 1e9 + 5*1e8 = 1.5e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (1ULL << 63)) return invalid();
    }
    total += v;
    if (total > (1ULL << 63)) return invalid();
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  // A positive total must fit in int64, which is one less than the magnitude a negative total may
  // reach.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Duration RoundDuration(Duration d, Duration unit) {
  const int64_t n = d.count(), u = unit.count();
  if (u <= 0) return d;
  // r is the size of the remainder and down cuts toward zero; a tie rounds away from zero.
  // Example: n=-2500, u=1000 gives r=500 and down=-2000, and since r+r==u the result is -3000.
  int64_t r = n % u;
  if (r < 0) r = -r;
  const int64_t down = n < 0 ? n + r : n - r;
  if (r + r < u) return Duration(down);
  return Duration(n < 0 ? down - u : down + u);
}

std::string CompactDuration(Duration d) {
  // Example: 1234567 ns rounds to 1235000 ns and prints "1.235ms".
  return FormatDuration(RoundDuration(d, std::chrono::milliseconds(1)));
}

}  // namespace kelto::base
