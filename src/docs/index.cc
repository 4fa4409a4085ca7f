#include "docs/index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/buffer_pipe.h"
#include "docs/tokenize.h"
#include "docs/varint.h"
#include "platform/large_buffer.h"

namespace kelto::docs {

static_assert(std::endian::native == std::endian::little,
              "the index tables are read in place as little-endian numbers");

namespace {

uint32_t U32At(std::string_view s, size_t off) {
  uint32_t v;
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

// The bytes PutVarint writes for `v`.
uint32_t VarintSize(uint32_t v) {
  return 1 + (v >= (1u << 7)) + (v >= (1u << 14)) + (v >= (1u << 21)) + (v >= (1u << 28));
}

// Reads a number PutVarint wrote; trusts the bytes (the builder's own).
const uint8_t* GetVarint(const uint8_t* p, uint32_t* v) {
  uint32_t out = 0;
  int shift = 0;
  while (*p & 0x80) {
    out |= static_cast<uint32_t>(*p++ & 0x7F) << shift;
    shift += 7;
  }
  *v = out | (static_cast<uint32_t>(*p++) << shift);
  return p;
}

// Reads a number of at most 32 bits from [*at, end) of stored bytes; false
// when it runs past the end or does not fit.
bool ReadVarint32(std::string_view s, size_t* at, uint32_t* v) {
  uint64_t out;
  if (!ReadVarint(s, at, &out) || out > std::numeric_limits<uint32_t>::max()) return false;
  *v = static_cast<uint32_t>(out);
  return true;
}

// Appends the packed postings `bytes` unpacked as (i32 chunk, i32 tf)
// pairs to `out`. Damaged bytes end the list: what follows a number cut
// short or a passage past 2^31 is left out.
void UnpackPostings(std::string_view bytes, std::string* out) {
  size_t at = 0;
  uint64_t chunk = 0;
  while (at < bytes.size()) {
    uint32_t delta, tf;
    if (!ReadVarint32(bytes, &at, &delta) || !ReadVarint32(bytes, &at, &tf)) return;
    chunk += delta;
    if (chunk > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        tf > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      return;
    }
    const int32_t pair[2] = {static_cast<int32_t>(chunk), static_cast<int32_t>(tf)};
    out->append(reinterpret_cast<const char*>(pair), sizeof pair);
  }
}

// The tables of a built index.
struct OwnedTables {
  std::string terms, stems, starts, lens;
  platform::LargeBuffer postings;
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

// The (term id, count) pairs of every passage, passage after passage, as
// LEB128 numbers in fixed blocks: a few bytes a pair, so a large index
// touches little memory beyond its own tables while it is built. A
// passage's pairs never straddle two blocks.
class PairBlocks {
 public:
  // Room for `pairs` more pairs of one passage.
  void Reserve(size_t pairs) {
    const size_t need = pairs * kMaxPairBytes;
    if (!blocks_.empty() && blocks_.back().size() - used_.back() >= need) return;
    // Blocks double from kFirstBlock up to kBlock, so a small index takes
    // little memory and a large one few blocks.
    const size_t next = blocks_.empty() ? kFirstBlock : std::min(kBlock, 2 * blocks_.back().size());
    blocks_.emplace_back(std::max(next, need));
    used_.push_back(0);
  }
  // Appends a pair; Reserve made room for it.
  void Put(uint32_t term, uint32_t count) {
    uint8_t* p = Bytes(blocks_.size() - 1) + used_.back();
    uint8_t* q = PutVarint(PutVarint(p, term), count);
    used_.back() += static_cast<size_t>(q - p);
  }
  // Reads the pairs back, passage after passage, in the order they were put.
  class Reader {
   public:
    explicit Reader(const PairBlocks& blocks) : blocks_(blocks) {
      if (!blocks.blocks_.empty()) at_ = blocks.Bytes(0);
    }
    // Calls fn(term, count) for the next passage's `count` pairs.
    template <typename Fn>
    void Next(uint32_t count, Fn&& fn) {
      if (count == 0) return;
      while (at_ == blocks_.Bytes(b_) + blocks_.used_[b_]) at_ = blocks_.Bytes(++b_);
      for (uint32_t k = 0; k < count; ++k) {
        uint32_t term, n;
        at_ = GetVarint(GetVarint(at_, &term), &n);
        fn(term, n);
      }
    }

   private:
    const PairBlocks& blocks_;
    size_t b_ = 0;
    const uint8_t* at_ = nullptr;
  };

 private:
  static constexpr size_t kFirstBlock = size_t{16} << 10;
  static constexpr size_t kBlock = size_t{4} << 20;
  static constexpr size_t kMaxPairBytes = 10;

  uint8_t* Bytes(size_t b) const { return reinterpret_cast<uint8_t*>(blocks_[b].data()); }

  std::vector<platform::LargeBuffer> blocks_;
  std::vector<size_t> used_;
};

}  // namespace

// ---------------------------------------------------------------- TextTable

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

base::Result<TextTable> TextTable::Read(const ByteRange& bytes) {
  if (bytes.size() < 8) return base::Fail("text table: too short");
  TextTable t;
  t.count_ = bytes.Load<uint32_t>(0);
  if ((bytes.size() - 4) / 4 < t.count_ + 1) return base::Fail("text table: offsets cut short");
  t.raw_ = bytes;
  return t;
}

namespace {

std::atomic<uint64_t> whole_read_bytes{TextTable::kWholeReadBytes};
std::atomic<size_t> window_entries{TextTable::kWindowEntries};

// The texts of a lookup's last entries are read at once when they lie
// together within this many bytes.
constexpr uint64_t kWindowBytes = 2048;

}  // namespace

void TextTable::SetReadLimitsForTesting(uint64_t whole_bytes, size_t window) {
  whole_read_bytes.store(whole_bytes, std::memory_order_relaxed);
  window_entries.store(std::clamp<size_t>(window, 1, kWindowEntries), std::memory_order_relaxed);
}

std::string_view TextTable::At(size_t i) const {
  if (i >= count_) return {};
  // Empty when the table could not be read: every entry is then missing.
  const std::string_view all = raw_.All();
  if (all.size() != raw_.size()) return {};
  const std::string_view offsets = all.substr(4, 4 * (count_ + 1));
  const std::string_view bytes = all.substr(4 + offsets.size());
  uint32_t a = U32At(offsets, 4 * i);
  uint32_t b = U32At(offsets, 4 * i + 4);
  if (a > b || b > bytes.size()) return {};
  return bytes.substr(a, b - a);
}

namespace {

// The binary search for `text` over entries [0, n). `entry(lo, hi, i)` gives
// entry i, looked at while the search is within [lo, hi): its text, empty
// for a damaged entry, or nothing when it cannot be read, which ends the
// search without a position.
template <typename Entry>
std::optional<size_t> Bisect(size_t n, std::string_view text, Entry&& entry) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::optional<std::string_view> e = entry(lo, hi, mid);
    if (!e) return std::nullopt;
    const int c = e->compare(text);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> TextTable::Find(std::string_view text) const {
  if (raw_.in_memory() || raw_.size() <= whole_read_bytes.load(std::memory_order_relaxed)) {
    return Bisect(count_, text, [&](size_t, size_t, size_t i) { return std::optional(At(i)); });
  }
  return FindByReads(text);
}

// The same steps as over the table read whole: an entry whose offsets are
// out of order or past the end compares as empty, as At gives it.
std::optional<size_t> TextTable::FindByReads(std::string_view text) const {
  const uint64_t bytes_at = 4 + 4 * (static_cast<uint64_t>(count_) + 1);
  const uint64_t bytes_size = raw_.size() - bytes_at;
  std::string scratch;
  // The entry at [a, b) of the texts; nothing when the read fails.
  auto read_entry = [&](uint32_t a, uint32_t b) -> std::optional<std::string_view> {
    if (a >= b || b > bytes_size) return std::string_view();
    std::string_view e = raw_.Get(bytes_at + a, b - a, scratch);
    if (e.size() != b - a) return std::nullopt;
    return e;
  };
  // Once the search is down to `window` entries, their offsets are read at
  // once, and their texts too when they lie in order in one short stretch.
  const size_t window = window_entries.load(std::memory_order_relaxed);
  uint32_t off[kWindowEntries + 1];
  size_t first = 0;
  bool have_window = false;
  std::string span_scratch;
  std::string_view span;
  uint32_t span_at = 0;
  auto load_window = [&](size_t lo, size_t hi) {
    const size_t n = hi - lo;
    if (!raw_.Read(4 + 4 * static_cast<uint64_t>(lo), 4 * (n + 1), reinterpret_cast<char*>(off))) {
      return false;
    }
    if (off[0] <= off[n] && off[n] <= bytes_size && off[n] - off[0] <= kWindowBytes) {
      span = raw_.Get(bytes_at + off[0], off[n] - off[0], span_scratch);
      if (span.size() != off[n] - off[0]) return false;
      span_at = off[0];
    }
    first = lo;
    have_window = true;
    return true;
  };
  return Bisect(count_, text,
                [&](size_t lo, size_t hi, size_t i) -> std::optional<std::string_view> {
                  if (hi - lo > window) {
                    uint32_t ab[2];
                    if (!raw_.Read(4 + 4 * static_cast<uint64_t>(i), sizeof ab,
                                   reinterpret_cast<char*>(ab))) {
                      return std::nullopt;
                    }
                    return read_entry(ab[0], ab[1]);
                  }
                  if (!have_window && !load_window(lo, hi)) return std::nullopt;
                  const uint32_t a = off[i - first], b = off[i - first + 1];
                  if (a <= b && a >= span_at && b - span_at <= span.size()) {
                    return span.substr(a - span_at, b - a);
                  }
                  return read_entry(a, b);
                });
}

// ---------------------------------------------------------------- Index

base::Result<Index> Index::FromTables(std::shared_ptr<const void> owner, const IndexTables& t,
                                      int version, double avg_len, size_t passages,
                                      PostingsForm form) {
  Index idx;
  KELTO_TRY_ASSIGN(idx.terms_, TextTable::Read(t.terms));
  KELTO_TRY_ASSIGN(idx.stems_, TextTable::Read(t.stems));
  if (t.starts.size() / 4 != idx.terms_.size() + 1 || t.starts.size() % 4 != 0) {
    return base::Fail("index: posting starts do not match the terms");
  }
  if (form == PostingsForm::kFixed && t.postings.size() % 8 != 0) {
    return base::Fail("index: postings cut short");
  }
  if (t.lens.size() % 4 != 0 || t.lens.size() / 4 != passages) {
    return base::Fail("index: passage lengths do not match the passages");
  }
  if (!std::isfinite(avg_len) || avg_len < 0) return base::Fail("index: bad mean length");
  idx.owner_ = std::move(owner);
  idx.version_ = version;
  idx.form_ = form;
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
  if (terms_.raw().empty()) {
    return {ByteRange(kEmptyTable), ByteRange(kEmptyTable), ByteRange(kEmptyStarts), {}, {}};
  }
  return {terms_.raw(), stems_.raw(), starts_, postings_, lens_};
}

int32_t Index::Len(size_t p) const { return p < size() ? lens_.Load<int32_t>(4 * p) : 0; }

Index::TermPostings Index::PostingsOf(size_t i) const {
  uint32_t ab[2];
  if (!starts_.Read(4 * static_cast<uint64_t>(i), sizeof ab, reinterpret_cast<char*>(ab))) {
    return {};
  }
  const uint32_t a = ab[0], b = ab[1];
  if (form_ == PostingsForm::kFixed) {
    if (a > b || static_cast<uint64_t>(b) * 8 > postings_.size()) return {};
    return {postings_.Sub(static_cast<uint64_t>(a) * 8, static_cast<uint64_t>(b - a) * 8)};
  }
  if (a > b || b > postings_.size()) return {};
  std::string scratch;
  const std::string_view packed = postings_.Get(a, b - a, scratch);
  if (packed.size() != b - a) return {};
  auto pairs = std::make_shared<std::string>();
  UnpackPostings(packed, pairs.get());
  return {ByteRange(std::string_view(*pairs)), 0, std::move(pairs)};
}

std::pair<std::string, std::string> Index::PackedPostings() const {
  if (form_ == PostingsForm::kPacked) {
    return {std::string(postings_.All()), std::string(starts_.All())};
  }
  std::string postings, starts;
  PutU32(&starts, 0);
  for (size_t i = 0; i < terms_.size(); ++i) {
    const TermPostings list = PostingsOf(i);
    RangeReader raw(list.raw);
    uint32_t last = 0;
    for (uint64_t off = 0; off + 8 <= list.raw.size(); off += 8) {
      const auto chunk = raw.Load<uint32_t>(off);
      const auto tf = raw.Load<uint32_t>(off + 4);
      uint8_t buf[10];
      uint8_t* end = PutVarint(PutVarint(buf, chunk - last), tf);
      postings.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
      last = chunk;
    }
    PutU32(&starts, static_cast<uint32_t>(postings.size()));
  }
  return {std::move(postings), std::move(starts)};
}

std::vector<Posting> Index::Postings(std::string_view term) const {
  std::vector<Posting> out;
  auto i = terms_.Find(term);
  if (!i) return out;
  const TermPostings list = PostingsOf(*i);
  RangeReader raw(list.raw);
  for (uint64_t off = 0; off + 8 <= list.raw.size(); off += 8) {
    out.push_back({raw.Load<int32_t>(off), raw.Load<int32_t>(off + 4)});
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
    TermPostings list = PostingsOf(*i);
    const size_t df = list.raw.size() / 8;
    if (df == 0) continue;
    list.idf = std::log(1 + (static_cast<double>(n) - static_cast<double>(df) + 0.5) /
                                (static_cast<double>(df) + 0.5));
    lists.push_back(std::move(list));
  }
  if (auto hits = SearchMerged(lists, static_cast<size_t>(k))) return std::move(*hits);
  return SearchDense(lists, static_cast<size_t>(k));
}

double Index::Contribution(double idf, int32_t len, int32_t count) const {
  const double avg = std::max(avg_len_, 1.0);
  double tf = count;
  double norm = 1.2 * (0.25 + 0.75 * len / avg);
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
  std::vector<Hit> best;  // a heap whose front is the worst of the best k
  auto offer = [&](int32_t p, double score) {
    if (!(score > 0)) return;
    Hit hit{p, score};
    if (best.size() < k) {
      best.push_back(hit);
      std::push_heap(best.begin(), best.end(), Better);
    } else if (Better(hit, best.front())) {
      std::pop_heap(best.begin(), best.end(), Better);
      best.back() = hit;
      std::push_heap(best.begin(), best.end(), Better);
    }
  };
  // The lists and the passage lengths are read front to back, a block at a
  // time when they lie in a file.
  std::vector<RangeReader> raw;
  raw.reserve(lists.size());
  for (const TermPostings& list : lists) raw.emplace_back(list.raw);
  RangeReader lens(lens_);
  // The next usable posting of each list, by its offset in the list.
  std::vector<uint64_t> offset(lists.size(), 0);
  // Moves list q to its next posting in range, from offset[q] on: its
  // passage, kEnd when the list is used up, or -1 when the list goes back
  // before `last`.
  constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();
  auto next = [&](size_t q, int32_t last) -> int64_t {
    const uint64_t size = lists[q].raw.size();
    for (uint64_t& off = offset[q]; off < size; off += 8) {
      int32_t p = raw[q].Load<int32_t>(off);
      if (p < 0 || static_cast<size_t>(p) >= n) continue;  // damaged
      if (p < last) return -1;
      return p;
    }
    return kEnd;
  };
  // What list q's current posting adds to passage p; moves the list on.
  auto take = [&](size_t q, int32_t p) {
    const double c = Contribution(lists[q].idf, lens.Load<int32_t>(4 * static_cast<uint64_t>(p)),
                                  raw[q].Load<int32_t>(offset[q] + 4));
    offset[q] += 8;
    return c;
  };

  if (lists.size() <= kFewLists) {
    // A question's few terms: the lowest passage is found by looking at
    // every list, which costs less than keeping them in a heap.
    std::vector<int64_t> head(lists.size());
    for (size_t q = 0; q < lists.size(); ++q) {
      head[q] = next(q, 0);
      if (head[q] < 0) return std::nullopt;
    }
    while (!head.empty()) {
      const int64_t low = *std::min_element(head.begin(), head.end());
      if (low == kEnd) break;
      const auto p = static_cast<int32_t>(low);
      double score = 0;
      for (size_t q = 0; q < lists.size(); ++q) {
        while (head[q] == p) {
          score += take(q, p);
          head[q] = next(q, p);
          if (head[q] < 0) return std::nullopt;
        }
      }
      offer(p, score);
    }
  } else {
    // (passage, list) pairs in a min-heap, so that equal passages come out
    // in term order.
    std::vector<std::pair<int32_t, size_t>> heads;
    auto queue = [&](size_t q, int32_t last) {
      const int64_t p = next(q, last);
      if (p < 0) return false;
      if (p != kEnd) {
        heads.emplace_back(static_cast<int32_t>(p), q);
        std::push_heap(heads.begin(), heads.end(), std::greater<>());
      }
      return true;
    };
    for (size_t q = 0; q < lists.size(); ++q) {
      if (!queue(q, 0)) return std::nullopt;
    }
    while (!heads.empty()) {
      const int32_t p = heads.front().first;
      double score = 0;
      while (!heads.empty() && heads.front().first == p) {
        std::pop_heap(heads.begin(), heads.end(), std::greater<>());
        const size_t q = heads.back().second;
        heads.pop_back();
        score += take(q, p);
        if (!queue(q, p)) return std::nullopt;
      }
      offer(p, score);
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
  RangeReader lens(lens_);
  for (const TermPostings& list : lists) {
    RangeReader raw(list.raw);
    for (uint64_t off = 0; off < list.raw.size(); off += 8) {
      int32_t p = raw.Load<int32_t>(off);
      if (p < 0 || static_cast<size_t>(p) >= n) continue;  // damaged
      score[p] += Contribution(list.idf, lens.Load<int32_t>(4 * static_cast<uint64_t>(p)),
                               raw.Load<int32_t>(off + 4));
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

namespace {

// The postings of a finished index are made in windows of about this many
// bytes (kPostingsWindowBytes), each by two threads when it holds at least
// kSplitBytes.
constexpr uint64_t kPostingsWindowBytes = uint64_t{32} << 20;
constexpr uint64_t kSplitBytes = uint64_t{1} << 20;

// A batch record whose length has this bit set is a head (Texts::Head):
// the number of heads it keeps (u32), then the head.
constexpr uint64_t kHeadRecord = uint64_t{1} << 63;

// The index of a share of the passages: the texts of every other batch,
// indexed on a thread of its own, with terms numbered in the order it met
// them.
struct Shard {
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
  // passage, and how many each passage has.
  PairBlocks pairs;
  std::vector<uint32_t> counts;
  // Per term id, the number of passages holding it.
  std::vector<uint32_t> df;
  std::vector<int32_t> lens;
  // Tokens of up to 16 bytes as they come from the tokenizer, each with the
  // id of its term, so a token seen before costs one probe: no stemming and
  // no visit to the term's bytes. Empty where len is 0.
  struct Known {
    uint64_t w0 = 0, w1 = 0;
    uint32_t len = 0;
    uint32_t id = 0;
  };
  std::vector<Known> known;
  size_t known_count = 0;
  // The number of passages of each batch, in order.
  std::vector<uint32_t> batches;
  // The heads of the batch being indexed, in its bytes, and their terms
  // once a text has needed them.
  struct Head {
    std::string_view text;
    std::vector<uint32_t> terms;
    bool found = false;
  };
  std::vector<Head> heads;
  // Texts are indexed on a thread of their own, a batch at a time, while
  // the caller cuts the next ones; declared last, so it stops first.
  base::BufferPipe pipe{[this](std::string_view batch) { AddBatch(batch); }, 2};

  // Indexes the length-prefixed texts of a batch, in order, each after the
  // heads of the batch's head records (Texts::Head) before it.
  void AddBatch(std::string_view batch) {
    const size_t before = counts.size();
    heads.clear();
    while (!batch.empty()) {
      uint64_t n;
      std::memcpy(&n, batch.data(), sizeof n);
      const uint64_t size = n & ~kHeadRecord;
      std::string_view record = batch.substr(sizeof n, size);
      batch.remove_prefix(sizeof n + size);
      if ((n & kHeadRecord) == 0) {
        AddText(record);
        continue;
      }
      uint32_t keep;
      std::memcpy(&keep, record.data(), sizeof keep);
      heads.resize(std::min<size_t>(keep, heads.size()));
      heads.push_back({record.substr(sizeof keep), {}, false});
    }
    batches.push_back(static_cast<uint32_t>(counts.size() - before));
  }

  void AddText(std::string_view text) {
    int32_t len = 0;
    auto count = [&](uint32_t id) {
      if (tf[id]++ == 0) current.push_back(id);
      ++len;
    };
    // A head's terms are found once, for the first text it begins.
    for (Head& head : heads) {
      if (!head.found) {
        tokenizer.Run(head.text,
                      [&](std::string_view token) { head.terms.push_back(TermID(token)); });
        head.found = true;
      }
      for (uint32_t id : head.terms) count(id);
    }
    tokenizer.Run(text, [&](std::string_view token) { count(TermID(token)); });
    pairs.Reserve(current.size());
    for (uint32_t id : current) {
      pairs.Put(id, static_cast<uint32_t>(tf[id]));
      ++df[id];
      tf[id] = 0;
    }
    counts.push_back(static_cast<uint32_t>(current.size()));
    current.clear();
    lens.push_back(len);
  }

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
    df.push_back(0);
    return id;
  }

  static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t Load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // The term id of a token, through `known` when it is short.
  uint32_t TermID(std::string_view token) {
    const size_t n = token.size();
    if (n > 16 || n == 0) return Intern(TermOf(token));
    // Two words that, with the length, tell every short token apart.
    const char* p = token.data();
    uint64_t w0, w1 = 0;
    if (n >= 8) {
      w0 = Load8(p);
      w1 = Load8(p + n - 8);
    } else if (n >= 4) {
      w0 = Load4(p) | (Load4(p + n - 4) << 32);
    } else {
      w0 = static_cast<unsigned char>(p[0]) |
           (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
           (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    if ((known_count + 1) * 2 > known.size()) GrowKnown();
    uint64_t h = (w0 * 0x9E3779B97F4A7C15ULL) ^ (w1 * 0xBF58476D1CE4E5B9ULL) ^ n;
    h ^= h >> 29;
    const size_t mask = known.size() - 1;
    size_t at = h & mask;
    while (known[at].len != 0) {
      const Known& k = known[at];
      if (k.len == n && k.w0 == w0 && k.w1 == w1) return k.id;
      at = (at + 1) & mask;
    }
    uint32_t id = Intern(TermOf(token));
    known[at] = {w0, w1, static_cast<uint32_t>(n), id};
    ++known_count;
    return id;
  }

  void GrowKnown() {
    std::vector<Known> old = std::move(known);
    known.assign(old.empty() ? 4096 : old.size() * 2, Known{});
    const size_t mask = known.size() - 1;
    for (const Known& k : old) {
      if (k.len == 0) continue;
      uint64_t h = (k.w0 * 0x9E3779B97F4A7C15ULL) ^ (k.w1 * 0xBF58476D1CE4E5B9ULL) ^ k.len;
      h ^= h >> 29;
      size_t at = h & mask;
      while (known[at].len != 0) at = (at + 1) & mask;
      known[at] = k;
    }
  }
};

}  // namespace

struct IndexBuilder::State {
  // Batches go to the shards in turn, so two threads index while the
  // caller cuts the next texts; Finish joins their tables in passage order.
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  std::array<Shard, 2> shards;
  size_t next = 0;
};

IndexBuilder::IndexBuilder() : s_(std::make_unique<State>()) {}
IndexBuilder::~IndexBuilder() = default;

void IndexBuilder::Add(std::string_view text) {
  // Passed to the indexing thread in batches of length-prefixed texts.
  Shard& shard = s_->shards[s_->next];
  std::string& batch = shard.pipe.filling();
  const uint64_t n = text.size();
  batch.append(reinterpret_cast<const char*>(&n), sizeof n);
  batch.append(text);
  if (batch.size() >= State::kBatchBytes) {
    shard.pipe.Hand();
    s_->next ^= 1;
  }
}

void IndexBuilder::Texts::Reserve(size_t bytes, size_t passages) {
  bytes_.reserve(bytes_.size() + bytes + passages * sizeof(uint64_t));
}

void IndexBuilder::Texts::Add(std::span<const std::string_view> parts) {
  uint64_t n = 0;
  for (std::string_view p : parts) n += p.size();
  bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
  for (std::string_view p : parts) bytes_.append(p);
}

void IndexBuilder::Texts::AddText(std::string_view text) {
  const std::string_view parts[] = {text};
  Add(parts);
}

void IndexBuilder::Texts::Head(size_t keep, std::string_view head) {
  const uint64_t n = kHeadRecord | (sizeof(uint32_t) + head.size());
  const auto kept = static_cast<uint32_t>(std::min<size_t>(keep, UINT32_MAX));
  bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
  bytes_.append(reinterpret_cast<const char*>(&kept), sizeof kept);
  bytes_.append(head);
}

void IndexBuilder::Add(Texts texts) {
  if (texts.bytes_.empty()) return;
  // The texts go to the next shard as a batch of their own, after the batch
  // being filled, so that the shards still take the batches in turn.
  Shard* shard = &s_->shards[s_->next];
  if (!shard->pipe.filling().empty()) {
    shard->pipe.Hand();
    s_->next ^= 1;
    shard = &s_->shards[s_->next];
  }
  shard->pipe.filling().swap(texts.bytes_);
  shard->pipe.Hand();
  s_->next ^= 1;
}

base::Result<IndexBuilder::Figures> IndexBuilder::WriteTo(const TableSink& out) {
  return Write(out, nullptr);
}

base::Result<IndexBuilder::Figures> IndexBuilder::Write(const TableSink& out,
                                                        platform::LargeBuffer* whole) {
  for (Shard& shard : s_->shards) shard.pipe.Drain();
  // The last batch, never handed over, belongs to the shard whose turn it is.
  Shard& last = s_->shards[s_->next];
  last.AddBatch(last.pipe.filling());
  last.pipe.filling().clear();
  // The first shard's term ids serve for all; the second's are mapped to them.
  Shard& s = s_->shards[0];
  const Shard& other = s_->shards[1];
  std::vector<uint32_t> global(other.hash.size());
  for (uint32_t id = 0; id < other.hash.size(); ++id) {
    global[id] = s.Intern(other.Term(id));
    s.df[global[id]] += other.df[id];
  }
  const auto nterms = static_cast<uint32_t>(s.hash.size());
  // Term ids in byte order of their terms, and each id's rank there.
  std::vector<uint32_t> order(nterms);
  for (uint32_t i = 0; i < nterms; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return s.Term(a) < s.Term(b); });
  std::vector<uint32_t> rank(nterms);
  for (uint32_t r = 0; r < nterms; ++r) rank[order[r]] = r;
  std::vector<uint32_t> other_rank(global.size());
  for (uint32_t id = 0; id < global.size(); ++id) other_rank[id] = rank[global[id]];
  const size_t passages = s.counts.size() + other.counts.size();

  {
    std::vector<std::string_view> terms(nterms);
    for (uint32_t r = 0; r < nterms; ++r) terms[r] = s.Term(order[r]);
    KELTO_TRY(out(Table::kTerms, EncodeTextTable(terms)));
    std::vector<std::string_view> stems(nterms);
    for (uint32_t r = 0; r < nterms; ++r) stems[r] = CrudeStem(terms[r]);
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    KELTO_TRY(out(Table::kStems, EncodeTextTable(stems)));
  }

  // Calls fn(passage, rank, count) for every pair, passages in order: the
  // batches in the order they were added, the shards' in turn.
  auto walk = [&](auto&& fn) {
    struct Walk {
      const Shard& shard;
      const std::vector<uint32_t>& rank;
      PairBlocks::Reader reader;
      size_t batch = 0;
      size_t passage = 0;
    };
    std::array<Walk, 2> walks{Walk{s, rank, PairBlocks::Reader(s.pairs)},
                              Walk{other, other_rank, PairBlocks::Reader(other.pairs)}};
    uint32_t p = 0;
    for (size_t turn = 0;; turn ^= 1) {
      Walk& w = walks[turn];
      if (w.batch == w.shard.batches.size()) break;
      const uint32_t n = w.shard.batches[w.batch++];
      for (uint32_t k = 0; k < n; ++k, ++p, ++w.passage) {
        w.reader.Next(w.shard.counts[w.passage],
                      [&](uint32_t id, uint32_t count) { fn(p, w.rank[id], count); });
      }
    }
  };

  // Where each term's packed postings start: the sizes of its postings, each
  // the distance from the term's previous passage and the count.
  std::vector<uint64_t> start(nterms + 1, 0);
  {
    std::vector<uint32_t> prev(nterms, 0);
    walk([&](uint32_t p, uint32_t r, uint32_t count) {
      start[r + 1] += VarintSize(p - prev[r]) + VarintSize(count);
      prev[r] = p;
    });
  }
  for (uint32_t r = 0; r < nterms; ++r) start[r + 1] += start[r];
  {
    std::string starts;
    starts.reserve(4 * (nterms + 1));
    for (uint64_t v : start) PutU32(&starts, static_cast<uint32_t>(v));
    KELTO_TRY(out(Table::kStarts, starts));
  }

  // The postings are made a window of terms at a time, each from a walk
  // over every pair, and written before the next is made.
  platform::LargeBuffer window(
      static_cast<size_t>(std::min<uint64_t>(start[nterms], kPostingsWindowBytes)));
  // Writes the postings of the terms ranked in [lo, hi) to the window, which
  // starts with term `base`. Pairs of other terms go to a scratch slot
  // rather than past a branch: their ranks come in no order a branch could
  // guess.
  auto fill = [&](uint32_t base, uint32_t lo, uint32_t hi) {
    uint8_t scratch[16];
    std::vector<uint8_t*> cursor(nterms);
    std::vector<uint8_t> keep(nterms);
    std::vector<uint32_t> prev(nterms, 0);
    for (uint32_t r = 0; r < nterms; ++r) {
      const bool mine = r >= lo && r < hi;
      cursor[r] =
          mine ? reinterpret_cast<uint8_t*>(window.data()) + (start[r] - start[base]) : scratch;
      keep[r] = mine ? 0xFF : 0;
    }
    walk([&](uint32_t p, uint32_t r, uint32_t count) {
      uint8_t* at = cursor[r];
      uint8_t* end = PutVarint(PutVarint(at, p - prev[r]), count);
      prev[r] = p;
      cursor[r] = at + (static_cast<size_t>(end - at) & keep[r]);
    });
  };
  for (uint32_t lo = 0; lo < nterms;) {
    // The terms that fit in the window; at least one, for which the window
    // grows when it alone is larger.
    uint32_t hi = lo + 1;
    while (hi < nterms && start[hi + 1] - start[lo] <= window.size()) ++hi;
    const uint64_t bytes = start[hi] - start[lo];
    if (bytes > window.size()) window = platform::LargeBuffer(static_cast<size_t>(bytes));
    // A large window is made by two threads, each taking the terms of
    // about half of it.
    if (bytes < kSplitBytes || hi - lo < 2) {
      fill(lo, lo, hi);
    } else {
      auto mid = static_cast<uint32_t>(
          std::lower_bound(start.begin() + lo, start.begin() + hi, start[lo] + bytes / 2) -
          start.begin());
      mid = std::clamp(mid, lo + 1, hi - 1);
      std::thread upper([&] { fill(lo, mid, hi); });
      fill(lo, lo, mid);
      upper.join();
    }
    KELTO_TRY(out(Table::kPostings, std::string_view(window.data(), static_cast<size_t>(bytes))));
    lo = hi;
  }
  if (whole != nullptr) *whole = std::move(window);
  window = platform::LargeBuffer();

  Figures figures;
  figures.passages = passages;
  {
    // The lengths, in passage order.
    std::string lens;
    lens.reserve(4 * passages);
    int64_t total = 0;
    std::array<size_t, 2> batch{0, 0}, at{0, 0};
    const std::array<const Shard*, 2> shards{&s, &other};
    for (size_t turn = 0;; turn ^= 1) {
      const Shard& sh = *shards[turn];
      if (batch[turn] == sh.batches.size()) break;
      const uint32_t n = sh.batches[batch[turn]++];
      for (uint32_t k = 0; k < n; ++k) {
        const int32_t len = sh.lens[at[turn]++];
        PutU32(&lens, static_cast<uint32_t>(len));
        total += len;
      }
    }
    figures.avg_len =
        passages == 0 ? 0 : static_cast<double>(total) / static_cast<double>(passages);
    KELTO_TRY(out(Table::kLens, lens));
  }
  s_ = std::make_unique<State>();
  return figures;
}

Index IndexBuilder::Finish() {
  auto tables = std::make_shared<OwnedTables>();
  const std::array<std::string*, 5> parts{&tables->terms, &tables->stems, &tables->starts, nullptr,
                                          &tables->lens};
  // The postings are made in one window, which the tables keep.
  auto figures = Write(
      [&](Table t, std::string_view bytes) -> base::Status {
        if (t == Table::kPostings) {
          tables->postings_size += bytes.size();
        } else {
          parts[static_cast<size_t>(t)]->append(bytes);
        }
        return {};
      },
      &tables->postings);
  IndexTables views{ByteRange(tables->terms), ByteRange(tables->stems), ByteRange(tables->starts),
                    ByteRange(std::string_view(tables->postings.data(), tables->postings_size)),
                    ByteRange(tables->lens)};
  // The tables were made above, so they always fit together.
  return *Index::FromTables(std::move(tables), views, Index::kVersion, figures->avg_len,
                            figures->passages);
}

Index BuildIndex(const std::vector<std::string>& texts) {
  IndexBuilder b;
  for (const auto& t : texts) b.Add(t);
  return b.Finish();
}

}  // namespace kelto::docs
