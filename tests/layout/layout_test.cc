#include "layout/layout.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kelto::layout {
namespace {

using kelto::testing::ScopedEnv;

TEST(HomeRoot, FromTheEnvironment) {
  {
    ScopedEnv env{{"KELTOVAN_HOME", "rel/home"}, {"HOME", "/users/ann"}};
    EXPECT_EQ(*HomeRoot(), "rel/home") << "a relative root stays relative";
  }
  {
    ScopedEnv env{{"KELTOVAN_HOME", ""}, {"HOME", "/users/ann"}};
    EXPECT_EQ(*HomeRoot(), "/users/ann/.keltovan") << "empty counts as unset";
  }
}

// The folders the store itself uses are checked with the store; these are
// the paths other packages take from here.
TEST(Home, PathsOtherPackagesUse) {
  Home h{"/h"};
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {h.MasterKeyPath(), "/h/master.key"},
      {h.SecretsPath(), "/h/secrets.json"},
      {h.SecretsLockPath(), "/h/secrets.json.lock"},
      {h.AuditLogPath(), "/h/audit.log"},
      {h.RuntimePointer("llama.cpp"), "/h/runtimes/llama.cpp/current.json"},
      {h.RunRecordPath("20261208T002217Z-demo"), "/h/logs/20261208T002217Z-demo.json"},
      {Home{"rel"}.SecretsPath(), "rel/secrets.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelto::layout
