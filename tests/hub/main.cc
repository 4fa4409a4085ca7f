// The Hub tests' main: the binary starts itself again in a user, network
// and mount namespace of its own (`unshare --user --map-root-user --net
// --mount`) with its loopback interface up, so that the publisher's host
// stand-in binds 127.0.0.x:443 without privileges and parallel test runs
// never meet. Where the namespace cannot be made, the run fails with
// unshare's own message.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kInside[] = "KELTO_HUB_TEST_NAMESPACE";

int BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct ifreq req {};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int err = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    err = errno;
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInside) == nullptr) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    self[n] = '\0';
    ::setenv(kInside, "1", 1);
    std::vector<const char*> args = {"unshare", "--user", "--map-root-user", "--net", "--mount",
                                     "--",      self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(args.data()));
    std::fprintf(stderr, "test_hub: cannot start unshare: %s\n", std::strerror(errno));
    return 1;
  }
  if (int err = BringLoopbackUp(); err != 0) {
    std::fprintf(stderr, "test_hub: cannot bring up the namespace's loopback: %s\n",
                 std::strerror(err));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
