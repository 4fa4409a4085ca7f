/*
 * Tests a folder opened once by `ConfinedDir::Open` and then asked, by paths relative to it, for
 * an entry's type (`Lstat`), a listing (`ReadDir`) or a file's bytes (`ReadFile`). The fixture
 * writes a root holding `sub/a.md` and `top.txt`, and a sibling `outside` folder whose `a.md`
 * differs in content, so a read that escaped would show it. Each test opens the root first and
 * then adds links or a pipe beneath it. Failures are checked by their exact messages: the
 * operation ("lstat", "open", "read"), the path as given, and the reason.
 */
#include "platform/confined.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

namespace fs = std::filesystem;

class ConfinedDirTest : public ::testing::Test {
 protected:
  // The `sub` folder exists only because a file is written inside it.
  void SetUp() override {
    root_ = home_.Join("root");
    outside_ = home_.Join("outside");
    kelto::testing::WriteTestFile(root_ + "/sub/a.md", "inside");
    kelto::testing::WriteTestFile(root_ + "/top.txt", "top");
    kelto::testing::WriteTestFile(outside_ + "/a.md", "outside");
  }
  // Both folders sit side by side under this home, so `../outside` from the root names the outside
  // folder.
  kelto::testing::TempHome home_;
  std::string root_, outside_;
};

TEST_F(ConfinedDirTest, LooksUpListsAndReads) {
  auto dir = ConfinedDir::Open(root_);
  ASSERT_TRUE(dir) << dir.error().message();
  // The link and pipe are made after `Open`, so the calls below must see entries added since.
  fs::create_symlink(root_ + "/top.txt", root_ + "/link.txt");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);

  struct Case {
    std::string rel;
    EntryType want;
  } cases[] = {{".", EntryType::kDirectory},
               {"sub", EntryType::kDirectory},
               {"sub/a.md", EntryType::kRegular},
               {"link.txt", EntryType::kSymlink},
               {"pipe", EntryType::kOther}};
  // The link is reported as `kSymlink` rather than as its regular target, and the fifo falls to
  // `kOther`.
  for (const auto& c : cases) {
    auto t = dir->Lstat(c.rel);
    ASSERT_TRUE(t) << c.rel << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.rel;
  }

  auto list = dir->ReadDir(".");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // The listing leaves out `.` and `..`, and is expected in this byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "pipe", "sub", "top.txt"}));

  auto data = dir->ReadFile("sub/a.md", 100);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "inside");
  // A limit shorter than the file cuts the content ("inside" to "ins") rather than failing.
  auto cut = dir->ReadFile("sub/a.md", 3);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "ins");
  // A pipe is refused at once rather than waited on.
  auto pipe = dir->ReadFile("pipe", 100);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "read pipe: not a regular file");
}

TEST_F(ConfinedDirTest, RefusesWaysOut) {
  auto dir = ConfinedDir::Open(root_);
  ASSERT_TRUE(dir) << dir.error().message();
  fs::create_symlink(outside_, root_ + "/out");
  fs::create_symlink(root_ + "/top.txt", root_ + "/link.txt");
  struct Case {
    // An empty `lstat` message means `Lstat` must succeed for that path.
    std::string rel, lstat, read;
  } cases[] = {
      {"../outside/a.md", "lstat ../outside/a.md: path leads outside the folder",
       "open ../outside/a.md: path leads outside the folder"},
      {outside_ + "/a.md", "lstat " + outside_ + "/a.md: path leads outside the folder",
       "open " + outside_ + "/a.md: path leads outside the folder"},
      {"out/a.md", "lstat out/a.md: path passes through a symbolic link",
       "open out/a.md: path passes through a symbolic link"},
      // A final link is described by Lstat but never opened.
      {"link.txt", "", "open link.txt: path passes through a symbolic link"},
      {"missing.md", "lstat missing.md: no such file or directory",
       "open missing.md: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto t = dir->Lstat(c.rel);
    if (c.lstat.empty()) {
      EXPECT_TRUE(t) << c.rel;
    } else {
      ASSERT_FALSE(t) << c.rel;
      EXPECT_EQ(t.error().message(), c.lstat);
    }
    auto r = dir->ReadFile(c.rel, 100);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().message(), c.read);
  }
  // The codes tell a missing entry (`kNotFound`) apart from a path refused for leaving the root
  // (`kPermission`).
  EXPECT_EQ(dir->Lstat("missing.md").error().code(), base::Code::kNotFound);
  EXPECT_EQ(dir->Lstat("../x").error().code(), base::Code::kPermission);
  // A link to a folder is refused by `ReadDir` as well, even as the last part of the path.
  auto list = dir->ReadDir("out");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "open out: path passes through a symbolic link");
}

// Links that stay beneath the root may be followed; those that lead out
// are refused all the same.
TEST_F(ConfinedDirTest, FollowsLinksThatStayInside) {
  auto dir = ConfinedDir::Open(root_, ConfinedDir::Links::kFollowInside);
  ASSERT_TRUE(dir) << dir.error().message();
  // Relative targets that resolve beneath the root: `folder-link` to `sub`, and `up.txt` climbing
  // from `sub` to `top.txt`.
  fs::create_symlink("sub", root_ + "/folder-link");
  fs::create_symlink("../top.txt", root_ + "/sub/up.txt");
  // This target is the root's own file, yet the test expects it to be refused for leading outside.
  fs::create_symlink(root_ + "/top.txt", root_ + "/absolute.txt");
  fs::create_symlink("../outside/a.md", root_ + "/climbs.md");
  fs::create_symlink(outside_, root_ + "/out");

  for (auto [rel, want] :
       {std::pair<std::string, std::string>{"folder-link/a.md", "inside"}, {"sub/up.txt", "top"}}) {
    auto r = dir->ReadFile(rel, 100);
    ASSERT_TRUE(r) << rel << ": " << r.error().message();
    EXPECT_EQ(*r, want);
  }
  auto list = dir->ReadDir("folder-link");
  ASSERT_TRUE(list) << list.error().message();
  // `folder-link` lists `sub`: `a.md` and `up.txt`.
  ASSERT_EQ(list->size(), 2u);
  // Even when links are followed, `Lstat` describes the link itself.
  EXPECT_EQ(*dir->Lstat("sub/up.txt"), EntryType::kSymlink);

  for (std::string rel : {"absolute.txt", "climbs.md", "out/a.md"}) {
    auto r = dir->ReadFile(rel, 100);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().message(), "open " + rel + ": path leads outside the folder");
  }
}

// A folder replaced by a link after it was looked at is not followed by the
// next lookup: every call resolves its path afresh beneath the root.
TEST_F(ConfinedDirTest, LinkSwappedInIsNotFollowed) {
  auto dir = ConfinedDir::Open(root_);
  ASSERT_TRUE(dir) << dir.error().message();
  // This first lookup succeeds; then `sub` is moved away and a link to the outside folder takes
  // its name. That folder also holds an `a.md`, so a read that followed the link would succeed.
  ASSERT_EQ(*dir->Lstat("sub/a.md"), EntryType::kRegular);
  fs::rename(root_ + "/sub", home_.Join("moved"));
  fs::create_symlink(outside_, root_ + "/sub");
  auto r = dir->ReadFile("sub/a.md", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open sub/a.md: path passes through a symbolic link");
  EXPECT_FALSE(dir->ReadDir("sub"));
}

// `Open` fails for a missing path and for a regular file, naming the full path after "open".
TEST(ConfinedDir, OpenFailures) {
  kelto::testing::TempHome home;
  auto missing = ConfinedDir::Open(home.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + home.Join("nope") + ": no such file or directory");
  kelto::testing::WriteTestFile(home.Join("file"), "x");
  auto file = ConfinedDir::Open(home.Join("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + home.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace kelto::platform
