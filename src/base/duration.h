#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::base {

// A span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

// Parses "1h30m", "1.5s", "350ms", "-2m", "0": decimal numbers each with a
// unit h, m, s, ms, us (µs), ns; a bare number other than 0 is refused.
// Errors read "time: invalid duration \"x\"" and the like.
Result<Duration> ParseDuration(std::string_view s);

// The canonical form: "5m0s", "1h2m3s", "1.5s", "350ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace kelto::base
