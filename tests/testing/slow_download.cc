/*
 * Serves one loopback file that never completes: the handler announces 1 GiB but writes 1024-byte
 * pieces every 50 ms, counting the bytes sent so a test can wait for the download to begin. The
 * server runs on its own thread. The destructor raises stopping_ before stop(), so the writing
 * loop ends and the join can return.
 */
#include "testing/slow_download.h"

#include <httplib.h>

#include <filesystem>

namespace kelto::testing {

SlowDownload::SlowDownload() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection, so a connection carries only this download and closes after it.
  server_->set_keep_alive_max_count(1);
  server_->Get("/model.gguf", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{1} << 30, "application/octet-stream",
                             [this](size_t, size_t, httplib::DataSink& sink) {
                               while (!stopping_) {
                                 const std::string piece(1024, 'w');
                                 if (!sink.write(piece.data(), piece.size())) return false;
                                 sent_ += static_cast<int64_t>(piece.size());
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               }
                               // Returning false ends the response short of its announced length,
                               // so a client never receives a whole file.
                               return false;
                             });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SlowDownload::~SlowDownload() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string SlowDownload::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/model.gguf";
}

bool SlowDownload::WaitStarted(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (sent_ == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // True once any piece has been written, even if the deadline passed during the last sleep.
  return sent_ > 0;
}

std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace kelto::testing
