// The docs commands, run as the real kelto binary against a temporary home
// directory with real files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "pdf_fixtures.h"
#include "platform/fs.h"
#include "testing/slow_download.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

using kelto::testing::CmdResult;
using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Each test gets its own TempHome, so collections and input files never carry over between tests.
// The kelto binary runs with KELTOVAN_HOME set to the "home" subfolder and with the temporary
// folder as its working directory.
class DocsCmdTest : public ::testing::Test {
 protected:
  // The only environment entry passed is KELTOVAN_HOME. When `input` is given, it becomes standard
  // input, which is what the delete prompt and "-" questions read.
  CmdResult Run(const std::vector<std::string>& args, std::string_view input = {}) {
    return kelto::testing::RunKelto(args, {{"KELTOVAN_HOME", home_.Join("home")}}, input,
                                    home_.path());
  }
  // A new collection's ID.
  std::string Create(const std::string& name) {
    // Uses --json so the ID can be read from the "id" key instead of being cut out of the
    // human-readable sentence.
    auto r = Run({"docs", "create", name, "--json"});
    // A failed create is recorded here, but the test keeps running; callers get whatever the "id"
    // lookup below yields.
    EXPECT_EQ(r.status, 0) << r.err;
    return base::ParseJSON(r.out).value_or(base::Json())["id"].get<std::string>();
  }
  // Writes a file under the test's folder and gives its path.
  std::string File(const std::string& rel, std::string_view data) {
    // Input files sit under the temporary folder but outside "home", so they are sources to add,
    // not part of the store.
    std::string path = home_.Join(rel);
    WriteTestFile(path, data);
    return path;
  }
  // A collection's files live in docs/<id> under the home. Tests read, lock or damage this folder
  // directly.
  std::string CollectionDir(const std::string& id) {
    return base::JoinPath(home_.Join("home"), "docs/" + id);
  }

  // Owns the temporary folder for the whole test; every path the tests build is a Join under it.
  kelto::testing::TempHome home_;
};

// Replaces the hex digits of every document ID with "x", keeping the
// columns, so that lines can be compared.
std::string MaskIDs(std::string text) {
  // Each find resumes at i, which the inner loop has already moved past "doc_" and its hex digits,
  // so no match is visited twice. Example: "a doc_1f9 b" becomes "a doc_xxx b" with the same
  // length. A "doc_" not followed by hex digits is left as it is.
  for (size_t i = text.find("doc_"); i != std::string::npos; i = text.find("doc_", i)) {
    // The cast to unsigned char keeps isxdigit defined for bytes above 127, where a plain char may
    // be negative.
    for (i += 4; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i)
      text[i] = 'x';
  }
  return text;
}

// Walks through a first session: empty listing, create, an add of five inputs where some fail, a
// repeated add, then list and files.
TEST_F(DocsCmdTest, SessionOnAFreshHome) {
  const std::string& pdfs = fixtures::PdfFixtureDir();
  // The PDF fixtures come from a folder given by the fixture helper; an empty path stops the test
  // before anything runs.
  ASSERT_FALSE(pdfs.empty());
  auto none = Run({"docs", "list"});
  EXPECT_EQ(none.out, "No collections. Create one with `kelto docs create <name>`.\n");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(Run({"docs", "list", "--json"}).out, "[]\n");

  // The name is passed with spaces around it; the expected output shows it trimmed to "Field
  // manuals".
  auto created = Run({"docs", "create", "  Field manuals "});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.out, MatchesRegex("Created Field manuals \\(col_[0-9a-f]{16}\\)\n"));
  // The ID is "col_" followed by 16 hex digits, 20 characters in all, as the regex above has just
  // checked.
  std::string id = created.out.substr(created.out.find("col_"), 20);

  std::string md =
      File("in/guide.md", "# Guide\n\nThe lockout code is 4471.\n\n## Reset\n\nHold the button.\n");
  std::string txt = File("in/notes.txt", "first line\nsecond line\nthird line\n");
  std::string three = base::JoinPath(pdfs, "three.pdf");
  std::string locked = base::JoinPath(pdfs, "encrypted.pdf");
  std::string missing = home_.Join("in/missing.txt");
  // The five inputs are a Markdown file, a text file, a PDF with one page lacking text, an
  // encrypted PDF and a path that does not exist.
  auto added = Run({"docs", "add", id, md, txt, three, locked, missing});
  // Status is 1 because two files failed, even though three were stored. Stdout still lists one
  // outcome per argument, in argument order.
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(MaskIDs(added.out),
            "added      guide.md (7 lines) doc_xxxxxxxxxxxxxxxx\n"
            "added      notes.txt (3 lines) doc_xxxxxxxxxxxxxxxx\n"
            "added      three.pdf (3 pages) doc_xxxxxxxxxxxxxxxx\n"
            "           note: 1 of 3 pages have no text layer and are not searchable (p. 2)\n"
            "failed     encrypted.pdf: encrypted.pdf is encrypted; save an unprotected copy and "
            "add that\n"
            "failed     missing.txt: " +
                missing + " does not exist\n");
  // Stderr carries one "reading" progress line per file in argument order, followed by the count
  // of failures.
  EXPECT_EQ(added.err,
            "reading guide.md\nreading notes.txt\nreading three.pdf\nreading encrypted.pdf\n"
            "reading missing.txt\nkelto: 2 of 5 files could not be added\n");

  // Adding again: every file that was added is skipped.
  auto again = Run({"docs", "add", id, txt, three});
  // Skipped duplicates are not failures, so status is 0. The PDF's page note is repeated on the
  // skip line as well.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "skipped    notes.txt: already in this collection\n"
            "skipped    three.pdf: already in this collection\n"
            "           note: 1 of 3 pages have no text layer and are not searchable (p. 2)\n");

  auto list = Run({"docs", "list"});
  // Three documents, because failed files are not stored. The columns are padded to fixed widths,
  // so the whole line is compared.
  EXPECT_EQ(list.out, id + "    Field manuals               3 documents      5 passages\n");

  auto files = Run({"docs", "files", id});
  EXPECT_EQ(files.status, 0);
  // Documents appear in the order they were added. Text files report lines, the PDF reports pages,
  // and its page note is indented under it.
  EXPECT_EQ(MaskIDs(files.out),
            "Field manuals (" + id +
                "): 3 documents\n"
                "  doc_xxxxxxxxxxxxxxxx    guide.md                          7 lines\n"
                "  doc_xxxxxxxxxxxxxxxx    notes.txt                         3 lines\n"
                "  doc_xxxxxxxxxxxxxxxx    three.pdf                         3 pages\n"
                "                          note: 1 of 3 pages have no text layer and are not "
                "searchable (p. 2)\n");
}

// With --json, the array has one entry per file argument in the same position, whether the file
// was added, was a duplicate or failed.
TEST_F(DocsCmdTest, AddJsonMatchesFilesByPosition) {
  std::string id = Create("dup");
  std::string old_file = File("a/same.txt", "already here\n");
  ASSERT_EQ(Run({"docs", "add", id, old_file}).status, 0);
  // Two files of one display name: the first is stored already, the second
  // is new. Each gets its own outcome.
  std::string new_file = File("b/same.txt", "something new\nover two lines\n");
  std::string missing = home_.Join("nothing.md");
  // Arguments in order: old_file (already stored), new_file, a missing path, and new_file again.
  auto r = Run({"docs", "add", "--json", id, old_file, new_file, missing, new_file});
  EXPECT_EQ(r.status, 1);
  // Duplicates do not count as failures, so only the missing file is counted: 1 of 4.
  EXPECT_EQ(r.err, "kelto: 1 of 4 files could not be added\n");  // no "reading" lines
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  ASSERT_EQ(j->size(), 4u);
  // A duplicate entry carries only file and status, with no documentId.
  EXPECT_EQ((*j)[0].dump(), R"({"file":"same.txt","status":"duplicate"})");
  EXPECT_EQ((*j)[1]["status"], "added");
  EXPECT_EQ((*j)[1]["lines"], 2);
  // A text document reports "lines" and has no "pages" key at all.
  EXPECT_FALSE((*j)[1].contains("pages"));
  EXPECT_THAT((*j)[1]["documentId"].get<std::string>(), MatchesRegex("doc_[0-9a-f]+"));
  EXPECT_EQ((*j)[2]["status"], "failed");
  EXPECT_EQ((*j)[2]["error"], missing + " does not exist");
  // A plain "does not exist" failure has no "code" key, unlike the classified failures in
  // CodedFailuresCarryTheirCode.
  EXPECT_FALSE((*j)[2].contains("code"));
  // The same bytes twice in one call: added once, skipped the second time.
  EXPECT_EQ((*j)[3].dump(), R"({"file":"same.txt","status":"duplicate"})");
  // Keys in their fixed order.
  std::string key_order;
  // The test relies on items() giving keys in output order, so the joined string checks the order
  // and not just that the keys are present.
  for (const auto& [k, v] : (*j)[1].items()) key_order += k + " ";
  EXPECT_EQ(key_order, "file status documentId lines ");
}

// A symlink to a valid PDF, a folder with a text extension and a device file are each refused for
// their file type.
TEST_F(DocsCmdTest, AddRefusesWhatIsNotARegularFile) {
  std::string id = Create("links");
  const std::string& pdfs = fixtures::PdfFixtureDir();
  ASSERT_FALSE(pdfs.empty());
  std::string link = home_.Join("link.pdf");
  // The link points at a readable PDF, so refusing it shows that links are rejected even when
  // their target would be accepted.
  std::filesystem::create_symlink(base::JoinPath(pdfs, "three.pdf"), link);
  std::filesystem::create_directory(home_.Join("folder.md"));
  auto r = Run({"docs", "add", "--json", id, link, home_.Join("folder.md"), "/dev/null"});
  EXPECT_EQ(r.status, 1);
  auto j = base::ParseJSON(r.out).value_or(base::Json());
  ASSERT_EQ(j.size(), 3u) << r.out;
  // The error names the argument's base name; for /dev/null that is "null", as the third entry
  // shows.
  EXPECT_EQ(j[0]["error"], "link.pdf is not a regular file");
  EXPECT_EQ(j[1]["error"], "folder.md is not a regular file");
  EXPECT_EQ(j[2]["error"], "null is not a regular file");
  // All three failed, so status is 1 and the summary reads 3 of 3.
  EXPECT_EQ(r.err, "kelto: 3 of 3 files could not be added\n");
}

// Failures the tool classifies carry a machine-readable code in addition to the error text.
TEST_F(DocsCmdTest, CodedFailuresCarryTheirCode) {
  std::string id = Create("codes");
  std::string empty = File("empty.txt", "");
  // The length argument keeps the embedded NUL bytes. Constructing from the literal alone would
  // stop at the first NUL and write only "a".
  std::string binary = File("bin.txt", std::string("a\0b\0c", 5));
  // The .csv file holds plain text, yet it is refused by its format, with an error that lists the
  // accepted formats.
  std::string other = File("sheet.csv", "a,b\n");
  auto r = Run({"docs", "add", "--json", id, empty, binary, other});
  auto j = base::ParseJSON(r.out).value_or(base::Json());
  ASSERT_EQ(j.size(), 3u) << r.out;
  EXPECT_EQ(j[0]["code"], "EMPTY_DOCUMENT");
  EXPECT_EQ(j[1]["code"], "BINARY_CONTENT");
  EXPECT_EQ(j[2]["code"], "UNSUPPORTED_FORMAT");
  EXPECT_EQ(j[2]["error"], "sheet.csv: supported formats are PDF, TXT and Markdown");
}

// Each misuse case must fail with status 1, print exactly the expected stderr and write nothing to
// stdout.
TEST_F(DocsCmdTest, UnknownCollectionsAndArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"docs", "files", "col_0000000000000000"},
       "kelto: collection col_0000000000000000: not found\n"},
      {{"docs", "add", "col_0000000000000000", "x.txt"},
       "kelto: collection col_0000000000000000: not found\n"},
      {{"docs", "create"}, "kelto: accepts 1 arg(s), received 0\n"},
      {{"docs", "add", "col_0000000000000000"},
       "kelto: requires at least 2 arg(s), only received 1\n"},
      {{"docs", "list", "x"}, "kelto: unknown command \"x\" for \"kelto docs list\"\n"},
      {{"docs", "remove", "a"}, "kelto: accepts 2 arg(s), received 1\n"},
      {{"docs", "create", "  "}, "kelto: a collection needs a name\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    // The joined arguments name the failing case in the test output.
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
}

// Removes one of two documents, checks that a second removal fails, reindexes, then inspects files
// --json on both a populated and an empty collection.
TEST_F(DocsCmdTest, RemoveReindexAndFilesJson) {
  std::string id = Create("work");
  std::string a = File("a.md", "# A\n\nalpha text\n");
  std::string b = File("b.txt", "beta text\n");
  auto added = Run({"docs", "add", "--json", id, a, b});
  ASSERT_EQ(added.status, 0) << added.err;
  auto j = base::ParseJSON(added.out).value_or(base::Json());
  // Because add --json keeps argument order, entry 0 is a.md.
  std::string doc_a = j[0]["documentId"].get<std::string>();

  auto removed = Run({"docs", "remove", id, doc_a});
  EXPECT_EQ(removed.out, "Removed " + doc_a + "\n");
  EXPECT_EQ(removed.status, 0);
  // Removing the same document again fails with a not-found error that quotes the document ID.
  auto again = Run({"docs", "remove", id, doc_a});
  EXPECT_EQ(again.err, "kelto: document \"" + doc_a + "\": not found\n");

  auto reindexed = Run({"docs", "reindex", id});
  EXPECT_EQ(reindexed.out, "Reindexed " + id + "\n");

  auto files = Run({"docs", "files", id, "--json"});
  auto f = base::ParseJSON(files.out).value_or(base::Json());
  std::string keys;
  for (const auto& [k, v] : f.items()) keys += k + " ";
  // The top-level keys come in a fixed order: collection first, then documents.
  EXPECT_EQ(keys, "collection documents ");
  EXPECT_EQ(f["collection"]["id"], id);
  // The count reflects the removal: only b.txt is left.
  EXPECT_EQ(f["collection"]["documents"], 1);
  ASSERT_EQ(f["documents"].size(), 1u);
  EXPECT_EQ(f["documents"][0]["name"], "b.txt");

  std::string empty_id = Create("empty");
  // An empty collection prints an empty documents array rather than leaving the key out.
  EXPECT_THAT(Run({"docs", "files", empty_id, "--json"}).out, HasSubstr("\"documents\": []"));
}

// While another holder owns the collection's lock, every changing command fails at once, and
// read-only commands keep working.
TEST_F(DocsCmdTest, ChangesWaitForNoLockAndReadsGoOn) {
  std::string id = Create("busy");
  std::string a = File("a.txt", "alpha\n");
  ASSERT_EQ(Run({"docs", "add", id, a}).status, 0);
  // lock.pid inside the collection folder is the file that changing commands lock.
  std::string lock_path = base::JoinPath(CollectionDir(id), "lock.pid");
  {
    // kNo takes the lock without waiting. The test relies on the lock being released when `lock`
    // leaves this block, as the reindex after the block shows.
    auto lock = platform::FileLock::Acquire(lock_path, platform::FileLock::Wait::kNo);
    ASSERT_TRUE(lock);
    const std::string busy = "kelto: another change to this collection is in progress (" +
                             lock_path +
                             " is locked by a running process); try again when it has finished\n";
    std::string b = File("b.txt", "beta\n");
    // add, reindex, remove and delete -y all need the lock. "doc_1" does not exist, yet the busy
    // error is reported, so the lock is checked before the document is looked up.
    for (const auto& args : std::vector<std::vector<std::string>>{{"docs", "add", id, b},
                                                                  {"docs", "reindex", id},
                                                                  {"docs", "remove", id, "doc_1"},
                                                                  {"docs", "delete", "-y", id}}) {
      auto r = Run(args);
      // EndsWith allows other text before the busy message on stderr.
      EXPECT_THAT(r.err, ::testing::EndsWith(busy)) << base::Join(args, " ");
      EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(Run({"docs", "files", id}).status, 0);
    EXPECT_EQ(Run({"docs", "list"}).status, 0);
    // The list still shows the one document added before the lock was taken; the refused add of
    // b.txt stored nothing.
    EXPECT_THAT(Run({"docs", "list"}).out, HasSubstr("1 documents"));
  }
  // Once the lock is released, a changing command succeeds again.
  EXPECT_EQ(Run({"docs", "reindex", id}).status, 0);
}

// Without -y, delete prompts on standard input and deletes only on a yes answer.
TEST_F(DocsCmdTest, DeleteAsksUnlessTold) {
  std::string id = Create("Old papers");
  std::string a = File("a.txt", "alpha\n");
  ASSERT_EQ(Run({"docs", "add", id, a}).status, 0);
  // End of input, a bare newline, "no" and "yess" all count as no; a word that merely begins with
  // yes is not accepted.
  for (std::string_view answer : {"", "\n", "no\n", "yess\n"}) {
    auto r = Run({"docs", "delete", id}, answer);
    // The prompt is written even when the answer is no, and no newline follows it, since on a
    // terminal the answer would follow on the same line.
    EXPECT_EQ(r.out, "Delete Old papers (1 documents)? [y/N] ") << base::Quote(answer);
    EXPECT_EQ(r.err, "kelto: not deleted\n");
    EXPECT_EQ(r.status, 1);
  }
  // None of the refused deletes removed the collection's folder.
  EXPECT_TRUE(std::filesystem::exists(CollectionDir(id)));

  // Spaces around the answer and upper case are accepted: " YES " counts as yes.
  auto yes = Run({"docs", "delete", id}, " YES \n");
  EXPECT_EQ(yes.out, "Delete Old papers (1 documents)? [y/N] Deleted Old papers\n");
  EXPECT_EQ(yes.status, 0);

  std::string other = Create("other");
  auto forced = Run({"docs", "delete", "-y", other});
  EXPECT_EQ(forced.out, "Deleted other\n");
  // Nothing is left of either collection.
  EXPECT_TRUE(std::filesystem::is_empty(base::JoinPath(home_.Join("home"), "docs")));
  EXPECT_EQ(Run({"docs", "list", "--json"}).out, "[]\n");
  // Deleting a collection that is already gone reports not found, even with -y.
  EXPECT_EQ(Run({"docs", "delete", "-y", other}).err,
            "kelto: collection " + other + ": not found\n");
}

// Pages turned by /Rotate, and text turned on an upright page, are read in
// the order they read and found by their words.
TEST_F(DocsCmdTest, TurnedPagesAndTextAreSearchable) {
  const std::string& pdfs = fixtures::PdfFixtureDir();
  ASSERT_NE(pdfs, "");
  std::string id = Create("Turned");
  // The add command is built from four fixture PDFs: two upright pages with rotated text, and two
  // pages rotated by /Rotate.
  std::vector<std::string> args = {"docs", "add", id};
  for (const char* f : {"text-90.pdf", "text-180.pdf", "turned-90.pdf", "turned-270.pdf"})
    args.push_back(base::JoinPath(pdfs, f));
  auto added = Run(args);
  ASSERT_EQ(added.status, 0) << added.err;
  struct Case {
    std::string question, file, line;
  } cases[] = {
      {"committee budget", "text-90.pdf", "    The committee met on Tuesday to review the budget."},
      {"smaller note", "text-180.pdf", "    A smaller note at the end."},
      {"zebra", "turned-90.pdf", "    Upward label zebra"},
      {"ocelot", "turned-270.pdf", "    Downward label ocelot"},
      {"walrus", "turned-90.pdf", "    Upside down walrus"},
  };
  for (const auto& c : cases) {
    // Each question must return its file as a page hit, with the expected line indented four
    // spaces, the way search prints passage text.
    auto r = Run({"docs", "search", id, c.question});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("] " + c.file + " \u00b7 p. "), std::string::npos) << c.question << "\n"
                                                                            << r.out;
    // Matching the whole line up to its newline shows that the words were read in reading order
    // and kept together on one line.
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << c.question << "\n" << r.out;
  }
}

// A collection whose stored data cannot be read says so and the way out on
// every command that needs it; a reindex rebuilds it from the newest
// generation that reads, and a delete removes it in any state.
TEST_F(DocsCmdTest, DamagedCollectionsNameTheWayOut) {
  // Each case damages a fresh two-document collection in one way; `recovers` says whether reindex
  // is expected to bring it back.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    bool recovers;
  } cases[] = {
      {"truncated snapshot",
       [](const std::string& dir) {
         // With Create and two adds, gen-000003 holds both documents and gen-000002 holds only
         // a.txt, as the delete counts below rely on.
         std::string path = base::JoinPath(dir, "gen-000003/snapshot.gob");
         std::string bytes = ReadTestFile(path);
         // Keeps the first third of the bytes, so the snapshot exists but cannot be read in full.
         WriteTestFile(path, bytes.substr(0, bytes.size() / 3));
       },
       true},
      {"missing generation",
       [](const std::string& dir) {
         // With gen-000003 removed, gen-000002, which holds one document, is the newest generation
         // left.
         std::filesystem::remove_all(base::JoinPath(dir, "gen-000003"));
       },
       true},
      {"CURRENT garbage",
       [](const std::string& dir) { WriteTestFile(base::JoinPath(dir, "CURRENT"), "garbage\n"); },
       true},
      {"nothing readable",
       [](const std::string& dir) {
         // Both generations written by the adds get a short snapshot body, and this case expects
         // no readable generation to remain.
         for (const char* gen : {"gen-000002", "gen-000003"})
           WriteTestFile(base::JoinPath(dir, gen, "snapshot.gob"), "KELTOCOL");
       },
       false},
  };
  std::string a = File("a.txt", "alpha is the first letter\n");
  std::string b = File("b.txt", "beta is the second letter\n");
  // Each case creates a new collection; the names repeat, but the IDs differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage is applied only after both adds, so every case starts from the same three
    // generations.
    std::string id = Create("Letters");
    ASSERT_EQ(Run({"docs", "add", id, a}).status, 0);
    ASSERT_EQ(Run({"docs", "add", id, b}).status, 0);
    c.damage(CollectionDir(id));

    // Every refusal ends with the same advice, naming both commands with this ID.
    const std::string way_out = "\nrun `kelto docs reindex " + id +
                                "` to rebuild it from its newest readable generation, or `kelto "
                                "docs delete " +
                                id + "` to remove it\n";
    // add, search and files all need the stored data. Note that File writes c.txt while this list
    // is being built.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"docs", "add", id, File("c.txt", "gamma\n")},
                                               {"docs", "search", id, "letter"},
                                               {"docs", "files", id}}) {
      auto r = Run(args);
      EXPECT_EQ(r.status, 1) << args[1];
      EXPECT_TRUE(r.err.starts_with("kelto: collection " + id + " is damaged: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(way_out)) << r.err;
      // A damaged collection writes nothing to stdout on these commands.
      EXPECT_EQ(r.out, "") << args[1];
    }

    auto reindex = Run({"docs", "reindex", id});
    // A recoverable reindex succeeds, but reports on stdout which generation could not be read and
    // that later changes must be made again.
    if (c.recovers) {
      ASSERT_EQ(reindex.status, 0) << reindex.err;
      EXPECT_TRUE(reindex.out.starts_with("The current generation could not be read: collection " +
                                          id + " is damaged: "))
          << reindex.out;
      EXPECT_TRUE(
          reindex.out.ends_with("; documents added or removed after it must be added or "
                                "removed again.\nReindexed " +
                                id + "\n"))
          << reindex.out;
      auto search = Run({"docs", "search", id, "alpha"});
      EXPECT_EQ(search.status, 0) << search.err;
      // a.txt was added first, so it is in every generation a rebuild can use, and searching
      // "alpha" finds it as E1.
      EXPECT_NE(search.out.find("[E1] a.txt"), std::string::npos) << search.out;
    } else {
      // Otherwise reindex fails, and its advice offers only delete.
      EXPECT_EQ(reindex.status, 1);
      EXPECT_TRUE(
          reindex.err.starts_with("kelto: collection " + id + " has no readable generation: "))
          << reindex.err;
      EXPECT_TRUE(reindex.err.ends_with("\nrun `kelto docs delete " + id + "` to remove it\n"))
          << reindex.err;
    }

    // The prompted delete must succeed in every damaged state.
    auto asked = Run({"docs", "delete", id}, "y\n");
    EXPECT_EQ(asked.status, 0) << asked.err;
    // Named from the rebuilt generation, or from the newest header that reads.
    const std::string count = c.name == "CURRENT garbage" || !c.recovers ? "2" : "1";
    EXPECT_EQ(asked.out, "Delete Letters (" + count + " documents)? [y/N] Deleted Letters\n");
    EXPECT_FALSE(std::filesystem::exists(CollectionDir(id)));
  }
}

// After its generation is removed and CURRENT is overwritten, no name can be read, so the prompt
// names the collection by ID and marks it "(unreadable)".
TEST_F(DocsCmdTest, DeleteNeedsNoReadableData) {
  std::string id = Create("Scraps");
  // Removing gen-000001 and overwriting CURRENT leaves nothing of the collection that reads, yet
  // the delete still goes through.
  std::filesystem::remove_all(base::JoinPath(CollectionDir(id), "gen-000001"));
  WriteTestFile(base::JoinPath(CollectionDir(id), "CURRENT"), "garbage\n");
  auto r = Run({"docs", "delete", id}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Delete " + id + " (unreadable)? [y/N] Deleted " + id + "\n");
  EXPECT_FALSE(std::filesystem::exists(CollectionDir(id)));
}

// A collection of a few text files for searching and asking.
class DocsQuestionTest : public DocsCmdTest {
 protected:
  // Every test starts with "Manuals", holding guide.md (two sections with headings) and notes.txt;
  // id_ keeps its ID for Ask.
  void SetUp() override {
    id_ = Create("Manuals");
    std::string guide = File("in/guide.md",
                             "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n\n"
                             "# Reset\n\nHold the reset button for ten seconds.\n");
    std::string notes = File("in/notes.txt", "Pumps are serviced every spring.\n");
    auto r = Run({"docs", "add", id_, guide, notes});
    // An ASSERT failure in SetUp stops the test before its body runs.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The environment of `docs ask` with the given llama.cpp program: no
  // Ollama, no GPU query tool.
  std::map<std::string, std::string> AskEnv(const std::string& cli) const {
    // KELTO_FAKE_LOG is the log that FakeCalls counts lines in. LLAMA_ARG_THREADS is set to 1, and
    // PATH is limited to the system folders.
    return {{"KELTOVAN_HOME", home_.Join("home")},      {"KELTOVAN_LLAMA_CLI", cli},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},      {"PATH", "/usr/bin:/bin"},
            {"KELTO_FAKE_LOG", home_.Join("fake.log")}, {"LLAMA_ARG_THREADS", "1"}};
  }
  // Ask puts "docs ask <id_>" before the given arguments. Entries in `extra` replace or add to
  // AskEnv, which is how tests set KELTO_FAKE_REPLIES.
  CmdResult Ask(const std::vector<std::string>& args, const std::string& cli,
                std::map<std::string, std::string> extra = {}, std::string_view input = {}) {
    auto env = AskEnv(cli);
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> all = {"docs", "ask", id_};
    all.insert(all.end(), args.begin(), args.end());
    return kelto::testing::RunKelto(all, env, input, home_.path());
  }
  // A unit folder; `model` is its first model's source.
  std::string App(const std::string& name, const std::string& body) {
    // WriteUnit stamps version 1.0.0, so errors name the unit as "<name>:1.0.0".
    return kelto::testing::WriteUnit(home_.Join(name), name, "1.0.0", body);
  }
  std::string DocsApp(const std::string& model) {
    // A unit that declares the documents capability, one model source and a CPU preference. The
    // ask tests that reach a model use this shape.
    return App("answers", "capabilities: [documents]\nmodels:\n  - source: " + model +
                              "\nentrypoint:\n  system_prompt: Answer for field staff.\n"
                              "hardware:\n  prefer: [cpu]\n");
  }
  // How often the stand-in was run.
  int FakeCalls() {
    // A missing log means zero runs. The read is capped at 1 << 20 bytes (1 MiB).
    auto text = base::ReadFileLimited(home_.Join("fake.log"), 1 << 20);
    if (!text) return 0;
    // Each newline counts as one run of the program at FakeCli.
    return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
  }
  std::string FakeCli() const { return base::JoinPath(kelto::testing::FakesDir(), "llama-cli"); }

  std::string id_;
};

TEST_F(DocsQuestionTest, SearchPrintsEvidenceWithIndentedLines) {
  auto r = Run({"docs", "search", id_, "lockout code"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[E1] guide.md \u00b7 lines 1\u20135 \u00b7 Lockout\n"
            "    # Lockout\n"
            "    \n"
            "    The lockout code is 4471.\n"
            "    Enter it twice.\n"
            "    \n"
            "\n"
            "[E2] guide.md \u00b7 lines 6\u20138 \u00b7 Reset\n"
            "    # Reset\n"
            "    \n"
            "    Hold the reset button for ten seconds.\n"
            "\n");
  auto none = Run({"docs", "search", id_, "zebra"});
  // When nothing matches, search still exits with status 0 and prints a sentence saying so.
  EXPECT_EQ(none.out, "No passage in this collection matches the question.\n");
  EXPECT_EQ(none.status, 0);
}

// The JSON echoes the question and gives evidence entries with an id and a document. "reset
// button" matches only the Reset section.
TEST_F(DocsQuestionTest, SearchJson) {
  auto r = Run({"docs", "search", "--json", id_, "reset button"});
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["question"], "reset button");
  ASSERT_EQ((*j)["evidence"].size(), 1u);
  EXPECT_EQ((*j)["evidence"][0]["id"], "E1");
  EXPECT_EQ((*j)["evidence"][0]["document"], "guide.md");
  auto none = Run({"docs", "search", "--json", id_, "zebra"});
  // When nothing matches, the evidence array is empty but present.
  EXPECT_THAT(none.out, HasSubstr("\"evidence\": []"));
}

// Ten matching files are more than the default cap of 8, so the default shows as 8 results, while
// --max 3 really limits the output.
TEST_F(DocsQuestionTest, SearchMaxKeepsItsDefaultWhenNotPositive) {
  // Ten small files that all match.
  std::vector<std::string> args = {"docs", "add", id_};
  for (int i = 0; i < 10; ++i)
    args.push_back(File("many/f" + std::to_string(i) + ".txt",
                        "valve number " + std::to_string(i) + " is checked\n"));
  ASSERT_EQ(Run(args).status, 0);
  auto count = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"docs", "search", "--json", id_, "valve checked"};
    a.insert(a.end(), extra.begin(), extra.end());
    auto j = base::ParseJSON(Run(a).out).value_or(base::Json());
    // 99 stands for output that does not parse, so it can never equal an expected count.
    return j.contains("evidence") ? j["evidence"].size() : size_t{99};
  };
  EXPECT_EQ(count({"--max", "3"}), 3u);
  // A zero or negative --max falls back to the default instead of returning nothing or failing.
  EXPECT_EQ(count({"--max", "0"}), 8u);
  EXPECT_EQ(count({"--max=-2"}), 8u);
  EXPECT_EQ(count({}), 8u);
}

TEST_F(DocsQuestionTest, QuestionsFromStandardInput) {
  // "-" reads the question from standard input, and the spaces and newline around it are trimmed.
  auto r = Run({"docs", "search", id_, "-"}, "  lockout code \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[E1] guide.md"));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"docs", "search", id_, "-"},
       std::string(5000, 'a'),
       "kelto: questions are limited to 4096 bytes\n"},
      {{"docs", "search", id_, "-"}, " \n\t", "kelto: the question is empty\n"},
      {{"docs", "search", id_, "  "}, "", "kelto: the question is empty\n"},
      {{"docs", "ask", id_, "-", "--app", "x"},
       std::string(4097, 'a'),
       "kelto: questions are limited to 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args, c.input);
    EXPECT_EQ(got.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(got.status, 1);
  }
  // Exactly 4096 bytes are fine.
  EXPECT_EQ(Run({"docs", "search", id_, "-"}, std::string(4095, 'a') + "\n").status, 0);
}

TEST_F(DocsQuestionTest, AskRefusesWhatIsNotADocumentsApp) {
  // The model file holds only a few bytes; none of the cases below reaches a model, which the
  // FakeCalls check after the loop confirms.
  std::string model = File("model.gguf", "GGUF");
  std::string chat = App("plain", "models:\n  - source: " + model + "\n");
  std::string script = App("scripted", "entrypoint:\n  type: script\n  script: run.sh\n");
  WriteTestFile(base::JoinPath(script, "run.sh"), "#!/bin/sh\n");
  // "several" declares one model entry with two candidate sources, and it is refused for not
  // naming one model.
  std::string several = App("several",
                            "capabilities: [documents]\nmodels:\n  - id: main\n    candidates:\n"
                            "      - source: " +
                                model + "\n      - source: " + File("other.gguf", "GGUF") + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"what is the code?"}, "kelto: --app names the documents app whose model answers\n"},
      {{"what is the code?", "--app", chat},
       "kelto: plain:1.0.0 is not a documents app: it must be a chat unit that declares the "
       "documents capability\n"},
      {{"what is the code?", "--app", script},
       "kelto: scripted:1.0.0 is not a documents app: it must be a chat unit that declares the "
       "documents capability\n"},
      {{"what is the code?", "--app", several}, "kelto: several:1.0.0 must name one model\n"},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.args, FakeCli());
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.status, 1);
  }
  // None of the refusals ran the model program.
  EXPECT_EQ(FakeCalls(), 0);
  // A unit of the local store, by reference: refused before any model is
  // loaded.
  auto built = kelto::testing::RunKelto({"build", several}, AskEnv(FakeCli()));
  ASSERT_EQ(built.status, 0) << built.err;
  auto stored = Ask({"what is the code?", "--app", "several:1.0.0"}, FakeCli());
  EXPECT_EQ(stored.err, "kelto: several:1.0.0 must name one model\n");
  auto unknown = Ask({"what is the code?", "--app", "nothing:1.0.0"}, FakeCli());
  EXPECT_THAT(unknown.err, HasSubstr("kelto: unit \"nothing:1.0.0\" not found locally"));
  // The collection is looked at before the app.
  auto r = kelto::testing::RunKelto({"docs", "ask", "col_0000000000000000", "q", "--app", chat},
                                    AskEnv(FakeCli()));
  EXPECT_EQ(r.err, "kelto: collection col_0000000000000000: not found\n");
}

TEST_F(DocsQuestionTest, AskAnswersFromAScriptedModel) {
  std::string app = DocsApp(File("model.gguf", "GGUF"));
  // KELTO_FAKE_REPLIES holds a replies array. Each reply's text is itself the JSON answer, with
  // claims, evidenceIds and quotes; this claim cites E1 with text from the lockout passage.
  const std::string good =
      R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 4471.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 4471.\"}]}],\"limitations\":[]}"}]})";
  auto r = Ask({"What is the lockout code?", "--app", app, "--json"}, FakeCli(),
               {{"KELTO_FAKE_REPLIES", good}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["status"], "answered");
  // A single call: the first reply passed the checks, so no retry was made.
  EXPECT_EQ((*j)["modelCalls"], 1);
  ASSERT_EQ((*j)["claims"].size(), 1u);
  // The quote as the passage has it; the sentence's full stop is not part of it.
  EXPECT_EQ((*j)["claims"][0]["citations"][0]["quote"], "The lockout code is 4471");
  EXPECT_EQ((*j)["claims"][0]["citations"][0]["document"], "guide.md");
  EXPECT_EQ(FakeCalls(), 1);

  // The same reply without --json prints plain text that shows the claim and the document's name.
  auto text =
      Ask({"What is the lockout code?", "--app", app}, FakeCli(), {{"KELTO_FAKE_REPLIES", good}});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("The code is 4471."));
  EXPECT_THAT(text.out, HasSubstr("guide.md"));
}

// A model's claims on a terminal: the control sequences in them (a title,
// a cleared screen, a carriage return that would hide what came before)
// are shown escaped, its colours pass; piped, they pass unchanged.
TEST_F(DocsQuestionTest, ControlSequencesInModelTextReachATerminalEscaped) {
  std::string app = DocsApp(File("model.gguf", "GGUF"));
  // The claim text holds a title sequence ending in BEL, a clear-screen sequence, a colour
  // sequence and its reset, and a carriage return.
  const std::string reply =
      R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"\\u001b]0;owned\\u0007The code is 4471.\\u001b[2J\\u001b[32m ok\\u001b[0m bad\\rgood\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 4471.\"}]}],\"limitations\":[]}"}]})";
  std::map<std::string, std::string> env = AskEnv(FakeCli());
  env["KELTO_FAKE_REPLIES"] = reply;
  const std::vector<std::string> ask = {"docs",  "ask", id_, "What is the lockout code?",
                                        "--app", app};
  // On a terminal, the title sequence, BEL, clear screen and carriage return are printed as
  // visible escapes (\x1b, \a, \r), while the colour sequences stay raw.
  auto shown = kelto::testing::RunKeltoOnTerminal(ask, env, {}, home_.path());
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out,
              HasSubstr("\\x1b]0;owned\\aThe code is 4471.\\x1b[2J\x1b[32m ok\x1b[0m bad\\rgood"));
  // No raw start of a title sequence is left anywhere in the terminal output.
  EXPECT_THAT(shown.out, Not(HasSubstr("\x1b]")));
  auto piped = kelto::testing::RunKelto(ask, env, {}, home_.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Piped output keeps every byte exactly as the model wrote it.
  EXPECT_THAT(piped.out,
              HasSubstr("\x1b]0;owned\aThe code is 4471.\x1b[2J\x1b[32m ok\x1b[0m bad\rgood"));
}

TEST_F(DocsQuestionTest, AskIsUnverifiedAfterARetry) {
  std::string app = DocsApp(File("model.gguf", "GGUF"));
  // The quoted text, "9999 always.", does not appear in passage E1, so the reply fails the checks.
  const std::string bad =
      R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 9999.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 9999 always.\"}]}],\"limitations\":[]}"}]})";
  // The question comes from standard input through "-".
  auto r = Ask({"-", "--app", app, "--json"}, FakeCli(), {{"KELTO_FAKE_REPLIES", bad}},
               "What is the lockout code?");
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::ParseJSON(r.out).value_or(base::Json());
  EXPECT_EQ(j["status"], "unverified");
  // One retry is made after the failed reply; the second call fails too, so status is unverified
  // and the problems are listed.
  EXPECT_EQ(j["modelCalls"], 2);
  EXPECT_FALSE(j["problems"].empty());
  EXPECT_EQ(FakeCalls(), 2);
}

TEST_F(DocsQuestionTest, AskWithoutEvidenceRunsNoModel) {
  std::string app = DocsApp(File("model.gguf", "GGUF"));
  // "zebra migration" matches no passage, so ask answers insufficient_evidence without starting
  // the model.
  auto r = Ask({"zebra migration", "--app", app, "--json"}, FakeCli());
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::ParseJSON(r.out).value_or(base::Json());
  EXPECT_EQ(j["status"], "insufficient_evidence");
  EXPECT_EQ(j["modelCalls"], 0);
  EXPECT_EQ(FakeCalls(), 0);
}

TEST_F(DocsQuestionTest, AskOnTheRealLlamaCpp) {
  // The llama.cpp binary folder and the tiny model come from helpers; an empty path stops the
  // test.
  std::string bin = kelto::testing::PeerLlamaBin();
  std::string model = kelto::testing::PeerTinyModel();
  ASSERT_FALSE(bin.empty());
  ASSERT_FALSE(model.empty());
  std::string app = DocsApp(model);
  auto r =
      Ask({"What is the lockout code?", "--app", app, "--json"}, base::JoinPath(bin, "llama-cli"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  // A model of random weights cannot quote the passages: its replies are
  // refused, and the answer says so instead of inventing citations.
  EXPECT_EQ((*j)["status"], "unverified") << r.out;
  // The same two-call pattern as with the scripted bad reply: the first reply is refused, one
  // retry is made, and the answer is left with no claims.
  EXPECT_EQ((*j)["modelCalls"], 2);
  EXPECT_TRUE((*j)["claims"].empty());
}

// An app whose model names no context runs at the engine's own (4096 tokens
// on llama.cpp): the excerpts are fitted to it, so eight long passages that
// match the question no longer make the engine refuse the prompt.
TEST_F(DocsQuestionTest, AskFitsLongPassagesToTheEnginesContext) {
  std::string bin = kelto::testing::PeerLlamaBin();
  std::string model = kelto::testing::PeerTinyModel();
  ASSERT_FALSE(bin.empty());
  ASSERT_FALSE(model.empty());
  // The 16 words are chosen by (d*7 + s*5 + l*3 + w) % 16, so lines differ. For d=0, s=0, l=0, the
  // words run from "pump" to "gauge", followed by "item 0.".
  const char* words[] = {"pump",  "valve",  "pressure", "lockout", "code",   "reset",
                         "seal",  "gasket", "motor",    "bearing", "filter", "flow",
                         "meter", "gauge",  "line",     "tank"};
  std::string id = Create("Long");
  std::vector<std::string> add = {"docs", "add", id};
  // Three files, each with six headed sections of 25 lines. Every line carries several of the
  // question's words, so many long passages match.
  for (int d = 0; d < 3; ++d) {
    std::string text;
    for (int s = 0; s < 6; ++s) {
      text += "# Part " + std::to_string(d) + "." + std::to_string(s) + "\n";
      for (int l = 0; l < 25; ++l) {
        for (int w = 0; w < 12; ++w)
          text += std::string(words[(d * 7 + s * 5 + l * 3 + w) % 16]) + " ";
        // The item number d*1000 + s*100 + l differs on every line; for example, d=2, s=3, l=4
        // gives item 2304.
        text += "item " + std::to_string(d * 1000 + s * 100 + l) + ".\n";
      }
      text += "\n";
    }
    add.push_back(File("long/part" + std::to_string(d) + ".md", text));
  }
  ASSERT_EQ(Run(add).status, 0);
  // Switching id_ makes Ask query this collection instead of the one from SetUp.
  id_ = id;
  auto r = Ask({"What is the pump valve pressure lockout code?", "--app", DocsApp(model), "--json"},
               base::JoinPath(bin, "llama-cli"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_GE((*j)["modelCalls"].get<int>(), 1);
  // At least two excerpts still reach the model after the passages are fitted to the context.
  EXPECT_GE((*j)["evidence"].size(), 2u);
  EXPECT_GT((*j)["omitted"].get<int>(), 0) << "more passages matched than fit";
}

TEST_F(DocsCmdTest, HelpTexts) {
  // The help texts are checked by substrings, so other lines in them may change.
  auto r = Run({"docs", "--help"});
  EXPECT_THAT(r.out, HasSubstr("Examples:\n  kelto docs create \"Manuals\"\n"));
  EXPECT_THAT(r.out,
              HasSubstr("\n  add         Add PDF, text or Markdown files to a collection\n"));
  auto del = Run({"docs", "delete", "--help"});
  EXPECT_THAT(del.out, HasSubstr("  -y, --yes    do not ask for confirmation\n"));
}

}  // namespace
}  // namespace kelto::docs

namespace kelto::docs {
namespace {

// `docs ask` whose model is still downloading does not stop the download
// on the first signal. A second signal ends it at once, and a terminate
// signal on its own once the grace has passed; either way with status 1
// and no partial download left in the store.
TEST_F(DocsQuestionTest, SignalsEndAnAskStalledOnItsDownload) {
  // Each case lists the signals sent to the process and how long it may take to exit after the
  // last one.
  struct Case {
    std::vector<int> signals;
    std::chrono::milliseconds within;  // after the last signal
  } cases[] = {
      {{SIGINT, SIGINT}, std::chrono::seconds(2)},
      {{SIGINT, SIGTERM}, std::chrono::seconds(2)},
      {{SIGTERM}, std::chrono::seconds(7)},
  };
  for (const Case& c : cases) {
    // SlowDownload serves the model's URL slowly, so the ask stays in its download while the
    // signals arrive.
    kelto::testing::SlowDownload model;
    const std::string app = DocsApp(model.URL());
    std::map<std::string, std::string> env = AskEnv(FakeCli());
    // The entries from WithoutRegistryEnv are added on top of AskEnv.
    for (const auto& [k, v] : kelto::testing::WithoutRegistryEnv({})) env[k] = v;
    // The process runs in the background, with its stdout and stderr written to files in the
    // temporary folder.
    auto child = kelto::testing::StartKelto({"docs", "ask", id_, "what is the code?", "--app", app},
                                            env, home_.Join("ask.out"), home_.Join("ask.err"));
    ASSERT_TRUE(child) << child.error().message();
    // Waits up to 20 seconds for the download request to arrive; on failure, the ask's stderr is
    // shown.
    ASSERT_TRUE(model.WaitStarted(std::chrono::seconds(20)))
        << kelto::testing::ReadTestFile(home_.Join("ask.err"));
    const std::string blobs = home_.Join("home/blobs");
    // The partial download appears as a ".download-" file under home/blobs. Waiting for it means
    // the signals arrive in the middle of the download.
    kelto::testing::WaitUntil(
        [&] { return !kelto::testing::FilesStartingWith(blobs, ".download-").empty(); });
    // Confirms that the file appeared, since the result of WaitUntil is not checked.
    ASSERT_FALSE(kelto::testing::FilesStartingWith(blobs, ".download-").empty());
    for (size_t i = 0; i < c.signals.size(); ++i) {
      // 300 ms between signals, so the second arrives after the first has been received.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      child->Signal(c.signals[i]);
    }
    auto status = child->WaitFor(c.within);
    // A process still running when the wait ends is killed, so the next case does not start
    // alongside it.
    if (!status) child->Kill();
    ASSERT_TRUE(status) << "still running " << c.within.count() << " ms after the last signal";
    EXPECT_EQ(status->Text(), "exit status 1");
    // No partial download file is left in the store.
    EXPECT_THAT(kelto::testing::FilesStartingWith(blobs, ".download-"), ::testing::IsEmpty());
    // The model program never ran.
    EXPECT_EQ(FakeCalls(), 0);
  }
}

}  // namespace
}  // namespace kelto::docs
