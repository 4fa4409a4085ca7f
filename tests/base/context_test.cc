#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/fdread.h"

namespace kelto::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::Background();
  auto child = root->WithCancel();
  bool fired = false;
  auto handle = child->OnCancel([&] { fired = true; });
  EXPECT_FALSE(child->Done());
  EXPECT_FALSE(child->Err());
  root->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(fired);
  EXPECT_EQ(child->Err()->message(), "context canceled");
  EXPECT_TRUE(child->Err()->Is(Code::kCancelled));
  // Registered after the end: runs at once.
  bool late = false;
  auto late_handle = child->OnCancel([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, DroppedHandleUnregisters) {
  auto ctx = Context::Background()->WithCancel();
  int fired = 0;
  {
    auto handle = ctx->OnCancel([&] { ++fired; });
  }
  auto kept = ctx->OnCancel([&] { fired += 10; });
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(fired, 10);
}

// A deadline ends the context by itself: callbacks run and waiters wake
// with nobody asking Done().
TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto ctx = Context::Background()->WithTimeout(30ms);
  std::promise<void> fired;
  auto handle = ctx->OnCancel([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(Code::kDeadline));

  auto waited = Context::Background()->WithTimeout(30ms);
  auto start = Context::Clock::now();
  EXPECT_TRUE(waited->WaitFor(5s));
  EXPECT_LT(Context::Clock::now() - start, 4s);
  EXPECT_FALSE(Context::Background()->WaitFor(1ms));
}

TEST(Context, ChildKeepsAnEarlierParentDeadline) {
  ContextPtr child;
  {
    auto parent = Context::Background()->WithTimeout(30ms);
    child = parent->WithTimeout(1h);
    EXPECT_EQ(child->Deadline(), parent->Deadline());
  }
  // The parent is gone; its deadline still ends the child.
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Err()->message(), "context deadline exceeded");
  // A parent's deadline reaches a child made without one of its own.
  auto parent = Context::Background()->WithTimeout(20ms);
  auto plain = parent->WithCancel();
  plain->Wait();
  EXPECT_TRUE(plain->Err()->Is(Code::kDeadline));
}

// Dropping a handle while its callback runs on another thread waits for
// the callback, so it never touches what the owner has freed.
TEST(Context, DroppingAHandleWaitsForItsRunningCallback) {
  auto ctx = Context::Background()->WithCancel();
  std::atomic<bool> inside{false}, done{false};
  auto handle = ctx->OnCancel([&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  while (!inside) std::this_thread::yield();
  handle.Reset();
  EXPECT_TRUE(done);
  canceller.join();
}

// Contexts made, ended and dropped from several threads while the timer
// waits for their deadlines (the sanitizer builds check the bookkeeping).
TEST(Context, ManyShortDeadlinesFromManyThreads) {
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto root = Context::Background();
        auto timed = root->WithTimeout(std::chrono::microseconds((i * 7 + t) % 300));
        auto child = timed->WithTimeout(std::chrono::microseconds(i % 50));
        auto handle = child->OnCancel([&] { ++fired; });
        if (i % 3 == 0) root->Cancel();
        child->Wait();
        EXPECT_TRUE(child->Err());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fired, 1200);
}

TEST(Context, WakeFdPollsReadableOnceDone) {
  auto ctx = Context::Background()->WithCancel();
  pollfd p = {ctx->WakeFd(), POLLIN, 0};
  ASSERT_GE(p.fd, 0);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ctx->Cancel();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // Asked for after the end: readable from the start.
  auto ended = Context::Background()->WithCancel();
  ended->Cancel();
  pollfd q = {ended->WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    CloseWriter();
  }
  void Write(std::string_view s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void CloseWriter() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(LineReader, SplitsLines) {
  Pipe p;
  p.Write("one\r\n\ntwo\nlast");
  p.CloseWriter();
  LineReader lines(p.r, "the pipe", 100);
  auto ctx = Context::Background();
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.Next(*ctx);
    ASSERT_TRUE(line) << line.error().message();
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one\r", "", "two", "last"}));
}

TEST(LineReader, RefusesAnOverlongLine) {
  Pipe p;
  // One byte past the limit, and no line end.
  std::thread writer([&] { p.Write("12345\n" + std::string((2 << 20) + 1, 'x')); });
  LineReader lines(p.r, "standard input", 2 << 20);
  auto ctx = Context::Background();
  auto first = lines.Next(*ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "12345");
  auto second = lines.Next(*ctx);
  writer.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "read standard input: line longer than 2 MiB");
}

// A read from a pipe nobody writes to ends when the context does.
TEST(LineReader, CancelEndsABlockedRead) {
  Pipe p;
  LineReader lines(p.r, "the pipe", 100);
  auto ctx = Context::Background()->WithTimeout(30ms);
  auto start = Context::Clock::now();
  auto line = lines.Next(*ctx);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "context deadline exceeded");
  EXPECT_LT(Context::Clock::now() - start, 4s);

  auto cancelled = Context::Background()->WithCancel();
  std::thread stop([&] {
    std::this_thread::sleep_for(20ms);
    cancelled->Cancel();
  });
  char buf[8];
  auto n = ReadSome(*cancelled, p.r, buf, sizeof buf, "the pipe");
  stop.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "context canceled");
}

}  // namespace
}  // namespace kelto::base
