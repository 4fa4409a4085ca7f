#pragma once

// A loopback server whose one file never finishes arriving: a few bytes
// every 50 ms, for as long as the client stays or until the server goes.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kelto::testing {

class SlowDownload {
 public:
  SlowDownload();
  ~SlowDownload();
  SlowDownload(const SlowDownload&) = delete;
  SlowDownload& operator=(const SlowDownload&) = delete;

  // The file's address: http://127.0.0.1:<port>/model.gguf.
  std::string URL() const;
  // Waits up to `d` for the first bytes to go out.
  bool WaitStarted(std::chrono::milliseconds d) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> sent_{0};
};

// Files under `dir` (at any depth) whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix);

}  // namespace kelto::testing
