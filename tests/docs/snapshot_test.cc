#include "docs/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "docs/chunk.h"
#include "docs/collection.h"
#include "docs/index.h"
#include "docs/parse.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

// A generation with a text document of two sections and a PDF with an
// empty page.
SnapshotData Sample() {
  SnapshotData data;
  data.meta = {"col_0123456789abcdef",
               "Manuals",
               base::Time::FromUnix(1700000000, 5),
               base::Time::FromUnix(1700000100),
               3,
               2,
               0};
  StoredDocument text;
  text.record = {"doc_00000000000000aa",
                 "guide.md",
                 "Guide",
                 "markdown",
                 crypto::DigestOf("guide")->str(),
                 1234,
                 1,
                 0,
                 7,
                 {},
                 {},
                 base::Time::FromUnix(1700000050)};
  Unit a;
  a.locator = {0, 1, 3, "Guide"};
  a.lines = {"# Guide", "Plug the router in.", ""};
  Unit b;
  b.locator = {0, 4, 7, "Guide › Wi-Fi"};
  b.lines = {"## Wi-Fi", "The lockout code is 4711.", "Wait", "a minute."};
  text.units = std::vector<Unit>{a, b};
  StoredDocument pdf;
  pdf.record = {"doc_00000000000000bb",
                "scan.pdf",
                "",
                "pdf",
                crypto::DigestOf("scan")->str(),
                99,
                1,
                2,
                0,
                {2},
                {"page 2 has no text layer"},
                base::Time::FromUnix(1700000060)};
  Unit p1;
  p1.locator.page = 1;
  p1.lines = {"Safety first: never open the case."};
  Unit p2;
  p2.locator.page = 2;
  p2.flags = {"empty"};
  pdf.units = std::vector<Unit>{p1, p2};
  data.docs = {text, pdf};
  std::vector<std::string> texts;
  for (const auto& d : data.docs) {
    auto chunks = ChunkUnits(d.record.digest, d.units, 10, 2);
    EXPECT_TRUE(chunks.has_value());
    for (auto& c : *chunks) {
      texts.push_back(d.record.title + "\n" + c.text);
      data.chunks.push_back({d.record.id, std::move(c)});
    }
  }
  data.meta.chunks = static_cast<int>(data.chunks.size());
  data.index = BuildIndex(texts);
  return data;
}

std::string Encode(const SnapshotData& data) {
  base::StringSink out;
  auto st = EncodeSnapshot(data, out);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out.data();
}

base::Result<Snapshot> DecodeCopy(std::string bytes) {
  auto owner = std::make_shared<std::string>(std::move(bytes));
  std::string_view view = *owner;
  return Snapshot::Decode(owner, view);
}

// Reads everything a snapshot offers, as a search, an answer and a change do.
void TouchAll(const Snapshot& s) {
  for (size_t i = 0; i < s.chunk_count(); ++i) (void)s.ChunkAt(i);
  for (size_t i = 0; i < s.docs.size(); ++i) (void)s.Units(i);
  (void)s.index.Search("lockout code router wi-fi 4711", 10);
  (void)s.index.Unmatched("lockout code router wi-fi 4711 zebra");
}

TEST(Snapshot, RoundTrip) {
  SnapshotData data = Sample();
  ASSERT_GE(data.chunks.size(), 3u);
  auto s = DecodeCopy(Encode(data));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->format_version, kSnapshotFormatVersion);
  EXPECT_EQ(s->chunker_version, 1);
  EXPECT_FALSE(s->NeedsReindex());
  EXPECT_EQ(base::EncodeJson(s->meta), base::EncodeJson(data.meta));
  ASSERT_EQ(s->docs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(base::EncodeJson(s->docs[i]), base::EncodeJson(data.docs[i].record));
    auto units = s->Units(i);
    ASSERT_TRUE(units) << units.error().message();
    EXPECT_EQ(*units, data.docs[i].units);
  }
  ASSERT_EQ(s->chunk_count(), data.chunks.size());
  for (size_t i = 0; i < data.chunks.size(); ++i) {
    auto c = s->ChunkAt(i);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->doc, data.chunks[i].doc);
    EXPECT_EQ(c->chunk, data.chunks[i].chunk) << i;
  }
  auto past = s->ChunkAt(data.chunks.size());
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(base::Code::kNotFound)) << past.error().message();
  EXPECT_EQ(s->Doc("doc_00000000000000bb")->name, "scan.pdf");
  EXPECT_EQ(s->Doc("doc_00000000000000cc"), nullptr);
  for (const char* q : {"lockout code", "router", "safety case", "wi-fi minute", "nothing"}) {
    EXPECT_EQ(s->index.Search(q, 10), data.index.Search(q, 10)) << q;
    EXPECT_EQ(s->index.Unmatched(q), data.index.Unmatched(q)) << q;
  }
  EXPECT_EQ(s->index.avg_len(), data.index.avg_len());

  // An empty collection round-trips too.
  SnapshotData empty;
  empty.meta.id = "col_0000000000000001";
  empty.index = BuildIndex({});
  auto e = DecodeCopy(Encode(empty));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->chunk_count(), 0u);
  EXPECT_EQ(e->index.size(), 0u);
  EXPECT_TRUE(e->index.Search("x", 5).empty());
}

// A collection whose postings, passage lengths and passage texts span
// many blocks of its file: 3000 passages of two documents, words drawn from
// a small vocabulary so that common words are in most passages, and every
// tenth passage a copy of another so that scores tie.
SnapshotData Large() {
  SnapshotData data;
  data.meta.id = "col_00000000000000ff";
  data.meta.name = "Large";
  const char* const words[] = {"router", "lockout", "code",     "install", "prefix", "make",
                               "manual", "safety",  "firmware", "cable",   "reset",  "light"};
  for (const char* id : {"doc_00000000000000aa", "doc_00000000000000bb"}) {
    StoredDocument d;
    d.record.id = id;
    d.record.name = std::string(id) + ".md";
    d.record.format = "markdown";
    d.record.digest = crypto::DigestOf(id)->str();
    data.docs.push_back(d);
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int from = i % 10 == 9 ? i - 7 : i;  // a copy of an earlier passage's text
    for (int w = 0; w < 3 + from % 7; ++w) {
      text += words[(from * 7 + w * w * 5 + w) % 12];
      text += w % 3 == 2 ? "\n" : " ";
    }
    Chunk c;
    c.id = fmt::format("c_{:024x}", i + 1);
    c.unit = i / 30;
    c.locator = {0, 1 + 3 * i, 3 + 3 * i, i % 30 == 0 ? "" : fmt::format("Part {}", i / 30)};
    c.text = text;
    c.first = i % 30;
    c.last = i % 30;
    data.chunks.push_back({data.docs[i < 1700 ? 0 : 1].record.id, c});
    texts.push_back(text);
  }
  data.meta.documents = 2;
  data.meta.chunks = static_cast<int>(data.chunks.size());
  data.index = BuildIndex(texts);
  return data;
}

// A generation's snapshot read both ways: opened from its file in a
// generation folder, and decoded from its bytes in memory.
struct ReadBothWays {
  explicit ReadBothWays(const SnapshotData& data) {
    const std::string bytes = Encode(data);
    const std::string gen = home.Join("gen-000001");
    testing::WriteTestFile(base::JoinPath(gen, kSnapshotFileName), bytes);
    file = Snapshot::Open(gen);
    mem = DecodeCopy(bytes);
  }
  testing::TempHome home;
  base::Result<Snapshot> file, mem;
};

TEST(Snapshot, ReadFromItsFileAnswersAsInMemory) {
  SnapshotData data = Large();
  ReadBothWays both(data);
  auto& file = both.file;
  auto& mem = both.mem;
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(mem) << mem.error().message();

  ASSERT_EQ(file->chunk_count(), data.chunks.size());
  for (size_t i = 0; i < data.chunks.size(); ++i) {
    auto c = file->ChunkAt(i);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->doc, data.chunks[i].doc) << i;
    ASSERT_EQ(c->chunk, data.chunks[i].chunk) << i;
  }
  for (size_t i = 0; i < data.docs.size(); ++i) {
    auto units = file->Units(i);
    ASSERT_TRUE(units) << units.error().message();
  }
  // The same hits and scores, bit for bit, ties included, for questions of
  // one common word, of rare and common words, of more terms than the merge
  // follows one by one, and of words no passage holds.
  for (const char* q : {"router", "lockout code", "make install prefix", "safety manual cable",
                        "router lockout code install prefix make manual safety firmware cable "
                        "reset light",
                        "unknown words only", "reset reset light"}) {
    for (int k : {1, 8, 20, 5000}) {
      auto want = data.index.Search(q, k);
      EXPECT_EQ(file->index.Search(q, k), want) << q << " " << k;
      EXPECT_EQ(mem->index.Search(q, k), want) << q << " " << k;
    }
    EXPECT_EQ(file->index.Unmatched(q), data.index.Unmatched(q)) << q;
  }
  EXPECT_EQ(file->index.Postings("router"), data.index.Postings("router"));
  for (size_t p : {size_t{0}, size_t{1499}, size_t{2999}, size_t{3000}})
    EXPECT_EQ(file->index.Len(p), data.index.Len(p)) << p;
}

// A made-up word per number, consonant and vowel by turns, none ending as
// stemming would cut it.
std::string MadeUpWord(int i) {
  std::string w;
  do {
    w += "bcdfghjklmnpqrtvwxyz"[i % 20];
    w += "aiou"[(i / 20) % 4];
    i /= 80;
  } while (i > 0 || w.size() < 4);
  return w;
}

// A collection with the vocabulary of real documents: 60,000 distinct
// terms, twenty new ones per passage, beside two words every passage holds.
SnapshotData Vocabulary() {
  SnapshotData data;
  data.meta.id = "col_00000000000000ee";
  data.meta.name = "Vocabulary";
  StoredDocument d;
  d.record.id = "doc_00000000000000cc";
  d.record.name = "words.md";
  d.record.format = "markdown";
  d.record.digest = crypto::DigestOf("words")->str();
  data.docs.push_back(d);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text = i % 2 == 0 ? "router cable" : "router";
    for (int w = 0; w < 20; ++w) text += " " + MadeUpWord(i * 20 + w);
    Chunk c;
    c.id = fmt::format("c_{:024x}", i + 1);
    c.text = text;
    data.chunks.push_back({d.record.id, c});
    texts.push_back(text);
  }
  data.meta.documents = 1;
  data.meta.chunks = static_cast<int>(data.chunks.size());
  data.index = BuildIndex(texts);
  return data;
}

// With tens of thousands of terms, the tables are looked up in the file
// entry by entry rather than read whole; the answers stay the same, bit for
// bit, for terms first and last in byte order, absent before, after and
// between them, and stemmed.
TEST(Snapshot, LargeVocabularyReadsFromItsFileAsInMemory) {
  SnapshotData data = Vocabulary();
  const TextTable& terms = data.index.terms();
  ASSERT_GE(terms.size(), 50000u);
  ASSERT_GT(data.index.tables().terms.size(), TextTable::kWholeReadBytes);
  ReadBothWays both(data);
  auto& file = both.file;
  auto& mem = both.mem;
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(mem) << mem.error().message();

  const std::string first(terms.At(0)), last(terms.At(terms.size() - 1));
  const std::string middle(terms.At(terms.size() / 2)), third(terms.At(terms.size() / 3));
  const std::vector<std::string> questions = {
      first,
      last,
      middle + " " + third,
      "aaaa zzzzzz",                         // before the first, after the last
      middle + "zz " + first + "a",          // between two entries
      third + "ing " + middle + "s cables",  // stemmed
      "router " + last + " " + first,        // a common word among rare ones
      first + "-" + third,                   // a compound
      "the router",
  };
  for (const auto& q : questions) {
    for (int k : {1, 10}) {
      auto want = data.index.Search(q, k);
      EXPECT_EQ(file->index.Search(q, k), want) << q << " " << k;
      EXPECT_EQ(mem->index.Search(q, k), want) << q << " " << k;
    }
    EXPECT_EQ(file->index.Unmatched(q), data.index.Unmatched(q)) << q;
    EXPECT_EQ(file->index.QueryTerms(q), data.index.QueryTerms(q)) << q;
  }
  for (const auto& term : {first, last, middle}) {
    EXPECT_EQ(file->index.Search(term, 10).size(), 1u) << term;
  }
  for (size_t i = 0; i < terms.size(); i += 997) {
    const std::string term(terms.At(i));
    EXPECT_EQ(file->index.Postings(term), data.index.Postings(term)) << term;
    EXPECT_EQ(file->index.HasStem(term), data.index.HasStem(term)) << term;
  }
  EXPECT_EQ(file->index.Postings(last), data.index.Postings(last));
}

TEST(Snapshot, OtherVersionsNeedReindex) {
  SnapshotData data = Sample();
  data.chunker_version = 2;
  auto s = DecodeCopy(Encode(data));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->NeedsReindex());

  data = Sample();
  IndexTables t = data.index.tables();
  auto old = Index::FromTables(std::make_shared<Index>(data.index), t, 1, data.index.avg_len(),
                               data.index.size());
  ASSERT_TRUE(old);
  data.index = *old;
  s = DecodeCopy(Encode(data));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->NeedsReindex());
}

TEST(Snapshot, DamagedBytesAreRefusedWithoutACrash) {
  const std::string good = Encode(Sample());
  // Every cut refuses: the section table sits at the end.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeCopy(good.substr(0, n)).has_value()) << n;
  }
  // Every flipped byte is either refused or reads safely.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    auto s = DecodeCopy(bad);
    if (s) TouchAll(*s);
  }
  EXPECT_FALSE(DecodeCopy("not a snapshot at all, just text of some length").has_value());
}

TEST(Snapshot, OpenNamesTheGenerationAndTheFormat) {
  testing::TempHome home;
  std::string gen = home.Join("gen-000001");
  ASSERT_TRUE(base::MakeDirs(gen, 0700));
  std::string file = base::JoinPath(gen, kSnapshotFileName);

  auto missing = Snapshot::Open(gen);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound)) << missing.error().message();

  testing::WriteTestFile(file, "garbage");
  auto damaged = Snapshot::Open(gen);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), gen + ": damaged snapshot: not a collection snapshot");

  std::string later = Encode(Sample());
  later[8] = kSnapshotFormatVersion + 1;  // the format version
  testing::WriteTestFile(file, later);
  auto other = Snapshot::Open(gen);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            fmt::format("collection was written by a different KeltoVan (format {}); this one "
                        "reads format {}",
                        kSnapshotFormatVersion + 1, kSnapshotFormatVersion));

  testing::WriteTestFile(file, Encode(Sample()));
  auto ok = Snapshot::Open(gen);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->meta.name, "Manuals");
  // The mapping outlives the file.
  ASSERT_TRUE(base::RemoveAll(gen));
  EXPECT_EQ(ok->ChunkAt(0)->chunk.text.substr(0, 7), "# Guide");
}

// Two snapshots hold the same collection: the same documents and units,
// the same passages, and an index that gives the same terms, postings and
// search results. Document IDs and import times may differ.
void ExpectSameCollection(const Snapshot& got, const Snapshot& want) {
  ASSERT_EQ(got.docs.size(), want.docs.size());
  for (size_t i = 0; i < want.docs.size(); ++i) {
    EXPECT_EQ(got.docs[i].name, want.docs[i].name);
    EXPECT_EQ(got.docs[i].title, want.docs[i].title);
    EXPECT_EQ(got.docs[i].digest, want.docs[i].digest);
    EXPECT_EQ(got.docs[i].lines, want.docs[i].lines);
    auto got_units = got.Units(i);
    auto want_units = want.Units(i);
    ASSERT_TRUE(got_units && want_units);
    EXPECT_EQ(*got_units, *want_units) << want.docs[i].name;
  }
  ASSERT_EQ(got.chunk_count(), want.chunk_count());
  for (size_t i = 0; i < want.chunk_count(); ++i) {
    auto g = got.ChunkAt(i);
    auto w = want.ChunkAt(i);
    ASSERT_TRUE(g && w) << i;
    EXPECT_EQ(g->chunk, w->chunk) << i;
    EXPECT_EQ(got.Doc(g->doc) - got.docs.data(), want.Doc(w->doc) - want.docs.data()) << i;
  }
  ASSERT_EQ(got.index.terms().size(), want.index.terms().size());
  for (size_t i = 0; i < want.index.terms().size(); ++i) {
    const std::string term(want.index.terms().At(i));
    EXPECT_EQ(got.index.terms().At(i), term);
    EXPECT_EQ(got.index.Postings(term), want.index.Postings(term)) << term;
    EXPECT_EQ(got.index.HasStem(term), want.index.HasStem(term)) << term;
  }
  EXPECT_EQ(got.index.avg_len(), want.index.avg_len());
  for (const char* q : {"router lockout code 4711", "wi-fi", "firmware update reset network",
                        "alpha beta gamma delta", "dust dry monthly", "zebra"}) {
    EXPECT_EQ(got.index.Search(q, 10), want.index.Search(q, 10)) << q;
    EXPECT_EQ(got.index.Unmatched(q), want.index.Unmatched(q)) << q;
  }
}

// Collections written in earlier formats, of the two files beside the
// first: a Markdown guide and notes with a line long enough to be cut in
// pieces. The second format stored heading paths whole.
std::string TestData(std::string_view dir) {
  return std::string(KELTO_TEST_DATA) + "/testdata/" + std::string(dir);
}

TEST(Snapshot, EarlierFormatsReadAndRewriteTheSame) {
  for (const auto& [dir, version] : {std::pair{"format1", 1}, std::pair{"format2", 2}}) {
    SCOPED_TRACE(dir);
    auto old = Snapshot::Open(TestData(dir));
    ASSERT_TRUE(old) << old.error().message();
    EXPECT_EQ(old->format_version, version);
    EXPECT_FALSE(old->NeedsReindex());

    // The same files added now.
    testing::TempHome home;
    Store store(home.Join("docs"));
    auto meta = store.Create("fixture");
    ASSERT_TRUE(meta) << meta.error().message();
    std::vector<Document> docs;
    for (const char* name : {"guide.md", "notes.txt"}) {
      auto bytes = base::ReadRegularFile(base::JoinPath(TestData("format1"), name), 1 << 20);
      ASSERT_TRUE(bytes);
      auto doc = ParseBytes(name, *bytes, DefaultLimits());
      ASSERT_TRUE(doc) << doc.error().message();
      docs.push_back(std::move(*doc));
    }
    auto ctx = base::Context::Background();
    ASSERT_TRUE(store.Import(*ctx, meta->id, std::move(docs)));
    auto fresh = store.Snapshot(meta->id);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(fresh->format_version, kSnapshotFormatVersion);
    ExpectSameCollection(*fresh, *old);

    // A change to the old collection rewrites it in the current format.
    const std::string coll = home.Join("docs/" + old->meta.id);
    ASSERT_TRUE(base::MakeDirs(coll + "/gen-000002", 0700));
    auto bytes = base::ReadRegularFile(TestData(dir) + "/snapshot.gob", 1 << 20);
    ASSERT_TRUE(bytes);
    testing::WriteTestFile(coll + "/gen-000002/snapshot.gob", *bytes);
    testing::WriteTestFile(coll + "/CURRENT", "gen-000002\n");
    ASSERT_TRUE(store.Reindex(*ctx, old->meta.id));
    auto rewritten = store.Snapshot(old->meta.id);
    ASSERT_TRUE(rewritten) << rewritten.error().message();
    EXPECT_EQ(rewritten->format_version, kSnapshotFormatVersion);
    EXPECT_EQ(rewritten->docs[0].id, old->docs[0].id);
    ExpectSameCollection(*rewritten, *old);
  }
}

// Many short sections under long headings: each heading is stored once,
// not once per section under it, so the collection stays within a few
// times its text, and every passage still reads back its whole path.
TEST(Snapshot, ShortSectionsUnderLongHeadingsCostTheirText) {
  std::string md;
  std::vector<std::string> path;
  for (int level = 1; level <= 5; ++level) {
    path.push_back(fmt::format("Level {} {}", level, std::string(180, 'a' + level)));
    md += std::string(level, '#') + " " + path.back() + "\n";
  }
  for (int i = 0; i < 3000; ++i) md += fmt::format("###### leaf {}\nx{}\n", i, i % 7);
  auto doc = ParseBytes("short.md", md, DefaultLimits());
  ASSERT_TRUE(doc) << doc.error().message();

  testing::TempHome home;
  Store store(home.Join("docs"));
  auto meta = store.Create("short");
  ASSERT_TRUE(meta) << meta.error().message();
  std::vector<Document> docs;
  docs.push_back(std::move(*doc));
  ASSERT_TRUE(store.Import(*base::Context::Background(), meta->id, std::move(docs)));
  auto snap = store.Snapshot(meta->id);
  ASSERT_TRUE(snap) << snap.error().message();
  // The five heading lines are sections of their own.
  ASSERT_EQ(snap->chunk_count(), 3005u);

  std::string joined;
  for (const auto& h : path) joined += h + " › ";
  for (size_t i : {size_t{0}, size_t{1234}, size_t{2999}}) {
    auto ch = snap->ChunkAt(5 + i);
    ASSERT_TRUE(ch) << ch.error().message();
    EXPECT_EQ(ch->chunk.locator.heading, joined + fmt::format("leaf {}", i));
    EXPECT_EQ(ch->chunk.text, fmt::format("###### leaf {}\nx{}", i, i % 7));
  }
  auto units = snap->Units(0);
  ASSERT_TRUE(units) << units.error().message();
  EXPECT_EQ(units->back().locator.heading, joined + "leaf 2999");

  const std::string file =
      base::JoinPath(home.Join("docs/" + meta->id), "gen-000002/" + std::string(kSnapshotFileName));
  auto size = base::ReadRegularFile(file, 64 << 20);
  ASSERT_TRUE(size);
  // The passage table alone takes 64 bytes a passage; heading paths stored
  // whole took over 900 more.
  EXPECT_LT(size->size(), 200 * 3000) << "text " << md.size();
}

}  // namespace
}  // namespace kelto::docs
