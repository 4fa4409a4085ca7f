#include "platform/landlock.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"

namespace kelto::platform {
namespace {

TEST(LandlockTest, ProbeGivesAnABIOrAReason) {
  LandlockStatus st = ProbeLandlock();
  if (st.Available()) {
    EXPECT_GE(st.abi, 1);
    EXPECT_EQ(st.reason, "");
  } else {
    EXPECT_EQ(st.abi, 0);
    EXPECT_NE(st.reason, "");
  }
  // The kernel lists landlock among its security modules exactly when the
  // probe finds it usable.
  auto lsm = base::ReadRegularFile("/sys/kernel/security/lsm", 64 << 20);
  if (lsm) {
    EXPECT_EQ(base::Contains(*lsm, "landlock"), st.Available()) << *lsm;
  }
}

TEST(LandlockTest, Summary) {
  EXPECT_EQ(LandlockSummary({.abi = 3, .reason = ""}), "available (Linux Landlock ABI v3)");
  EXPECT_EQ(LandlockSummary({.abi = 0, .reason = "this kernel has no Landlock support"}),
            "unavailable (this kernel has no Landlock support)");
}

TEST(LandlockTest, FsRightsGrowWithTheABI) {
  struct Case {
    int abi;
    uint64_t want;
  } cases[] = {
      {0, 0}, {1, 0x1fff}, {2, 0x3fff}, {3, 0x7fff}, {4, 0x7fff}, {5, 0xffff}, {6, 0xffff},
  };
  for (const auto& c : cases) EXPECT_EQ(LandlockFsRights(c.abi), c.want) << c.abi;
}

}  // namespace
}  // namespace kelto::platform
