// Preloaded (LD_PRELOAD) into a program that confines itself and then reads
// its request from standard input: the program's first read of standard
// input tries to send one datagram to 127.0.0.1:$PROBE_UDP and reports
// "udp=ok", "udp=refused" (EACCES or EPERM) or "udp=<errno name>" as a line
// on standard error, then reads as asked.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string SendOne() {
  const char* port = std::getenv("PROBE_UDP");
  if (port == nullptr) return "no-port";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    ssize_t n = ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    err = errno;
    ::close(fd);
    if (n == 5) return "ok";
  }
  if (err == EACCES || err == EPERM) return "refused";
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : std::to_string(err);
}

bool probed = false;

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  using ReadFn = ssize_t (*)(int, void*, size_t);
  static ReadFn real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  if (fd == 0 && !probed) {
    probed = true;
    int saved = errno;
    std::string line = "udp=" + SendOne() + "\n";
    (void)!::write(2, line.data(), line.size());
    errno = saved;
  }
  return real(fd, buf, n);
}
