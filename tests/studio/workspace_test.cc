// A workspace's projects: listing, making and finding them.

#include "studio/workspace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using ::testing::ElementsAre;

// Sets both access and modification times to t seconds; AT_SYMLINK_NOFOLLOW changes a symlink
// itself rather than its target.
void SetTime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Only real folders with plain names are listed: the hidden folder, "bad name", the file and the
// symlink are left out. The order is new, empty, old. old's folder time is recent, so a compose
// file's time must rank a folder that has one, and a folder without one is ranked by its own time.
TEST(Workspace, ListsProjectFoldersNewestFirst) {
  testing::TempHome ws;
  for (const char* d : {"old", "new", "empty", ".hidden", "bad name"})
    ASSERT_TRUE(base::MakeDirs(ws.Join(d), 0755));
  testing::WriteTestFile(ws.Join("old/kelto-compose.yaml"), "x");
  testing::WriteTestFile(ws.Join("new/kelto-compose.yaml"), "x");
  testing::WriteTestFile(ws.Join("afile"), "x");
  ASSERT_TRUE(base::Symlink(ws.Join("new"), ws.Join("link")));
  SetTime(ws.Join("old/kelto-compose.yaml"), 1000000000);
  SetTime(ws.Join("new/kelto-compose.yaml"), 1700000000);
  SetTime(ws.Join("empty"), 1500000000);

  auto list = ListProjects(ws.path());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("new", "empty", "old"));
  EXPECT_TRUE((*list)[0].has_workflow);
  EXPECT_FALSE((*list)[1].has_workflow);
  // The JSON form gives modified as RFC 3339 text that keeps the exact second set above.
  base::Json j = base::EncodeJson((*list)[0]);
  EXPECT_EQ(j["name"], "new");
  auto parsed = base::ParseRFC3339(j["modified"].get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->UnixNanos(), 1700000000LL * 1000000000LL);
  // A missing workspace folder is an error, not an empty list.
  EXPECT_FALSE(ListProjects(ws.Join("missing")));
}

// A second create of the same name gives 409 and each bad name gives 400.
TEST(Workspace, CreateAndFind) {
  testing::TempHome ws;
  EXPECT_TRUE(CreateProject(ws.path(), "alpha.1"));
  auto again = CreateProject(ws.path(), "alpha.1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().message, "there is already a project called alpha.1");
  for (const char* bad : {"", "-x", "a/b", ".x", " alpha"}) {
    auto r = CreateProject(ws.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
  }

  // Looking up a project: "" and "a/b" ask for a choice, while a symlink, a plain file and a
  // missing name are all reported as no such project.
  auto found = ProjectFolder(ws.path(), "alpha.1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ws.Join("alpha.1"));
  ASSERT_TRUE(base::Symlink(ws.Join("alpha.1"), ws.Join("linked")));
  testing::WriteTestFile(ws.Join("plain"), "x");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"", "choose a project first"},
      {"a/b", "choose a project first"},
      {"linked", "there is no project called linked"},
      {"plain", "there is no project called plain"},
      {"nothing", "there is no project called nothing"},
  };
  for (const auto& c : cases) {
    auto r = ProjectFolder(ws.path(), c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kelto::studio
