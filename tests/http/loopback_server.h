#pragma once

// A cpp-httplib server on 127.0.0.1 and a free port, running on its own
// thread for the life of the object.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include "testing/testing.h"

namespace kelto::testing {

template <typename ServerT = httplib::Server>
class LoopbackServer {
 public:
  template <typename... Args>
  explicit LoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    // One request per connection, so that stopping never waits for an idle
    // kept-alive connection to time out.
    server_.set_keep_alive_max_count(1);
  }
  ~LoopbackServer() { Stop(); }

  ServerT& server() { return server_; }

  // Binds to a free port and serves in the background.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string URL(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  ServerT server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kelto::testing
