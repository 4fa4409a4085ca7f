#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelto::base {

// Buffers filled on one thread and consumed, in the order handed over, by a
// function running on a thread of its own, so that making the bytes and
// using them overlap. A fixed number of buffers bounds the memory: Hand
// waits while all of them are in flight. The thread starts at the first
// Hand, so a producer that never hands a buffer over runs no thread. The
// producer's side is for one thread only. An exception thrown by `consume`
// (out of memory, say) comes back from the producer's next Hand or Drain; the
// buffers handed over after it are dropped unconsumed.
class BufferPipe {
 public:
  explicit BufferPipe(std::function<void(std::string_view)> consume, size_t buffers = 4);
  ~BufferPipe();  // waits for what was handed over, like Drain
  BufferPipe(const BufferPipe&) = delete;
  BufferPipe& operator=(const BufferPipe&) = delete;

  // The buffer being filled; append to it.
  std::string& filling() { return filling_; }
  // Hands the filled buffer over; filling() is then an empty one.
  void Hand();
  // Waits until every buffer handed over is consumed and the thread ends.
  // What is left in filling() stays there for the caller.
  void Drain();

 private:
  void Run();
  void Join();     // ends the thread without reporting a failure
  void Rethrow();  // the failure of `consume`, if any, once

  std::function<void(std::string_view)> consume_;
  size_t buffers_;
  size_t made_ = 1;
  std::string filling_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> free_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace kelto::base
