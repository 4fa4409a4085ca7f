/*
 * Tests the collection Store: creating named collections, importing documents into numbered
 * generations that CURRENT points at, skipping duplicates, enforcing limits, detecting damage and
 * recovering by reindex, refusing changes while the per-collection lock is held, and cleaning up
 * interrupted changes and deletions. A fixture gives each test a temporary home and a Store whose
 * clock reads a field the test can move, so every timestamp it checks is exact. Tests that need a
 * second process run this binary again: a static initializer reads a role from the environment
 * and, if one matches, exits through _Exit before any test runs. The child reports back on stdout
 * with markers that ReadUntil waits for.
 */
#include "docs/collection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "docs/parse.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

// ---------------------------------------------------------------- helper roles
//
// The test binary runs itself as a second process for the tests that need
// one: KELTO_DOCS_TEST_ROLE names what it does, KELTO_DOCS_TEST_ROOT and
// KELTO_DOCS_TEST_ID the collection.

constexpr char kRole[] = "KELTO_DOCS_TEST_ROLE";
constexpr char kRoot[] = "KELTO_DOCS_TEST_ROOT";
constexpr char kId[] = "KELTO_DOCS_TEST_ID";

// Holds the collection's change lock until killed.
int HoldLock() {
  // The collection folder comes from the environment that StartRole set, so the lock path is the
  // same lock.pid that the Store's changes try to take.
  std::string dir = base::JoinPath(base::Getenv(kRoot), base::Getenv(kId));
  // Wait::kNo makes Acquire fail at once rather than block when the lock is taken; exit code 2
  // then ends the process without the "locked" marker, so the parent's ReadUntil sees the stream
  // end instead.
  auto lock =
      platform::FileLock::Acquire(base::JoinPath(dir, "lock.pid"), platform::FileLock::Wait::kNo,
                                  platform::FileLock::Remove::kYes);
  if (!lock) return 2;
  // "locked" is written only once the lock is held, so once the parent reads it, any change it
  // tries must be refused.
  base::FdSink out(1, "stdout");
  (void)out.Write("locked\n");
  // Never returns; the parent ends this process with SIGKILL, which gives it no chance to release
  // the lock or remove the file.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Makes 500 searches, reading the passages found, and reports how many
// failed and how many generations it saw.
int Read() {
  // Snapshot takes no lock, so each failure counted below is a reader that met a commit half-way
  // rather than one that was turned away.
  Store store(base::Getenv(kRoot));
  std::string id = base::Getenv(kId);
  int errors = 0;
  std::set<int> generations;
  std::string report;
  base::FdSink out(1, "stdout");
  for (int i = 0; i < 500; ++i) {
    // "ready" goes out after the first snapshot has been taken, so the parent starts committing
    // while the remaining iterations, about 2 ms apart, are still running.
    if (i == 1) (void)out.Write("ready\n");
    auto snap = store.Snapshot(id);
    if (!snap) {
      ++errors;
      report += snap.error().message() + "\n";
      continue;
    }
    // Distinct generation numbers are collected so that the parent can tell commits landed during
    // the reads; a set of size 1 means the reader never saw a change.
    generations.insert(snap->meta.generation);
    // Each hit must name a chunk inside this snapshot's range that has text; an index from one
    // generation paired with chunks from another would fail this.
    for (const auto& hit : snap->index.Search("router lockout code", 8)) {
      if (static_cast<size_t>(hit.chunk) >= snap->chunk_count() || !snap->ChunkAt(hit.chunk) ||
          snap->ChunkAt(hit.chunk)->chunk.text.empty()) {
        ++errors;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The report ends with "generations N\n", the marker the parent reads up to; any snapshot error
  // messages come before it.
  report += "errors " + std::to_string(errors) + " generations " +
            std::to_string(generations.size()) + "\n";
  (void)out.Write(report);
  // The exit status is 0 whatever the count; the parent reads the count from the report instead.
  return 0;
}

// Runs during static initialization, before gtest runs any test. With a known role the process
// becomes that helper and leaves through _Exit, which skips destructors and atexit handlers. For
// any other role string it yields 0 and the normal test run goes on.
[[maybe_unused]] const int kRoleRun = [] {
  std::string role = base::Getenv(kRole);
  if (role == "hold-lock") std::_Exit(HoldLock());
  if (role == "read") std::_Exit(Read());
  return 0;
}();

base::Result<platform::Child> StartRole(const std::string& role, const std::string& root,
                                        const std::string& id) {
  KELTO_TRY_ASSIGN(std::string self, platform::ExecutablePath());
  // The three variables are set while StartRole runs, and the child is spawned inside that scope,
  // so it starts with its role, root and collection id.
  testing::ScopedEnv env({{kRole, role}, {kRoot, root}, {kId, id}});
  platform::SpawnOptions opts;
  // argv holds only the program path; the role initializer exits before any test would run in the
  // child.
  opts.argv = {self};
  return platform::Spawn(opts);
}

// Reads the child's standard output until it holds `want` or ends.
std::string ReadUntil(platform::Child& child, std::string_view want) {
  base::FileSource in = base::FileSource::Borrow(child.stdout_fd(), "child");
  std::string got;
  char buf[4096];
  // Stops once `want` appears, on a read error, or at end of stream (a read of 0); the result may
  // hold more than `want` or lack it entirely, so callers check it.
  while (got.find(want) == std::string::npos) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// ---------------------------------------------------------------- fixtures

Document Doc(std::string_view name, std::string_view text) {
  // value() throws on failure, which fails the test.
  return ParseBytes(name, text, DefaultLimits()).value();
}

// Overloads the zero-argument Read above: that one is the reader role, this one returns a test
// file's contents.
std::string Read(const std::string& path) { return testing::ReadTestFile(path); }

// The error of a result, or a stand-in when it succeeded.
template <typename R>
base::Error ErrorOf(const R& r) {
  // Lets a single loop check the error of calls that return different result types.
  return r ? base::Error("<no error>") : r.error();
}

class CollectionTest : public ::testing::Test {
 protected:
  // home_ is declared before root_ and store_, so it is built first and Join can be called on it
  // here.
  CollectionTest() : root_(home_.Join("docs")), store_(root_) {
    // The lambda reads clock_ at each call, so a test moves the Store's time just by assigning
    // clock_.
    store_.now = [this] { return clock_; };
  }

  std::string Dir(const std::string& id) const { return base::JoinPath(root_, id); }
  std::string Current(const std::string& id) const {
    return Read(base::JoinPath(Dir(id), "CURRENT"));
  }
  std::vector<std::string> Entries(const std::string& id) const {
    return *base::ReadDirNames(Dir(id));
  }
  Meta MustCreate(std::string_view name) {
    auto m = store_.Create(name);
    EXPECT_TRUE(m) << m.error().message();
    // On failure the EXPECT records it and a default Meta is returned, so the test runs on and its
    // later checks fail too.
    return m ? *m : Meta{};
  }
  ImportResult MustImport(const std::string& id, std::vector<Document> docs) {
    auto r = store_.Import(ctx(), id, std::move(docs));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ImportResult{};
  }
  const base::Context& ctx() const { return *ctx_; }

  testing::TempHome home_;
  base::ContextPtr ctx_ = base::Context::Background();
  std::string root_;
  Store store_;
  // The fraction of a quarter second shows up in stored timestamps as ".25Z".
  base::Time clock_ = base::Time::FromUnix(1700000000, 250000000);
};

// ---------------------------------------------------------------- tests

TEST_F(CollectionTest, CreateNeedsAName) {
  // Empty, blank, control-byte, "document" and "/" names are all refused with the same message.
  for (const char* name : {"", "   ", "\x01\x02\x7f", "document", "/"}) {
    auto m = store_.Create(name);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().message(), "a collection needs a name");
  }
  // The name kept is the last path part with surrounding spaces trimmed: "/home/me/Manuals " gives
  // "Manuals", and a backslash path gives "Reports".
  EXPECT_EQ(MustCreate("/home/me/Manuals ").name, "Manuals");
  EXPECT_EQ(MustCreate(" Field Guides ").name, "Field Guides");
  EXPECT_EQ(MustCreate("C:\\docs\\Reports").name, "Reports");
}

// A new collection starts at generation 1, and after a reindex only the two newest generation
// folders are kept.
TEST_F(CollectionTest, GenerationsAndPruning) {
  Meta m = MustCreate("Manuals");
  EXPECT_TRUE(IsCollectionID(m.id)) << m.id;
  EXPECT_EQ(m.generation, 1);
  EXPECT_EQ(m.created, clock_);
  // CURRENT holds the generation folder name, padded to six digits, followed by a newline.
  EXPECT_EQ(Current(m.id), "gen-000001\n");
  EXPECT_EQ(Entries(m.id), (std::vector<std::string>{"CURRENT", "gen-000001"}));
  // meta.json is pretty-printed with two-space indents and a trailing newline; at creation,
  // created and updated are equal.
  EXPECT_EQ(Read(base::JoinPath(Dir(m.id), "gen-000001/meta.json")),
            "{\n  \"id\": \"" + m.id +
                "\",\n  \"name\": \"Manuals\",\n  \"created\": \"2023-11-14T22:13:20.25Z\",\n"
                "  \"updated\": \"2023-11-14T22:13:20.25Z\",\n  \"generation\": 1,\n"
                "  \"documents\": 0,\n  \"chunks\": 0\n}\n");
  // Folders are created 0700 and files 0600.
  EXPECT_EQ(base::Stat(Dir(m.id))->mode, 0700u);
  EXPECT_EQ(base::Stat(base::JoinPath(Dir(m.id), "gen-000001"))->mode, 0700u);
  EXPECT_EQ(base::Stat(base::JoinPath(Dir(m.id), "CURRENT"))->mode, 0600u);
  EXPECT_EQ(base::Stat(base::JoinPath(Dir(m.id), "gen-000001/snapshot.gob"))->mode, 0600u);
  auto snap = store_.Snapshot(m.id);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->index.size(), 0u);
  // Even an empty collection's index reports version 2.
  EXPECT_EQ(snap->index.version(), 2);
  EXPECT_TRUE(snap->docs.empty());

  // Moving the clock 5 s makes updated differ from created, so the check below shows that Import
  // sets only updated.
  clock_ = clock_.Add(base::Duration(std::chrono::seconds(5)));
  ImportResult r = MustImport(m.id, {Doc("router.md", "# Router\nThe lockout code is 4711.\n")});
  EXPECT_EQ(r.meta.generation, 2);
  EXPECT_EQ(r.meta.documents, 1);
  EXPECT_EQ(r.meta.chunks, 1);
  EXPECT_EQ(r.meta.created, m.created);
  EXPECT_EQ(r.meta.updated, clock_);
  EXPECT_EQ(Current(m.id), "gen-000002\n");
  EXPECT_EQ(Entries(m.id), (std::vector<std::string>{"CURRENT", "gen-000001", "gen-000002"}));

  auto before = store_.Snapshot(m.id);
  ASSERT_TRUE(before);
  // Generation 3 is written and generation 1 is pruned, leaving generations 2 and 3.
  ASSERT_TRUE(store_.Reindex(ctx(), m.id));
  EXPECT_EQ(Entries(m.id), (std::vector<std::string>{"CURRENT", "gen-000002", "gen-000003"}));
  auto after = store_.Snapshot(m.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->meta.generation, 3);
  // Passages are rebuilt with the same content-derived identifiers.
  EXPECT_EQ(after->ChunkAt(0)->chunk, before->ChunkAt(0)->chunk);
}

TEST_F(CollectionTest, ImportRecordsAndSearch) {
  Meta m = MustCreate("Manuals");
  Document pdf{.name = "scan.pdf",
               .format = Format::kPdf,
               .digest = crypto::DigestOf("scan").value(),
               .bytes = 4096};
  // Builds a PDF page by hand: a page number, its text lines and any flags.
  auto page = [](int n, std::vector<std::string> lines, std::vector<std::string> flags) {
    Unit u;
    u.locator.page = n;
    u.lines = std::move(lines);
    u.flags = std::move(flags);
    return u;
  };
  pdf.units.push_back(page(1, {"Safety notice:", "Never open the case while it is on."}, {}));
  // Page 2 has no lines and the "empty" flag; it shows up in the record's empty_pages and gets no
  // chunk.
  pdf.units.push_back(page(2, {}, {"empty"}));
  pdf.units.push_back(page(3, {"Wiring diagram"}, {}));
  pdf.warnings = {"page 2 has no text layer"};
  ImportResult r = MustImport(
      m.id,
      {Doc("guide.md", "# Router Guide\n\nPlug in.\n## Wi-Fi\nThe lockout code is 4711.\n"), pdf});
  ASSERT_EQ(r.added.size(), 2u);
  EXPECT_TRUE(r.duplicates.empty());
  const DocRecord& md = r.added[0];
  EXPECT_TRUE(md.id.starts_with("doc_")) << md.id;
  EXPECT_EQ(md.name, "guide.md");
  EXPECT_EQ(md.title, "Router Guide");
  EXPECT_EQ(md.format, "markdown");
  // The markdown text has five lines, the blank one included; pages stays 0 for it.
  EXPECT_EQ(md.lines, 5);
  EXPECT_EQ(md.pages, 0);
  EXPECT_EQ(md.added, clock_);
  const DocRecord& p = r.added[1];
  // The PDF title comes from page 1: "Safety notice:" ends with a colon, so the next line is
  // joined to it.
  EXPECT_EQ(p.title, "Safety notice: Never open the case while it is on.");
  EXPECT_EQ(p.pages, 3);
  EXPECT_EQ(p.lines, 0);
  EXPECT_EQ(p.empty_pages, std::vector<int>{2});
  EXPECT_EQ(p.warnings, pdf.warnings);
  // With -1 the JSON is compact; the record has no "lines" key, since a zero count is left out,
  // while pages, emptyPages, warnings and parserVersion appear.
  EXPECT_EQ(
      base::ToJSON(base::EncodeJson(p), -1),
      "{\"id\":\"" + p.id +
          "\",\"name\":\"scan.pdf\",\"title\":\"Safety notice: Never open the case while it "
          "is on.\",\"format\":\"pdf\",\"digest\":\"" +
          pdf.digest.str() +
          "\",\"bytes\":4096,\"parserVersion\":1,\"pages\":3,\"emptyPages\":[2],"
          "\"warnings\":[\"page 2 has no text layer\"],\"added\":\"2023-11-14T22:13:20.25Z\"}");

  auto snap = store_.Snapshot(m.id);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->docs.size(), 2u);
  ASSERT_EQ(snap->chunk_count(), 4u);  // two sections, two pages with text
  // Titles and headings count as words of every passage under them.
  auto hits = snap->index.Search("router wi-fi lockout", 10);
  // The Wi-Fi section ranks first because its heading and the document title count as its words.
  ASSERT_FALSE(hits.empty());
  StoredChunk best = *snap->ChunkAt(hits[0].chunk);
  EXPECT_EQ(best.doc, md.id);
  // The locator gives the line range and the heading path from the title down.
  EXPECT_EQ(best.chunk.locator.String(), "lines 4–5 · Router Guide › Wi-Fi");
  // Chunks follow import order: the markdown's two sections are 0 and 1, then PDF pages 1 and 3
  // are 2 and 3.
  EXPECT_EQ(snap->ChunkAt(3)->chunk.locator.String(), "p. 3");
  auto units = snap->Units(1);
  ASSERT_TRUE(units);
  // Units(1) returns the second document's units exactly as imported, empty page included.
  EXPECT_EQ(*units, pdf.units);
}

// Duplicates are found by content, both against stored documents and within one batch:
// copy-of-a.txt matches a.txt, and b-again.txt matches b.txt from the same call, so the first of
// the two is kept.
TEST_F(CollectionTest, DuplicatesAreSkipped) {
  Meta m = MustCreate("Manuals");
  MustImport(m.id, {Doc("a.txt", "alpha text\n")});
  ImportResult r = MustImport(m.id, {Doc("copy-of-a.txt", "alpha text\n"), Doc("b.txt", "beta\n"),
                                     Doc("b-again.txt", "beta\n")});
  ASSERT_EQ(r.added.size(), 1u);
  EXPECT_EQ(r.added[0].name, "b.txt");
  EXPECT_EQ(r.duplicates, (std::vector<std::string>{"copy-of-a.txt", "b-again.txt"}));
  // Two documents in all: a.txt from before and b.txt.
  EXPECT_EQ(r.meta.documents, 2);
  // Duplicates only (or nothing at all) still make a generation.
  r = MustImport(m.id, {Doc("a.txt", "alpha text\n")});
  // Generations count up as create 1, imports 2 and 3, then this one 4, and the empty import after
  // it 5.
  EXPECT_TRUE(r.added.empty());
  EXPECT_EQ(r.meta.generation, 4);
  EXPECT_EQ(MustImport(m.id, {}).meta.generation, 5);
}

TEST_F(CollectionTest, FedDocumentsAreAddedInOrder) {
  Meta m = MustCreate("Fed");
  MustImport(m.id, {Doc("held.txt", "held text\n")});
  // Reads run on other threads and finish in any order; what is added, and
  // when each turn is taken, follows the order of the feed.
  const std::vector<std::string> texts = {"one\n", "", "held text\n", "three\n", "four\n"};
  // Indices passed to feed.taken, in call order.
  std::vector<size_t> taken;
  Store::DocumentFeed feed;
  feed.count = texts.size();
  feed.read = [&](size_t i) -> std::optional<PackedDocument> {
    // Index 0 sleeps 25 ms and index 4 only 5 ms, so reads done in parallel finish roughly in
    // reverse order; the checks below still expect feed order.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (texts.size() - i)));
    if (texts[i].empty()) return std::nullopt;  // a file that could not be read
    return PackedDocument::Of(Doc("f" + std::to_string(i) + ".txt", texts[i]));
  };
  // Called for every index, the unreadable one included.
  feed.taken = [&](size_t i) { taken.push_back(i); };
  auto r = store_.Import(ctx(), m.id, feed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4}));
  std::vector<std::string> added;
  for (const auto& d : r->added) added.push_back(d.name);
  // f1.txt could not be read and f2.txt repeats held.txt, so only f0, f3 and f4 are added, in that
  // order.
  EXPECT_EQ(added, (std::vector<std::string>{"f0.txt", "f3.txt", "f4.txt"}));
  EXPECT_EQ(r->duplicates, std::vector<std::string>{"f2.txt"});
  // held.txt plus the three added gives 4.
  EXPECT_EQ(r->meta.documents, 4);
  auto snap = store_.Snapshot(m.id);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->docs.size(), 4u);
  EXPECT_EQ(snap->docs[3].name, "f4.txt");
  EXPECT_EQ(snap->index.Search("four", 5).size(), 1u);

  // A feed that gives no document changes nothing.
  feed.read = [](size_t) -> std::optional<PackedDocument> { return std::nullopt; };
  // Generation stays 3 (create 1, first import 2, the feed 3); unlike an import of an empty
  // vector, a feed that gives nothing commits nothing.
  r = store_.Import(ctx(), m.id, feed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->added.empty());
  EXPECT_EQ(r->meta.generation, 3);
  EXPECT_EQ(Current(m.id), "gen-000003\n");
}

TEST_F(CollectionTest, LimitsChangeNothing) {
  Meta m = MustCreate("Many");
  std::vector<Document> docs;
  for (int i = 0; i < 100; ++i)
    docs.push_back(Doc("d" + std::to_string(i) + ".txt", "doc " + std::to_string(i) + "\n"));
  // Exactly 100 documents is allowed.
  EXPECT_EQ(MustImport(m.id, docs).meta.documents, 100);
  auto more = store_.Import(ctx(), m.id, {Doc("new.txt", "a new one\n")});
  ASSERT_FALSE(more);
  // The 101st is refused with LIMIT_EXCEEDED and no new generation is written: CURRENT still names
  // generation 2.
  EXPECT_EQ(more.error().message(), "a collection holds at most 100 documents");
  EXPECT_EQ(CodeOf(more.error()), "LIMIT_EXCEEDED");
  EXPECT_EQ(Current(m.id), "gen-000002\n");
  // At the limit a duplicate still goes through, since "doc 7\n" matches d7.txt and adds nothing.
  EXPECT_EQ(MustImport(m.id, {Doc("again.txt", "doc 7\n")}).duplicates,
            std::vector<std::string>{"again.txt"});

  Meta small = MustCreate("Small");
  // With a 2048-byte limit: about 1000 bytes are stored, adding 500 gives 1500, which fits, and
  // adding 600 gives 2100, which does not, so three.txt is named and two.txt is dropped with it.
  store_.limits.extracted_bytes = 2048;
  MustImport(small.id, {Doc("one.txt", std::string(1000, 'a') + "\n")});
  auto big = store_.Import(ctx(), small.id,
                           {Doc("two.txt", std::string(500, 'b') + "\n"),
                            Doc("three.txt", std::string(600, 'c') + "\n")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "a collection holds at most 2 KiB of text; three.txt does not fit");
  EXPECT_EQ(CodeOf(big.error()), "LIMIT_EXCEEDED");
  EXPECT_EQ(store_.Snapshot(small.id)->docs.size(), 1u);  // nothing of the import was kept
}

// Seven bad ids: too short, wrong prefix, upper-case hex, too long, a path escape, empty, and one
// with a newline. Each gives the same quoted not-found error rather than a separate one for a
// malformed id.
TEST_F(CollectionTest, UnknownAndMalformedIDs) {
  Meta m = MustCreate("Manuals");
  const std::vector<std::string> malformed = {"col_0123456789abcde",  "doc_0123456789abcdef",
                                              "col_0123456789ABCDEF", "col_0123456789abcdef0",
                                              "../" + m.id,           "",
                                              "col_01234567\n9abcdef"};
  for (const auto& id : malformed) {
    for (const auto& err : {ErrorOf(store_.Snapshot(id)), ErrorOf(store_.Reindex(ctx(), id)),
                            ErrorOf(store_.Delete(id))}) {
      EXPECT_EQ(err.message(), "collection " + base::Quote(id) + ": not found");
      EXPECT_TRUE(err.Is(base::Code::kNotFound));
    }
  }
  // A well-formed id that does not exist is reported unquoted.
  std::string missing = "col_00000000000000ff";
  for (const auto& err :
       {ErrorOf(store_.Snapshot(missing)), ErrorOf(store_.Reindex(ctx(), missing)),
        ErrorOf(store_.Import(ctx(), missing, std::vector<Document>{})),
        ErrorOf(store_.Delete(missing))}) {
    EXPECT_EQ(err.message(), "collection col_00000000000000ff: not found");
    EXPECT_TRUE(err.Is(base::Code::kNotFound));
  }
  // Removing an unknown document reports it with a quoted id and leaves the collection at
  // generation 1.
  auto r = ErrorOf(store_.Remove(ctx(), m.id, "doc_00000000000000aa"));
  EXPECT_EQ(r.message(), "document \"doc_00000000000000aa\": not found");
  EXPECT_TRUE(r.Is(base::Code::kNotFound));
  EXPECT_EQ(Current(m.id), "gen-000001\n");
}

TEST_F(CollectionTest, RemoveKeepsTheOthersInOrder) {
  Meta m = MustCreate("Manuals");
  ImportResult r =
      MustImport(m.id, {Doc("a.txt", "alpha\n"), Doc("b.txt", "beta\n"), Doc("c.txt", "gamma\n")});
  ASSERT_TRUE(store_.Remove(ctx(), m.id, r.added[1].id));
  auto snap = store_.Snapshot(m.id);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->docs.size(), 2u);
  EXPECT_EQ(snap->docs[0].name, "a.txt");
  EXPECT_EQ(snap->docs[1].name, "c.txt");
  EXPECT_EQ(snap->meta.chunks, 2);
  EXPECT_TRUE(snap->index.Search("beta", 5).empty());
  // Chunks are numbered anew after a removal: chunk 1 now belongs to c.txt.
  EXPECT_EQ(snap->ChunkAt(1)->doc, r.added[2].id);
}

TEST_F(CollectionTest, DamagedCurrentAndForeignData) {
  Meta m = MustCreate("Manuals");
  std::string current = base::JoinPath(Dir(m.id), "CURRENT");
  for (const char* text :
       {"gen-12\n", "", "gen-00000x\n", "gen-000001 gen-000002", "../gen-000001"}) {
    testing::WriteTestFile(current, text);
    auto s = store_.Snapshot(m.id);
    ASSERT_FALSE(s) << text;
    // The message nests the collection id, its folder, then the cause, and the reason is kDamaged.
    EXPECT_EQ(s.error().message(),
              "collection " + m.id + " is damaged: " + Dir(m.id) + ": CURRENT is damaged");
    EXPECT_EQ(s.error().reason(), kDamaged);
  }
  // Six digits at least, any number of them.
  ASSERT_TRUE(base::Rename(base::JoinPath(Dir(m.id), "gen-000001"),
                           base::JoinPath(Dir(m.id), "gen-0000001")));
  // With the folder renamed to seven digits, a CURRENT naming it is accepted.
  testing::WriteTestFile(current, "gen-0000001\n");
  EXPECT_TRUE(store_.Snapshot(m.id));
  // A generation of another collection is refused.
  Meta other = MustCreate("Other");
  // The other collection's generation folder is moved in under this collection's name; its meta
  // carries a different id, so it is refused.
  testing::WriteTestFile(current, "gen-0000001\n");
  ASSERT_TRUE(base::RemoveAll(base::JoinPath(Dir(m.id), "gen-0000001")));
  ASSERT_TRUE(base::Rename(base::JoinPath(Dir(other.id), "gen-000001"),
                           base::JoinPath(Dir(m.id), "gen-0000001")));
  auto s = store_.Snapshot(m.id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "collection " + m.id + ": stored data belongs to another collection");
  // A damaged snapshot file names its generation.
  testing::WriteTestFile(base::JoinPath(Dir(m.id), "gen-0000001/snapshot.gob"), "KELTOCOL");
  // A snapshot file replaced by eight bytes gives a damage message naming the generation folder.
  s = store_.Snapshot(m.id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "collection " + m.id +
                                     " is damaged: " + base::JoinPath(Dir(m.id), "gen-0000001") +
                                     ": damaged snapshot: not a collection snapshot");
  EXPECT_EQ(s.error().reason(), kDamaged);
}

// A collection whose current generation cannot be read is rebuilt by a
// reindex from the newest generation that can, named by Describe whatever
// its state, and deleted as any other.
TEST_F(CollectionTest, DamagedCollectionsRecoverOrGo) {
  // Each case breaks a collection that has generation 2 (a.txt) and generation 3 (a.txt and
  // b.txt); generation 1 has been pruned by then.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    int64_t from;                    // the generation a reindex reads; 0: none can be read
    std::vector<std::string> names;  // the documents it recovers
  } cases[] = {
      {"truncated snapshot",
       [](const std::string& dir) {
         // Cutting gen-000003's snapshot in half makes a reindex fall back to generation 2.
         std::string path = base::JoinPath(dir, "gen-000003/snapshot.gob");
         std::string bytes = Read(path);
         testing::WriteTestFile(path, bytes.substr(0, bytes.size() / 2));
       },
       2,
       {"a.txt"}},
      {"missing generation",
       [](const std::string& dir) {
         // With gen-000003 gone, generation 2 is again the newest readable one.
         ASSERT_TRUE(base::RemoveAll(base::JoinPath(dir, "gen-000003")));
       },
       2,
       {"a.txt"}},
      {"CURRENT garbage",
       [](const std::string& dir) {
         // Only CURRENT is broken, so generation 3 is still readable and both documents come back.
         testing::WriteTestFile(base::JoinPath(dir, "CURRENT"), "\x01garbage");
       },
       3,
       {"a.txt", "b.txt"}},
      {"no readable generation",
       [](const std::string& dir) {
         // Both remaining generations are broken and generation 1 is gone, so nothing can be read.
         for (const char* gen : {"gen-000002", "gen-000003"})
           testing::WriteTestFile(base::JoinPath(dir, gen, "snapshot.gob"), "KELTOCOL");
       },
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meta m = MustCreate("Manuals");
    MustImport(m.id, {Doc("a.txt", "alpha\n")});
    MustImport(m.id, {Doc("b.txt", "beta\n")});
    c.damage(Dir(m.id));

    auto snap = store_.Snapshot(m.id);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().reason(), kDamaged);
    EXPECT_TRUE(snap.error().message().starts_with("collection " + m.id + " is damaged: "))
        << snap.error().message();
    // A change names the collection too, and changes nothing.
    auto added = store_.Import(ctx(), m.id, {Doc("c.txt", "gamma\n")});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().reason(), kDamaged);
    EXPECT_TRUE(added.error().message().starts_with("collection " + m.id))
        << added.error().message();
    // The header reads without the snapshot.
    auto meta = store_.Describe(m.id);
    ASSERT_TRUE(meta) << meta.error().message();
    // Describe's value is an optional inside a result; it holds a Meta here in every case, even
    // when no snapshot can be read.
    ASSERT_TRUE(meta->has_value());
    EXPECT_EQ((*meta)->name, "Manuals");

    auto rebuilt = store_.Reindex(ctx(), m.id);
    if (c.from == 0) {
      ASSERT_FALSE(rebuilt);
      EXPECT_EQ(rebuilt.error().reason(), kDamaged);
      EXPECT_TRUE(rebuilt.error().message().starts_with("collection " + m.id +
                                                        " has no readable generation: "))
          << rebuilt.error().message();
    } else {
      ASSERT_TRUE(rebuilt) << rebuilt.error().message();
      EXPECT_EQ(rebuilt->from_generation, c.from);
      // damage repeats word for word the message Snapshot gave for the damaged state.
      EXPECT_EQ(rebuilt->damage, snap.error().message());
      auto now = store_.Snapshot(m.id);
      ASSERT_TRUE(now) << now.error().message();
      // Numbered above every generation that was there.
      EXPECT_EQ(now->meta.generation, 4);
      // The generation 4 checked above holds in every recoverable case, including the one where
      // gen-000003 was removed.
      std::vector<std::string> names;
      for (const auto& d : now->docs) names.push_back(d.name);
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(now->meta.documents, static_cast<int>(c.names.size()));
      // And it takes changes again.
      MustImport(m.id, {Doc("c.txt", "gamma\n")});
    }
    // Delete works on a damaged collection whether or not it could be recovered.
    ASSERT_TRUE(store_.Delete(m.id));
    EXPECT_FALSE(base::Exists(Dir(m.id)));
  }
  // A folder with nothing readable at all is still described, as nothing.
  Meta bare = MustCreate("Bare");
  // With its only generation removed, Describe succeeds with an empty optional, while an unknown
  // id (below) is not found.
  ASSERT_TRUE(base::RemoveAll(base::JoinPath(Dir(bare.id), "gen-000001")));
  auto none = store_.Describe(bare.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(store_.Describe("col_00000000000000ff").error().message(),
            "collection col_00000000000000ff: not found");
}

TEST_F(CollectionTest, ListSkipsWhatItCannotRead) {
  // A missing root lists as empty rather than as an error.
  EXPECT_TRUE(store_.List()->empty());  // the root does not exist yet
  Meta b = MustCreate("Beta");
  Meta a1 = MustCreate("Alpha");
  Meta a2 = MustCreate("Alpha");
  Meta broken = MustCreate("Broken");
  // A damaged CURRENT, a valid folder renamed under a different well-formed id, a plain file with
  // a collection-like name, and a stray file are all skipped without failing List.
  testing::WriteTestFile(base::JoinPath(Dir(broken.id), "CURRENT"), "nonsense\n");
  Meta moved = MustCreate("Moved");
  ASSERT_TRUE(base::Rename(Dir(moved.id), Dir("col_00000000000000ee")));
  testing::WriteTestFile(base::JoinPath(root_, "col_00000000000000dd"), "a file");
  testing::WriteTestFile(base::JoinPath(root_, "notes.txt"), "stray");
  auto list = store_.List();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& meta : *list) ids.push_back(meta.id);
  std::vector<std::string> want = {a1.id, a2.id, b.id};
  // The list is sorted by name and then by id: the two "Alpha" collections in id order, then
  // "Beta".
  if (a2.id < a1.id) std::swap(want[0], want[1]);
  EXPECT_EQ(ids, want);
}

TEST_F(CollectionTest, ChangesWaitForNoLock) {
  Meta m = MustCreate("Manuals");
  std::string lock_path = base::JoinPath(Dir(m.id), "lock.pid");
  {
    // The test takes the lock with the same call a change makes, and holds it until the end of
    // this block.
    auto held = platform::FileLock::Acquire(lock_path, platform::FileLock::Wait::kNo,
                                            platform::FileLock::Remove::kYes);
    ASSERT_TRUE(held);
    // A holder that says nothing of itself.
    const std::string want = "another change to this collection is in progress (" + lock_path +
                             " is locked by a running process); try again when it has finished";
    // All four changes, Delete included, give the same message when the holder wrote nothing into
    // the lock file.
    for (const auto& err : {ErrorOf(store_.Import(ctx(), m.id, {Doc("a.txt", "alpha\n")})),
                            ErrorOf(store_.Remove(ctx(), m.id, "doc_0000000000000000")),
                            ErrorOf(store_.Reindex(ctx(), m.id)), ErrorOf(store_.Delete(m.id))}) {
      EXPECT_EQ(err.message(), want);
    }
    // Readers take no lock.
    EXPECT_TRUE(store_.Snapshot(m.id));
    EXPECT_EQ(store_.List()->size(), 1u);
  }
  // The lock file exists only while a change holds it.
  EXPECT_FALSE(base::Exists(lock_path));
  MustImport(m.id, {Doc("a.txt", "alpha\n")});
  EXPECT_FALSE(base::Exists(lock_path));
  // A lock file left behind by a process that died holds nothing.
  testing::WriteTestFile(lock_path, "");
  // An empty lock.pid written without holding the lock does not stop the import.
  MustImport(m.id, {Doc("b.txt", "beta\n")});
}

// A change turned away by one in progress is told who holds the lock and
// since when, and never to delete the lock file, which would let it in
// beside the live change.
TEST_F(CollectionTest, ABusyCollectionSaysWhoChangesIt) {
  // The feed's read blocks the import part-way through its change, while it holds the lock;
  // `reading` tells the main thread when that point is reached, and `go` lets the import finish.
  Meta m = MustCreate("Manuals");
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, go = false;
  Store::DocumentFeed feed;
  feed.count = 1;
  feed.read = [&](size_t) -> std::optional<PackedDocument> {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return PackedDocument::Of(Doc("a.txt", "alpha\n"));
  };
  // Time the busy message reports is compared in whole seconds, since the message gives a
  // 20-character RFC 3339 UTC time with no fraction.
  const base::Time before = base::Time::Now().UTC();
  std::thread change([&] { EXPECT_TRUE(store_.Import(ctx(), m.id, feed)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  const std::string lock_path = base::JoinPath(Dir(m.id), "lock.pid");
  auto busy = store_.Remove(ctx(), m.id, "doc_0000000000000000");
  ASSERT_FALSE(busy);
  const std::string text = busy.error().message();
  // The holder is this same process, so the message names getpid() and the base name of the
  // executable.
  const std::string head = "another change to this collection is in progress: process " +
                           std::to_string(::getpid()) + " (" +
                           base::BasePath(*platform::ExecutablePath());
  EXPECT_TRUE(text.starts_with(head)) << text;
  const std::string tail = ") has held " + lock_path + " since ";
  ASSERT_NE(text.find(tail), std::string::npos) << text;
  const std::string since = text.substr(text.find(tail) + tail.size(), 20);
  auto at = base::ParseRFC3339(since);
  ASSERT_TRUE(at) << text;
  EXPECT_GE(*at, base::Time::FromUnix(before.unix_seconds));
  EXPECT_TRUE(text.ends_with("; try again when it has finished")) << text;
  EXPECT_EQ(text.find("delete"), std::string::npos) << text;
  {
    // go is set under the mutex and the waiter is woken after it is unlocked, so the import can
    // finish and join returns.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  change.join();
  // With the change done and the lock released, Remove takes the document that the feed added.
  EXPECT_TRUE(store_.Remove(ctx(), m.id, store_.Snapshot(m.id)->docs.at(0).id));
}

TEST_F(CollectionTest, KilledLockHolderBlocksNothing) {
  Meta m = MustCreate("Manuals");
  auto child = StartRole("hold-lock", root_, m.id);
  ASSERT_TRUE(child) << child.error().message();
  // Waits until the child holds the lock before trying a change.
  ASSERT_NE(ReadUntil(*child, "locked\n").find("locked"), std::string::npos);
  auto blocked = store_.Import(ctx(), m.id, {Doc("a.txt", "alpha\n")});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("another change to this collection"));
  // The killed holder never releases the lock; the import that succeeds afterwards, at generation
  // 2, shows that what it left behind blocks nothing.
  ASSERT_TRUE(platform::SignalProcess(child->pid(), SIGKILL));
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(MustImport(m.id, {Doc("a.txt", "alpha\n")}).meta.generation, 2);
  ASSERT_TRUE(store_.Delete(m.id));
}

TEST_F(CollectionTest, InterruptedChangesAreCleanedUp) {
  Meta m = MustCreate("Manuals");
  MustImport(m.id, {Doc("a.txt", "alpha\n")});
  std::string dir = Dir(m.id);
  // What changes that stopped half-way leave: a staging folder, a new
  // generation CURRENT never named, and a temporary CURRENT.
  testing::WriteTestFile(base::JoinPath(dir, ".staging-x1y2z3/snapshot.gob"), "partial");
  testing::WriteTestFile(base::JoinPath(dir, "gen-000003/snapshot.gob"), "orphan");
  testing::WriteTestFile(base::JoinPath(dir, ".CURRENT.a1b2c3"), "gen-000003\n");
  // Readers keep using the current generation.
  EXPECT_EQ(store_.Snapshot(m.id)->meta.generation, 2);
  // The next change removes all of it and takes the generation number.
  ImportResult r = MustImport(m.id, {Doc("b.txt", "beta\n")});
  // The orphan gen-000003 is cleared away and its number is used for the new commit.
  EXPECT_EQ(r.meta.generation, 3);
  // The staging folder and the temporary CURRENT are gone, and only the two newest generations are
  // kept.
  EXPECT_EQ(Entries(m.id), (std::vector<std::string>{"CURRENT", "gen-000002", "gen-000003"}));
  EXPECT_EQ(store_.Snapshot(m.id)->docs.size(), 2u);
}

TEST_F(CollectionTest, DeleteAndLeftOverDeletions) {
  Meta keep = MustCreate("Keep");
  Meta m = MustCreate("Manuals");
  MustImport(m.id, {Doc("a.txt", "alpha\n")});
  ASSERT_TRUE(store_.Delete(m.id));
  EXPECT_FALSE(base::Exists(Dir(m.id)));
  EXPECT_EQ(store_.Snapshot(m.id).error().message(), "collection " + m.id + ": not found");
  // Delete leaves no trace in the root; only the other collection remains.
  EXPECT_EQ(*base::ReadDirNames(root_), std::vector<std::string>{keep.id});

  // A deletion that stopped half-way is finished after a minute, by List or
  // Create; a younger one may still be running and is left alone.
  auto nanos36 = [](base::Time t) {
    std::string out;
    // Writes Unix nanoseconds in lowercase base 36, most significant digit first, the suffix from
    // which a deletion folder's age is read.
    for (auto n = static_cast<uint64_t>(t.UnixNanos()); n != 0; n /= 36) {
      out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    }
    return out;
  };
  // The old deletion is 61 s older than the clock, the young one 30 s.
  std::string old = ".deleted-col_00000000000000aa-" +
                    nanos36(clock_.Add(base::Duration(std::chrono::seconds(-61))));
  std::string young = ".deleted-col_00000000000000bb-" +
                      nanos36(clock_.Add(base::Duration(std::chrono::seconds(-30))));
  testing::WriteTestFile(base::JoinPath(root_, old + "/CURRENT"), "gen-000001\n");
  testing::WriteTestFile(base::JoinPath(root_, young + "/CURRENT"), "gen-000001\n");
  // List returns only Keep and finishes the old deletion on the way, leaving the young one.
  EXPECT_EQ(store_.List()->size(), 1u);
  EXPECT_FALSE(base::Exists(base::JoinPath(root_, old)));
  EXPECT_TRUE(base::Exists(base::JoinPath(root_, young)));
  // Adding 31 s makes the young deletion 61 s old, past the minute, so Create removes it.
  clock_ = clock_.Add(base::Duration(std::chrono::seconds(31)));
  MustCreate("Later");
  EXPECT_FALSE(base::Exists(base::JoinPath(root_, young)));
}

TEST_F(CollectionTest, ReadersNeverFailWhileAWriterCommits) {
  Meta m = MustCreate("Manuals");
  MustImport(m.id, {Doc("router.md", "# Router\nThe lockout code is 4711.\n")});
  auto reader = StartRole("read", root_, m.id);
  ASSERT_TRUE(reader) << reader.error().message();
  // Once "ready" is read, the reader is part-way through its loop while the imports below commit.
  std::string out = ReadUntil(*reader, "ready\n");
  // 50 imports after create (1) and the first import (2) end at generation 52.
  for (int i = 0; i < 50; ++i) {
    MustImport(m.id, {Doc("note" + std::to_string(i) + ".md", "# Note " + std::to_string(i) +
                                                                  "\nrouter lockout code " +
                                                                  std::to_string(i * 7) + "\n")});
  }
  // Appends the rest of the report, up to its final "generations" marker.
  out += ReadUntil(*reader, "generations");
  auto status = reader->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
  EXPECT_NE(out.find("errors 0 "), std::string::npos) << out;
  EXPECT_EQ(out.find("generations 1\n"), std::string::npos) << out;  // it saw commits land
  EXPECT_EQ(store_.Snapshot(m.id)->meta.generation, 52);
}

TEST(DocTitle, Table) {
  auto unit = [](std::vector<std::string> lines) {
    Unit u;
    u.locator = {0, 1, static_cast<int>(lines.size()), ""};
    u.lines = std::move(lines);
    return u;
  };
  struct Case {
    std::vector<std::vector<std::string>> units;
    std::string want;
  };
  // Cases show that a leading blank line is skipped; that "##" and outer spaces are stripped at
  // the start while a trailing "##" stays; that a line ending in a dash also joins the next; that
  // a blank first unit gives way to the second, whose lines join; and that 130 characters are cut
  // to 120 plus an ellipsis.
  const Case cases[] = {
      {{{"# Guide", "Install it"}}, "Guide"},
      {{{"", "  ## Setup ##  ", "text"}}, "Setup ##"},
      // A line ending in ":" takes the next line, however long.
      {{{"Chapter one:", "in which many words follow one another here."}},
       "Chapter one: in which many words follow one another here."},
      {{{"Safety —", "read first."}}, "Safety — read first."},
      // A short next line joins unless it ends with "." or is a heading.
      {{{"Router X200", "User Manual"}}, "Router X200 User Manual"},
      {{{"Router X200", "Read this."}}, "Router X200"},
      {{{"Router X200", "# Intro"}}, "Router X200"},
      {{{"Router X200", "this line has too many words"}}, "Router X200"},
      {{{"Router X200", "   "}}, "Router X200"},
      // The next line belongs to the same unit.
      {{{"Router X200"}, {"User Manual"}}, "Router X200"},
      {{{"   ", ""}, {"", "Second unit", "v2"}}, "Second unit v2"},
      {{{" ", "\t"}}, ""},
      {{}, ""},
      {{{std::string(130, 'x')}}, std::string(120, 'x') + "…"},
  };
  for (const auto& c : cases) {
    std::vector<Unit> units;
    for (const auto& lines : c.units) units.push_back(unit(lines));
    EXPECT_EQ(DocTitle(units), c.want)
        << (c.units.empty() || c.units[0].empty() ? "" : c.units[0][0]);
  }
}

}  // namespace
}  // namespace kelto::docs
