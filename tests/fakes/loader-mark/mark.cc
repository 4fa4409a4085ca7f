// A library that leaves a mark when it is loaded into a process that has
// no system call filter yet: code that runs before confinement. Loaded by
// the loader's variables (LD_PRELOAD, LD_AUDIT, or LD_LIBRARY_PATH, built
// under the name of a library every program of this build needs), it looks
// at the Seccomp line of /proc/self/status; when that reads 0 and
// LOADER_MARK_DIR is set, it writes LOADER_MARK_DIR/mark-<pid> holding the
// process's command line. A process that is filtered (confined unit code
// that set the variable for its own program) leaves none. Only system calls
// and the C library: it runs before anything else of its process.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether this process has no seccomp filter: its status says "Seccomp:\t0".
bool Unfiltered() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nSeccomp:");
  if (at == nullptr) return false;
  at += std::strlen("\nSeccomp:");
  while (*at == ' ' || *at == '\t') ++at;
  return at[0] == '0' && at[1] == '\n';
}

__attribute__((constructor)) void Mark() {
  const char* dir = std::getenv("LOADER_MARK_DIR");
  if (dir == nullptr || !Unfiltered()) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/mark-%d", dir, static_cast<int>(::getpid()));
  int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  int in = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  char buf[4096];
  ssize_t n = in >= 0 ? ::read(in, buf, sizeof buf) : 0;
  if (n > 0) (void)!::write(out, buf, static_cast<size_t>(n));
  if (in >= 0) ::close(in);
  ::close(out);
}

}  // namespace

// An audit library's entry (LD_AUDIT): loaded, it leaves its mark too.
extern "C" __attribute__((visibility("default"))) unsigned int la_version(unsigned int version) {
  Mark();
  return version;
}
