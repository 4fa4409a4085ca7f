#include "docs/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/random_access_file.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

using Strings = std::vector<std::string>;

std::vector<int> Chunks(const std::vector<Hit>& hits) {
  std::vector<int> out;
  for (const auto& h : hits) out.push_back(h.chunk);
  return out;
}

TEST(BuildIndex, TermsPostingsAndLengths) {
  Index idx = BuildIndex({"Routers route packets.", "The router's settings: router 10", ""});
  EXPECT_EQ(idx.version(), 2);
  ASSERT_EQ(idx.size(), 3u);
  // Terms are stemmed unless they hold a digit; repeats count in lengths.
  EXPECT_EQ(idx.Len(0), 3);  // router, rout, packet
  EXPECT_EQ(idx.Len(1), 6);  // the, router, s, setting, router, 10
  EXPECT_EQ(idx.Len(2), 0);
  EXPECT_DOUBLE_EQ(idx.avg_len(), 3.0);
  EXPECT_EQ(idx.Postings("router"), (std::vector<Posting>{{0, 1}, {1, 2}}));
  EXPECT_EQ(idx.Postings("setting"), (std::vector<Posting>{{1, 1}}));
  EXPECT_EQ(idx.Postings("10"), (std::vector<Posting>{{1, 1}}));
  EXPECT_TRUE(idx.Postings("routers").empty());
  Strings terms;
  for (size_t i = 0; i < idx.terms().size(); ++i) terms.emplace_back(idx.terms().At(i));
  EXPECT_EQ(terms, (Strings{"10", "packet", "rout", "router", "s", "setting", "the"}));

  Index empty = BuildIndex({});
  EXPECT_EQ(empty.version(), 2);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.avg_len(), 0.0);
}

// Several MiB of passages, over a million postings, are indexed and
// written out by more than one thread; the index must read as if one pass
// had taken the passages in order.
TEST(BuildIndex, ManyBatchesKeepPassageOrder) {
  constexpr int kPassages = 20000, kRing = 300, kSpan = 60;
  Strings texts;
  for (int p = 0; p < kPassages; ++p) {
    // Passage p holds v<p % kRing> to v<(p + kSpan - 1) % kRing> once each.
    std::string t = "common only" + std::to_string(p);
    for (int j = 0; j < kSpan; ++j) t += " v" + std::to_string((p + j) % kRing);
    // A word that first appears late, in a passage of either thread.
    if (p % 4000 == 3999) t += " zulu zulu";
    texts.push_back(std::move(t));
  }
  Index idx = BuildIndex(texts);
  ASSERT_EQ(idx.size(), texts.size());
  auto common = idx.Postings("common");
  ASSERT_EQ(common.size(), texts.size());
  for (int p = 0; p < kPassages; ++p) {
    ASSERT_EQ(common[p], (Posting{p, 1}));
    ASSERT_EQ(idx.Postings("only" + std::to_string(p)), (std::vector<Posting>{{p, 1}}));
    ASSERT_EQ(idx.Len(p), kSpan + (p % 4000 == 3999 ? 4 : 2));
  }
  for (int v = 0; v < kRing; ++v) {
    std::vector<Posting> want;
    for (int p = 0; p < kPassages; ++p) {
      if (((v - p) % kRing + kRing) % kRing < kSpan) want.push_back({p, 1});
    }
    EXPECT_EQ(idx.Postings("v" + std::to_string(v)), want) << v;
  }
  EXPECT_EQ(idx.Postings("zulu"),
            (std::vector<Posting>{{3999, 2}, {7999, 2}, {11999, 2}, {15999, 2}, {19999, 2}}));
  EXPECT_EQ(idx.terms().size(), static_cast<size_t>(kPassages + kRing + 2));
  EXPECT_DOUBLE_EQ(idx.avg_len(), kSpan + 2.0 + 2.0 * 5 / kPassages);
}

// A passage with more distinct terms than a small collection's first
// buffer holds is indexed whole, between passages that fit.
TEST(BuildIndex, PassageWithManyTerms) {
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += " w" + std::to_string(i);
  Index idx = BuildIndex({"alpha 1", wide, "alpha 2"});
  EXPECT_EQ(idx.Postings("alpha"), (std::vector<Posting>{{0, 1}, {2, 1}}));
  for (int i : {0, 2500, 4999}) {
    EXPECT_EQ(idx.Postings("w" + std::to_string(i)), (std::vector<Posting>{{1, 1}})) << i;
  }
  EXPECT_EQ(idx.Len(1), 5000);
  EXPECT_EQ(idx.terms().size(), 5000u + 3u);
}

TEST(IndexSearch, Bm25ScoresAndTies) {
  Index idx = BuildIndex({"alpha beta", "gamma", "alpha beta", "alpha"});
  // BM25 with k1 1.2 and b 0.75: "beta" is in 2 of 4 passages, the mean
  // length is 1.5 and passage 0 has length 2.
  auto hits = idx.Search("beta", 10);
  ASSERT_EQ(hits.size(), 2u);
  double idf = std::log(1 + (4 - 2 + 0.5) / (2 + 0.5));
  EXPECT_DOUBLE_EQ(hits[0].score, idf * 2.2 / (1.2 * (0.25 + 0.75 * 2 / 1.5) + 1));
  // Equal scores come in passage order.
  EXPECT_EQ(Chunks(hits), (std::vector<int>{0, 2}));
  EXPECT_EQ(hits[0].score, hits[1].score);
  // The shorter passage ranks first; the tied pair follows in order.
  EXPECT_EQ(Chunks(idx.Search("alpha", 10)), (std::vector<int>{3, 0, 2}));
  EXPECT_EQ(Chunks(idx.Search("alpha", 2)), (std::vector<int>{3, 0}));
  // Nothing for k <= 0, for unknown words, and on an empty index.
  EXPECT_TRUE(idx.Search("alpha", 0).empty());
  EXPECT_TRUE(idx.Search("alpha", -1).empty());
  EXPECT_TRUE(idx.Search("delta", 5).empty());
  EXPECT_TRUE(BuildIndex({}).Search("alpha", 5).empty());
  // A repeated question word counts once.
  EXPECT_EQ(idx.Search("beta beta beta", 10), hits);
}

// Postings out of passage order (only a damaged index has them) give the
// same hits and scores as the index they came from.
TEST(IndexSearch, PostingsOutOfOrderScoreTheSame) {
  Index idx = BuildIndex({"alpha beta", "gamma alpha", "beta beta gamma", "alpha", "delta",
                          "gamma beta alpha alpha", "beta", "epsilon zeta eta theta beta",
                          "iota kappa lambda alpha", "kappa kappa zeta"});
  // The fixed form of older collections can hold lists in any order.
  IndexTables t = idx.tables();
  std::string starts, postings;
  auto put = [](std::string* out, int32_t v) { out->append(reinterpret_cast<char*>(&v), 4); };
  put(&starts, 0);
  for (size_t i = 0; i < idx.terms().size(); ++i) {
    auto list = idx.Postings(idx.terms().At(i));
    std::reverse(list.begin(), list.end());
    for (const Posting& p : list) {
      put(&postings, p.chunk);
      put(&postings, p.tf);
    }
    put(&starts, static_cast<int32_t>(postings.size() / 8));
  }
  t.starts = ByteRange(starts);
  t.postings = ByteRange(postings);
  auto reversed =
      Index::FromTables(nullptr, t, idx.version(), idx.avg_len(), idx.size(), PostingsForm::kFixed);
  ASSERT_TRUE(reversed) << reversed.error().message();
  // Questions of many terms take another way through the merge.
  for (const char* q : {"alpha beta gamma", "beta", "gamma alpha alpha",
                        "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda"}) {
    for (int k : {1, 3, 10}) {
      auto want = idx.Search(q, k);
      EXPECT_FALSE(want.empty()) << q;
      EXPECT_EQ(reversed->Search(q, k), want) << q << " " << k;
    }
  }
  EXPECT_EQ(Chunks(idx.Search("alpha beta gamma", 3)).size(), 3u);
}

TEST(IndexSearch, QueryTerms) {
  Index idx = BuildIndex({"Wi-Fi setup for the router", "What is this?"});
  struct Case {
    std::string question;
    Strings want;
  };
  const Case cases[] = {
      // Stop words go when other words remain.
      {"What is the lockout code?", {"lockout", "cod"}},
      {"please tell me about routers", {"router"}},
      // A question of stop words only keeps them.
      {"what is this", {"what", "is", "thi"}},
      // A compound the index holds covers its parts.
      {"wi-fi settings", {"wifi", "setting"}},
      {"WiFi", {"wifi"}},
      {"wi fi", {"wi", "fi"}},
      // Digits keep tokens unstemmed.
      {"ports 8080s", {"port", "8080s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(idx.QueryTerms(c.question), c.want) << c.question;

  // Without the compound in the index, the parts and the compound stay.
  Index other = BuildIndex({"wireless"});
  EXPECT_EQ(other.QueryTerms("wi-fi"), (Strings{"wi", "fi", "wifi"}));

  // Search uses only the question's real words.
  Index two = BuildIndex({"what the lockout is", "what what what the is"});
  EXPECT_EQ(Chunks(two.Search("what is the lockout?", 5)), (std::vector<int>{0}));
  EXPECT_EQ(Chunks(two.Search("what is the", 5)), (std::vector<int>{1, 0}));
}

TEST(IndexUnmatched, WordsNothingMatches) {
  Index idx = BuildIndex({"The router settings", "x200 firmware"});
  struct Case {
    std::string question;
    Strings want;
  };
  const Case cases[] = {
      // A final s, or any stemmed form of an indexed word, matches.
      {"routers setting", {}},
      {"what about the bootloader?", {"bootloader"}},
      // Each word is reported once, unstemmed, in question order.
      {"zeta Alpha zeta settings", {"zeta", "alpha"}},
      // Stems of indexed words count too: "setting" stems to "sett".
      {"setts", {}},
      // Compounds and their parts are checked like any other word.
      {"x200-firmware x300", {"x200firmware", "x300"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(idx.Unmatched(c.question), c.want) << c.question;
  EXPECT_EQ(BuildIndex({}).Unmatched("the router"), (Strings{"router"}));
}

TEST(TextTable, DamagedTablesReadSafely) {
  EXPECT_FALSE(TextTable::Read(ByteRange("")).has_value());
  // A count larger than the offsets that follow.
  std::string t("\x05\0\0\0\0\0\0\0", 8);
  EXPECT_FALSE(TextTable::Read(ByteRange(t)).has_value());
  // Offsets out of order or past the end read as empty entries.
  std::string bad("\x02\0\0\0\0\0\0\0\x09\0\0\0\x03\0\0\0abc", 19);
  auto table = TextTable::Read(ByteRange(bad));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->At(0), "");
  EXPECT_EQ(table->At(1), "");
  EXPECT_EQ(table->At(2), "");
  EXPECT_FALSE(table->Find("abc").has_value());
}

// The bytes of a text table over `texts`, in the order given.
std::string TableBytes(const Strings& texts) {
  return EncodeTextTable(std::vector<std::string_view>(texts.begin(), texts.end()));
}

// Sets a file that a test reads tables from, and opens it.
class TableFile {
 public:
  explicit TableFile(std::string_view bytes) : path_(home_.Join("table")) { Write(bytes); }
  void Write(std::string_view bytes) const { testing::WriteTestFile(path_, bytes); }
  void Cut(uint64_t size) const { std::filesystem::resize_file(path_, size); }
  ByteRange Open() const {
    auto f = platform::RandomAccessFile::Open(path_);
    EXPECT_TRUE(f) << f.error().message();
    const uint64_t size = f->size();
    return ByteRange(std::make_shared<platform::RandomAccessFile>(std::move(*f)), 0, size);
  }

 private:
  testing::TempHome home_;
  std::string path_;
};

// Lookups in a file follow the given limits for one test.
class ReadLimits {
 public:
  ReadLimits(uint64_t whole_bytes, size_t window) {
    TextTable::SetReadLimitsForTesting(whole_bytes, window);
  }
  ~ReadLimits() {
    TextTable::SetReadLimitsForTesting(TextTable::kWholeReadBytes, TextTable::kWindowEntries);
  }
};

// Made-up words in byte order: "ba", "bab", "bac", ...
Strings SortedWords(size_t n) {
  Strings out;
  for (size_t i = 0; out.size() < n; ++i) {
    std::string w = "b";
    for (size_t v = i; v > 0; v /= 26) w += static_cast<char>('a' + v % 26);
    out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A lookup in a file reads only the entries it visits, yet finds what a
// lookup in memory finds, entry for entry, also where damaged offsets leave
// the table out of order.
TEST(TextTable, LookupsInAFileFindWhatLookupsInMemoryFind) {
  const Strings words = SortedWords(700);
  const std::string good = TableBytes(words);
  // The table with the number at byte `at` set to `v`.
  auto set = [](std::string bytes, size_t at, uint32_t v) {
    std::memcpy(bytes.data() + at, &v, 4);
    return bytes;
  };
  auto set_offset = [&](std::string bytes, size_t i, uint32_t v) {
    return set(std::move(bytes), 4 + 4 * i, v);
  };
  const auto texts = static_cast<uint32_t>(good.size() - 4 - 4 * (words.size() + 1));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"intact", good},
      {"offsets out of order", set_offset(set_offset(good, 350, 5), 175, 9000)},
      {"an entry reaching far back", set_offset(good, 600, 10)},
      {"offset past the end", set_offset(good, 351, texts + 1)},
      {"last offset past the end", set_offset(good, words.size(), ~uint32_t{0})},
      {"all offsets zero", set(std::string(good.size(), '\0'), 0, 700)},
  };
  Strings questions = {"", "a", "zzz", words.front(), words.back()};
  for (size_t i = 0; i < words.size(); ++i) {
    questions.push_back(words[i]);
    questions.push_back(words[i] + "~");  // between this entry and the next
  }
  for (const Case& c : cases) {
    auto mem = TextTable::Read(ByteRange(c.bytes));
    ASSERT_TRUE(mem) << c.name;
    if (std::string_view(c.name) == "intact") {
      for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(mem->Find(words[i]), i) << words[i];
    }
    TableFile file(c.bytes);
    const ByteRange range = file.Open();
    auto in_file = TextTable::Read(range);
    ASSERT_TRUE(in_file) << c.name;
    for (size_t window : {size_t{1}, size_t{3}, TextTable::kWindowEntries}) {
      ReadLimits limits(0, window);
      for (const auto& q : questions) {
        ASSERT_EQ(in_file->Find(q), mem->Find(q)) << c.name << ", window " << window << ": " << q;
      }
    }
  }
}

// A read that fails, here of a file cut shorter after it was opened, finds
// nothing; once the file is whole again, lookups find their entries.
TEST(TextTable, AFailedReadIsNotKept) {
  const Strings words = SortedWords(300);
  const std::string bytes = TableBytes(words);
  for (uint64_t whole : {uint64_t{0}, ~uint64_t{0}}) {
    ReadLimits limits(whole, TextTable::kWindowEntries);
    TableFile file(bytes);
    auto table = TextTable::Read(file.Open());
    ASSERT_TRUE(table);
    file.Cut(bytes.size() / 2);
    EXPECT_FALSE(table->Find(words.back()).has_value()) << whole;
    EXPECT_EQ(table->At(0), "") << whole;
    file.Write(bytes);
    EXPECT_EQ(table->Find(words.back()), words.size() - 1) << whole;
    EXPECT_EQ(table->Find(words[100]), 100u) << whole;
    EXPECT_EQ(table->At(7), words[7]) << whole;
  }
}

}  // namespace
}  // namespace kelto::docs
