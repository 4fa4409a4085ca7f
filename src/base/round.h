#pragma once

#include "base/duration.h"

namespace kelto::base {

// `d` rounded to a multiple of `unit` (above zero), halves away from zero:
// 1.2345s to the millisecond is 1.235s.
Duration RoundDuration(Duration d, Duration unit);

}  // namespace kelto::base
