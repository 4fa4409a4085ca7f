#include "base/buffer_pipe.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace kelto::base {
namespace {

// A failure of the consuming function (out of memory, say) comes back to the
// producer instead of ending the program, and the producer never hangs.
TEST(BufferPipe, FailureOfTheConsumerComesBackToTheProducer) {
  for (bool at_drain : {false, true}) {
    SCOPED_TRACE(at_drain);
    int calls = 0;
    BufferPipe pipe(
        [&](std::string_view) {
          if (++calls == 2) throw std::bad_alloc();
        },
        2);
    bool thrown = false;
    try {
      for (int i = 0; i < (at_drain ? 2 : 100); ++i) {
        pipe.filling() = "x";
        pipe.Hand();
      }
      pipe.Drain();
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(calls, 2);
    // Reported once; the pipe ends cleanly.
    pipe.Drain();
  }
}

TEST(BufferPipe, ConsumesInOrderWithFewBuffers) {
  std::string got;
  int calls = 0;
  {
    BufferPipe pipe(
        [&](std::string_view b) {
          got.append(b);
          ++calls;
        },
        2);
    std::string want;
    for (int i = 0; i < 50; ++i) {
      std::string piece = std::to_string(i) + ",";
      pipe.filling() += piece;
      want += piece;
      pipe.Hand();
      EXPECT_TRUE(pipe.filling().empty());
    }
    pipe.filling() = "rest";
    pipe.Drain();
    EXPECT_EQ(got, want);
    EXPECT_EQ(calls, 50);
    // Left for the caller.
    EXPECT_EQ(pipe.filling(), "rest");
    // Usable again after a drain.
    pipe.Hand();
  }
  EXPECT_EQ(calls, 51);
  EXPECT_TRUE(got.ends_with("rest"));
}

}  // namespace
}  // namespace kelto::base
