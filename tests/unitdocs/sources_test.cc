/*
 * Tests ReadSources, which takes a unit folder and a list of entries and returns the PDF, Markdown
 * and text files they name, sorted by path, or a single error whose message begins "documents: ".
 * A table of cases builds a fresh Fixture for each case, lists some entries, and expects either
 * the collected paths or the exact message. Separate tests check the bytes that are read, a
 * missing unit folder, and a folder swapped for a link by another thread while reads run.
 */
#include "unitdocs/sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace kelto::unitdocs {
namespace {

namespace fs = std::filesystem;
using kelto::testing::WriteTestFile;
using Strings = std::vector<std::string>;

// 1024 × 1024 = 1,048,576 bytes; 50 × kMiB is the per-file limit probed at its edges below.
constexpr int64_t kMiB = 1024 * 1024;

// A unit folder with a sibling folder outside it.
struct Fixture {
  // Members are initialised in declaration order, so home exists before unit and outside call
  // home.Join.
  kelto::testing::TempHome home;
  std::string unit = home.Join("unit");
  std::string outside = home.Join("outside");

  Fixture() {
    fs::create_directories(unit);
    // A real file lies outside the unit, so the climbing-out cases would reach something if they
    // were not refused.
    WriteTestFile(outside + "/secret.md", "outside the unit");
  }
  void File(const std::string& rel, std::string_view data = "text") {
    WriteTestFile(unit + "/" + rel, data);
  }
  // A file of `size` bytes that takes no room on disk.
  void Sparse(const std::string& rel, int64_t size) {
    // The file is extended with resize_file, so its contents read back as zero bytes.
    File(rel, "");
    fs::resize_file(unit + "/" + rel, static_cast<uintmax_t>(size));
  }
  void Link(const std::string& target, const std::string& rel) {
    fs::create_symlink(target, unit + "/" + rel);
  }
};

Strings Paths(const std::vector<SourceFile>& files) {
  Strings out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(ReadSources, Cases) {
  struct Case {
    std::string label;
    std::function<void(Fixture&)> setup;
    Strings entries;
    Strings want;       // collected paths, when it succeeds
    std::string error;  // the whole message, when it fails
    // In entries and messages "%o" stands for the folder outside the unit.
  } cases[] = {
      {"files and a folder, sorted",
       [](Fixture& f) {
         // These four files, listed in a different order, come out sorted. The folder is walked
         // down into sub/, and ".PDF" is accepted whatever its case.
         f.File("manual/b.md");
         f.File("manual/sub/c.PDF");
         f.File("a.txt");
         f.File("notes.markdown");
       },
       {"notes.markdown", "manual", "a.txt"},
       {"a.txt", "manual/b.md", "manual/sub/c.PDF", "notes.markdown"},
       ""},
      {"backslashes and untidy paths",
       [](Fixture& f) { f.File("docs/a.md"); },
       {"docs\\a.md", "./docs//x/../"},
       {"docs/a.md"},
       ""},
      {"a file listed twice and through its folder is collected once",
       [](Fixture& f) { f.File("docs/a.md"); },
       {"docs/a.md", "docs", "docs\\a.md"},
       {"docs/a.md"},
       ""},
      {"hidden entries in a folder are skipped",
       [](Fixture& f) {
         // Dot-named entries inside a listed folder are skipped whole. This covers the .git
         // folder, whose png would otherwise fail the type check, and a hidden link that would
         // otherwise be refused.
         f.File("docs/a.md");
         f.File("docs/.DS_Store");
         f.File("docs/.git/config");
         f.File("docs/.git/logo.png");
         f.Link("/etc/passwd", "docs/.hidden-link");
       },
       {"docs"},
       {"docs/a.md"},
       ""},
      {"a listed hidden folder is walked",
       [](Fixture& f) { f.File(".docs/a.md"); },
       {".docs"},
       {".docs/a.md"},
       ""},
      {"a listed hidden file is taken",
       [](Fixture& f) { f.File(".notes.txt"); },
       {".notes.txt"},
       {".notes.txt"},
       ""},
      {"climbing out",
       [](Fixture&) {},
       {"../outside/secret.md"},
       {},
       "documents: ../outside/secret.md: lstat ../outside/secret.md: path leads outside the "
       "folder"},
      {"climbing out through a folder",
       [](Fixture& f) { f.File("docs/a.md"); },
       {"docs/../../outside"},
       {},
       "documents: docs/../../outside: lstat ../outside: path leads outside the folder"},
      {"absolute path",
       [](Fixture&) {},
       {"%o/secret.md"},
       {},
       "documents: %o/secret.md: lstat %o/secret.md: path leads outside the folder"},
      {"a link listed directly, pointing inside",
       [](Fixture& f) {
         // A link listed directly is refused even when its target lies inside the unit.
         f.File("a.md");
         f.Link("a.md", "link.md");
       },
       {"link.md"},
       {},
       "documents: link.md is a link or special file"},
      {"a link listed directly, pointing outside",
       [](Fixture& f) { f.Link(f.outside + "/secret.md", "s.md"); },
       {"s.md"},
       {},
       "documents: s.md is a link or special file"},
      {"a linked folder in the middle of a path",
       [](Fixture& f) { f.Link(f.outside, "docs"); },
       {"docs/secret.md"},
       {},
       "documents: docs/secret.md: lstat docs/secret.md: path passes through a symbolic link"},
      {"a linked folder listed",
       [](Fixture& f) { f.Link(f.outside, "docs"); },
       {"docs"},
       {},
       "documents: docs is a link or special file"},
      {"a link inside a listed folder",
       [](Fixture& f) {
         // A link found while walking a listed folder fails the whole read and is named by its
         // path.
         f.File("docs/a.md");
         f.Link(f.outside, "docs/more");
       },
       {"docs"},
       {},
       "documents: docs/more is a link or special file"},
      {"a pipe",
       [](Fixture& f) { ASSERT_EQ(::mkfifo((f.unit + "/p.txt").c_str(), 0600), 0); },
       {"p.txt"},
       {},
       "documents: p.txt is a link or special file"},
      {"a png in a listed folder",
       [](Fixture& f) {
         // A non-document inside a listed folder fails the whole read rather than being skipped.
         f.File("docs/a.md");
         f.File("docs/pic.png");
       },
       {"docs"},
       {},
       "documents: docs/pic.png is not a PDF, Markdown or text file"},
      {".text is not shipped",
       [](Fixture& f) { f.File("a.text"); },
       {".\\a.text"},
       {},
       "documents: a.text is not a PDF, Markdown or text file"},
      {"missing",
       [](Fixture&) {},
       {"nope/a.md"},
       {},
       "documents: nope/a.md does not exist in the unit"},
      {"an empty folder",
       [](Fixture& f) { f.File("docs/.keep"); },
       {"docs"},
       {},
       "documents: the listed sources hold no PDF, Markdown or text files"},
      {"no entries",
       [](Fixture&) {},
       {},
       {},
       "documents: the listed sources hold no PDF, Markdown or text files"},
      {"the same name in two folders",
       [](Fixture& f) {
         // Guide.pdf and guide.PDF collide. The message names the paths in sorted order, archive
         // before manuals, whatever order the folders were listed in.
         f.File("manuals/Guide.pdf");
         f.File("archive/guide.PDF");
       },
       {"manuals", "archive"},
       {},
       "documents: archive/guide.PDF and manuals/Guide.pdf have the same name; citations name the "
       "file, so rename one"},
      {"the same name beyond ASCII",
       [](Fixture& f) {
         // These names differ in their leading bytes yet are expected to collide, so the name
         // comparison is not bytewise.
         f.File("a/\xC3\x84rger.md");
         f.File("b/\xC3\xA4rger.md");
       },
       {"a", "b"},
       {},
       "documents: a/\xC3\x84rger.md and b/\xC3\xA4rger.md have the same name; citations name the "
       "file, so "
       "rename one"},
      {"101 files are refused before any is read",
       [](Fixture& f) {
         // 99 + 2 = 101 files. The count is checked before any file is read, so neither the
         // unreadable file nor the file one byte over 50 MiB gets its own error.
         for (int i = 0; i < 99; ++i) f.File(fmt::format("docs/{:03}.txt", i));
         // Reading either of these would fail differently.
         f.File("docs/locked.txt");
         fs::permissions(f.unit + "/docs/locked.txt", fs::perms::none);
         f.Sparse("docs/zbig.txt", 50 * kMiB + 1);
       },
       {"docs"},
       {},
       "documents: 101 files listed; a collection holds at most 100"},
      {"a file over 50 MiB",
       [](Fixture& f) {
         // 50 MiB + 1 is refused here while exactly 50 MiB passes in the next case, so the limit
         // includes its bound.
         f.File("a.md");
         f.Sparse("big.txt", 50 * kMiB + 1);
       },
       {"a.md", "big.txt"},
       {},
       "documents: big.txt is larger than 50 MiB"},
      {"a file of exactly 50 MiB",
       [](Fixture& f) { f.Sparse("big.txt", 50 * kMiB); },
       {"big.txt"},
       {"big.txt"},
       ""},
  };
  // Each case gets a fresh Fixture, so no tree carries over from an earlier case.
  for (auto& c : cases) {
    Fixture f;
    c.setup(f);
    // Replaces every "%o" with this fixture's outside path; entries are rewritten before the call
    // and the expected message when it is compared.
    auto outside = [&](std::string text) {
      for (size_t at; (at = text.find("%o")) != std::string::npos;) text.replace(at, 2, f.outside);
      return text;
    };
    for (auto& e : c.entries) e = outside(e);
    auto got = ReadSources(f.unit, c.entries);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message();
      EXPECT_EQ(Paths(*got), c.want) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().message(), outside(c.error)) << c.label;
    }
  }
}

TEST(ReadSources, HoldsTheFiles) {
  Fixture f;
  f.File("docs/a.md", "# A\nbody\n");
  f.Sparse("docs/big.txt", 20 * kMiB);  // passes here; the text limit applies when it is parsed
  // Files are collected in path order, so a.md comes before big.txt.
  auto got = ReadSources(f.unit, {"docs"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].data, "# A\nbody\n");
  // The sparse 20 MiB file is read in full as 20 × 1,048,576 bytes.
  EXPECT_EQ((*got)[1].data.size(), static_cast<size_t>(20 * kMiB));
}

TEST(ReadSources, UnitFolderMissing) {
  Fixture f;
  auto got = ReadSources(f.home.Join("nope"), {"a.md"});
  ASSERT_FALSE(got);
  // The message carries no "documents: " prefix; it is the error from opening the unit folder
  // itself.
  EXPECT_EQ(got.error().message(), "open " + f.home.Join("nope") + ": no such file or directory");
}

// A folder swapped for a link to the outside while the sources are read:
// each attempt either reads the unit's own file or is refused, and never
// gives the outside file's bytes.
TEST(ReadSources, LinkSwappedInWhileWalking) {
  Fixture f;
  f.File("docs/a.md", "inside the unit");
  f.File("docs/b.md", "also inside");
  // docs-aside holds the real folder while it is moved away, and docs-link is the link to the
  // outside folder.
  std::string docs = f.unit + "/docs", aside = f.unit + "/docs-aside", link = f.unit + "/docs-link";
  fs::create_symlink(f.outside, link);
  WriteTestFile(f.outside + "/a.md", "outside the unit");
  WriteTestFile(f.outside + "/b.md", "outside the unit");
  std::atomic<bool> stop{false};
  // Each cycle of four renames makes docs absent, then the link to outside, then absent again,
  // then the real folder once more.
  std::thread swapper([&] {
    // Swap the real folder and the link back and forth by renames.
    while (!stop) {
      fs::rename(docs, aside);
      fs::rename(link, docs);
      fs::rename(docs, link);
      fs::rename(aside, docs);
    }
  });
  int read = 0, refused = 0;
  // 2000 reads race the swapper. Each must either return only the unit's own bytes or fail with
  // the "documents: " prefix.
  for (int i = 0; i < 2000; ++i) {
    auto got = ReadSources(f.unit, {"docs"});
    if (got) {
      ++read;
      // Both outside files hold this text, so a match would mean a read went through the link.
      for (const auto& file : *got) EXPECT_NE(file.data, "outside the unit") << file.path;
    } else {
      ++refused;
      EXPECT_TRUE(got.error().message().starts_with("documents: ")) << got.error().message();
    }
  }
  // stop is only checked between whole cycles, so the swapper ends after all four renames and
  // leaves the real folder in place.
  stop = true;
  swapper.join();
  // Each attempt is counted exactly once, as read or refused.
  EXPECT_EQ(read + refused, 2000);
}

}  // namespace
}  // namespace kelto::unitdocs
