#include "hub/human.h"

#include <cstdio>

namespace kelto::hub {

std::string Human(int64_t n) {
  // printf rounds the exact binary value, an exact half to even.
  char buf[64];
  double d = static_cast<double>(n);
  if (n >= (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", d / (1 << 30));
  } else if (n >= (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.0f MiB", d / (1 << 20));
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KiB", d / 1024);
  }
  return buf;
}

}  // namespace kelto::hub
