// Stored registry logins: the file's form, its modes and the refusal of a
// file others may read.

#include "credentials/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/io.h"
#include "testing/testing.h"

namespace kelto::credentials {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Only the permission bits are kept. If stat fails, the test is marked failed and 0 is returned.
uint32_t ModeOf(const std::string& path) {
  auto info = base::Stat(path);
  EXPECT_TRUE(info) << path;
  return info ? info->mode & 0777 : 0;
}

// Each test gets a fresh temp directory, and KELTOVAN_HOME points at its "home" subdirectory, so
// the credentials file is home/credentials.json.
class Credentials : public ::testing::Test {
 protected:
  std::string Home() const { return tmp_.Join("home"); }
  std::string File() const { return Home() + "/credentials.json"; }
  TempHome tmp_;
  // Members are built in declaration order, so tmp_ exists before its path is read here.
  ScopedEnv env_{"KELTOVAN_HOME", tmp_.Join("home")};
};

// Normalize trims whitespace, lowercases the host and drops a single trailing slash; "host//"
// keeps one slash because only one is removed.
TEST(Normalize, OneKeyPerHost) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ghcr.io", "ghcr.io"},
      {"  GHCR.io/ ", "ghcr.io"},
      {"Registry.Example.com:5000/", "registry.example.com:5000"},
      {"host//", "host/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST_F(Credentials, PathFollowsTheHome) {
  EXPECT_EQ(*Path(), File());
  // When KELTOVAN_HOME is empty, the path falls back to $HOME/.keltovan.
  ScopedEnv unset{{"KELTOVAN_HOME", ""}, {"HOME", "/home/someone"}};
  EXPECT_EQ(*Path(), "/home/someone/.keltovan/credentials.json");
}

// The file lists hosts in key order, not in the order they were saved, and leaves out empty
// optional fields. The file is written as 0600 and the home directory as 0700.
TEST_F(Credentials, SaveWritesOwnerOnlyFileInKeyOrder) {
  ASSERT_TRUE(Save("Registry.B/", "tok-b", "", "", ""));
  ASSERT_TRUE(Save("registry.a", "tok-a", "acme", "push", "laptop"));
  EXPECT_EQ(ReadTestFile(File()),
            "{\n"
            "  \"registries\": {\n"
            "    \"registry.a\": {\n"
            "      \"token\": \"tok-a\",\n"
            "      \"org\": \"acme\",\n"
            "      \"scope\": \"push\",\n"
            "      \"account\": \"laptop\"\n"
            "    },\n"
            "    \"registry.b\": {\n"
            "      \"token\": \"tok-b\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(Home()), 0700u);

  // Lookup normalizes its argument the same way Save does. It returns the entry together with a
  // found flag.
  auto found = Lookup("REGISTRY.A/");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->second);
  EXPECT_EQ(found->first, (Entry{"tok-a", "acme", "push", "laptop"}));

  // Replaced whole.
  ASSERT_TRUE(Save("registry.a", "tok-2", "", "", ""));
  // A second Save replaces the whole entry, so the org, scope and account saved earlier are
  // cleared.
  EXPECT_EQ(Lookup("registry.a")->first, (Entry{"tok-2", "", "", ""}));

  // Delete returns whether an entry was removed, so deleting it a second time gives false.
  EXPECT_TRUE(*Delete("registry.b"));
  EXPECT_FALSE(*Delete("registry.b"));
  EXPECT_FALSE(Lookup("registry.b")->second);
  EXPECT_TRUE(Lookup("registry.a")->second);
}

// A missing file is not an error: Lookup succeeds with found false, and Delete returns false
// without creating the file. An entry with an empty token, or a null registries map, also counts
// as not found.
TEST_F(Credentials, MissingFileAndEmptyTokenAreNotFound) {
  auto none = Lookup("ghcr.io");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  EXPECT_FALSE(*Delete("ghcr.io"));
  EXPECT_FALSE(base::Exists(File())) << "nothing is written for a missing entry";

  // The chmod is needed because a file that others can read would be refused, as the next test
  // shows.
  WriteTestFile(File(), R"({"registries":{"ghcr.io":{"token":"","org":"x"}}})");
  ::chmod(File().c_str(), 0600);
  EXPECT_FALSE(Lookup("ghcr.io")->second);
  WriteTestFile(File(), R"({"registries":null})");
  EXPECT_FALSE(Lookup("ghcr.io")->second);
}

// Lookup and Delete refuse a file with group or other permission bits and name its path and mode.
// Save instead rewrites the file at 0600 and keeps the other entries.
TEST_F(Credentials, FileOthersMayReadIsRefusedButSaveRepairsIt) {
  ASSERT_TRUE(Save("one.example", "t1", "o1", "", ""));
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  const std::string want =
      "credentials file is accessible by other users: " + File() + " has mode 644; run chmod 600";
  auto looked = Lookup("one.example");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().message(), want);
  EXPECT_TRUE(IsAccessible(looked.error()));
  auto deleted = Delete("one.example");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), want);

  ASSERT_TRUE(Save("two.example", "t2", "", "", ""));
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(Lookup("one.example")->first.token, "t1") << "other entries are kept";
  EXPECT_EQ(Lookup("two.example")->first.token, "t2");
}

// A file that does not parse gives an error that starts with its path. Save refuses such a file
// rather than overwriting it, so its bytes are left as they were.
TEST_F(Credentials, InvalidFileNamesItself) {
  WriteTestFile(File(), "{not json");
  ::chmod(File().c_str(), 0600);
  auto r = Lookup("ghcr.io");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(File() + " is not valid: ")) << r.error().message();
  EXPECT_FALSE(Save("ghcr.io", "t", "", "", "")) << "a broken file is not overwritten";
  EXPECT_EQ(ReadTestFile(File()), "{not json");
}

}  // namespace
}  // namespace kelto::credentials
