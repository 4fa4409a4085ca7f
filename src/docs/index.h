#pragma once

// The inverted index of a collection's passages and its BM25 search.
//
// An index is a handful of flat byte tables: the terms in byte order, the
// stems of all terms, where each term's postings start, the postings, and
// the length of every passage. The same tables are what a collection stores,
// so a loaded index reads from the stored file (see docs/snapshot.h) only
// the parts of the tables its question needs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "docs/byte_range.h"
#include "platform/large_buffer.h"

namespace kelto::docs {

// The passages holding a term: a passage's position and how often the term
// occurs in it.
struct Posting {
  int32_t chunk = 0;
  int32_t tf = 0;
  bool operator==(const Posting&) const = default;
};

// One search result: a passage's position and its BM25 score.
struct Hit {
  int chunk = 0;
  double score = 0;
  bool operator==(const Hit&) const = default;
};

// How the postings of an index are held.
//   kPacked: per posting two LEB128 numbers, the distance from the passage
//            of the term's previous posting (from 0 for its first) and the
//            count; starts are byte offsets into the postings.
//   kFixed:  per posting (i32 chunk, i32 tf); starts count postings. The
//            form of collections written before postings were packed.
enum class PostingsForm { kPacked, kFixed };

// The raw tables of an index (see the file comment); all little-endian.
//   terms, stems: u32 count, u32 offsets[count + 1], the bytes
//   starts:       u32 per term and one more: where its postings begin
//   postings:     in the index's PostingsForm
//   lens:         i32 per passage
struct IndexTables {
  ByteRange terms;
  ByteRange stems;
  ByteRange starts;
  ByteRange postings;
  ByteRange lens;
};

// Sorted, distinct texts encoded as a text table: their number and their
// end offsets after a 0 (u32, little-endian), then the texts one after
// another.
std::string EncodeTextTable(const std::vector<std::string_view>& texts);

// A sorted table of texts. A lookup in a table that lies in a file reads
// only the offsets and entries its binary search visits, unless the table
// is small enough that reading it whole costs less; At reads it whole.
class TextTable {
 public:
  // Tables in a file of up to this many bytes are read whole on their first
  // lookup: one read of a few pages costs less than the two small reads per
  // step of a binary search, over the few lookups a question makes.
  static constexpr uint64_t kWholeReadBytes = uint64_t{32} << 10;

  TextTable() = default;
  // Checks the header and the size of the offsets; the offsets themselves
  // are checked as they are read.
  static base::Result<TextTable> Read(const ByteRange& bytes);
  size_t size() const { return count_; }
  // Entry `i`; empty when its offsets are out of order (damaged data). A
  // table in a file is read whole on first use.
  std::string_view At(size_t i) const;
  // The position of `text`, found by binary search: the same position
  // wherever the table lies, damaged entries reading as empty. Missing
  // when a read from the file fails.
  std::optional<size_t> Find(std::string_view text) const;
  // The whole table as read.
  const ByteRange& raw() const { return raw_; }

  // A lookup by reads takes its last steps, over at most this many entries,
  // with one read of their offsets and one of their texts.
  static constexpr size_t kWindowEntries = 64;

  // For tests and fuzzing, so that small tables take every path: for every
  // table of the process, tables in a file of up to `whole_bytes` are read
  // whole, and a lookup by reads ends with a window of `window` entries
  // (1 to kWindowEntries). TextTable's own figures are the defaults.
  static void SetReadLimitsForTesting(uint64_t whole_bytes, size_t window);

 private:
  // Find by reads of the offsets and entries it visits.
  std::optional<size_t> FindByReads(std::string_view text) const;

  size_t count_ = 0;
  ByteRange raw_;
};

class Index {
 public:
  static constexpr int kVersion = 2;

  // An empty index of the current version.
  Index() = default;

  // An index over tables as read from a stored collection: in a file, or
  // in memory that `owner` keeps alive. Checks the tables' sizes against
  // each other and against `passages`; damaged contents are caught as
  // they are read, so a search over a damaged index gives odd results but
  // never reads outside the tables.
  static base::Result<Index> FromTables(std::shared_ptr<const void> owner, const IndexTables& t,
                                        int version, double avg_len, size_t passages,
                                        PostingsForm form = PostingsForm::kPacked);

  int version() const { return version_; }
  PostingsForm form() const { return form_; }
  // The number of passages.
  size_t size() const { return lens_.size() / 4; }
  // Passage `p`'s number of index terms, repeats counted.
  int32_t Len(size_t p) const;
  // The mean of the lengths; 0 without passages.
  double avg_len() const { return avg_len_; }
  // The terms, in byte order.
  const TextTable& terms() const { return terms_; }
  // Whether some term stems (CrudeStem) to `stem`.
  bool HasStem(std::string_view stem) const { return stems_.Find(stem).has_value(); }
  // The postings of `term` in passage order; empty when the index lacks it.
  std::vector<Posting> Postings(std::string_view term) const;
  IndexTables tables() const;
  // The postings and their starts in the packed form, whatever this index
  // holds.
  std::pair<std::string, std::string> PackedPostings() const;

  // BM25 (k1 1.2, b 0.75) over the question's terms: the passages that
  // score above 0, best first, equal scores in passage order, at most `k`.
  // Nothing for k <= 0 or an empty index.
  std::vector<Hit> Search(std::string_view question, int k) const;

  // The question's tokens, unstemmed and in order, that nothing in the index
  // matches: not stop words, not terms, and neither stemming to a term nor
  // to the stem of one. Each is reported once.
  std::vector<std::string> Unmatched(std::string_view question) const;

  // The terms a question searches on, in question order with repeats: its
  // tokens without those covered by a compound the index holds, without stop
  // words unless nothing else is left, stemmed unless they hold a digit.
  std::vector<std::string> QueryTerms(std::string_view question) const;

 private:
  friend class IndexBuilder;
  // One query term's postings as (i32 chunk, i32 tf) pairs, and its weight,
  // as a search reads them; `owned` holds them when they were unpacked.
  struct TermPostings {
    ByteRange raw;
    double idf = 0;
    std::shared_ptr<const std::string> owned;
  };
  // The postings of term `i` as (i32 chunk, i32 tf) pairs.
  TermPostings PostingsOf(size_t i) const;
  // What `count` occurrences in a passage of `len` terms add to its score.
  double Contribution(double idf, int32_t len, int32_t count) const;
  // Up to this many query terms are merged by looking at each list's next
  // posting, more through a heap.
  static constexpr size_t kFewLists = 8;
  std::optional<std::vector<Hit>> SearchMerged(const std::vector<TermPostings>& lists,
                                               size_t k) const;
  std::vector<Hit> SearchDense(const std::vector<TermPostings>& lists, size_t k) const;

  std::shared_ptr<const void> owner_;
  int version_ = kVersion;
  PostingsForm form_ = PostingsForm::kPacked;
  double avg_len_ = 0;
  TextTable terms_;
  TextTable stems_;
  ByteRange starts_;
  ByteRange postings_;
  ByteRange lens_;
};

// Builds an index one passage at a time, in passage order.
class IndexBuilder {
 public:
  IndexBuilder();
  ~IndexBuilder();
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  // Adds the next passage's text: its tokens, stemmed unless they hold a
  // digit, are its terms.
  void Add(std::string_view text);

  // The texts of passages, in order, made apart (on another thread, say)
  // and added together.
  class Texts {
   public:
    // Makes room for `passages` more texts of `bytes` bytes in all.
    void Reserve(size_t bytes, size_t passages);
    // Adds a passage whose text is `parts` joined.
    void Add(std::span<const std::string_view> parts);
    // Texts added after this begin with the first `keep` heads set before
    // and then `head`: a text's terms are those of its heads and its own,
    // as though they were joined by line feeds. A head is held once
    // however many texts it begins, so a document's title and headings
    // cost what they are, not what they are times its passages.
    void Head(size_t keep, std::string_view head);
    // Adds a passage whose text is its heads and `text`.
    void AddText(std::string_view text);

   private:
    friend class IndexBuilder;
    std::string bytes_;
  };
  // Adds the passages of `texts` after those added before.
  void Add(Texts texts);

  // The tables of a finished index in the order they are written out.
  enum class Table { kTerms, kStems, kStarts, kPostings, kLens };
  // What a written index holds besides its tables.
  struct Figures {
    int version = Index::kVersion;
    double avg_len = 0;
    size_t passages = 0;
  };
  // Writes the index over every passage added through `out`, table after
  // table in the order of Table, each in one or more pieces, postings
  // packed; the postings are made a part at a time, so the whole of them
  // is never held. Stops at the first failure of `out`. The builder is
  // spent afterwards.
  using TableSink = std::function<base::Status(Table, std::string_view)>;
  base::Result<Figures> WriteTo(const TableSink& out);
  // The index over every passage added, in memory; the builder is spent
  // afterwards.
  Index Finish();

 private:
  // WriteTo; with `whole`, the postings are made in one piece, handed to
  // `out` and then kept in *whole.
  base::Result<Figures> Write(const TableSink& out, platform::LargeBuffer* whole);

  struct State;
  std::unique_ptr<State> s_;
};

// The index over `texts`, one per passage, in passage order.
Index BuildIndex(const std::vector<std::string>& texts);

}  // namespace kelto::docs
