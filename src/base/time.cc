/*
 * Converts between Time values and calendar text: RFC 3339 or strftime-style output, and RFC 3339
 * parsing. Every formatter first shifts the instant by offset_seconds and splits it into civil
 * fields through SplitTime and CivilFromDays, so the text shows the time's own zone. ParseRFC3339
 * goes the other way through DaysFromCivil and subtracts the offset, so unix_seconds is always
 * counted from UTC. Add and Sub work on seconds plus nanoseconds and leave the offset as it was.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "base/strings.h"

namespace kelto::base {
namespace {

// Days since 1970-01-01 from a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day falls at the end of
  // the year and no earlier month length varies. Trace for 1970-01-01: y becomes 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysIn(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // Only February changes in a leap year; month must be 1..12, which ParseRFC3339 checks before
  // calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CivilFields {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

CivilFields SplitTime(const Time& t) {
  // The offset is added first, so the fields are wall-clock time in the time's own zone. FloorDiv
  // keeps secs within 0..86399 before 1970 too: local −1 gives day −1 and 86399 s, i.e.
  // 1969-12-31T23:59:59.
  int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  CivilFields f;
  CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<unsigned>(secs / 3600);
  f.minute = static_cast<unsigned>(secs / 60 % 60);
  f.second = static_cast<unsigned>(secs % 60);
  return f;
}

std::string Zone(const Time& t) {
  if (t.offset_seconds == 0) return "Z";
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[32];
  // The sign is written apart, and hours and minutes come from the absolute value: −19800 s gives
  // "-05:30".
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600 % 100, off / 60 % 60);
  return buf;
}

std::string Format(const Time& t, bool nanos) {
  CivilFields f = SplitTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(f.year),
                f.month, f.day, f.hour, f.minute, f.second);
  std::string out = buf;
  if (nanos && t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string fs = frac;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + Zone(t);
}

}  // namespace

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::FromUnix(int64_t sec, int32_t nanos) { return Time{sec, nanos, 0}; }

Time Time::Local() const {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tmv;
  if (localtime_r(&tt, &tmv) == nullptr) return *this;
  // tm_gmtoff is the local zone's offset at that instant; if localtime_r fails, the time comes
  // back with its offset unchanged.
  return Time{unix_seconds, nanos, static_cast<int32_t>(tmv.tm_gmtoff)};
}

Time Time::Add(Duration d) const {
  // The remainder of a negative duration is negative, and FloorDiv carries it into the seconds.
  // Half a second plus −0.7 s: total is −200000000, so one second is borrowed and nanos become
  // 800000000.
  int64_t total = static_cast<int64_t>(nanos) + d.count() % 1000000000LL;
  int64_t sec = unix_seconds + d.count() / 1000000000LL + FloorDiv(total, 1000000000LL);
  total -= FloorDiv(total, 1000000000LL) * 1000000000LL;
  return Time{sec, static_cast<int32_t>(total), offset_seconds};
}

Duration Time::Sub(const Time& other) const {
  // Spans beyond about 292 years do not fit: they stop at the largest or
  // smallest duration instead of wrapping around.
  int64_t ns;
  if (__builtin_mul_overflow(unix_seconds - other.unix_seconds, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nanos - other.nanos), &ns)) {
    return *this < other ? Duration::min() : Duration::max();
  }
  return Duration(ns);
}

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

std::string FormatTime(const Time& t, const char* layout) {
  CivilFields f = SplitTime(t);
  struct tm tmv = {};
  tmv.tm_year = static_cast<int>(f.year - 1900);
  tmv.tm_mon = static_cast<int>(f.month) - 1;
  tmv.tm_mday = static_cast<int>(f.day);
  tmv.tm_hour = static_cast<int>(f.hour);
  tmv.tm_min = static_cast<int>(f.minute);
  tmv.tm_sec = static_cast<int>(f.second);
  // strftime writes the year without padding ("99"); years take four
  // digits here, as in RFC 3339 ("0099").
  std::string spec;
  for (const char* p = layout; *p != '\0'; ++p) {
    // A "%Y" is replaced by the padded year; any other "%x" pair, "%%" included, is copied whole,
    // so "%%Y" stays a literal "%Y".
    if (p[0] == '%' && p[1] == 'Y') {
      spec += f.year < 0 ? fmt::format("-{:04}", -f.year) : fmt::format("{:04}", f.year);
      ++p;
    } else if (p[0] == '%' && p[1] != '\0') {
      spec.append(p, 2);
      ++p;
    } else {
      spec.push_back(*p);
    }
  }
  char buf[128];
  // strftime returns 0 when the result and its terminator do not fit in 128 bytes, so such a
  // layout yields an empty string.
  size_t n = strftime(buf, sizeof buf, spec.c_str(), &tmv);
  return std::string(buf, n);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail("parsing time " + Quote(s) + " as RFC 3339: invalid format", Code::kInvalid);
  };
  auto num = [&](size_t pos, size_t len, unsigned* out) {
    if (pos + len > s.size()) return false;
    unsigned v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *out = v;
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  // num checks bounds itself, so it may run before the size check; 20 characters is the shortest
  // form, the 19 of date and time plus "Z".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se))
    return bad();
  // Days are checked against the real month length, so "2023-02-29" fails; a leap second (60) is
  // rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t frac = 0;
    int digits = 0;
    // Digits after the ninth are read but dropped, truncating to nanoseconds; fewer digits are
    // padded, so ".5" becomes 500000000.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
    nanos = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, mo, d);
  // The offset is subtracted to reach UTC: "10:00:00+02:00" is stored as 08:00 UTC, with +02:00
  // kept for display.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{sec, nanos, offset};
}

}  // namespace kelto::base
