#include "platform/landlock.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "platform/sandbox.h"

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

namespace kelto::platform {
namespace {

TEST(SandboxTest, RefusesWhatItCannotEnforce) {
  struct Case {
    int abi;
    const char* reason;
    bool network;
    const char* want;
  } cases[] = {
      {0, "this kernel has no Landlock support", true,
       "Linux Landlock is unavailable: this kernel has no Landlock support"},
      {2, "", false,
       "Linux Landlock ABI v2 cannot block network access (ABI v4 is needed), and this command "
       "is not granted the network"},
      {2, "", true, ""},
      {4, "", false, ""},
  };
  for (const auto& c : cases) {
    SandboxPolicy policy{.workdir = "/u", .network = c.network};
    EXPECT_EQ(SandboxRefusal({c.abi, c.reason}, policy), c.want) << c.abi;
  }
  EXPECT_EQ(SandboxSummary({3, ""}),
            "available (Linux Landlock ABI v3); network access cannot be blocked before ABI v4, "
            "so only units granted the network run confined");
  EXPECT_EQ(SandboxSummary({6, ""}), "available (Linux Landlock ABI v6)");
}

TEST(SandboxTest, RulesGrantTheFolderAndKeepTheHomeClosed) {
  auto tmp = base::TempDir::Make("kelto-rules-");
  ASSERT_TRUE(tmp);
  std::string home = tmp->path() + "/home", work = home + "/unit", secret = tmp->path() + "/s";
  ASSERT_TRUE(base::MakeDirs(work, 0755));
  ASSERT_TRUE(base::WriteFile(secret, "x", 0600));
  auto find = [](const std::vector<SandboxRule>& rules, const std::string& path) {
    for (const auto& r : rules)
      if (r.path == path) return r.access;
    return uint64_t{0};
  };
  SandboxPolicy p{.workdir = work, .home = home, .read = {secret}};
  auto rules = SandboxRules(p, {"sh"}, 4);
  EXPECT_EQ(find(rules, work), LandlockFsRights(4));
  EXPECT_EQ(find(rules, home), 0u);
  EXPECT_EQ(find(rules, secret), kLandlockFsReadFile);
  EXPECT_EQ(find(rules, "/usr"), kLandlockFsReadFile | kLandlockFsReadDir | kLandlockFsExecute);
  p.storage = true;
  EXPECT_EQ(find(SandboxRules(p, {"sh"}, 4), home), LandlockFsRights(4));
}

}  // namespace
}  // namespace kelto::platform
