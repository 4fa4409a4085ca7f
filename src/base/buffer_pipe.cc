/*
 * Implements the buffer pipe. Buffers circulate from filling_ to queue_, through consume_ on the
 * worker thread, then to free_, and back to filling_. made_ counts the buffers created, starting
 * at 1 for filling_. Hand creates new ones up to buffers_ and after that waits for a free one. A
 * failure caught on the worker is stored in failure_ and taken once by Rethrow.
 */
#include "base/buffer_pipe.h"

#include <utility>

namespace kelto::base {

BufferPipe::BufferPipe(std::function<void(std::string_view)> consume, size_t buffers)
    : consume_(std::move(consume)), buffers_(buffers < 2 ? 2 : buffers) {}

BufferPipe::~BufferPipe() { Join(); }

void BufferPipe::Rethrow() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void BufferPipe::Hand() {
  // An earlier failure surfaces before more is handed over, and filling_ is left untouched.
  Rethrow();
  if (!worker_.joinable()) {
    // Resetting closing_ lets a thread started again after Drain keep running.
    closing_ = false;
    worker_ = std::thread([this] { Run(); });
  }
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(filling_));
  cv_.notify_all();
  // With 4 buffers, the first three Hands each create a string (made_ goes 2, 3, 4); the fourth
  // waits until the worker frees one.
  if (free_.empty() && made_ < buffers_) {
    ++made_;
    filling_ = std::string();
    return;
  }
  cv_.wait(lock, [&] { return !free_.empty(); });
  filling_ = std::move(free_.back());
  free_.pop_back();
  // Clearing keeps the capacity, so the memory is reused.
  filling_.clear();
}

void BufferPipe::Drain() {
  Join();
  Rethrow();
}

void BufferPipe::Join() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  worker_.join();
}

void BufferPipe::Run() {
  bool failed = false;
  for (;;) {
    std::string b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      // The worker exits only when the queue is empty, so everything handed over before closing is
      // consumed first.
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    // After a failure the rest is dropped: the producer hears of it at its
    // next Hand or Drain.
    if (!failed) {
      try {
        consume_(b);
      } catch (...) {
        failed = true;
        std::lock_guard<std::mutex> lock(mu_);
        failure_ = std::current_exception();
      }
    }
    // Buffers go back to free_ even after a failure, so a Hand that is waiting for one still
    // wakes.
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
    cv_.notify_all();
  }
}

}  // namespace kelto::base
