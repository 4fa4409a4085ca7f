/*
 * Reports the build target's operating system and architecture, chosen by compiler macros at
 * compile time, and the machine's host name.
 */
#include "platform/host.h"

#include <unistd.h>

namespace kelto::platform {

std::string HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string HostName() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the result is NUL-terminated even when
  // the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace kelto::platform
