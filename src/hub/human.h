#pragma once

// Byte counts as Hub messages and the studio write them.

#include <cstdint>
#include <string>

namespace kelto::hub {

// "2.5 GiB" (one decimal) from 2^30 up, "16 MiB" from 2^20, "512 B" below
// 1024 (negative counts too), "1 KiB" otherwise; whole numbers round to
// the nearest, an exact half to the even neighbour (1,536 and 2,560 both
// give "2 KiB").
std::string Human(int64_t n);

}  // namespace kelto::hub
