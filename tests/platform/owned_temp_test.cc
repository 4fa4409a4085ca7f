#include "platform/owned_temp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "platform/process.h"
#include "platform/process_mark.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

TEST(OwnedTemp, FolderNamedAfterItsMakerAndPrivate) {
  kelto::testing::TempHome tmp;
  for (OwnedTemp kind :
       {OwnedTemp::kSecrets, OwnedTemp::kPrompt, OwnedTemp::kMCPScratch, OwnedTemp::kStudioRun}) {
    std::string path;
    {
      auto dir = MakeOwnedTempDir(kind, tmp.path());
      ASSERT_TRUE(dir) << dir.error().message();
      path = dir->path();
      EXPECT_EQ(base::DirPath(path), tmp.path());
      std::string want = std::string(OwnedTempPrefix(kind)) + SelfMark().Text() + "-";
      EXPECT_TRUE(base::BasePath(path).starts_with(want)) << path;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      // Its maker runs: the sweep leaves it.
      SweepOwnedTemp(tmp.path());
      EXPECT_TRUE(base::IsDir(path));
    }
    EXPECT_FALSE(base::Exists(path));
  }
}

// Folders of processes that were killed go; folders of processes that live
// stay, also when a later process got the dead one's id; names the sweep
// does not own stay whatever they hold.
TEST(OwnedTemp, SweepTakesOnlyFoldersWhoseMakerIsGone) {
  kelto::testing::TempHome tmp;
  ProcessMark self = SelfMark();
  ProcessMark reused{self.pid, self.start + 1};
  ProcessMark gone{self.pid, 0};
  // A process that has ended for sure: a child that ran and was reaped.
  auto child = Spawn({.argv = {"true"}, .out = Stdio::kNull, .err = Stdio::kNull});
  ASSERT_TRUE(child);
  ProcessMark ended{child->pid(), 1};
  ASSERT_TRUE(child->Wait());
  // One that was killed and not collected: a zombie, as an orphan stays
  // where nothing reaps orphans.
  auto killed = Spawn({.argv = {"sleep", "60"}, .out = Stdio::kNull, .err = Stdio::kNull});
  ASSERT_TRUE(killed);
  auto zombie = MarkOf(killed->pid());
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(MarkAlive(*zombie));
  killed->Signal(SIGKILL);
  ASSERT_TRUE(kelto::testing::WaitUntil([&] { return !MarkOf(killed->pid()); }))
      << "the killed child did not end";
  EXPECT_FALSE(MarkAlive(*zombie));
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {"kelto-secrets-" + self.Text() + "-live01", true},
      {"kelto-secrets-" + reused.Text() + "-reuse1", false},
      {"kelto-secrets-" + gone.Text() + "-gone01", false},
      {"kelto-secrets-" + ended.Text() + "-ended1", false},
      {"kelto-prompt-" + self.Text() + "-live02", true},
      {"kelto-prompt-" + ended.Text() + "-ended2", false},
      {"kelto-mcp-" + self.Text() + "-live03", true},
      {"kelto-mcp-" + gone.Text() + "-gone03", false},
      {"kelto-prompt-" + zombie->Text() + "-zomb01", false},
      {"studio-run-" + self.Text() + "-live04", true},
      {"studio-run-" + ended.Text() + "-ended4", false},
      {"kelto-fleet-agent-" + self.Text() + "-live05", true},
      {"kelto-fleet-agent-" + ended.Text() + "-ended5", false},
      {"kelto-secrets-a1b2c3", true},                 // no maker named
      {"kelto-prompt-" + gone.Text(), true},          // no suffix after the mark
      {"kelto-prompt-x" + gone.Text() + "-a", true},  // not a mark
      {"other-" + gone.Text() + "-x", true},          // not an owned kind
      {"kelto-llama-server-" + gone.Text() + "-x", true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The folders of units unpacked for one command, document indexes,
  // bundles and exports are owned as well.
  for (OwnedTemp kind :
       {OwnedTemp::kRunUnit, OwnedTemp::kBenchUnit, OwnedTemp::kEvalUnit, OwnedTemp::kInstallUnit,
        OwnedTemp::kToolsUnit, OwnedTemp::kAgentDocs, OwnedTemp::kDocsEval, OwnedTemp::kBundle,
        OwnedTemp::kExport, OwnedTemp::kOfflineCheck}) {
    const std::string prefix(OwnedTempPrefix(kind));
    all.push_back({prefix + self.Text() + "-live06", true});
    all.push_back({prefix + ended.Text() + "-ended6", false});
  }
  for (const auto& c : all) kelto::testing::WriteTestFile(tmp.Join(c.name + "/f"), "s");
  SweepOwnedTemp(tmp.path());
  for (const auto& c : all) EXPECT_EQ(base::Exists(tmp.Join(c.name)), c.stays) << c.name;
}

}  // namespace
}  // namespace kelto::platform
