#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kelto::platform {

base::Status FillRandom(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Requests over 256 bytes may come back short, and a signal may cut one.
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("random source: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kelto::platform
