#include "docs/index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "docs/tokenize.h"

namespace kelto::docs {

static_assert(std::endian::native == std::endian::little,
              "the index tables are read in place as little-endian numbers");

namespace {

uint32_t U32At(std::string_view s, size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

int32_t I32At(std::string_view s, size_t off) {
  int32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

void PutU32(std::string* out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out->append(b, 4);
}

// The term of a token: its stem, unless it holds a digit.
std::string_view TermOf(std::string_view token) {
  return HasDigit(token) ? token : CrudeStem(token);
}

// Encodes sorted, distinct texts as a text table.
std::string EncodeTextTable(const std::vector<std::string_view>& texts) {
  size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  std::string out;
  out.reserve(4 + 4 * (texts.size() + 1) + bytes);
  PutU32(&out, static_cast<uint32_t>(texts.size()));
  uint32_t off = 0;
  PutU32(&out, off);
  for (auto t : texts) {
    off += static_cast<uint32_t>(t.size());
    PutU32(&out, off);
  }
  for (auto t : texts) out.append(t);
  return out;
}

// The tables of a built index.
struct OwnedTables {
  std::string terms, stems, starts, lens;
  std::unique_ptr<char[]> postings;
  size_t postings_size = 0;
};

// A hash for interning terms; its values are never stored.
uint64_t HashText(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  // The last 1 to 7 bytes, read without a call: two overlapping 4-byte
  // loads, or three single bytes.
  const size_t rest = n - i;
  uint64_t w = 0;
  if (rest >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p + i, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = a | (static_cast<uint64_t>(b) << 32);
  } else if (rest > 0) {
    w = static_cast<unsigned char>(p[i]) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[i + rest / 2])) << 8) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  h = (h ^ w) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  return h;
}

// An append-only list kept in fixed blocks: it grows without moving what
// it holds, so a large index is written to memory once while it is built.
template <typename T>
class BlockList {
 public:
  void push_back(const T& v) {
    // Left uninitialised: every item is written before it is read.
    if (size_ % kBlock == 0) blocks_.push_back(std::unique_ptr<T[]>(new T[kBlock]));
    blocks_.back()[size_ % kBlock] = v;
    ++size_;
  }
  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  // Calls fn with each item in order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      size_t n = std::min(kBlock, size_ - b * kBlock);
      for (size_t i = 0; i < n; ++i) fn(blocks_[b][i]);
    }
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- TextTable

base::Result<TextTable> TextTable::Read(std::string_view bytes) {
  if (bytes.size() < 8) return base::Fail("text table: too short");
  TextTable t;
  t.count_ = U32At(bytes, 0);
  if ((bytes.size() - 4) / 4 < t.count_ + 1) return base::Fail("text table: offsets cut short");
  t.offsets_ = bytes.substr(4, 4 * (t.count_ + 1));
  t.bytes_ = bytes.substr(4 + t.offsets_.size());
  t.raw_ = bytes;
  return t;
}

std::string_view TextTable::At(size_t i) const {
  if (i >= count_) return {};
  uint32_t a = U32At(offsets_, 4 * i);
  uint32_t b = U32At(offsets_, 4 * i + 4);
  if (a > b || b > bytes_.size()) return {};
  return bytes_.substr(a, b - a);
}

std::optional<size_t> TextTable::Find(std::string_view text) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = At(mid).compare(text);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- Index

base::Result<Index> Index::FromTables(std::shared_ptr<const void> owner, const IndexTables& t,
                                      int version, double avg_len, size_t passages) {
  Index idx;
  KELTO_TRY_ASSIGN(idx.terms_, TextTable::Read(t.terms));
  KELTO_TRY_ASSIGN(idx.stems_, TextTable::Read(t.stems));
  if (t.starts.size() / 4 != idx.terms_.size() + 1 || t.starts.size() % 4 != 0) {
    return base::Fail("index: posting starts do not match the terms");
  }
  if (t.postings.size() % 8 != 0) return base::Fail("index: postings cut short");
  if (t.lens.size() % 4 != 0 || t.lens.size() / 4 != passages) {
    return base::Fail("index: passage lengths do not match the passages");
  }
  if (!std::isfinite(avg_len) || avg_len < 0) return base::Fail("index: bad mean length");
  idx.owner_ = std::move(owner);
  idx.version_ = version;
  idx.avg_len_ = avg_len;
  idx.starts_ = t.starts;
  idx.postings_ = t.postings;
  idx.lens_ = t.lens;
  return idx;
}

IndexTables Index::tables() const {
  // An index that was never built has no tables of its own.
  static const std::string kEmptyTable = EncodeTextTable({});
  static const std::string kEmptyStarts(4, '\0');
  if (terms_.raw().empty()) return {kEmptyTable, kEmptyTable, kEmptyStarts, {}, {}};
  return {terms_.raw(), stems_.raw(), starts_, postings_, lens_};
}

int32_t Index::Len(size_t p) const { return p < size() ? I32At(lens_, 4 * p) : 0; }

std::string_view Index::PostingsOf(size_t i) const {
  if (4 * (i + 2) > starts_.size()) return {};
  uint32_t a = U32At(starts_, 4 * i);
  uint32_t b = U32At(starts_, 4 * i + 4);
  if (a > b || static_cast<uint64_t>(b) * 8 > postings_.size()) return {};
  return postings_.substr(static_cast<size_t>(a) * 8, static_cast<size_t>(b - a) * 8);
}

std::vector<Posting> Index::Postings(std::string_view term) const {
  std::vector<Posting> out;
  auto i = terms_.Find(term);
  if (!i) return out;
  std::string_view raw = PostingsOf(*i);
  for (size_t off = 0; off < raw.size(); off += 8) {
    out.push_back({I32At(raw, off), I32At(raw, off + 4)});
  }
  return out;
}

std::vector<std::string> Index::QueryTerms(std::string_view question) const {
  std::vector<std::string> tokens = Tokenize(question);
  std::vector<bool> covered(tokens.size());
  std::string join;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    join.clear();
    for (size_t j = i; j-- > 0;) {
      join.insert(0, tokens[j]);
      if (join.size() < t.size()) continue;
      if (join == t && terms_.Find(t)) {
        for (size_t m = j; m < i; ++m) covered[m] = true;
      }
      break;
    }
  }
  bool real = false;
  for (size_t i = 0; i < tokens.size(); ++i) real = real || (!covered[i] && !IsStopWord(tokens[i]));
  std::vector<std::string> out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (covered[i] || (real && IsStopWord(tokens[i]))) continue;
    out.emplace_back(TermOf(tokens[i]));
  }
  return out;
}

namespace {

// Best first; equal scores in passage order.
bool Better(const Hit& a, const Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.chunk < b.chunk;
}

}  // namespace

std::vector<Hit> Index::Search(std::string_view question, int k) const {
  const size_t n = size();
  if (n == 0 || k <= 0) return {};
  std::vector<std::string> terms = QueryTerms(question);
  std::vector<TermPostings> lists;
  for (size_t q = 0; q < terms.size(); ++q) {
    // A repeated term counts once.
    if (std::find(terms.begin(), terms.begin() + static_cast<ptrdiff_t>(q), terms[q]) !=
        terms.begin() + static_cast<ptrdiff_t>(q)) {
      continue;
    }
    auto i = terms_.Find(terms[q]);
    if (!i) continue;
    std::string_view raw = PostingsOf(*i);
    const size_t df = raw.size() / 8;
    if (df == 0) continue;
    const double idf = std::log(1 + (static_cast<double>(n) - static_cast<double>(df) + 0.5) /
                                        (static_cast<double>(df) + 0.5));
    lists.push_back({raw, idf});
  }
  if (auto hits = SearchMerged(lists, static_cast<size_t>(k))) return std::move(*hits);
  return SearchDense(lists, static_cast<size_t>(k));
}

double Index::Contribution(double idf, size_t p, int32_t count) const {
  const double avg = std::max(avg_len_, 1.0);
  double tf = count;
  double norm = 1.2 * (0.25 + 0.75 * Len(p) / avg);
  return idf * tf * 2.2 / (norm + tf);
}

// The postings of each term are in passage order, so the passages come out
// of a merge of the lists one after another with their whole score: only
// the best k are kept, and nothing as large as the collection is allocated
// (a fresh page costs more than the arithmetic here). Each passage's
// contributions are added in term order, as the dense form adds them.
// Nothing (std::nullopt) when a list is out of order, which only a damaged
// index has.
std::optional<std::vector<Hit>> Index::SearchMerged(const std::vector<TermPostings>& lists,
                                                    size_t k) const {
  const size_t n = size();
  // The next usable posting of each list: (passage, list) pairs in a
  // min-heap, so that equal passages come out in term order.
  std::vector<size_t> offset(lists.size(), 0);
  std::vector<std::pair<int32_t, size_t>> heads;
  // Moves list q to its next posting in range and queues it; false when the
  // list goes backwards.
  auto advance = [&](size_t q, int32_t last) {
    const std::string_view raw = lists[q].raw;
    for (size_t& off = offset[q]; off < raw.size(); off += 8) {
      int32_t p = I32At(raw, off);
      if (p < 0 || static_cast<size_t>(p) >= n) continue;  // damaged
      if (p < last) return false;
      heads.emplace_back(p, q);
      std::push_heap(heads.begin(), heads.end(), std::greater<>());
      return true;
    }
    return true;
  };
  for (size_t q = 0; q < lists.size(); ++q) {
    if (!advance(q, 0)) return std::nullopt;
  }
  std::vector<Hit> best;  // a heap whose front is the worst of the best k
  while (!heads.empty()) {
    const int32_t p = heads.front().first;
    double score = 0;
    while (!heads.empty() && heads.front().first == p) {
      std::pop_heap(heads.begin(), heads.end(), std::greater<>());
      const size_t q = heads.back().second;
      heads.pop_back();
      const std::string_view raw = lists[q].raw;
      score += Contribution(lists[q].idf, static_cast<size_t>(p), I32At(raw, offset[q] + 4));
      offset[q] += 8;
      if (!advance(q, p)) return std::nullopt;
    }
    if (!(score > 0)) continue;
    Hit hit{p, score};
    if (best.size() < k) {
      best.push_back(hit);
      std::push_heap(best.begin(), best.end(), Better);
    } else if (Better(hit, best.front())) {
      std::pop_heap(best.begin(), best.end(), Better);
      best.back() = hit;
      std::push_heap(best.begin(), best.end(), Better);
    }
  }
  std::sort_heap(best.begin(), best.end(), Better);
  return best;
}

// The same scores through one slot per passage, whatever order the
// postings are in.
std::vector<Hit> Index::SearchDense(const std::vector<TermPostings>& lists, size_t k) const {
  const size_t n = size();
  std::vector<double> score(n, 0.0);
  std::vector<char> seen(n, 0);
  std::vector<int32_t> touched;
  for (const TermPostings& list : lists) {
    const std::string_view raw = list.raw;
    for (size_t off = 0; off < raw.size(); off += 8) {
      int32_t p = I32At(raw, off);
      if (p < 0 || static_cast<size_t>(p) >= n) continue;  // damaged
      score[p] += Contribution(list.idf, static_cast<size_t>(p), I32At(raw, off + 4));
      if (!seen[p]) {
        seen[p] = 1;
        touched.push_back(p);
      }
    }
  }
  std::vector<Hit> hits;
  for (int32_t p : touched) {
    if (score[p] > 0) hits.push_back({p, score[p]});
  }
  size_t keep = std::min(hits.size(), k);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), Better);
  hits.resize(keep);
  return hits;
}

std::vector<std::string> Index::Unmatched(std::string_view question) const {
  std::vector<std::string> out;
  for (std::string& token : Tokenize(question)) {
    if (IsStopWord(token) || std::find(out.begin(), out.end(), token) != out.end()) continue;
    if (terms_.Find(token)) continue;
    std::string_view stem = CrudeStem(token);
    if (terms_.Find(stem) || stems_.Find(stem)) continue;
    out.push_back(std::move(token));
  }
  return out;
}

// ---------------------------------------------------------------- IndexBuilder

struct IndexBuilder::State {
  Tokenizer tokenizer;
  // The interned terms: their bytes one after another, and per term id its
  // place there and its hash.
  struct TermRef {
    uint32_t offset;
    uint32_t length;
  };
  std::string bytes;
  std::vector<TermRef> refs;
  std::vector<uint64_t> hash;
  // Open addressing: the high half of a term's hash above its id + 1; 0
  // when free. The hash half spares most lookups a visit to the term.
  std::vector<uint64_t> slots;
  // The passage being added: its distinct terms and their counts.
  std::vector<uint32_t> current;
  std::vector<int32_t> tf;
  // (term id, count) for each distinct term of each passage, passage after
  // passage, and where each passage's pairs end.
  struct Pair {
    uint32_t term;
    int32_t tf;
  };
  BlockList<Pair> pairs;
  std::vector<size_t> ends;
  std::vector<int32_t> lens;

  std::string_view Term(uint32_t id) const {
    return {bytes.data() + refs[id].offset, refs[id].length};
  }

  static uint64_t Slot(uint64_t h, uint32_t id) { return (h & 0xFFFFFFFF00000000ULL) | (id + 1); }

  void Grow() {
    std::vector<uint64_t> next(slots.empty() ? 1024 : slots.size() * 2, 0);
    size_t mask = next.size() - 1;
    for (uint32_t id = 0; id < hash.size(); ++id) {
      size_t at = hash[id] & mask;
      while (next[at] != 0) at = (at + 1) & mask;
      next[at] = Slot(hash[id], id);
    }
    slots = std::move(next);
  }

  uint32_t Intern(std::string_view term) {
    if ((hash.size() + 1) * 2 > slots.size()) Grow();
    uint64_t h = HashText(term);
    const uint64_t high = h & 0xFFFFFFFF00000000ULL;
    size_t mask = slots.size() - 1;
    size_t at = h & mask;
    while (uint64_t slot = slots[at]) {
      auto id = static_cast<uint32_t>(slot) - 1;
      if ((slot & 0xFFFFFFFF00000000ULL) == high && Term(id) == term) return id;
      at = (at + 1) & mask;
    }
    auto id = static_cast<uint32_t>(hash.size());
    slots[at] = Slot(h, id);
    refs.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(term.size())});
    hash.push_back(h);
    bytes.append(term);
    tf.push_back(0);
    return id;
  }
};

IndexBuilder::IndexBuilder() : s_(std::make_unique<State>()) {}
IndexBuilder::~IndexBuilder() = default;

void IndexBuilder::Add(std::string_view text) {
  State& s = *s_;
  int32_t len = 0;
  s.tokenizer.Run(text, [&](std::string_view token) {
    uint32_t id = s.Intern(TermOf(token));
    if (s.tf[id]++ == 0) s.current.push_back(id);
    ++len;
  });
  for (uint32_t id : s.current) {
    s.pairs.push_back({id, s.tf[id]});
    s.tf[id] = 0;
  }
  s.current.clear();
  s.lens.push_back(len);
  s.ends.push_back(s.pairs.size());
}

Index IndexBuilder::Finish() {
  State& s = *s_;
  const auto nterms = static_cast<uint32_t>(s.hash.size());
  // Term ids in byte order of their terms, and each id's rank there.
  std::vector<uint32_t> order(nterms);
  for (uint32_t i = 0; i < nterms; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return s.Term(a) < s.Term(b); });
  std::vector<uint32_t> rank(nterms);
  for (uint32_t r = 0; r < nterms; ++r) rank[order[r]] = r;

  auto tables = std::make_shared<OwnedTables>();
  // Postings grouped by term in rank order; passages are taken in order, so
  // every list is sorted by passage.
  std::vector<uint32_t> start(nterms + 1, 0);
  s.pairs.ForEach([&](const State::Pair& pr) { ++start[rank[pr.term] + 1]; });
  for (uint32_t r = 0; r < nterms; ++r) start[r + 1] += start[r];
  tables->starts.reserve(4 * (nterms + 1));
  for (uint32_t v : start) PutU32(&tables->starts, v);
  // Every byte of the postings is written below, so none is cleared first.
  tables->postings_size = 8 * s.pairs.size();
  tables->postings.reset(new char[tables->postings_size]);
  std::vector<uint32_t> cursor(start.begin(), start.end() - 1);
  size_t pair = 0;
  for (size_t p = 0; p < s.ends.size(); ++p) {
    for (; pair < s.ends[p]; ++pair) {
      auto [id, count] = s.pairs[pair];
      size_t at = static_cast<size_t>(cursor[rank[id]]++) * 8;
      auto chunk = static_cast<int32_t>(p);
      std::memcpy(tables->postings.get() + at, &chunk, 4);
      std::memcpy(tables->postings.get() + at + 4, &count, 4);
    }
  }
  std::vector<std::string_view> terms(nterms);
  for (uint32_t r = 0; r < nterms; ++r) terms[r] = s.Term(order[r]);
  tables->terms = EncodeTextTable(terms);
  std::vector<std::string_view> stems(nterms);
  for (uint32_t r = 0; r < nterms; ++r) stems[r] = CrudeStem(terms[r]);
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  tables->stems = EncodeTextTable(stems);
  int64_t total = 0;
  tables->lens.reserve(4 * s.lens.size());
  for (int32_t len : s.lens) {
    PutU32(&tables->lens, static_cast<uint32_t>(len));
    total += len;
  }
  double avg = s.lens.empty() ? 0 : static_cast<double>(total) / static_cast<double>(s.lens.size());
  IndexTables views{tables->terms, tables->stems, tables->starts,
                    std::string_view(tables->postings.get(), tables->postings_size), tables->lens};
  size_t passages = s.lens.size();
  s_ = std::make_unique<State>();
  // The tables were made above, so they always fit together.
  return *Index::FromTables(std::move(tables), views, Index::kVersion, avg, passages);
}

Index BuildIndex(const std::vector<std::string>& texts) {
  IndexBuilder b;
  for (const auto& t : texts) b.Add(t);
  return b.Finish();
}

}  // namespace kelto::docs
