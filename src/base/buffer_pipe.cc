#include "base/buffer_pipe.h"

#include <utility>

namespace kelto::base {

BufferPipe::BufferPipe(std::function<void(std::string_view)> consume, size_t buffers)
    : consume_(std::move(consume)), buffers_(buffers < 2 ? 2 : buffers) {}

BufferPipe::~BufferPipe() { Drain(); }

void BufferPipe::Hand() {
  if (!worker_.joinable()) {
    closing_ = false;
    worker_ = std::thread([this] { Run(); });
  }
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(filling_));
  cv_.notify_all();
  if (free_.empty() && made_ < buffers_) {
    ++made_;
    filling_ = std::string();
    return;
  }
  cv_.wait(lock, [&] { return !free_.empty(); });
  filling_ = std::move(free_.back());
  free_.pop_back();
  filling_.clear();
}

void BufferPipe::Drain() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  worker_.join();
}

void BufferPipe::Run() {
  for (;;) {
    std::string b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    consume_(b);
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
    cv_.notify_all();
  }
}

}  // namespace kelto::base
