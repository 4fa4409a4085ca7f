#include "docs/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/buffer_pipe.h"
#include "base/path.h"
#include "base/strings.h"
#include "docs/varint.h"
#include "platform/random_access_file.h"

namespace kelto::docs {

static_assert(std::endian::native == std::endian::little,
              "snapshot files are read in place as little-endian numbers");

namespace {

// ---------------------------------------------------------------- layout
//
//   "KELTOCOL"  u32 format version  u32 0
//   sections, one after another
//   section table: per section u32 tag, u32 0, u64 offset, u64 length
//   trailer: u64 table offset, u32 section count, u32 0, "KELTOEND"
//
// Records (the header, the document records and their units, the index
// figures) are self-describing: each value carries a kind byte and each
// field its name, so a reader skips what it does not know. The passage
// table holds one fixed-size record per passage that points into the text
// section; the index sections are the index's own tables.
//
// Headings are a tree of heading nodes in the text section (see PutNode),
// a path's leading headings stored once for every section under them, and
// a passage's heading fields name its node and the bytes of the whole path.
// Format 2 stored each unit's heading path whole in its units record, and a
// passage's heading as those bytes; format 1 kept the units in a section
// of their own.

constexpr std::string_view kMagic = "KELTOCOL";
constexpr std::string_view kEndMagic = "KELTOEND";
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 24;
constexpr size_t kTrailerSize = 24;
constexpr size_t kMaxSections = 64;

constexpr uint32_t Tag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

constexpr uint32_t kHead = Tag("HEAD");    // record: versions and Meta
constexpr uint32_t kUnits = Tag("UNIT");   // each document's units, one list after another
constexpr uint32_t kDocs = Tag("DOCS");    // list of document entries
constexpr uint32_t kText = Tag("TEXT");    // passage texts and headings
constexpr uint32_t kChunks = Tag("CHNK");  // passage records
constexpr uint32_t kIndex = Tag("INDX");   // record: index version, mean length
constexpr uint32_t kTerms = Tag("TERM");   // index tables
constexpr uint32_t kStems = Tag("STEM");
constexpr uint32_t kStarts = Tag("POFF");
constexpr uint32_t kPostings = Tag("POST");
constexpr uint32_t kLens = Tag("LENS");

// The passage record, kChunkRecordSize bytes.
constexpr size_t kDocAt = 0;          // u32 document position
constexpr size_t kUnitAt = 4;         // i32
constexpr size_t kPageAt = 8;         // i32
constexpr size_t kStartLineAt = 12;   // i32
constexpr size_t kEndLineAt = 16;     // i32
constexpr size_t kFirstAt = 20;       // i32
constexpr size_t kLastAt = 24;        // i32
constexpr size_t kTextLenAt = 28;     // u32
constexpr size_t kTextAt = 32;        // u64 offset in the text section
constexpr size_t kHeadingAt = 40;     // u64 offset in the text section
constexpr size_t kHeadingLenAt = 48;  // u32
constexpr size_t kIdAt = 52;          // 12 bytes: the identifier's hex digits as bytes
constexpr size_t kIdBytes = 12;
static_assert(kIdAt + kIdBytes == Snapshot::kChunkRecordSize);

template <typename T>
T Load(std::string_view s, size_t off) {
  T v;
  std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

template <typename T>
void Store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
void Append(std::string* out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out->append(b, sizeof v);
}

// ---------------------------------------------------------------- records

enum Kind : unsigned char { kInt = 1, kFloat, kBool, kTextValue, kList, kRecord, kTime };

constexpr int kMaxDepth = 16;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
void PutValue(std::string* out, const T& v);

class RecordWriter {
 public:
  explicit RecordWriter(std::string* out) : out_(out) {}
  template <typename T>
  void operator()(base::FieldKey key, T& v, unsigned = 0) {
    ++count_;
    Append<uint16_t>(out_, static_cast<uint16_t>(key.json.size()));
    out_->append(key.json);
    PutValue(out_, v);
  }
  uint32_t count() const { return count_; }

 private:
  std::string* out_;
  uint32_t count_ = 0;
};

template <typename T>
void PutValue(std::string* out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out->push_back(kTextValue);
    Append<uint32_t>(out, static_cast<uint32_t>(v.size()));
    out->append(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out->push_back(kBool);
    out->push_back(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    out->push_back(kInt);
    Append<int64_t>(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    out->push_back(kFloat);
    Append<double>(out, v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    out->push_back(kTime);
    Append<int64_t>(out, v.unix_seconds);
    Append<int32_t>(out, v.nanos);
  } else if constexpr (IsVector<T>::value) {
    out->push_back(kList);
    Append<uint32_t>(out, static_cast<uint32_t>(v.size()));
    for (const auto& item : v) PutValue(out, item);
  } else {
    static_assert(base::Record<T>, "a field type snapshot records do not know");
    out->push_back(kRecord);
    size_t count_at = out->size();
    Append<uint32_t>(out, 0);
    RecordWriter w(out);
    const_cast<T&>(v).Fields(w);
    Store<uint32_t>(out->data() + count_at, w.count());
  }
}

// Reads values from a byte range, never past its end.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool Take(size_t n, std::string_view* out) {
    if (data_.size() - pos_ < n) return false;
    *out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool Get(T* v) {
    std::string_view b;
    if (!Take(sizeof(T), &b)) return false;
    std::memcpy(v, b.data(), sizeof(T));
    return true;
  }
  size_t left() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

base::UnexpectedError CutShort(std::string_view where) {
  return base::Errorf("{}: unexpected end of data", where.empty() ? "record" : where);
}

base::UnexpectedError WrongKind(std::string_view where, std::string_view want) {
  return base::Errorf("{}: expected {}", where.empty() ? "record" : where, want);
}

// Passes over one value.
base::Status SkipValue(Cursor& c, int depth, std::string_view where) {
  if (depth > kMaxDepth) return base::Errorf("{}: nested too deeply", where);
  unsigned char kind;
  if (!c.Get(&kind)) return CutShort(where);
  std::string_view skip;
  uint32_t n;
  switch (kind) {
    case kInt:
    case kFloat:
      if (!c.Take(8, &skip)) return CutShort(where);
      return {};
    case kBool:
      if (!c.Take(1, &skip)) return CutShort(where);
      return {};
    case kTime:
      if (!c.Take(12, &skip)) return CutShort(where);
      return {};
    case kTextValue:
      if (!c.Get(&n) || !c.Take(n, &skip)) return CutShort(where);
      return {};
    case kList:
      if (!c.Get(&n)) return CutShort(where);
      for (uint32_t i = 0; i < n; ++i) KELTO_TRY(SkipValue(c, depth + 1, where));
      return {};
    case kRecord: {
      if (!c.Get(&n)) return CutShort(where);
      for (uint32_t i = 0; i < n; ++i) {
        uint16_t len;
        if (!c.Get(&len) || !c.Take(len, &skip)) return CutShort(where);
        KELTO_TRY(SkipValue(c, depth + 1, where));
      }
      return {};
    }
    default:
      return base::Errorf("{}: unknown kind of value {}", where.empty() ? "record" : where,
                          static_cast<int>(kind));
  }
}

template <typename T>
base::Status ReadValue(Cursor& c, T* out, int depth, const std::string& where);

// Decodes the fields of one record: first the names and where their values
// lie, then each declared field from its value. Undeclared names are
// skipped; missing ones leave their field as it is.
class RecordReader {
 public:
  RecordReader(std::vector<std::pair<std::string_view, std::string_view>> fields, int depth,
               const std::string& where)
      : fields_(std::move(fields)), depth_(depth), where_(where) {}

  template <typename T>
  void operator()(base::FieldKey key, T& v, unsigned = 0) {
    if (!status_) return;
    for (const auto& [name, value] : fields_) {
      if (name != key.json) continue;
      Cursor c(value);
      std::string where =
          where_.empty() ? std::string(key.json) : where_ + "." + std::string(key.json);
      status_ = ReadValue(c, &v, depth_ + 1, where);
      return;
    }
  }
  base::Status status() const { return status_; }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> fields_;
  int depth_;
  const std::string& where_;
  base::Status status_;
};

template <typename T>
base::Status ReadValue(Cursor& c, T* out, int depth, const std::string& where) {
  if (depth > kMaxDepth) return base::Errorf("{}: nested too deeply", where);
  unsigned char kind;
  if (!c.Get(&kind)) return CutShort(where);
  if constexpr (std::is_same_v<T, std::string>) {
    uint32_t n;
    std::string_view b;
    if (kind != kTextValue) return WrongKind(where, "text");
    if (!c.Get(&n) || !c.Take(n, &b)) return CutShort(where);
    out->assign(b);
  } else if constexpr (std::is_same_v<T, bool>) {
    unsigned char b;
    if (kind != kBool) return WrongKind(where, "true or false");
    if (!c.Get(&b)) return CutShort(where);
    *out = b != 0;
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v;
    if (kind != kInt) return WrongKind(where, "an integer");
    if (!c.Get(&v)) return CutShort(where);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return WrongKind(where, "a smaller integer");
    }
    *out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (kind != kFloat) return WrongKind(where, "a number");
    if (!c.Get(out)) return CutShort(where);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    int64_t sec;
    int32_t nanos;
    if (kind != kTime) return WrongKind(where, "a time");
    if (!c.Get(&sec) || !c.Get(&nanos)) return CutShort(where);
    if (nanos < 0 || nanos >= 1'000'000'000) return WrongKind(where, "a time");
    *out = base::Time{sec, nanos, 0};
  } else if constexpr (IsVector<T>::value) {
    uint32_t n;
    if (kind != kList) return WrongKind(where, "a list");
    if (!c.Get(&n)) return CutShort(where);
    // Every value takes at least two bytes, which bounds what a count can
    // make us allocate.
    if (n > c.left() / 2) return CutShort(where);
    out->clear();
    out->reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      typename T::value_type item{};
      KELTO_TRY(ReadValue(c, &item, depth + 1, where + "[" + std::to_string(i) + "]"));
      out->push_back(std::move(item));
    }
  } else {
    static_assert(base::Record<T>, "a field type snapshot records do not know");
    uint32_t n;
    if (kind != kRecord) return WrongKind(where, "a record");
    if (!c.Get(&n)) return CutShort(where);
    if (n > c.left() / 3) return CutShort(where);
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t len;
      std::string_view name;
      if (!c.Get(&len) || !c.Take(len, &name)) return CutShort(where);
      size_t start = c.pos();
      KELTO_TRY(SkipValue(c, depth + 1, where));
      fields.emplace_back(name, c.data().substr(start, c.pos() - start));
    }
    RecordReader r(std::move(fields), depth, where);
    out->Fields(r);
    return r.status();
  }
  return {};
}

// A whole section holding one value.
template <typename T>
base::Status ReadSection(std::string_view bytes, T* out, const std::string& where) {
  Cursor c(bytes);
  KELTO_TRY(ReadValue(c, out, 0, where));
  if (c.left() != 0) return base::Errorf("{}: extra bytes after the record", where);
  return {};
}

// The header record.
struct Head {
  int chunker_version = 0;
  Meta meta;
  template <typename V>
  void Fields(V& v) {
    v("chunkerVersion", chunker_version);
    v("meta", meta);
  }
};

// A document record and where its units lie in the units section.
struct DocEntry {
  DocRecord record;
  int64_t units_at = 0;
  int64_t units_size = 0;
  template <typename V>
  void Fields(V& v) {
    v("record", record);
    v("unitsAt", units_at);
    v("unitsSize", units_size);
  }
};

// The index's figures.
struct IndexHead {
  int version = 0;
  double avg_len = 0;
  template <typename V>
  void Fields(V& v) {
    v("version", version);
    v("avgLen", avg_len);
  }
};

// ---------------------------------------------------------------- writing

// Writes sections through buffers that a thread of its own writes to the
// sink, so that making the bytes and writing them overlap, and keeps the
// section table.
class SectionWriter {
 public:
  explicit SectionWriter(base::Sink& out) : out_(out) {}

  base::Status Put(std::string_view bytes) {
    if (failed_.load(std::memory_order_relaxed)) return Wait();
    pos_ += bytes.size();
    while (!bytes.empty()) {
      std::string& buf = pipe_.filling();
      const size_t n = std::min(bytes.size(), kBuffer - std::min(kBuffer, buf.size()));
      buf.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buf.size() >= kBuffer) pipe_.Hand();
    }
    return {};
  }
  void Begin(uint32_t tag) {
    tag_ = tag;
    start_ = pos_;
  }
  void End() { table_.push_back({tag_, start_, pos_ - start_}); }
  base::Status Section(uint32_t tag, std::string_view bytes) {
    Begin(tag);
    KELTO_TRY(Put(bytes));
    End();
    return {};
  }
  uint64_t pos() const { return pos_; }
  uint64_t section_pos() const { return pos_ - start_; }

  base::Status Finish() {
    uint64_t table_at = pos_;
    std::string t;
    for (const auto& e : table_) {
      Append<uint32_t>(&t, e.tag);
      Append<uint32_t>(&t, 0);
      Append<uint64_t>(&t, e.offset);
      Append<uint64_t>(&t, e.length);
    }
    Append<uint64_t>(&t, table_at);
    Append<uint32_t>(&t, static_cast<uint32_t>(table_.size()));
    Append<uint32_t>(&t, 0);
    t.append(kEndMagic);
    KELTO_TRY(Put(t));
    pipe_.Hand();
    return Wait();
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  // Waits for every buffer handed over to be written; the first failure.
  base::Status Wait() {
    pipe_.Drain();
    return status_;
  }
  struct Entry {
    uint32_t tag;
    uint64_t offset;
    uint64_t length;
  };
  base::Sink& out_;
  uint64_t pos_ = 0;
  uint32_t tag_ = 0;
  uint64_t start_ = 0;
  std::vector<Entry> table_;
  // Written by the pipe's thread, read once it has been drained.
  base::Status status_;
  std::atomic<bool> failed_{false};
  // Declared last, so that it stops first.
  base::BufferPipe pipe_{[this](std::string_view b) {
    if (!status_) return;
    status_ = out_.Write(b);
    if (!status_) failed_.store(true, std::memory_order_relaxed);
  }};
};

}  // namespace

namespace {

// Numbers of the units record (docs/varint.h), signed ones zigzag-coded
// first.
void PutSigned(std::string* out, int64_t v) {
  AppendVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// Where a written document's parts lie in the text section: its lines, and
// each heading node.
struct WrittenDoc {
  uint64_t lines_at = 0;
  std::vector<uint64_t> node_at;
};

// A heading node's record: how far before it its parent's record lies (0
// for none), the length of its part and the part.
void PutNode(std::string* out, uint64_t parent_distance, std::string_view part) {
  AppendVarint(out, parent_distance);
  AppendVarint(out, part.size());
  out->append(part);
}

// Writes the lines of `units` to the text section, then their record:
//   lines_at, the number of lines and each line's length (each line is
//   followed by a line feed); the number of heading nodes and each node's
//   record (PutNode); the number of units, and per unit its page, first
//   and last line (signed), its first line in the line table, its number
//   of lines, its heading node (its number + 1, or 0 for no heading) and
//   its flags (their number, then each one's length and bytes).
// Sets where the record lies in `entry`.
base::Result<WrittenDoc> PutUnits(SectionWriter& w, const PackedUnits& units, DocEntry* entry) {
  WrittenDoc d;
  d.lines_at = w.section_pos();
  KELTO_TRY(w.Put(units.buffer()));
  std::string rec;
  AppendVarint(&rec, d.lines_at);
  AppendVarint(&rec, units.line_count());
  for (size_t i = 0; i < units.line_count(); ++i) AppendVarint(&rec, units.TableLine(i).size());
  const uint64_t rec_at = w.section_pos();
  AppendVarint(&rec, units.node_count());
  d.node_at.reserve(units.node_count());
  for (size_t n = 0; n < units.node_count(); ++n) {
    const uint64_t at = rec_at + rec.size();
    const uint32_t parent = units.node_parent(n);
    d.node_at.push_back(at);
    PutNode(&rec, parent == PackedUnits::kNoHeading ? 0 : at - d.node_at[parent],
            units.node_part(n));
  }
  AppendVarint(&rec, units.size());
  for (size_t u = 0; u < units.size(); ++u) {
    PutSigned(&rec, units.page(u));
    PutSigned(&rec, units.start_line(u));
    PutSigned(&rec, units.end_line(u));
    AppendVarint(&rec, units.first_line(u));
    AppendVarint(&rec, units.lines(u));
    const uint32_t node = units.heading_node(u);
    AppendVarint(&rec, node == PackedUnits::kNoHeading ? 0 : uint64_t{node} + 1);
    const std::vector<std::string> flags = units.flags(u);
    AppendVarint(&rec, flags.size());
    for (const auto& f : flags) {
      AppendVarint(&rec, f.size());
      rec.append(f);
    }
  }
  entry->units_at = static_cast<int64_t>(rec_at);
  entry->units_size = static_cast<int64_t>(rec.size());
  KELTO_TRY(w.Put(rec));
  return d;
}

// The passage records of a generation, in blocks, so that a large table is
// never copied to grow.
class PassageTable {
 public:
  char* Add() {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    std::string& b = blocks_.back();
    b.resize(b.size() + Snapshot::kChunkRecordSize);
    ++count_;
    return b.data() + b.size() - Snapshot::kChunkRecordSize;
  }
  size_t count() const { return count_; }
  base::Status WriteTo(SectionWriter& w) {
    for (auto& b : blocks_) {
      KELTO_TRY(w.Put(b));
      std::string().swap(b);
    }
    return {};
  }

 private:
  static constexpr size_t kBlock = 16384 * Snapshot::kChunkRecordSize;
  std::vector<std::string> blocks_;
  size_t count_ = 0;
};

// Writes an index's tables as sections, in the order IndexBuilder::Table
// gives them, each section begun at its table's first piece; tables that
// get no piece are written empty.
class IndexSections {
 public:
  explicit IndexSections(SectionWriter& w) : w_(w) {}
  base::Status Put(IndexBuilder::Table t, std::string_view bytes) {
    const auto want = static_cast<size_t>(t);
    if (want < next_ - (open_ ? 1 : 0)) return base::Fail("index tables out of order");
    while (!open_ || next_ - 1 != want) OpenNext();
    return w_.Put(bytes);
  }
  void Close() {
    while (next_ < kTags.size()) OpenNext();
    if (open_) w_.End();
    open_ = false;
  }

 private:
  static constexpr std::array<uint32_t, 5> kTags = {kTerms, kStems, kStarts, kPostings, kLens};
  void OpenNext() {
    if (open_) w_.End();
    w_.Begin(kTags[next_++]);
    open_ = true;
  }
  SectionWriter& w_;
  size_t next_ = 0;
  bool open_ = false;
};

// The bytes of a passage identifier, "c_" and 2 * kIdBytes hex digits,
// into `out`; false for any other text.
bool DecodeChunkID(std::string_view id, char* out) {
  if (id.size() != 2 + 2 * kIdBytes || !id.starts_with("c_")) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kIdBytes; ++i) {
    const int hi = digit(id[2 + 2 * i]), lo = digit(id[3 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Writes a finished index's tables through the sink, giving its figures.
using IndexWrite =
    std::function<base::Result<IndexBuilder::Figures>(const IndexBuilder::TableSink&)>;

// Writes a generation, one document at a time as `next` gives them: its
// lines and units, then its passages, each passage's text a stretch of the
// lines where it is one and written apart otherwise; then the document
// records, the passage records, the index `index` writes once the last
// passage is cut, and the header (`head`, given the number of passages)
// last, so that nothing has to be counted before it is written. The reader
// finds every section through the table at the end.
base::Status Encode(int chunker_version, const NextDocument& next, const IndexWrite& index,
                    const std::function<Meta(size_t passages)>& head, base::Sink& out) {
  SectionWriter w(out);
  std::string header(kMagic);
  Append<uint32_t>(&header, static_cast<uint32_t>(kSnapshotFormatVersion));
  Append<uint32_t>(&header, 0);
  KELTO_TRY(w.Put(header));

  std::vector<DocEntry> entries;
  PassageTable table;
  CutDocument doc;
  w.Begin(kText);
  for (uint32_t i = 0;; ++i) {
    doc.chunks.clear();
    doc.stretches.clear();
    doc.unit_headings = false;
    KELTO_TRY_ASSIGN(bool more, next(&doc));
    if (!more) break;
    const PackedUnits& units = *doc.units;
    entries.push_back({*doc.record, 0, 0});
    KELTO_TRY_ASSIGN(WrittenDoc written, PutUnits(w, units, &entries.back()));
    const std::string_view lines = units.buffer();
    for (size_t k = 0; k < doc.chunks.size(); ++k) {
      const Chunk& ch = doc.chunks[k];
      char id[kIdBytes];
      if (!DecodeChunkID(ch.id, id)) {
        return base::Errorf("passage {} of document {}: cannot be stored", ch.id, doc.record->id);
      }
      // The text is the stretch of lines it starts at when it reads the
      // same, and written here otherwise; so is the heading of its unit.
      uint64_t text_at;
      uint32_t text_len;
      const Stretch stretch = k < doc.stretches.size() ? doc.stretches[k] : Stretch{};
      if (stretch.at <= lines.size() && stretch.size <= lines.size() - stretch.at) {
        text_at = written.lines_at + stretch.at;
        text_len = stretch.size;
      } else {
        text_at = w.section_pos();
        text_len = static_cast<uint32_t>(ch.text.size());
        KELTO_TRY(w.Put(ch.text));
      }
      // The heading is its unit's heading node, or a node of its own.
      uint64_t heading_at = 0;
      uint64_t heading_len = 0;
      const bool of_unit =
          ch.unit >= 0 && static_cast<size_t>(ch.unit) < units.size() &&
          (doc.unit_headings || units.heading(static_cast<size_t>(ch.unit)) == ch.locator.heading);
      if (of_unit) {
        if (uint32_t node = units.heading_node(static_cast<size_t>(ch.unit));
            node != PackedUnits::kNoHeading) {
          heading_at = written.node_at[node];
          heading_len = units.node_size(node);
        }
      } else if (!ch.locator.heading.empty()) {
        heading_at = w.section_pos();
        heading_len = ch.locator.heading.size();
        std::string node;
        PutNode(&node, 0, ch.locator.heading);
        KELTO_TRY(w.Put(node));
      }
      char* r = table.Add();
      Store<uint32_t>(r + kDocAt, static_cast<uint32_t>(i));
      Store<int32_t>(r + kUnitAt, ch.unit);
      Store<int32_t>(r + kPageAt, ch.locator.page);
      Store<int32_t>(r + kStartLineAt, ch.locator.start_line);
      Store<int32_t>(r + kEndLineAt, ch.locator.end_line);
      Store<int32_t>(r + kFirstAt, ch.first);
      Store<int32_t>(r + kLastAt, ch.last);
      Store<uint32_t>(r + kTextLenAt, text_len);
      Store<uint64_t>(r + kTextAt, text_at);
      Store<uint64_t>(r + kHeadingAt, heading_at);
      Store<uint32_t>(r + kHeadingLenAt, static_cast<uint32_t>(heading_len));
      std::memcpy(r + kIdAt, id, kIdBytes);
    }
  }
  w.End();

  std::string rec;
  PutValue(&rec, entries);
  entries.clear();
  KELTO_TRY(w.Section(kDocs, rec));
  const size_t passages = table.count();
  w.Begin(kChunks);
  KELTO_TRY(table.WriteTo(w));
  w.End();

  IndexSections sections(w);
  KELTO_TRY_ASSIGN(
      IndexBuilder::Figures figures,
      index([&](IndexBuilder::Table t, std::string_view bytes) { return sections.Put(t, bytes); }));
  sections.Close();
  if (figures.passages != passages) {
    return base::Errorf("the index covers {} passages of {}", figures.passages, passages);
  }
  rec.clear();
  PutValue(&rec, IndexHead{figures.version, figures.avg_len});
  KELTO_TRY(w.Section(kIndex, rec));

  rec.clear();
  PutValue(&rec, Head{chunker_version, head(passages)});
  KELTO_TRY(w.Section(kHead, rec));
  return w.Finish();
}

}  // namespace

base::Status EncodeSnapshot(const SnapshotData& data, base::Sink& out) {
  // The passages are grouped by document in docs order: each document
  // takes the run of them that names it.
  size_t i = 0, next = 0;
  KELTO_TRY(Encode(
      data.chunker_version,
      [&](CutDocument* cut) -> base::Result<bool> {
        if (i == data.docs.size()) return false;
        const StoredDocument& doc = data.docs[i++];
        cut->record = &doc.record;
        cut->units = &doc.units;
        for (; next < data.chunks.size() && data.chunks[next].doc == doc.record.id; ++next) {
          const Chunk& ch = data.chunks[next].chunk;
          cut->chunks.push_back(ch);
          // Where the text lies in its unit's lines, when it does.
          Stretch stretch;
          if (ch.unit >= 0 && static_cast<size_t>(ch.unit) < doc.units.size()) {
            const std::string_view unit = doc.units.text(static_cast<size_t>(ch.unit));
            if (size_t at = unit.find(ch.text); at != std::string_view::npos) {
              stretch = {doc.units.text_at(static_cast<size_t>(ch.unit)) + at,
                         static_cast<uint32_t>(ch.text.size())};
            }
          }
          cut->stretches.push_back(stretch);
        }
        return true;
      },
      [&](const IndexBuilder::TableSink& sink) -> base::Result<IndexBuilder::Figures> {
        const IndexTables t = data.index.tables();
        auto [postings, starts] = data.index.PackedPostings();
        KELTO_TRY(sink(IndexBuilder::Table::kTerms, t.terms.All()));
        KELTO_TRY(sink(IndexBuilder::Table::kStems, t.stems.All()));
        KELTO_TRY(sink(IndexBuilder::Table::kStarts, starts));
        KELTO_TRY(sink(IndexBuilder::Table::kPostings, postings));
        KELTO_TRY(sink(IndexBuilder::Table::kLens, t.lens.All()));
        return IndexBuilder::Figures{data.index.version(), data.index.avg_len(), data.index.size()};
      },
      [&](size_t) { return data.meta; }, out));
  if (next != data.chunks.size()) {
    const StoredChunk& sc = data.chunks[next];
    return base::Errorf("passage {} of document {}: cannot be stored", sc.chunk.id, sc.doc);
  }
  return {};
}

base::Result<size_t> EncodeSnapshotCutting(const SnapshotData& data, const NextDocument& next,
                                           IndexBuilder& index, base::Sink& out) {
  size_t written = 0;
  KELTO_TRY(Encode(
      data.chunker_version, next,
      [&](const IndexBuilder::TableSink& sink) { return index.WriteTo(sink); },
      [&](size_t passages) {
        written = passages;
        Meta meta = data.meta;
        meta.chunks = static_cast<int>(passages);
        return meta;
      },
      out));
  return written;
}

// ---------------------------------------------------------------- reading

namespace {

// Whether this program reads files of format `version`.
bool Readable(uint32_t version) {
  return version >= static_cast<uint32_t>(kOldestSnapshotFormat) &&
         version <= static_cast<uint32_t>(kSnapshotFormatVersion);
}

base::UnexpectedError FormatMismatch(uint32_t stored) {
  return base::Errorf(
      "collection was written by a different KeltoVan (format {}); this one "
      "reads format {}",
      stored, kSnapshotFormatVersion);
}

// The sections of a file whose header has been checked, by tag.
base::Result<std::map<uint32_t, ByteRange>> ReadSections(const ByteRange& file) {
  if (file.size() < kHeaderSize + kTrailerSize) return base::Fail("not a collection snapshot");
  char trailer_bytes[kTrailerSize];
  if (!file.Read(file.size() - kTrailerSize, kTrailerSize, trailer_bytes)) {
    return base::Fail("the section table cannot be read");
  }
  std::string_view trailer(trailer_bytes, kTrailerSize);
  if (trailer.substr(16) != kEndMagic) return base::Fail("the section table is missing");
  auto table_at = Load<uint64_t>(trailer, 0);
  auto count = Load<uint32_t>(trailer, 8);
  uint64_t table_end = file.size() - kTrailerSize;
  if (count > kMaxSections || table_at < kHeaderSize || table_at > table_end ||
      table_end - table_at != uint64_t{count} * kEntrySize) {
    return base::Fail("the section table is damaged");
  }
  std::string scratch;
  std::string_view table = file.Get(table_at, count * kEntrySize, scratch);
  if (table.size() != count * kEntrySize) return base::Fail("the section table cannot be read");
  std::map<uint32_t, ByteRange> sections;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = i * kEntrySize;
    auto tag = Load<uint32_t>(table, e);
    auto offset = Load<uint64_t>(table, e + 8);
    auto length = Load<uint64_t>(table, e + 16);
    if (offset < kHeaderSize || offset > table_at || length > table_at - offset) {
      return base::Fail("a section lies outside the file");
    }
    if (!sections.emplace(tag, file.Sub(offset, length)).second) {
      return base::Fail("a section appears twice");
    }
  }
  return sections;
}

// A whole section holding one record, read from wherever it lies.
template <typename T>
base::Status ReadSection(const ByteRange& section, T* out, const std::string& where) {
  std::string scratch;
  std::string_view bytes = section.Get(0, section.size(), scratch);
  if (bytes.size() != section.size()) return base::Errorf("{}: cannot be read", where);
  return ReadSection(bytes, out, where);
}

// The format version a file declares, when it starts as a snapshot does:
// the one read of its header.
std::optional<uint32_t> DeclaredVersion(const ByteRange& file) {
  char header[kHeaderSize];
  if (!file.Read(0, kHeaderSize, header)) return std::nullopt;
  std::string_view h(header, kHeaderSize);
  if (h.substr(0, 8) != kMagic) return std::nullopt;
  return Load<uint32_t>(h, 8);
}

}  // namespace

base::Result<Snapshot> Snapshot::Decode(std::shared_ptr<const void> owner, std::string_view bytes) {
  const ByteRange file(bytes);
  const std::optional<uint32_t> version = DeclaredVersion(file);
  if (version && !Readable(*version)) return FormatMismatch(*version);
  if (!version) return base::Fail("not a collection snapshot");
  return DecodeSections(std::move(owner), file, static_cast<int>(*version));
}

base::Result<Snapshot> Snapshot::DecodeSections(std::shared_ptr<const void> owner,
                                                const ByteRange& file, int version) {
  KELTO_TRY_ASSIGN(auto sections, ReadSections(file));
  auto section = [&](uint32_t tag) -> std::optional<ByteRange> {
    auto it = sections.find(tag);
    if (it == sections.end()) return std::nullopt;
    return it->second;
  };
  auto head_bytes = section(kHead);
  auto docs_bytes = section(kDocs);
  auto chunks = section(kChunks);
  auto text = section(kText);
  // The first format keeps units in a section of their own, later ones
  // among the texts.
  auto units = version == 1 ? section(kUnits) : text;
  if (!head_bytes || !docs_bytes || !units || !chunks || !text) {
    return base::Fail("a section is missing");
  }

  Snapshot s;
  s.format_version = version;
  Head head;
  KELTO_TRY(ReadSection(*head_bytes, &head, "header"));
  s.chunker_version = head.chunker_version;
  s.meta = std::move(head.meta);

  std::vector<DocEntry> entries;
  KELTO_TRY(ReadSection(*docs_bytes, &entries, "documents"));
  s.docs.reserve(entries.size());
  for (auto& e : entries) {
    if (e.units_at < 0 || e.units_size < 0 || static_cast<uint64_t>(e.units_at) > units->size() ||
        static_cast<uint64_t>(e.units_size) > units->size() - static_cast<uint64_t>(e.units_at)) {
      return base::Errorf("document {}: its units lie outside the file", e.record.id);
    }
    s.unit_ranges_.emplace_back(e.units_at, e.units_size);
    s.docs.push_back(std::move(e.record));
  }

  // Passage records are checked one by one as they are read, so opening a
  // large collection reads none of them.
  if (chunks->size() % kChunkRecordSize != 0) return base::Fail("the passage table is cut short");
  s.owner_ = owner;
  s.chunk_table_ = *chunks;
  s.chunk_text_ = *text;
  s.units_ = *units;

  // A snapshot without an index gets an empty one of the current version.
  if (auto terms = section(kTerms)) {
    auto index_bytes = section(kIndex);
    auto stems = section(kStems);
    auto starts = section(kStarts);
    auto postings = section(kPostings);
    auto lens = section(kLens);
    if (!index_bytes || !stems || !starts || !postings || !lens) {
      return base::Fail("an index section is missing");
    }
    IndexHead ih;
    KELTO_TRY(ReadSection(*index_bytes, &ih, "index"));
    KELTO_TRY_ASSIGN(
        s.index, Index::FromTables(owner, {*terms, *stems, *starts, *postings, *lens}, ih.version,
                                   ih.avg_len, s.chunk_count(),
                                   version == 1 ? PostingsForm::kFixed : PostingsForm::kPacked));
  }
  return s;
}

base::Result<Snapshot> Snapshot::Open(const std::string& generation_dir) {
  KELTO_TRY_ASSIGN(platform::RandomAccessFile file, platform::RandomAccessFile::Open(base::JoinPath(
                                                        generation_dir, kSnapshotFileName)));
  const uint64_t size = file.size();
  ByteRange bytes(std::make_shared<platform::RandomAccessFile>(std::move(file)), 0, size);
  // Another format's file is named as such, not as damaged.
  const std::optional<uint32_t> version = DeclaredVersion(bytes);
  if (version && !Readable(*version)) return FormatMismatch(*version);
  base::Result<Snapshot> s = base::Fail("not a collection snapshot");
  if (version) s = DecodeSections(nullptr, bytes, static_cast<int>(*version));
  if (!s) {
    return base::Unexpected(
        base::Error(generation_dir + ": damaged snapshot: " + s.error().message(), s.error().code(),
                    std::string(kDamaged)));
  }
  s->where_ = generation_dir;
  return s;
}

namespace {

// Copies bytes [at, at + n) of `range` into `out`.
bool ReadText(const ByteRange& range, uint64_t at, uint64_t n, std::string* out) {
  out->resize(n);
  return range.Read(at, n, out->data());
}

// Reads the heading path of `len` bytes whose last node's record lies at
// `at` in `range` (see PutNode), walking to its first node, one read a
// node; false when it cannot be read or its nodes do not make that path.
bool ReadHeading(const ByteRange& range, uint64_t at, uint32_t len, std::string* out) {
  out->assign(len, '\0');
  if (len == 0) return true;
  constexpr std::string_view join = PackedUnits::kHeadingJoin;
  size_t end = len;  // the path is filled in from its end
  std::string record;
  for (;;) {
    if (at >= range.size()) return false;
    const uint64_t n = std::min<uint64_t>(2 * kMaxVarintBytes + end, range.size() - at);
    if (!ReadText(range, at, n, &record)) return false;
    size_t pos = 0;
    uint64_t distance, part;
    if (!ReadVarint(record, &pos, &distance) || !ReadVarint(record, &pos, &part) || part > end ||
        part > record.size() - pos) {
      return false;
    }
    end -= static_cast<size_t>(part);
    std::memcpy(out->data() + end, record.data() + pos, static_cast<size_t>(part));
    if (distance == 0) return end == 0;
    if (end < join.size() || distance > at) return false;
    end -= join.size();
    std::memcpy(out->data() + end, join.data(), join.size());
    at -= distance;
  }
}

}  // namespace

base::Result<StoredChunk> Snapshot::ChunkAt(size_t i) const {
  auto damaged = [&](std::string_view what) {
    return base::Unexpected(Damaged(base::Error(fmt::format("passage {}: {}", i, what))));
  };
  if (i >= chunk_count()) {
    return base::Errorf(base::Code::kNotFound, "passage {}: no such passage", i);
  }
  char record[kChunkRecordSize];
  if (!chunk_table_.Read(i * kChunkRecordSize, kChunkRecordSize, record)) {
    return damaged("its record cannot be read");
  }
  std::string_view r(record, kChunkRecordSize);
  auto text_at = Load<uint64_t>(r, kTextAt);
  auto text_len = Load<uint32_t>(r, kTextLenAt);
  auto heading_at = Load<uint64_t>(r, kHeadingAt);
  auto heading_len = Load<uint32_t>(r, kHeadingLenAt);
  const uint64_t text_size = chunk_text_.size();
  // A heading path of format 3 is made of node records of 2 bytes or more
  // in the text section, each giving its part and a join of 5 bytes: it is
  // never 4 times as long as the section.
  bool ok =
      Load<uint32_t>(r, kDocAt) < docs.size() && Load<int32_t>(r, kUnitAt) >= 0 &&
      Load<int32_t>(r, kFirstAt) >= 0 && Load<int32_t>(r, kLastAt) >= Load<int32_t>(r, kFirstAt) &&
      text_at <= text_size && text_len <= text_size - text_at && heading_at <= text_size &&
      (format_version >= 3 ? heading_len / 4 <= text_size : heading_len <= text_size - heading_at);
  if (!ok) return damaged("bad record");
  docs::Chunk ch;
  // Format 2 mostly stored a passage's heading just before its text: one
  // read then serves both.
  constexpr uint64_t kNear = 512;
  if (format_version >= 3) {
    if (!ReadText(chunk_text_, text_at, text_len, &ch.text)) {
      return damaged("its text cannot be read");
    }
    if (!ReadHeading(chunk_text_, heading_at, heading_len, &ch.locator.heading)) {
      return damaged("its heading cannot be read");
    }
  } else if (!chunk_text_.in_memory() && heading_at + heading_len <= text_at &&
             text_at - heading_at <= kNear) {
    std::string span;
    if (!ReadText(chunk_text_, heading_at, (text_at - heading_at) + uint64_t{text_len}, &span)) {
      return damaged("its text cannot be read");
    }
    ch.locator.heading = span.substr(0, heading_len);
    ch.text = span.substr(text_at - heading_at);
  } else if (!ReadText(chunk_text_, heading_at, heading_len, &ch.locator.heading) ||
             !ReadText(chunk_text_, text_at, text_len, &ch.text)) {
    return damaged("its text cannot be read");
  }
  StoredChunk sc;
  sc.doc = docs[Load<uint32_t>(r, kDocAt)].id;
  ch.id = "c_" + base::HexEncode(r.substr(kIdAt, kIdBytes));
  ch.unit = Load<int32_t>(r, kUnitAt);
  ch.locator.page = Load<int32_t>(r, kPageAt);
  ch.locator.start_line = Load<int32_t>(r, kStartLineAt);
  ch.locator.end_line = Load<int32_t>(r, kEndLineAt);
  ch.first = Load<int32_t>(r, kFirstAt);
  ch.last = Load<int32_t>(r, kLastAt);
  sc.chunk = std::move(ch);
  return sc;
}

base::Error Snapshot::Damaged(const base::Error& cause) const {
  return base::Error(
      (where_.empty() ? "damaged snapshot: " : where_ + ": damaged snapshot: ") + cause.message(),
      cause.code(), std::string(kDamaged));
}

const DocRecord* Snapshot::Doc(std::string_view id) const {
  for (const auto& d : docs) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

namespace {

// Reads the numbers AppendVarint and PutSigned write, never past the end.
class VarReader {
 public:
  explicit VarReader(std::string_view s) : s_(s) {}
  bool Get(uint64_t* v) { return ReadVarint(s_, &at_, v); }
  // A number of at most `max`.
  bool Get(uint64_t max, uint64_t* v) { return Get(v) && *v <= max; }
  bool GetInt(int32_t* v) {
    uint64_t z;
    if (!Get(&z)) return false;
    const int64_t n = static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    *v = static_cast<int32_t>(n);
    return true;
  }
  bool Take(uint64_t n, std::string_view* out) {
    if (n > s_.size() - at_) return false;
    *out = s_.substr(at_, n);
    at_ += n;
    return true;
  }
  size_t left() const { return s_.size() - at_; }
  size_t at() const { return at_; }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

// Decodes the units record `rec` of a document (see PutUnits), whose lines
// lie in `text`, as format `version` writes it.
base::Result<PackedUnits> DecodeUnits(std::string_view rec, const ByteRange& text, int version) {
  VarReader r(rec);
  uint64_t lines_at, count;
  if (!r.Get(&lines_at) || !r.Get(r.left(), &count)) return base::Fail("cut short");
  std::vector<uint32_t> lens(count);
  uint64_t bytes = 0;
  for (auto& len : lens) {
    uint64_t n;
    if (!r.Get(std::numeric_limits<uint32_t>::max() - 1, &n)) return base::Fail("cut short");
    len = static_cast<uint32_t>(n);
    bytes += n + 1;
  }
  if (lines_at > text.size() || bytes > text.size() - lines_at || bytes > (uint64_t{1} << 32)) {
    return base::Fail("its lines lie outside the file");
  }
  std::string scratch;
  const std::string_view all = text.Get(lines_at, static_cast<size_t>(bytes), scratch);
  if (all.size() != bytes) return base::Fail("its lines cannot be read");
  PackedUnits units;
  units.Reserve(static_cast<size_t>(bytes), static_cast<size_t>(count));
  size_t at = 0;
  for (uint32_t len : lens) {
    if (all[at + len] != '\n') return base::Fail("a line does not end");
    units.AppendLine(all.substr(at, len));
    at += len + 1;
  }
  // The heading nodes, and where each one's record lies in `rec`.
  std::vector<uint64_t> node_at;
  if (version >= 3) {
    uint64_t nnodes;
    if (!r.Get(r.left(), &nnodes)) return base::Fail("cut short");
    node_at.reserve(static_cast<size_t>(nnodes));
    for (uint64_t n = 0; n < nnodes; ++n) {
      const uint64_t at = r.at();
      uint64_t distance, len;
      std::string_view part;
      if (!r.Get(&distance) || !r.Get(&len) || !r.Take(len, &part)) {
        return base::Fail("cut short");
      }
      uint32_t parent = PackedUnits::kNoHeading;
      if (distance != 0) {
        auto it = std::lower_bound(node_at.begin(), node_at.end(), at - std::min(distance, at));
        if (distance > at || it == node_at.end() || *it != at - distance) {
          return base::Fail("a heading's parent is no heading");
        }
        parent = static_cast<uint32_t>(it - node_at.begin());
      }
      node_at.push_back(at);
      units.AddNode(parent, part);
    }
  }
  uint64_t nunits;
  if (!r.Get(r.left(), &nunits)) return base::Fail("cut short");
  Locator locator;
  std::vector<std::string> flags;
  uint32_t node = PackedUnits::kNoHeading;
  for (uint64_t u = 0; u < nunits; ++u) {
    uint64_t first, lines, heading, nflags;
    if (!r.GetInt(&locator.page) || !r.GetInt(&locator.start_line) ||
        !r.GetInt(&locator.end_line) || !r.Get(count, &first) || !r.Get(count - first, &lines) ||
        !r.Get(&heading)) {
      return base::Fail("cut short");
    }
    if (version >= 3) {
      if (heading > node_at.size()) return base::Fail("a unit's heading is no heading");
      node = heading == 0 ? PackedUnits::kNoHeading : static_cast<uint32_t>(heading - 1);
    } else {
      if (heading == 0 && u == 0) return base::Fail("the first unit has no heading of its own");
      std::string_view h;
      if (heading != 0) {
        if (!r.Take(heading - 1, &h)) return base::Fail("cut short");
        locator.heading.assign(h);
      }
    }
    if (!r.Get(r.left(), &nflags)) return base::Fail("cut short");
    flags.clear();
    for (uint64_t f = 0; f < nflags; ++f) {
      uint64_t n;
      std::string_view flag;
      if (!r.Get(&n) || !r.Take(n, &flag)) return base::Fail("cut short");
      flags.emplace_back(flag);
    }
    if (version >= 3) {
      units.AddUnitAt(locator, static_cast<size_t>(first), static_cast<size_t>(lines), node, flags);
    } else {
      units.AddUnit(locator, static_cast<size_t>(first), static_cast<size_t>(lines), flags);
    }
  }
  if (r.left() != 0) return base::Fail("extra bytes after the units");
  return units;
}

}  // namespace

base::Result<PackedUnits> Snapshot::Packed(size_t i) const {
  if (i >= unit_ranges_.size()) return base::Errorf("document {}: no such document", i);
  if (format_version == 1) {
    KELTO_TRY_ASSIGN(std::vector<Unit> units, Units(i));
    return PackedUnits(units);
  }
  auto [at, size] = unit_ranges_[i];
  const std::string where = "documents[" + std::to_string(i) + "].units";
  std::string scratch;
  const std::string_view rec = units_.Get(at, size, scratch);
  if (rec.size() != size) return base::Unexpected(Damaged(base::Error(where + ": cannot be read")));
  auto units = DecodeUnits(rec, units_, format_version);
  if (!units) return base::Unexpected(Damaged(base::Wrap(units.error(), where).error()));
  return units;
}

base::Result<std::vector<Unit>> Snapshot::Units(size_t i) const {
  if (i >= unit_ranges_.size()) return base::Errorf("document {}: no such document", i);
  if (format_version != 1) {
    KELTO_TRY_ASSIGN(PackedUnits units, Packed(i));
    return units.Unpack();
  }
  auto [at, size] = unit_ranges_[i];
  std::vector<Unit> units;
  auto st = ReadSection(units_.Sub(at, size), &units, "documents[" + std::to_string(i) + "].units");
  if (!st) return base::Unexpected(Damaged(st.error()));
  return units;
}

}  // namespace kelto::docs
