#pragma once

// The operating system's cryptographically secure random source.

#include <cstddef>

#include "base/error.h"

namespace kelto::platform {

// Fills `size` bytes at `out` from the kernel's random source (getrandom(2)
// on Linux, blocking only until the source has been seeded once after
// boot). Fails only when the source is unavailable ("random source: ...").
base::Status FillRandom(void* out, size_t size);

}  // namespace kelto::platform
