// Release staging in pieces: unpacking archives that Python's tarfile and
// GNU tar made, the names an entry may have, the tree digest, sealing and
// removal, the check of a local archive and of an unpacked source against
// the catalog, and the install lock.

#include "hub/stage.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/lock.h"
#include "hub/tree.h"
#include "platform/process.h"
#include "release_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::NotesFiles;
using hubtest::NotesRelease;
using hubtest::Pack;
using kelto::testing::ReadTestFile;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::HasSubstr;

// The archives of testdata/make_archive.py, made once per run (one
// interpreter start for all of them); gives the path of one case's.
std::string MakeCaseArchive(const TempHome&, const std::string& name) {
  // A static TempHome lives for the whole run and holds every case's archive; the TempHome
  // argument is never used.
  static TempHome dir;
  // A static local is initialised once, so the script runs on the first call only; a failure is
  // reported through EXPECT, and the lambda still returns true, so later calls do not run it
  // again.
  static bool made = [] {
    platform::SpawnOptions opts;
    opts.argv = {"python3", std::string(KELTO_TEST_DATA) + "/testdata/make_archive.py", dir.path()};
    auto r = kelto::testing::RunCaptured(opts);
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
    return true;
  }();
  (void)made;
  // The script is expected to write one `<case>.tar.gz` per case name into the shared folder.
  return dir.Join(name + ".tar.gz");
}

// lstat does not follow a link; the mask keeps the permission, setuid, setgid and sticky bits and
// drops the file-type bits, so results compare directly with 0644 or 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A case with an empty want must unpack; otherwise the message must match exactly. check runs
// either way, so refused cases can inspect what was left in the target.
TEST(Extract, ArchivesOfPythonAndGnuTar) {
  struct Case {
    std::string name;
    std::string want;  // empty: unpacks
    std::function<void(const std::string& target)> check;
  } cases[] = {
      {"files-2000", "", [](const std::string& t) { EXPECT_TRUE(base::Exists(t + "/f1999.txt")); }},
      {"files-2001", "archive has more than 2000 entries"},
      {"gnu-files-2000", "",
       [](const std::string& t) { EXPECT_TRUE(base::Exists(t + "/f1998.txt")); }},
      {"gnu-files-2001", "archive has more than 2000 entries"},
      {"size-16mib", "",
       [](const std::string& t) { EXPECT_EQ(ReadTestFile(t + "/b.bin").size(), 8u << 20); }},
      {"size-16mib-and-1", "archive expands past 16 MiB; refusing it",
       [](const std::string& t) {
         // a.bin, written before the limit was crossed, is still in the target after the error.
         EXPECT_TRUE(base::Exists(t + "/a.bin"));
         EXPECT_FALSE(base::Exists(t + "/b.bin"));  // refused before it is written
       }},
      {"dup-dot", "archive lists kelto.yaml twice"},
      {"dup-dir", "archive lists docs twice"},
      {"up", R"(archive entry "../x" leaves the archive)"},
      {"up-inner", R"(archive entry "a/../../x" leaves the archive)"},
      {"absolute", R"(archive entry "/x" has an unsafe path)"},
      {"backslash", R"(archive entry "a\\b" has an unsafe path)"},
      {"nul", R"(archive entry "a\x00b" has an unsafe path)"},
      {"empty-name", R"(archive entry "" has an unsafe path)"},
      {"inner-up", "", [](const std::string& t) { EXPECT_EQ(ReadTestFile(t + "/x"), "inner"); }},
      {"dot", "", [](const std::string& t) { EXPECT_EQ(ReadTestFile(t + "/kelto.yaml"), "k"); }},
      {"symlink", "archive entry link is a link or special file; refusing it"},
      {"hardlink", "archive entry link is a link or special file; refusing it"},
      {"fifo", "archive entry pipe is a link or special file; refusing it"},
      {"device", "archive entry null is a link or special file; refusing it"},
      {"global", "archive entry ././@PaxHeader is a link or special file; refusing it"},
      {"truncated", "archive entry big.txt is truncated"},
      {"not-gzip", "archive is not gzip: gzip: invalid header"},
      {"gnu-sparse", "archive entry ./holes.bin is a link or special file; refusing it"},
      {"gnu-fifo", "archive entry ./pipe is a link or special file; refusing it"},
      {"gnu-symlink", "archive entry ./link.yaml is a link or special file; refusing it"},
      {"gnu-tree", "",
       [](const std::string& t) {
         // Modes are set by Extract, not copied from the archive: files 0644, folders 0755.
         EXPECT_EQ(ModeOf(t + "/kelto.yaml"), 0644u);
         EXPECT_EQ(ModeOf(t + "/prompts/run.sh"), 0755u);  // any execute bit: 0755
         EXPECT_EQ(ModeOf(t + "/prompts"), 0755u);
       }},
  };
  // dir exists only because MakeCaseArchive takes one.
  TempHome dir;
  for (const auto& c : cases) {
    std::string archive = MakeCaseArchive(dir, c.name);
    // A fresh target per case, so files left by a refused archive cannot reach the next case's
    // checks.
    TempHome target;
    auto st = Extract(archive, target.path(), kMaxUnpackedBytes);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
    if (c.check) c.check(target.path());
  }
}

// After every refused archive, neither the prepared sibling folder nor dir may hold an entry; the
// limit passed here is 0.
TEST(Extract, NothingLandsOutsideTheTarget) {
  TempHome dir;
  std::string outside = dir.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  for (const char* name : {"up", "up-inner", "absolute", "symlink"}) {
    TempHome target;
    EXPECT_FALSE(Extract(MakeCaseArchive(dir, name), target.path(), 0)) << name;
  }
  EXPECT_TRUE(base::ReadDirNames(outside)->empty());
  EXPECT_FALSE(base::Exists(dir.Join("x")));
}

// Clean names drop "." and empty segments and a trailing slash and resolve ".." inside the name; a
// ".." that climbs above the top leaves the archive; empty, absolute, backslash and NUL names are
// unsafe, with NUL shown as \x00.
TEST(CleanEntry, Names) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/./b//c", "a/b/c"},
      {"a/../x", "x"},
      {"./kelto.yaml", "kelto.yaml"},
      {"docs/", "docs"},
      {"a/../../b", R"(archive entry "a/../../b" leaves the archive)"},
      {"..", R"(archive entry ".." leaves the archive)"},
      {"", R"(archive entry "" has an unsafe path)"},
      {"/etc/passwd", R"(archive entry "/etc/passwd" has an unsafe path)"},
      {"a\\b", R"(archive entry "a\\b" has an unsafe path)"},
      {std::string("a\0b", 3), R"(archive entry "a\x00b" has an unsafe path)"},
  };
  for (const auto& c : cases) {
    auto got = CleanEntry(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
  }
}

// Only regular files count: an extra empty folder leaves the digest unchanged, a changed file
// changes it, and a symlink makes it fail.
TEST(TreeDigest, FilesOnly) {
  TempHome a, b;
  for (const TempHome* t : {&a, &b}) {
    WriteTestFile(t->Join("kelto.yaml"), "name: x\n");
    WriteTestFile(t->Join("prompts/p.md"), "p\n");
  }
  ASSERT_EQ(::mkdir(b.Join("empty").c_str(), 0755), 0);
  auto da = TreeDigest(a.path());
  auto db = TreeDigest(b.path());
  ASSERT_TRUE(da && db);
  EXPECT_EQ(*da, *db);  // an empty folder adds nothing
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  EXPECT_TRUE(da->starts_with("sha256:") && da->size() == 71) << *da;

  WriteTestFile(b.Join("prompts/p.md"), "q\n");
  EXPECT_NE(*da, *TreeDigest(b.path()));

  // The link points at an existing regular file and is still refused, so TreeDigest does not
  // follow links.
  ASSERT_EQ(::symlink("kelto.yaml", a.Join("link").c_str()), 0);
  auto linked = TreeDigest(a.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), a.Join("link") + " is not a regular file");
}

TEST(TreeDigest, KnownValue) {
  // One line per file: the path, a zero byte, the file's hex SHA-256, a
  // line feed; the lines hashed in path order.
  TempHome t;
  WriteTestFile(t.Join("b"), "");
  WriteTestFile(t.Join("a/c"), "");
  // The SHA-256 of empty input, which both files have.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // "a/c" sorts before "b" because whole relative paths are compared, not just the top-level
  // names.
  std::string lines =
      "a/c" + std::string(1, '\0') + empty + "\n" + "b" + std::string(1, '\0') + empty + "\n";
  EXPECT_EQ(*TreeDigest(t.path()), crypto::DigestOf(lines)->str());
}

// The file is made read-only, and RemoveTree must still delete it and its folders.
TEST(RemoveTree, ReadOnlyFiles) {
  TempHome t;
  std::string tree = t.Join("v");
  WriteTestFile(tree + "/a/b.txt", "b");
  ASSERT_EQ(::chmod((tree + "/a/b.txt").c_str(), 0444), 0);
  EXPECT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(base::Exists(tree));
  EXPECT_TRUE(RemoveTree(tree));  // missing is fine
}

// An appended byte gives the size message, so size is checked before any digest; a flipped bit
// keeps the size and gives the digest message.
TEST(VerifyFile, SizeThenDigest) {
  TempHome t;
  std::string archive = Pack(NotesFiles("1.0.0"));
  hub::Release r = NotesRelease("1.0.0", archive);
  std::string path = t.Join("notes.tar.gz");
  WriteTestFile(path, archive);
  EXPECT_TRUE(VerifyFile(path, *r.source));

  WriteTestFile(path, archive + "x");
  EXPECT_EQ(VerifyFile(path, *r.source).error().message(),
            fmt::format("{} is {} bytes, the catalog says {}; it is not this release's source",
                        path, archive.size() + 1, archive.size()));
  std::string changed = archive;
  // Flips the lowest bit of a middle byte, keeping the length.
  changed[changed.size() / 2] ^= 1;
  WriteTestFile(path, changed);
  EXPECT_EQ(VerifyFile(path, *r.source).error().message(),
            fmt::format("{} has digest {}, the signed catalog says {}; refusing it", path,
                        crypto::DigestOf(changed)->str(), r.source->digest));
}

// Each case edits a fresh copy of the notes files and of the release; the expected text is matched
// as a prefix, and one message can name several mismatches joined by "; ".
TEST(CheckSource, EveryMismatchNamed) {
  std::string archive = Pack(NotesFiles("1.0.0"));
  hub::Release release = NotesRelease("1.0.0", archive);
  const std::string form =
      "schemaVersion: 1\nkind: application-ui\nlayout: form\ntitle: Notes\ninputs:\n"
      "  - {id: docs, type: collection, label: Docs, bind: collection}\n"
      "  - {id: q, type: textarea, label: Question, bind: prompt}\n"
      "submit: {label: Ask, action: run}\noutputs:\n  - {id: a, type: answer, label: Answer}\n";
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&, hub::Release&)> change;
    std::string want;
  } cases[] = {
      {"matches", [](auto&, auto&) {}, ""},
      {"reference and entrypoint",
       [](auto& files, auto& r) {
         r.unit_ref = "notes:9.9.9";
         files["kelto.yaml"] = base::ReplaceAll(files["kelto.yaml"], "entrypoint:\n  type: chat\n",
                                                "entrypoint:\n  type: script\n  script: run.sh\n");
         files["run.sh"] = "#!/bin/sh\n";
       },
       "app source does not match the signed catalog: source is unit notes:1.0.0, the catalog "
       "says notes:9.9.9; Hub apps are chat agents; the source's entrypoint is script"},
      {"another model digest",
       [](auto&, auto& r) { r.model->digest = "sha256:" + std::string(64, 'e'); },
       "app source does not match the signed catalog: source uses " + hubtest::NotesModel().source +
           " (" + hubtest::NotesModel().digest + "), the catalog says " +
           hubtest::NotesModel().source + " (sha256:" + std::string(64, 'e') + ")"},
      {"capabilities",
       [](auto& files, auto& r) {
         // Declared capabilities are shown sorted: [storage, network] in the source appears as
         // [network, storage].
         files["kelto.yaml"] += "capabilities: [storage, network]\n";
         r.capabilities = {"network"};
       },
       "app source does not match the signed catalog: source declares capabilities [network, "
       "storage], the catalog lists [network]"},
      {"secrets",
       [](auto& files, auto&) { files["kelto.yaml"] += "secrets:\n  - name: API_TOKEN\n"; },
       "app source does not match the signed catalog: Hub apps need no secrets; the source "
       "declares some"},
      {"documents without a form",
       [](auto& files, auto& r) {
         // The documents capability requires an app-ui.yaml whose inputs include a collection; the
         // next case adds `form`, whose docs input is one, and passes.
         files["kelto.yaml"] += "capabilities: [documents]\n";
         r.capabilities = {"documents"};
       },
       "app source does not match the signed catalog: an app with the documents capability needs "
       "an app-ui.yaml with a collection input"},
      {"documents with a collection form",
       [&](auto& files, auto& r) {
         files["kelto.yaml"] += "capabilities: [documents]\n";
         files["app-ui.yaml"] = form;
         r.capabilities = {"documents"};
       },
       ""},
      {"a collection without documents", [&](auto& files, auto&) { files["app-ui.yaml"] = form; },
       "app source does not match the signed catalog: app-ui.yaml offers a collection, but the "
       "app does not declare the documents capability"},
      {"a broken form", [](auto& files, auto&) { files["app-ui.yaml"] = "schemaVersion: 2\n"; },
       "app source does not match the signed catalog: app-ui.yaml has schemaVersion 2; this "
       "version of KeltoVan reads 1, so update KeltoVan to use this app"},
      {"no manifest", [](auto& files, auto&) { files.erase("kelto.yaml"); }, "app source: "},
  };
  for (const auto& c : cases) {
    auto files = NotesFiles("1.0.0");
    // A copy, so one case's changes to the release do not carry into the next.
    hub::Release r = release;
    c.change(files, r);
    TempHome dir;
    for (const auto& [name, content] : files) WriteTestFile(dir.Join(name), content);
    auto st = CheckSource(dir.path(), r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().message().starts_with(c.want))
          << c.name << ": " << st.error().message();
    }
  }
}

// The lock file is made with mode 0600; after Release a new Lock succeeds at once.
TEST(Lock, OneHolderPerHome) {
  TempHome home;
  auto first = Lock(home.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ModeOf(home.Join("hub/lock")), 0600u);
  auto second = Lock(home.path());  // this very process, another open file
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another Hub install, update or removal is in progress");
  first->Release();
  EXPECT_TRUE(Lock(home.path()));
  EXPECT_TRUE(base::Exists(home.Join("hub/lock")));  // never deleted
}

// Errors other than contention keep the busy message and add ": " and the cause.
TEST(Lock, OtherFailuresGiveTheBusyMessageWithTheirCause) {
  TempHome home;
  // A lock file that cannot be opened, and a hub folder that cannot be made.
  ASSERT_TRUE(base::MakeDirs(home.Join("a/hub/lock"), 0755));
  WriteTestFile(home.Join("b/hub"), "");
  struct Case {
    std::string home, want;
  } cases[] = {
      {home.Join("a"), "another Hub install, update or removal is in progress: open " +
                           home.Join("a/hub/lock") + ": is a directory"},
      {home.Join("b"), "another Hub install, update or removal is in progress: mkdir " +
                           home.Join("b/hub") + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto lock = Lock(c.home);
    ASSERT_FALSE(lock) << c.home;
    EXPECT_EQ(lock.error().message(), c.want);
  }
}

TEST(FreeBytes, KnownAndUnknown) {
  TempHome home;
  EXPECT_GT(FreeBytes(home.path()), 0);
  // A path that does not exist gives -1 rather than an error.
  EXPECT_EQ(FreeBytes(home.Join("no/such/folder")), -1);
}

}  // namespace
}  // namespace kelto::hub
