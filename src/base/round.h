#pragma once

#include <string>

#include "base/duration.h"

namespace kelto::base {

// `d` rounded to a multiple of `unit` (above zero), halves away from zero:
// 1.2345s to the millisecond is 1.235s.
Duration RoundDuration(Duration d, Duration unit);

// `d` rounded to the millisecond, in the canonical form ("1.235s", "350ms",
// "0s"): how the time a stage or an agent took is shown.
std::string CompactDuration(Duration d);

}  // namespace kelto::base
