#include "base/buffer_pipe.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::base {
namespace {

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
