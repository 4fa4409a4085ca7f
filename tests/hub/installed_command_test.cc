// hub list, hub rollback and hub remove, run as a user runs them, on apps
// installed from local archives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "hub/installed.h"
#include "hub/lock.h"
#include "hub/stage.h"
#include "release_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::NotesApp;
using hubtest::NotesFiles;
using hubtest::NotesRelease;
using hubtest::Pack;
using kelto::testing::CmdResult;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::MatchesRegex;

// Fixture giving each test two empty temporary directories: dir_ holds the archives written before
// installing, and home_ is the KELTOVAN_HOME that every hub command run by the test reads and
// writes.
class InstalledCommandTest : public ::testing::Test {
 protected:
  // Installs the notes app at one version from a local archive: packs the release files, writes
  // them under dir_, builds a release whose digest and size match those exact bytes, stages it
  // with Begin and then activates it.
  void Install(std::string_view version) {
    std::string archive = Pack(NotesFiles(version));
    std::string local = dir_.Join("notes-" + std::string(version) + ".tar.gz");
    WriteTestFile(local, archive);
    Release r = NotesRelease(version, archive);
    Installer in{.home = home_.path()};
    base::Context ctx;
    auto staged = in.Begin(ctx, NotesApp(r), r, "0123456789abcdef", "catalog.json", local);
    ASSERT_TRUE(staged) << staged.error().message();
    // After two calls the later version is the active one, which RollbackTwiceSwitchesBack depends
    // on.
    ASSERT_TRUE(in.Activate(*staged, std::nullopt));
  }
  // Prepends "hub" so tests pass only the subcommand. It runs with home pointed at home_ and TZ
  // fixed to UTC, so the INSTALLED column is printed in one fixed zone.
  CmdResult Kelto(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"hub"};
    all.insert(all.end(), args.begin(), args.end());
    return RunKelto(all, {{"KELTOVAN_HOME", home_.path()}, {"TZ", "UTC"}});
  }

  TempHome dir_, home_;
};

// With nothing installed, both forms exit 0: text prints a hint, and JSON prints null rather than
// an empty array.
TEST_F(InstalledCommandTest, ListEmpty) {
  CmdResult r = Kelto({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No Hub applications installed. Find one with `kelto hub search`.\n");
  r = Kelto({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(InstalledCommandTest, ListRows) {
  Install("1.0.0");
  CmdResult r = Kelto({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Columns are padded to their widest cell plus two spaces, e.g. "acme/notes" is 10 characters,
  // so ID is padded to 12. The install time changes per run, so it is matched by pattern down to
  // the minute.
  EXPECT_THAT(r.out, MatchesRegex("ID          VERSION  UNIT         INSTALLED\n"
                                  "acme/notes  1\\.0\\.0    notes:1\\.0\\.0  "
                                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n"));
  r = Kelto({"list", "--json"});
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0]["id"], "acme/notes");
  EXPECT_EQ((*j)[0]["unitRef"], "notes:1.0.0");

  // A version whose manifest is gone needs a new install.
  std::string manifest = home_.Join("hub/apps/acme/notes/1.0.0/kelto.yaml");
  // Only the manifest is deleted; installed.json stays, so the app is still listed.
  ASSERT_TRUE(base::RemoveFile(manifest));
  r = Kelto({"list"});
  // The UNIT column then shows "reinstall needed" in place of the unit ref.
  EXPECT_THAT(r.out, MatchesRegex(".*\nacme/notes  1\\.0\\.0    reinstall needed  .*"));
}

TEST_F(InstalledCommandTest, RollbackTwiceSwitchesBack) {
  Install("1.0.0");
  Install("1.1.0");
  // Rollback switches to the other kept version without deleting the one it leaves, so a second
  // rollback swaps back.
  CmdResult r = Kelto({"rollback", "acme/notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "acme/notes@1.0.0 is active again (1.1.0 is kept).\n");
  r = Kelto({"rollback", "acme/notes@1.0.0"});  // a version part is ignored
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "acme/notes@1.1.0 is active again (1.0.0 is kept).\n");
  // An unknown id exits 1 with the message on stderr.
  r = Kelto({"rollback", "beta/logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: beta/logs is not installed\n");
}

TEST_F(InstalledCommandTest, RemoveKeepsOthers) {
  Install("1.0.0");
  // A bare installed.json under another id, to check that remove touches only the named app.
  WriteTestFile(home_.Join("hub/apps/beta/logs/installed.json"), "{}");
  CmdResult r = Kelto({"remove", "acme/notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed acme/notes\n");
  // The publisher-level directory is gone, while the other app's record and the hub lock file
  // remain.
  EXPECT_FALSE(base::Exists(home_.Join("hub/apps/acme")));
  EXPECT_TRUE(base::Exists(home_.Join("hub/apps/beta/logs/installed.json")));
  EXPECT_TRUE(base::Exists(home_.Join("hub/lock")));
  r = Kelto({"remove", "acme/notes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: acme/notes is not installed\n");
}

TEST_F(InstalledCommandTest, BusyWhileAnotherHoldsTheLock) {
  Install("1.0.0");
  // With the lock held by the test process, both changing commands exit 1 instead of proceeding.
  auto held = Lock(home_.path());
  ASSERT_TRUE(held);
  for (const char* cmd : {"remove", "rollback"}) {
    CmdResult r = Kelto({cmd, "acme/notes"});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, "kelto: another Hub install, update or removal is in progress\n") << cmd;
  }
  // The refused commands left the installed record in place.
  EXPECT_TRUE(base::Exists(home_.Join("hub/apps/acme/notes/installed.json")));
}

TEST_F(InstalledCommandTest, RunOfADocumentsAppAsksItsCollection) {
  // A record without a tree digest is checked by its manifest alone.
  std::string app = home_.Join("hub/apps/acme/handbook");
  // The app is written by hand, not through Install, so its record can omit the tree digest.
  WriteTestFile(app + "/1.0.0/kelto.yaml",
                "apiVersion: keltovan-spec/v1\nname: handbook\nversion: 1.0.0\nmodels:\n"
                "  - source: ./m.gguf\ncapabilities: [documents]\n");
  WriteTestFile(app + "/installed.json",
                base::ToJSON(base::Json{{"id", "acme/handbook"},
                                        {"version", "1.0.0"},
                                        {"unitRef", "handbook:1.0.0"},
                                        {"sourceDigest", "sha256:" + std::string(64, 'a')},
                                        {"dir", app + "/1.0.0"},
                                        {"catalogKey", "0123456789abcdef"},
                                        {"catalog", "catalog.json"},
                                        {"installedAt", "2024-01-01T00:00:00Z"}},
                             2));
  // Arguments after -- go to the app. Its first one is taken as a collection name, and an unknown
  // one is reported as not found.
  CmdResult r = Kelto({"run", "acme/handbook", "--", "no-such-collection", "What is due?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: collection \"no-such-collection\": not found\n");  // docs ask with --app
  // test on an id that is not installed points the user at hub install.
  r = Kelto({"test", "acme/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: acme/missing is not installed; use `kelto hub install acme/missing`\n");
}

}  // namespace
}  // namespace kelto::hub
