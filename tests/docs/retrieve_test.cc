/*
 * Tests Search over snapshots built from in-memory fixture documents. The tests cover how many
 * passages are chosen under the per-document cap, the total cap, the relative score cut and the
 * token budget, along with how overlapping windows and damaged records are handled and the shape
 * of the evidence and its JSON. Each test builds a Snapshot with MakeSnapshot, often checks the
 * raw index order with snap.index.Search first, and then checks what Search keeps from those hits.
 * Evidence IDs run E1, E2 and so on in the order chosen, while rank keeps each hit's place in the
 * index order.
 */
#include "docs/retrieve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "evidence_fixtures.h"

namespace kelto::docs {
namespace {

using fixtures::FixtureDoc;
using fixtures::Lines;
using fixtures::MakeSnapshot;
using fixtures::Page;
using fixtures::Passage;

// The chunk IDs of the chosen evidence, in order.
std::vector<std::string> Ids(const SearchResult& r) {
  std::vector<std::string> out;
  for (const Evidence& e : r.evidence) out.push_back(e.chunk_id);
  return out;
}

std::vector<int> Ranks(const SearchResult& r) {
  std::vector<int> out;
  for (const Evidence& e : r.evidence) out.push_back(e.rank);
  return out;
}

// A document of `n` separate passages (one piece each) that all match
// "lockout" equally.
FixtureDoc LongDoc(int n) {
  // Passage i sits on line i+1 in unit 0 and covers piece i alone, so no two passages overlap.
  FixtureDoc d{"doc_long", "long.md", "Long", {}};
  for (int i = 0; i < n; ++i) {
    d.passages.push_back(
        {"The lockout code step " + std::to_string(i), Lines(i + 1, i + 1), 0, i, i});
  }
  return d;
}

// All ten passages score alike, so the caps alone decide the count. As the cases show, the options
// read as max passages second, per-document cap third, token budget fourth and relative cut fifth.
// Defaults stop at 4 from the one document. A zero per-document cap leaves the max of 8, and
// all-zero options still yield 8.
TEST(Search, PerDocumentLimit) {
  Snapshot snap = MakeSnapshot({LongDoc(10)});
  struct Case {
    const char* name;
    SearchOptions options;
    size_t want;
  } cases[] = {
      {"defaults keep 4 of one document", DefaultSearchOptions(), 4},
      {"0 per document means as many as max", {20, 8, 0, 0, 0.25}, 8},
      {"all zero: 8 passages", {}, 8},
      {"max 3", {20, 3, 0, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    auto r = Search(snap, "lockout", c.options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->evidence.size(), c.want) << c.name;
    // IDs are numbered E1 to En with no gaps, whatever the cap.
    for (size_t i = 0; i < r->evidence.size(); ++i) {
      EXPECT_EQ(r->evidence[i].id, "E" + std::to_string(i + 1)) << c.name;
    }
  }
}

// A passage the index finds whose record is damaged fails the search with
// the damage named, rather than leaving the passage out unsaid; an answer
// that is full before that passage is reached does not read it.
TEST(Search, DamagedPassageRecordIsReported) {
  // Only passage 1 mentions "reset", so a search for that word has to read passage 1's record.
  FixtureDoc d = LongDoc(3);
  d.passages[1].text = "The lockout code step 1 and the reset";
  Snapshot good = MakeSnapshot({d});
  const std::string id = good.ChunkAt(1)->chunk.id;
  Snapshot snap = MakeSnapshot({d}, [&](std::string& bytes) {
    // A passage record ends with its identifier's 12 bytes and starts with
    // its document's number, 52 bytes before them.
    auto raw = base::HexDecode(id.substr(2));
    ASSERT_TRUE(raw);
    size_t at = bytes.find(*raw);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(at, 52u);
    // Overwrites the four bytes of the document number with 0xff bytes, which makes the record
    // read as bad.
    bytes.replace(at - 52, 4, "\xff\xff\xff\xff");
  });
  auto r = Search(snap, "reset", DefaultSearchOptions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "damaged snapshot: passage 1: bad record");
  // The other passages still answer, alone or ahead of it.
  auto other = Search(snap, "step 2", {20, 1, 0, 0, 0});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(other->evidence.size(), 1u);
  EXPECT_EQ(other->evidence[0].chunk_id, good.ChunkAt(2)->chunk.id);
}

TEST(Search, OverlappingWindowsNeverBothChosen) {
  FixtureDoc d{"doc_a", "guide.md", "Guide", {}};
  // Windows 0-3 and 3-6 of unit 0 share piece 3; 7-9 stands apart, and so
  // does 0-3 of unit 1.
  d.passages = {
      {"lockout lockout lockout code", Lines(1, 4), 0, 0, 3},
      {"lockout lockout code here", Lines(4, 7), 0, 3, 6},
      {"lockout code written", Lines(8, 10), 0, 7, 9},
      {"lockout the code again", Lines(11, 14), 1, 0, 3},
  };
  Snapshot snap = MakeSnapshot({d});
  // The index puts window 0, with three mentions of "lockout", first and window 1, with two,
  // second.
  std::vector<Hit> hits = snap.index.Search("lockout", 20);
  ASSERT_EQ(hits.size(), 4u);
  ASSERT_EQ(hits[0].chunk, 0);
  ASSERT_EQ(hits[1].chunk, 1);

  // Window 1 shares piece 3 with the already chosen window 0, so it is skipped and three passages
  // remain.
  auto r = Search(snap, "lockout", {20, 8, 0, 0, 0});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->evidence.size(), 3u);
  EXPECT_EQ(r->evidence[0].chunk_id, snap.ChunkAt(0)->chunk.id);
  for (const Evidence& e : r->evidence) EXPECT_NE(e.chunk_id, snap.ChunkAt(1)->chunk.id);
  // The skipped hit leaves a gap in the ranks, not in the IDs.
  EXPECT_EQ(Ranks(*r)[0], 1);
  // The skipped window held rank 2, so the next chosen passage has rank 3 or later while its ID is
  // still E2.
  EXPECT_GE(Ranks(*r)[1], 3);
  EXPECT_EQ(r->evidence[1].id, "E2");
}

// Under the defaults, the first hit scoring below 0.25 of the top score ends the selection, and
// hits after it are not considered. Passage 1 scores under a quarter of passage 0, so only passage
// 0 is kept.
TEST(Search, RelativeCutEndsTheSelection) {
  FixtureDoc d{"doc_a", "guide.md", "Guide", {}};
  d.passages = {
      {"lockout lockout lockout code", Lines(1, 1), 0, 0, 0},
      {"code of conduct for staff and visitors of the building at night and on weekends",
       Lines(2, 2), 0, 1, 1},
      {"another code of conduct for visitors of the building at night and on weekends", Lines(3, 3),
       0, 2, 2},
  };
  Snapshot snap = MakeSnapshot({d});
  std::vector<Hit> hits = snap.index.Search("lockout code", 20);
  ASSERT_EQ(hits.size(), 3u);
  ASSERT_LT(hits[1].score, 0.25 * hits[0].score);

  auto cut = Search(snap, "lockout code", DefaultSearchOptions());
  ASSERT_TRUE(cut);
  EXPECT_EQ(Ids(*cut), std::vector<std::string>{snap.ChunkAt(0)->chunk.id});
  // With a cut of 0 and a per-document cap of 8, nothing stops the three hits.
  auto uncut = Search(snap, "lockout code", {20, 8, 8, 0, 0});
  ASSERT_TRUE(uncut);
  EXPECT_EQ(uncut->evidence.size(), 3u);
}

// A budget of 0 sets no limit. The long passage ranks first but needs far more than 6 tokens, so a
// small budget skips it and goes on. With 5, the 3-token second passage fits and the third would
// make 6, so 1 is chosen and 2 are omitted. With 6, both short ones fit. With 200, all three fit.
TEST(Search, TokenBudgetOmitsWhatDoesNotFitAndGoesOn) {
  FixtureDoc d{"doc_a", "guide.md", "Guide", {}};
  std::string long_text = "lockout lockout lockout " + std::string(400, 'x');
  d.passages = {
      {long_text, Lines(1, 1), 0, 0, 0},
      {"lockout code", Lines(2, 2), 0, 1, 1},  // 12 bytes: 3 tokens
      {"the lockout", Lines(3, 3), 0, 2, 2},   // 11 bytes: 3 tokens
  };
  Snapshot snap = MakeSnapshot({d});
  std::vector<Hit> hits = snap.index.Search("lockout", 20);
  ASSERT_EQ(hits.size(), 3u);
  ASSERT_EQ(hits[0].chunk, 0);

  struct Case {
    int budget;
    size_t chosen;
    int omitted;
  } cases[] = {{0, 3, 0}, {5, 1, 2}, {6, 2, 1}, {200, 3, 0}};
  for (const Case& c : cases) {
    auto r = Search(snap, "lockout", {20, 8, 8, c.budget, 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evidence.size(), c.chosen) << c.budget;
    EXPECT_EQ(r->omitted, c.omitted) << c.budget;
  }
  auto r = Search(snap, "lockout", {20, 8, 8, 6, 0});
  ASSERT_TRUE(r);
  // Numbering restarts at E1 after an omission, while rank keeps the index position: the first
  // kept passage was the second hit.
  EXPECT_EQ(r->evidence[0].id, "E1");
  EXPECT_EQ(r->evidence[0].rank, 2);
  EXPECT_EQ(r->evidence[1].id, "E2");
  EXPECT_EQ(r->evidence[1].rank, 3);
}

// The PDF passage ranks first. Its cite joins the file name, page and heading with middle dots,
// while the text passage's cite gives a line range with an en dash.
TEST(Search, EvidenceCarriesItsDocumentAndPlace) {
  FixtureDoc text{"doc_t", "guide.md", "", {{"Hold the lockout button.", Lines(4, 9), 0, 0, 0}}};
  Locator with_heading = Page(3);
  with_heading.heading = "Safety";
  FixtureDoc pdf{"doc_p",
                 "manual.pdf",
                 "Router X200 Manual",
                 {{"The lockout code is 4711.", with_heading, 0, 0, 0}}};
  Snapshot snap = MakeSnapshot({text, pdf});
  auto r = Search(snap, "lockout code 4711", {20, 8, 8, 0, 0});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->evidence.size(), 2u);
  const Evidence& e = r->evidence[0];
  EXPECT_EQ(e.doc_id, "doc_p");
  EXPECT_EQ(e.doc_name, "manual.pdf");
  EXPECT_EQ(e.doc_title, "Router X200 Manual");
  EXPECT_EQ(e.revision, snap.Doc("doc_p")->digest);
  EXPECT_EQ(e.cite, "manual.pdf · p. 3 · Safety");
  EXPECT_EQ(e.text, "The lockout code is 4711.");
  EXPECT_EQ(e.rank, 1);
  EXPECT_EQ(r->evidence[1].cite, "guide.md · lines 4–9");
  EXPECT_EQ(r->generation, 3);
  EXPECT_EQ(r->question, "lockout code 4711");
}

// Exactly 4096 bytes is accepted and one byte more is refused. A byte that is not valid UTF-8 is
// refused with its own message.
TEST(Search, QuestionLimits) {
  Snapshot snap = MakeSnapshot({LongDoc(2)});
  std::string at_limit(4096, 'a');
  EXPECT_TRUE(Search(snap, at_limit, DefaultSearchOptions()));
  auto too_long = Search(snap, at_limit + "a", DefaultSearchOptions());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "questions are limited to 4096 bytes");
  auto bad = Search(snap, "lockout \xff", DefaultSearchOptions());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the question is not valid UTF-8");
}

TEST(Search, NoHitIsAnEmptyResult) {
  Snapshot empty = MakeSnapshot({});
  // A question with no hits still succeeds with empty evidence. The question comes back exactly as
  // given, spaces included, while unmatched lists the trimmed word.
  auto r = Search(empty, " zebra ", DefaultSearchOptions());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->evidence.empty());
  EXPECT_EQ(r->question, " zebra ");
  EXPECT_EQ(r->unmatched, std::vector<std::string>{"zebra"});

  // SearchResult fields in order are question, generation, evidence, omitted and unmatched. A zero
  // omitted count and an empty unmatched list are left out of the JSON, while the empty evidence
  // list is written in both cases.
  SearchResult bare{"what now", 2, {}, 0, {}};
  EXPECT_EQ(base::ToJSON(base::EncodeJson(bare), -1),
            R"({"question":"what now","generation":2,"evidence":[]})");
  SearchResult full{"q", 2, {}, 3, {"zebra"}};
  EXPECT_EQ(base::ToJSON(base::EncodeJson(full), -1),
            R"({"question":"q","generation":2,"evidence":[],"omitted":3,"unmatched":["zebra"]})");
}

// Keys come out in a fixed order. documentTitle is left out while the title is empty, and once set
// it is written between document and revision.
TEST(Search, EvidenceJsonKeysInOrder) {
  Evidence e{"E1",   "c_1", "doc_1", "a.md", "", "sha256:ab", Lines(2, 3), "a.md · lines 2–3",
             "text", 1.5,   4};
  EXPECT_EQ(
      base::ToJSON(base::EncodeJson(e), -1),
      R"({"id":"E1","chunkId":"c_1","documentId":"doc_1","document":"a.md","revision":"sha256:ab","locator":{"startLine":2,"endLine":3},"cite":"a.md · lines 2–3","text":"text","score":1.5,"rank":4})");
  e.doc_title = "A";
  EXPECT_NE(base::ToJSON(base::EncodeJson(e), -1).find(R"("document":"a.md","documentTitle":"A",)"),
            std::string::npos);
}

}  // namespace
}  // namespace kelto::docs
