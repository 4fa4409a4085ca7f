#pragma once

// A router served in this process on a free loopback port through the real
// server module, and raw exchanges with it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "httpd/guard.h"
#include "httpd/httpd.h"
#include "httpd/router.h"
#include "testing/testing.h"

namespace kelto::httpd {

struct ServedOptions {
  int threads = 64;
  int header_timeout_sec = 5;
  int max_connections = 512;
  // When set, the router sits behind the guard and this token, as the
  // servers of the program put theirs.
  std::optional<std::string> token;
};

// A router served on a free loopback port for the life of the object.
class Served {
 public:
  explicit Served(Router router, ServedOptions o = {}) : router_(std::move(router)) {
    auto made = NewHttpd();
    EXPECT_TRUE(made) << made.error().message();
    httpd_ = std::move(*made);
    std::string why;
    port_ = httpd_->Bind("127.0.0.1", 0, &why);
    EXPECT_GT(port_, 0) << why;
    if (o.token) {
      options_ = Protected(router_, "127.0.0.1:" + std::to_string(port_), *o.token, {});
    } else {
      options_.max_body = router_.LargestBody();
      options_.admit = [this](const HttpRequest& req, HttpResponse& res, uint64_t* max) {
        return router_.Admit(req, res, max);
      };
      options_.handle = [this](HttpRequest& req, HttpResponse& res) { router_.Dispatch(req, res); };
    }
    options_.threads = o.threads;
    options_.header_timeout_sec = o.header_timeout_sec;
    options_.max_connections = o.max_connections;
    thread_ = std::thread([this] { listened_ = httpd_->Listen(*ctx_, options_); });
  }
  Served(Router router, int threads, int header_timeout_sec = 5, int max_connections = 512)
      : Served(std::move(router), ServedOptions{threads, header_timeout_sec, max_connections, {}}) {
  }
  ~Served() { Stop(); }
  void Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  bool listened() const { return listened_; }

 private:
  Router router_;
  std::unique_ptr<Httpd> httpd_;
  HttpdOptions options_;
  base::ContextPtr ctx_ = base::Context::Background()->WithCancel();
  std::thread thread_;
  int port_ = 0;
  bool listened_ = false;
};

// This process's open descriptors of TCP sockets whose local port is
// `local_port`: a server's listener and its side of each connection,
// duplicates included.
inline int DescriptorsOnPort(int local_port) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    int port = -1;
    if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6)
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (port == local_port) ++n;
  }
  return n;
}

// A new connection to the loopback `port`, or -1.
inline int Connect(int port) { return kelto::testing::ConnectLoopback(port); }

// Reads from `fd` until the server closes the connection or nothing more
// comes for `wait`; gives what came, and in `*closed` whether the server
// closed it.
inline std::string ReadUntilQuiet(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  std::string got;
  char buf[65536];
  if (closed != nullptr) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `request` on a new connection and gives what the server answers
// within `wait` (it may close the connection or keep it open).
inline std::string Exchange(int port, const std::string& request, std::chrono::milliseconds wait) {
  const int fd = Connect(port);
  if (fd < 0) return "connect failed";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadUntilQuiet(fd, wait);
  ::close(fd);
  return got;
}

}  // namespace kelto::httpd
