#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kelto::base {

// An instant with nanosecond precision that can also hold the zero time
// (0001-01-01T00:00:00Z), which std::chrono's nanosecond clocks cannot.
// `offset_seconds` is the zone offset to show it in (0 = UTC).
struct Time {
  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nanos = 0);
  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  Time UTC() const { return {unix_seconds, nanos, 0}; }
  // The same instant in the machine's local zone.
  Time Local() const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  int64_t UnixNanos() const { return unix_seconds * 1000000000LL + nanos; }

  bool operator==(const Time& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = unix_seconds <=> o.unix_seconds; c != 0) return c;
    return nanos <=> o.nanos;
  }
};

// RFC 3339 with the time's own offset ("Z" for UTC): "2024-05-01T10:00:00Z".
std::string FormatRFC3339(const Time& t);
// RFC 3339 with nanoseconds, trailing zeros dropped: "2024-05-01T10:00:00.5Z".
std::string FormatRFC3339Nano(const Time& t);
// Parses both forms above (any offset, fractional seconds optional).
Result<Time> ParseRFC3339(std::string_view s);
// strftime-like layout in the time's own offset, e.g. "%Y-%m-%d %H:%M".
std::string FormatTime(const Time& t, const char* layout);

}  // namespace kelto::base
