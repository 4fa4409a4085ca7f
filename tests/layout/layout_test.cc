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

TEST(Home, SpellsEveryPathUnderTheRoot) {
  Home h{"/h"};
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {h.BlobsDir(), "/h/blobs/sha256"},
      {h.UnitsDir(), "/h/units"},
      {h.LogsDir(), "/h/logs"},
      {h.EvalsDir(), "/h/evals"},
      {h.SessionsDir(), "/h/sessions"},
      {h.CheckpointsDir(), "/h/checkpoints"},
      {h.RestoredDir(), "/h/restored"},
      {h.DownloadsPath(), "/h/downloads.json"},
      {h.MasterKeyPath(), "/h/master.key"},
      {h.SecretsPath(), "/h/secrets.json"},
      {h.SecretsLockPath(), "/h/secrets.json.lock"},
      {h.AuditLogPath(), "/h/audit.log"},
      {h.BenchmarkCachePath(), "/h/cache/benchmarks.json"},
      {h.RuntimePointer("llama.cpp"), "/h/runtimes/llama.cpp/current.json"},
      {h.LogPath("20261208T002217Z-demo"), "/h/logs/20261208T002217Z-demo.log"},
      {h.RunRecordPath("20261208T002217Z-demo"), "/h/logs/20261208T002217Z-demo.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(Home{"rel"}.LogsDir(), "rel/logs");
}

}  // namespace
}  // namespace kelto::layout
