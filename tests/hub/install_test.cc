// Guarded installation end to end: releases downloaded from the publisher's
// host stand-in (https on 127.0.0.2-6 of the tests' own network namespace)
// or read from a local archive, staged, activated, rolled back, repaired and
// removed; downloads that are too long, altered, redirected elsewhere or
// stalled; activations whose rename or record write fails; edited records.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "hub/human.h"
#include "hub/installed.h"
#include "hub/lock.h"
#include "hub/stage.h"
#include "hub/tree.h"
#include "hub_testing.h"
#include "release_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::HubHost;
using hubtest::NotesApp;
using hubtest::NotesFiles;
using hubtest::NotesRelease;
using hubtest::Pack;
using hubtest::WritableFiles;
using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kKeyID[] = "0123456789abcdef";
constexpr char kCatalog[] = "https://127.0.0.3/hub/catalog.v4.json";

// The names in the app folder that are neither versions nor the record.
std::vector<std::string> Leftovers(const std::string& app_dir) {
  // Only names starting with "." count, such as .download-123 or an .installed.json.tmp- file; a
  // missing app folder gives an empty list through value_or.
  std::vector<std::string> out;
  for (const std::string& name :
       base::ReadDirNamesIfAny(app_dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

// Each test gets its own host folder, its own home and a running host; the installer's log lines
// and progress pairs are collected so tests can compare them exactly.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HubHost>(dir_.Join("host"));
    // TLS trust is pointed at the test authority's certificate, and the proxy variables are
    // cleared so downloads go straight to the 127.0.0.x addresses; ScopedEnv holds these settings
    // for the fixture's lifetime.
    env_ = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"SSL_CERT_FILE", host_->CaFile()},
            {"SSL_CERT_DIR", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt}});
    // Started only after the constructor has made the certificates that the host serves.
    host_->Start();
    installer_.home = home_.path();
    installer_.log = [this](std::string_view line) { log_.emplace_back(line); };
    installer_.progress = [this](int64_t done, int64_t total) {
      progress_.emplace_back(done, total);
    };
  }

  // Serves the source of acme/notes `version` and gives its release.
  Release Publish(std::string_view version) {
    // The release is built from the same bytes that are served, so its recorded size and digest
    // match the download exactly.
    std::string archive = Pack(NotesFiles(version));
    WriteTestFile(Served(version), archive);
    return NotesRelease(version, archive);
  }
  std::string Served(std::string_view version) const {
    return base::JoinPath(host_->root(), "acme/notes-" + std::string(version) + ".tar.gz");
  }

  // Every stage uses the same key id and catalog address; a nonempty local names an archive that
  // is read instead of downloaded.
  base::Result<Staged> Begin(const Release& r, const std::string& local = "") {
    return installer_.Begin(ctx_, NotesApp(r), r, kKeyID, kCatalog, local);
  }
  // Begin and Activate; fails the test when either fails.
  Installed Install(const Release& r) {
    auto staged = Begin(r);
    EXPECT_TRUE(staged) << r.version << ": " << staged.error().message();
    // A default Installed lets the test go on; later comparisons against it then fail visibly.
    if (!staged) return {};
    auto rec = installer_.Activate(*staged, std::nullopt);
    EXPECT_TRUE(rec) << r.version << ": " << rec.error().message();
    return rec ? *rec : Installed{};
  }
  std::string AppFolder() const { return AppDir(home_.path(), "acme/notes"); }
  // Every subdirectory counts, including a dot-named staging folder, which is why tests also check
  // Leftovers separately.
  std::vector<std::string> Versions() const {
    std::vector<std::string> out;
    for (const std::string& name :
         base::ReadDirNamesIfAny(AppFolder()).value_or(std::vector<std::string>{})) {
      if (base::IsDir(base::JoinPath(AppFolder(), name))) out.push_back(name);
    }
    return out;
  }

  base::Context ctx_;
  TempHome dir_, home_;
  // host_ is declared after dir_, so it is destroyed first and stops its server before the folder
  // holding its root and certificates goes.
  std::unique_ptr<HubHost> host_;
  std::unique_ptr<ScopedEnv> env_;
  Installer installer_;
  std::vector<std::string> log_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

// Each install keeps the new version active and the one before it as previous; the third install
// removes the first version's folder.
TEST_F(InstallTest, ThreeVersionsKeepTheLastTwo) {
  Release v1 = Publish("1.0.0"), v2 = Publish("1.1.0"), v3 = Publish("1.2.0");
  Installed first = Install(v1);
  EXPECT_EQ(first.version, "1.0.0");
  EXPECT_FALSE(first.previous);
  EXPECT_EQ(first.dir, base::JoinPath(AppFolder(), "1.0.0"));
  EXPECT_EQ(first.source_digest, v1.source->digest);
  EXPECT_EQ(first.catalog_key, kKeyID);
  EXPECT_EQ(first.catalog, kCatalog);
  EXPECT_TRUE(first.tree.starts_with("sha256:"));
  int64_t bytes = v1.source->bytes;
  // One download gives exactly two log lines, with the size rendered by Human, and a single
  // progress report whose done and total both equal the source size.
  EXPECT_THAT(log_, ElementsAre("downloading notes-1.0.0.tar.gz (" + Human(bytes) + ")",
                                "verifying and unpacking notes-1.0.0.tar.gz"));
  EXPECT_THAT(progress_, ElementsAre(std::pair<int64_t, int64_t>{bytes, bytes}));

  Installed second = Install(v2);
  ASSERT_TRUE(second.previous);
  EXPECT_EQ(second.previous->version, "1.0.0");
  Installed third = Install(v3);
  ASSERT_TRUE(third.previous);
  EXPECT_EQ(third.previous->version, "1.1.0");
  // Only the active and previous versions survive, and no dot-named staging or download entries
  // remain.
  EXPECT_FALSE(base::Exists(base::JoinPath(AppFolder(), "1.0.0")));
  EXPECT_THAT(Versions(), ElementsAre("1.1.0", "1.2.0"));
  EXPECT_THAT(Leftovers(AppFolder()), IsEmpty());
  for (const std::string& v : Versions()) {
    EXPECT_THAT(WritableFiles(base::JoinPath(AppFolder(), v)), IsEmpty()) << v;
  }

  auto got = Get(home_.path(), "acme/notes");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, third);
  std::string text = ReadTestFile(base::JoinPath(AppFolder(), "installed.json"));
  // The record is written as two-space indented JSON beginning with id, then version, and ending
  // with a newline.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"acme/notes\",\n  \"version\": \"1.2.0\",")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
}

// Begin on the active, intact version sets same, stages no folder and downloads nothing, but still
// takes the install lock until Activate ends it.
TEST_F(InstallTest, SameVersionIntactNeedsNothing) {
  Release v1 = Publish("1.0.0");
  Installed rec = Install(v1);
  size_t requests = host_->Requests().size();
  auto staged = Begin(v1);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(staged->same);
  EXPECT_TRUE(staged->dir.empty());
  EXPECT_EQ(host_->Requests().size(), requests);  // nothing downloaded
  // The lock stays held until the staged release ends.
  EXPECT_EQ(Lock(home_.path()).error().message(), kBusyText);
  std::string before = ReadTestFile(base::JoinPath(AppFolder(), "installed.json"));
  // Activating a same stage rewrites nothing: the record text stays byte-identical, and the lock
  // is free again afterwards.
  auto same = installer_.Activate(*staged, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, rec);
  EXPECT_EQ(ReadTestFile(base::JoinPath(AppFolder(), "installed.json")), before);
  EXPECT_TRUE(Lock(home_.path()));

  // A same stage activated with an evaluation only records that evaluation on the active version.
  LocalEvaluation eval{.suite = "notes-acceptance",
                       .passed = 3,
                       .total = 3,
                       .gate_passed = true,
                       .backend = "llama.cpp",
                       .device = "cpu"};
  staged = Begin(v1);
  ASSERT_TRUE(staged && staged->same);
  auto evaluated = installer_.Activate(*staged, eval);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(evaluated->evaluation, eval);
  EXPECT_EQ((*Get(home_.path(), "acme/notes"))->evaluation, eval);
}

// Editing a file in the active version makes Verify fail; Begin of that version then stages it in
// full (same is false) and Activate replaces the folder while keeping 1.0.0 as previous.
TEST_F(InstallTest, DamagedVersionIsStagedAgainKeepingItsPrevious) {
  Install(Publish("1.0.0"));
  Release v2 = Publish("1.1.0");
  Install(v2);
  std::string prompt = base::JoinPath(AppFolder(), "1.1.0/prompts/notes.md");
  // Installed files are not writable, so the prompt is made writable before it is changed.
  ASSERT_EQ(::chmod(prompt.c_str(), 0644), 0);
  WriteTestFile(prompt, "changed\n");
  EXPECT_THAT((*Get(home_.path(), "acme/notes"))->Verify().error().message(),
              HasSubstr("acme/notes@1.1.0 has files that differ from the verified release"));

  auto staged = Begin(v2);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_FALSE(staged->same);
  auto repaired = installer_.Activate(*staged, std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_TRUE(repaired->Verify());
  ASSERT_TRUE(repaired->previous);  // the repair keeps the version kept before
  EXPECT_EQ(repaired->previous->version, "1.0.0");
  EXPECT_THAT(Versions(), ElementsAre("1.0.0", "1.1.0"));
  // The repaired prompt holds the packed content again.
  EXPECT_EQ(ReadTestFile(prompt), "Keep decisions and dates.\n");
}

// Reinstalling the kept 1.0.0 from the exact bytes served earlier makes it active with 1.1.0 as
// previous; the same bytes matter because a changed source under a published version is refused.
TEST_F(InstallTest, InstallingTheKeptVersionAgain) {
  Install(Publish("1.0.0"));
  Install(Publish("1.1.0"));
  Installed again = Install(NotesRelease("1.0.0", ReadTestFile(Served("1.0.0"))));
  EXPECT_EQ(again.version, "1.0.0");
  ASSERT_TRUE(again.previous);
  EXPECT_EQ(again.previous->version, "1.1.0");
  EXPECT_TRUE(again.Verify());
  EXPECT_TRUE(again.previous->Verify());
}

// Each case rebuilds the host root from served bytes and cue files, such as a .location naming a
// redirect target, a .stall byte count or a .status code, and expects Begin either to stage or to
// fail with a message starting with want.
TEST_F(InstallTest, RefusedDownloadsLeaveNothing) {
  Release v1 = Publish("1.0.0");
  Installed active = Install(v1);
  std::string archive = Pack(NotesFiles("1.1.0"));
  struct Case {
    const char* name;
    std::string served;                                     // bytes at the release's address
    std::vector<std::pair<std::string, std::string>> cues;  // file under the root, content
    std::string want;                                       // empty: installs
  } cases[] = {
      {"redirect through an asset host",
       "",
       {{"acme/notes-1.1.0.tar.gz.location", "https://127.0.0.5/assets/a1"},
        {"assets/a1", archive}},
       ""},
      {"four redirects",
       "",
       {{"acme/notes-1.1.0.tar.gz.location", "https://127.0.0.5/r/1"},
        {"r/1.location", "https://127.0.0.6/r/2"},
        {"r/2.location", "https://127.0.0.4/r/3"},
        {"r/3.location", "https://127.0.0.5/r/4"},
        {"r/4", archive}},
       ""},
      {"a fifth redirect",
       "",
       {{"acme/notes-1.1.0.tar.gz.location", "https://127.0.0.5/r/1"},
        {"r/1.location", "https://127.0.0.6/r/2"},
        {"r/2.location", "https://127.0.0.4/r/3"},
        {"r/3.location", "https://127.0.0.5/r/4"},
        {"r/4.location", "https://127.0.0.5/r/5"},
        {"r/5", archive}},
       "download https://127.0.0.2/acme/notes-1.1.0.tar.gz: Get \"https://127.0.0.5/r/5\": too "
       "many redirects"},
      {"redirect to http",
       "",
       {{"acme/notes-1.1.0.tar.gz.location", "http://127.0.0.2/plain"}},
       "download https://127.0.0.2/acme/notes-1.1.0.tar.gz: Get \"http://127.0.0.2/plain\": "
       "download redirected to 127.0.0.2, which is not an official download host"},
      {"redirect elsewhere",
       "",
       {{"acme/notes-1.1.0.tar.gz.location", "https://127.0.0.9:8443/x"}},
       "download https://127.0.0.2/acme/notes-1.1.0.tar.gz: Get \"https://127.0.0.9:8443/x\": "
       "download redirected to 127.0.0.9:8443, which is not an official download host"},
      {"one byte too long",
       archive + "x",
       {},
       fmt::format("download was {} bytes, the catalog says {}; refusing it", archive.size() + 1,
                   archive.size())},
      {"one byte short",
       archive.substr(1),
       {},
       fmt::format("download was {} bytes, the catalog says {}; refusing it", archive.size() - 1,
                   archive.size())},
      {"a changed byte",
       std::string(archive).replace(10, 1, 1, static_cast<char>(archive[10] ^ 1)),
       {},
       "downloaded source has digest "},
      {"stalled",
       archive,
       {{"acme/notes-1.1.0.tar.gz.stall", "100"}},
       "download interrupted after 100 B: no data for 1s"},
      {"missing",
       "",
       {{"acme/notes-1.1.0.tar.gz.status", "404"}},
       "download https://127.0.0.2/acme/notes-1.1.0.tar.gz: server answered 404 Not Found"},
  };
  // A one-second stall limit makes the stalled case fail quickly once the host stops after 100
  // bytes.
  installer_.stall_limit = std::chrono::seconds(1);
  // The release carries the true archive's size and digest, so one extra served byte gives size +
  // 1 against size in the refusal message.
  Release v2 = NotesRelease("1.1.0", archive);
  for (const auto& c : cases) {
    (void)base::RemoveAll(host_->root());
    // An empty served string writes nothing at the release's path, so the redirect and 404 cases
    // rely on their cue files alone.
    if (!c.served.empty()) WriteTestFile(Served("1.1.0"), c.served);
    for (const auto& [rel, content] : c.cues) {
      WriteTestFile(base::JoinPath(host_->root(), rel), content);
    }
    auto staged = Begin(v2);
    if (c.want.empty()) {
      ASSERT_TRUE(staged) << c.name << ": " << staged.error().message();
      // Discarding a good stage removes it, so the checks below expect the same state after a
      // success as after a refusal.
      staged->Discard();
    } else {
      ASSERT_FALSE(staged) << c.name;
      EXPECT_TRUE(staged.error().message().starts_with(c.want))
          << c.name << ": " << staged.error().message();
    }
    EXPECT_THAT(Leftovers(AppFolder()), IsEmpty()) << c.name;
    EXPECT_EQ(**Get(home_.path(), "acme/notes"), active) << c.name;
    EXPECT_TRUE(Lock(home_.path())) << c.name;  // released on every way out
  }
}

// The first install of an app whose download fails leaves no app folder;
// folders that installs killed on the way left behind go when the next
// studio starts (ReclaimEmptyApps), unless an install holds the lock.
TEST_F(InstallTest, AFailedFirstDownloadLeavesNoAppFolder) {
  // With no earlier install, a 404 must leave neither the app folder nor its publisher folder
  // behind.
  Release v1 = NotesRelease("1.0.0", Pack(NotesFiles("1.0.0")));
  WriteTestFile(base::JoinPath(host_->root(), "acme/notes-1.0.0.tar.gz.status"), "404");
  auto staged = Begin(v1);
  ASSERT_FALSE(staged);
  EXPECT_FALSE(base::Exists(AppFolder()));
  EXPECT_FALSE(base::Exists(base::DirPath(AppFolder())));

  (void)base::RemoveAll(host_->root());
  Install(Publish("1.0.0"));
  // Sets up one empty app folder and one holding only a dot-named partial download; under a held
  // lock ReclaimEmptyApps keeps them, without the lock it removes both, including the emptied beta
  // folder, while the installed notes still verify.
  const std::string empty = AppDir(home_.path(), "acme/left");
  const std::string killed = AppDir(home_.path(), "beta/killed");
  ASSERT_TRUE(base::MakeDirs(empty, 0755));
  WriteTestFile(base::JoinPath(killed, ".download-123"), "partial");
  {
    auto busy = Lock(home_.path());
    ASSERT_TRUE(busy);
    ReclaimEmptyApps(home_.path());
    EXPECT_TRUE(base::Exists(empty));
  }
  ReclaimEmptyApps(home_.path());
  EXPECT_FALSE(base::Exists(empty));
  EXPECT_FALSE(base::Exists(base::DirPath(killed)));
  auto kept = Get(home_.path(), "acme/notes");
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->Verify());
}

TEST_F(InstallTest, LocalArchiveIsOnlyRead) {
  std::string archive = Pack(NotesFiles("1.0.0"));
  Release v1 = NotesRelease("1.0.0", archive);
  std::string local = dir_.Join("notes.tar.gz");
  WriteTestFile(local, archive + "junk");
  // Four junk bytes make the local archive too long, and it is refused by size before anything is
  // unpacked.
  auto wrong = Begin(v1, local);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            fmt::format("{} is {} bytes, the catalog says {}; it is not this release's source",
                        local, archive.size() + 4, archive.size()));
  WriteTestFile(local, archive);
  auto staged = Begin(v1, local);
  ASSERT_TRUE(staged) << staged.error().message();
  // A local archive causes no request to the host, and the log names only the file's base name.
  EXPECT_TRUE(host_->Requests().empty());
  EXPECT_THAT(log_, ElementsAre("verifying and unpacking notes.tar.gz"));
  ASSERT_TRUE(installer_.Activate(*staged, std::nullopt));
  // The local archive is left exactly as written.
  EXPECT_EQ(ReadTestFile(local), archive);
}

// Revoked, draft and model-less releases are refused before the lock file is created; then a
// different archive under an installed version is refused.
TEST_F(InstallTest, ReleasesThatCannotBeInstalled) {
  Release v1 = Publish("1.0.0");
  Release draft = v1, revoked = v1, modelless = v1;
  revoked.status = "revoked";
  draft.status = "draft";
  modelless.model.reset();
  EXPECT_EQ(Begin(revoked).error().message(),
            "acme/notes@1.0.0 is revoked and cannot be installed");
  EXPECT_EQ(Begin(draft).error().message(), "acme/notes@1.0.0 is draft and cannot be installed");
  EXPECT_EQ(Begin(modelless).error().message(),
            "acme/notes@1.0.0 has no source or model in the catalog");
  EXPECT_FALSE(base::Exists(home_.Join("hub/lock")));  // refused before the lock

  Install(v1);
  // Three appended NUL bytes change both the size and the digest recorded for the same version.
  Release changed = NotesRelease("1.0.0", Pack(NotesFiles("1.0.0")) + std::string(3, '\0'));
  auto refused = Begin(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "acme/notes@1.0.0 was installed with source " + v1.source->digest +
                ", but the catalog now names " + changed.source->digest +
                "; a published version must never change, so it is not replaced");
}

// A second Begin in the same process meets the held lock; the stage is a read-only tree matching
// its digest; a second Discard does nothing; and Activate after Discard or after an earlier
// Activate reports that the stage already ended.
TEST_F(InstallTest, StagedReleaseEndsOnce) {
  Release v1 = Publish("1.0.0");
  auto staged = Begin(v1);
  ASSERT_TRUE(staged);
  EXPECT_EQ(Begin(v1).error().message(), kBusyText);  // a second one in this very process
  std::string stage = staged->dir;
  EXPECT_TRUE(base::IsDir(stage));
  EXPECT_THAT(WritableFiles(stage), IsEmpty());
  EXPECT_EQ(staged->tree, *TreeDigest(stage));
  staged->Discard();
  EXPECT_FALSE(base::Exists(stage));
  staged->Discard();
  EXPECT_EQ(installer_.Activate(*staged, std::nullopt).error().message(),
            "this staged release was already activated or discarded");
  auto again = Begin(v1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(installer_.Activate(*again, std::nullopt));
  EXPECT_EQ(installer_.Activate(*again, std::nullopt).error().message(),
            "this staged release was already activated or discarded");
}

TEST_F(InstallTest, FailedActivationKeepsEveryVersion) {
  Release v1 = Publish("1.0.0"), v2 = Publish("1.1.0");
  Install(v1);
  Installed before = Install(v2);
  for (const char* step : {"aside", "move", "record"}) {
    // 1.0.0 comes again: its folder holds the kept version.
    auto staged = Begin(v1);
    ASSERT_TRUE(staged) << step;
    // fault is called with each step name, and failing at the matching one aborts Activate there;
    // it is cleared right after so the next Begin and Activate run without faults.
    installer_.fault = [step](std::string_view at) -> base::Status {
      if (at == step) return base::Fail(std::string("injected failure at ") + step);
      return base::Ok();
    };
    auto rec = installer_.Activate(*staged, std::nullopt);
    installer_.fault = nullptr;
    ASSERT_FALSE(rec) << step;
    EXPECT_EQ(rec.error().message(), std::string("injected failure at ") + step);
    auto now = Get(home_.path(), "acme/notes");
    ASSERT_TRUE(now && *now) << step;
    // Whichever step fails, the record, both version folders and the lock end up as before the
    // attempt.
    EXPECT_EQ(**now, before) << step;
    EXPECT_TRUE((*now)->Verify()) << step;
    EXPECT_TRUE((*now)->previous->Verify()) << step;
    EXPECT_THAT(Versions(), ElementsAre("1.0.0", "1.1.0")) << step;
    EXPECT_THAT(Leftovers(AppFolder()), IsEmpty()) << step;
    EXPECT_TRUE(Lock(home_.path())) << step;
  }
  // After all three failed activations, rollback still finds 1.0.0 intact.
  auto back = Rollback(home_.path(), "acme/notes");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, "1.0.0");
}

TEST_F(InstallTest, RollbackSwapsAndRemoveClears) {
  LocalEvaluation eval{.suite = "s", .passed = 1, .total = 1, .gate_passed = true};
  Install(Publish("1.0.0"));
  Install(Publish("1.1.0"));
  // An evaluation can be set only on the active version, and each version keeps its own evaluation
  // across rollbacks.
  ASSERT_TRUE(SetEvaluation(home_.path(), "acme/notes", "1.1.0", eval));
  EXPECT_EQ(SetEvaluation(home_.path(), "acme/notes", "1.0.0", eval).error().message(),
            "acme/notes@1.0.0 is not the active version");

  auto back = Rollback(home_.path(), "acme/notes");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, "1.0.0");
  EXPECT_FALSE(back->evaluation);
  ASSERT_TRUE(back->previous);
  EXPECT_EQ(back->previous->version, "1.1.0");
  EXPECT_EQ(back->previous->evaluation, eval);  // each keeps its own
  auto forth = Rollback(home_.path(), "acme/notes");
  ASSERT_TRUE(forth);
  EXPECT_EQ(forth->version, "1.1.0");
  EXPECT_EQ(forth->evaluation, eval);

  // Deleting the kept folder makes rollback refuse with a reinstall hint and leaves 1.1.0 active.
  ASSERT_TRUE(RemoveTree(base::JoinPath(AppFolder(), "1.0.0")));
  EXPECT_EQ(Rollback(home_.path(), "acme/notes").error().message(),
            "the earlier version cannot be restored: acme/notes@1.0.0 is missing files; install "
            "it again");
  EXPECT_EQ((*Get(home_.path(), "acme/notes"))->version, "1.1.0");

  // A record for another app shows that Remove touches only acme/notes, removing the emptied acme
  // folder but leaving the lock file.
  WriteTestFile(home_.Join("hub/apps/beta/logs/installed.json"), "{}");
  ASSERT_TRUE(Remove(home_.path(), "acme/notes"));
  EXPECT_FALSE(base::Exists(home_.Join("hub/apps/acme")));
  EXPECT_TRUE(base::Exists(home_.Join("hub/apps/beta/logs/installed.json")));
  EXPECT_TRUE(base::Exists(home_.Join("hub/lock")));
  EXPECT_EQ(Remove(home_.path(), "acme/notes").error().message(), "acme/notes is not installed");
  EXPECT_EQ(Rollback(home_.path(), "acme/notes").error().message(), "acme/notes is not installed");
}

// Each edit makes the record disagree with its location: another id, a dir outside or climbing out
// of the app folder, a previous dir outside, or a nested previous; Get and Rollback refuse with
// the same message and List omits the app until the good record is back.
TEST_F(InstallTest, EditedRecordsAreRefusedAndNotListed) {
  Installed rec = Install(Publish("1.0.0"));
  rec = Install(Publish("1.1.0"));
  std::string path = base::JoinPath(AppFolder(), "installed.json");
  base::Json good = base::EncodeJson(rec);
  struct Case {
    const char* name;
    std::function<void(base::Json&)> edit;
  } cases[] = {
      {"another app", [](base::Json& j) { j["id"] = "beta/logs"; }},
      {"outside", [&](base::Json& j) { j["dir"] = dir_.path(); }},
      {"climbing", [&](base::Json& j) { j["dir"] = AppFolder() + "/../../beta/x"; }},
      {"previous outside", [&](base::Json& j) { j["previous"]["dir"] = "/etc"; }},
      {"nested previous", [](base::Json& j) { j["previous"]["previous"] = j["previous"]; }},
  };
  for (const auto& c : cases) {
    base::Json edited = good;
    c.edit(edited);
    WriteTestFile(path, base::ToJSON(edited));
    auto got = Get(home_.path(), "acme/notes");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "installed record for acme/notes does not match its location")
        << c.name;
    EXPECT_THAT(List(home_.path()), IsEmpty()) << c.name;
    EXPECT_EQ(Rollback(home_.path(), "acme/notes").error().message(),
              "installed record for acme/notes does not match its location")
        << c.name;
  }
  WriteTestFile(path, base::ToJSON(good));
  EXPECT_EQ(List(home_.path()).size(), 1u);
}

// This test binary run as another process that plays a part in a test:
// only the test `filter`, with our environment and `vars` ("NAME=value").
platform::SpawnOptions Helper(const std::string& filter, const std::vector<std::string>& vars) {
  // Runs /proc/self/exe, the same test binary, filtered to one test, with this process's
  // environment copied from environ and vars appended after it.
  platform::SpawnOptions opts;
  opts.argv = {"/proc/self/exe", "--gtest_filter=" + filter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), vars.begin(), vars.end());
  opts.env = env;
  return opts;
}

// A process that holds a staged release, as another install would: this
// test binary run with KELTO_HUB_HOLDER_HOME set stages the archive named
// by KELTO_HUB_HOLDER_ARCHIVE into that home, writes "<home>/held" and
// waits to be killed.
TEST(HubHolder, HoldStagedRelease) {
  // Without the variable the test skips, so an ordinary run of the whole binary does nothing here.
  const char* home = std::getenv("KELTO_HUB_HOLDER_HOME");
  if (home == nullptr) GTEST_SKIP() << "runs only as another test's helper";
  std::string archive = ReadTestFile(std::getenv("KELTO_HUB_HOLDER_ARCHIVE"));
  // Stages 1.1.0 from the local archive and keeps the stage alive, so this process holds the
  // install lock until it is killed.
  Release r = NotesRelease("1.1.0", archive);
  Installer in{.home = home};
  base::Context ctx;
  auto staged =
      in.Begin(ctx, NotesApp(r), r, kKeyID, kCatalog, std::getenv("KELTO_HUB_HOLDER_ARCHIVE"));
  ASSERT_TRUE(staged) << staged.error().message();
  // Whole or not at all: the test reads it as soon as it is there.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(home, "held"), staged->dir, 0644));
  // Sleeps far longer than the parent waits; the parent ends it with SIGKILL.
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

// An activation killed at one of its steps, as kill -9 would: this test
// binary run with KELTO_HUB_KILL_HOME set installs the archive named by
// KELTO_HUB_KILL_ARCHIVE as KELTO_HUB_KILL_VERSION into that home and dies
// by SIGKILL when Activate reaches the step KELTO_HUB_KILL_STEP.
TEST(HubKilled, DieDuringActivation) {
  const char* home = std::getenv("KELTO_HUB_KILL_HOME");
  // Skips unless run as a helper, like HubHolder above.
  if (home == nullptr) GTEST_SKIP() << "runs only as another test's helper";
  const std::string archive = std::getenv("KELTO_HUB_KILL_ARCHIVE");
  const std::string step = std::getenv("KELTO_HUB_KILL_STEP");
  Release r = NotesRelease(std::getenv("KELTO_HUB_KILL_VERSION"), ReadTestFile(archive));
  Installer in{.home = home};
  // Raising SIGKILL at the named step ends the process with no destructors or cleanup, leaving the
  // on-disk state exactly as that step left it.
  in.fault = [&](std::string_view at) -> base::Status {
    if (at == step) ::raise(SIGKILL);
    return base::Ok();
  };
  base::Context ctx;
  auto staged = in.Begin(ctx, NotesApp(r), r, kKeyID, kCatalog, archive);
  ASSERT_TRUE(staged) << staged.error().message();
  auto rec = in.Activate(*staged, std::nullopt);
  // Reached only if the step never came up; the parent then sees an exit without SIGKILL and
  // fails.
  ADD_FAILURE() << "activation went past " << step << ": " << kelto::testing::ErrorOf(rec);
}

// Every way an activation can be cut short, between its renames: the next
// command under the install lock (here hub rollback) completes or undoes
// it, both versions the record names verify, and rollback finds the kept
// one.
TEST_F(InstallTest, AKilledActivationHealsOnTheNextCommand) {
  // For a new 1.2.0, dying at move or record is undone and 1.1.0 stays active, while dying at
  // clean completes the install; reinstalling the kept 1.0.0 adds the aside step and heals the
  // same way. The expected CLI line names kept then active because the rollback runs after
  // healing.
  struct Case {
    std::string version;       // installed over 1.1.0 active, 1.0.0 kept
    std::string step;          // where the process dies
    bool cut_record;           // a record write cut short is left beside it
    std::string active, kept;  // after the next command heals
  } cases[] = {
      {"1.2.0", "move", false, "1.1.0", "1.0.0"},
      {"1.2.0", "record", false, "1.1.0", "1.0.0"},
      {"1.2.0", "record", true, "1.1.0", "1.0.0"},
      {"1.2.0", "clean", false, "1.2.0", "1.1.0"},
      // The kept version installed again: its folder goes aside first.
      {"1.0.0", "aside", false, "1.1.0", "1.0.0"},
      {"1.0.0", "move", false, "1.1.0", "1.0.0"},
      {"1.0.0", "record", false, "1.1.0", "1.0.0"},
      {"1.0.0", "record", true, "1.1.0", "1.0.0"},
      {"1.0.0", "clean", false, "1.0.0", "1.1.0"},
  };
  for (const Case& c : cases) {
    const std::string what = c.version + " killed at " + c.step + (c.cut_record ? " (cut)" : "");
    // Each case starts from an empty hub folder with 1.0.0 installed and then 1.1.0, so 1.1.0 is
    // active and 1.0.0 kept.
    ASSERT_TRUE(RemoveTree(home_.Join("hub")));
    Install(Publish("1.0.0"));
    Install(Publish("1.1.0"));
    std::string archive = dir_.Join("notes-" + c.version + ".tar.gz");
    WriteTestFile(archive, Pack(NotesFiles(c.version)));

    auto killed = kelto::testing::RunCaptured(
        Helper("HubKilled.DieDuringActivation",
               {"KELTO_HUB_KILL_HOME=" + home_.path(), "KELTO_HUB_KILL_ARCHIVE=" + archive,
                "KELTO_HUB_KILL_VERSION=" + c.version, "KELTO_HUB_KILL_STEP=" + c.step}));
    ASSERT_TRUE(killed) << what << ": " << killed.error().message();
    // SIGKILL as the exit status shows the helper died at the step rather than finishing the
    // activation.
    ASSERT_EQ(killed->status.signal, SIGKILL) << what << ":\n" << killed->out;
    if (c.cut_record)
      WriteTestFile(base::JoinPath(AppFolder(), ".installed.json.tmp-cut"), "{\"id");
    // Something was left half done: a name beginning "." or a third version.
    EXPECT_TRUE(!Leftovers(AppFolder()).empty() || Versions().size() > 2) << what;

    // Runs the kelto command line on this home; it heals under the lock first, then swaps, so its
    // message names c.kept as active again and c.active as kept.
    auto r = kelto::testing::RunKelto({"hub", "rollback", "acme/notes"},
                                      {{"KELTOVAN_HOME", home_.path()}});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, "acme/notes@" + c.kept + " is active again (" + c.active + " is kept).\n")
        << what;
    EXPECT_THAT(Leftovers(AppFolder()), IsEmpty()) << what;
    auto rec = Get(home_.path(), "acme/notes");
    ASSERT_TRUE(rec && *rec) << what;
    EXPECT_EQ((*rec)->version, c.kept) << what;
    ASSERT_TRUE((*rec)->previous) << what;
    EXPECT_EQ((*rec)->previous->version, c.active) << what;
    EXPECT_TRUE((*rec)->Verify()) << what;
    EXPECT_TRUE((*rec)->previous->Verify()) << what;
    // Exactly the two recorded versions must remain; both is sorted before it is compared with
    // Versions().
    std::vector<std::string> both = {c.active, c.kept};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Versions(), both) << what;
    // And back again.
    auto back = Rollback(home_.path(), "acme/notes");
    ASSERT_TRUE(back) << what << ": " << back.error().message();
    EXPECT_EQ(back->version, c.active) << what;
  }
}

// While a helper process holds a stage, Remove, Begin and the kelto remove command all report
// busy; once the helper is killed, the next Begin takes the lock and clears its staging folder and
// a stray partial download.
TEST_F(InstallTest, KilledHolderLeavesTheLockAndItsLeftovers) {
  Install(Publish("1.0.0"));
  std::string archive = Pack(NotesFiles("1.1.0"));
  std::string local = dir_.Join("notes-1.1.0.tar.gz");
  WriteTestFile(local, archive);
  auto holder = platform::Spawn(
      Helper("HubHolder.HoldStagedRelease",
             {"KELTO_HUB_HOLDER_HOME=" + home_.path(), "KELTO_HUB_HOLDER_ARCHIVE=" + local}));
  ASSERT_TRUE(holder) << holder.error().message();
  std::string held = home_.Join("held");
  // Waits for the held file or the helper's exit, so a helper that fails early does not keep the
  // test waiting.
  kelto::testing::WaitUntil([&] { return base::Exists(held) || holder->Exited(); });
  ASSERT_TRUE(base::Exists(held));
  std::string stage = ReadTestFile(held);
  EXPECT_TRUE(base::IsDir(stage));

  EXPECT_EQ(Remove(home_.path(), "acme/notes").error().message(), kBusyText);
  EXPECT_EQ(Begin(NotesRelease("1.1.0", archive), local).error().message(), kBusyText);
  auto removed =
      kelto::testing::RunKelto({"hub", "remove", "acme/notes"}, {{"KELTOVAN_HOME", home_.path()}});
  // The command line turns the busy lock into exit status 1 and a single message on standard
  // error.
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.err, "kelto: another Hub install, update or removal is in progress\n");

  ::kill(holder->pid(), SIGKILL);
  (void)holder->Wait();
  // A dot-named partial download left in the app folder, which the next Begin is expected to
  // clear.
  std::string download = base::JoinPath(AppFolder(), ".download-left.tar.gz");
  WriteTestFile(download, "partial");
  auto staged = Begin(NotesRelease("1.1.0", archive), local);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_FALSE(base::Exists(stage));  // the killed holder's staging folder
  EXPECT_FALSE(base::Exists(download));
  // The only dot-named entry left is the new stage's own folder.
  EXPECT_THAT(Leftovers(AppFolder()), ElementsAre(base::BasePath(staged->dir)));
}

}  // namespace
}  // namespace kelto::hub
