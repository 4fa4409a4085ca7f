#include "docs/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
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

#include "base/path.h"
#include "base/strings.h"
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

// Writes sections through a buffer and keeps the section table.
class SectionWriter {
 public:
  explicit SectionWriter(base::Sink& out) : out_(out) {}

  base::Status Put(std::string_view bytes) {
    pos_ += bytes.size();
    if (bytes.size() >= kBuffer) {
      KELTO_TRY(Flush());
      return out_.Write(bytes);
    }
    buf_.append(bytes);
    if (buf_.size() >= kBuffer) return Flush();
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
    return Flush();
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  base::Status Flush() {
    if (buf_.empty()) return {};
    KELTO_TRY(out_.Write(buf_));
    buf_.clear();
    return {};
  }
  struct Entry {
    uint32_t tag;
    uint64_t offset;
    uint64_t length;
  };
  base::Sink& out_;
  std::string buf_;
  uint64_t pos_ = 0;
  uint32_t tag_ = 0;
  uint64_t start_ = 0;
  std::vector<Entry> table_;
};

}  // namespace

namespace {

// The passages of a generation being written, a batch at a time, grouped
// by document in docs order; an empty batch when all have been given.
using PassageBatches = std::function<base::Result<std::span<const StoredChunk>>()>;

// Writes a generation: its units and document records, then the passages
// as `next` gives them with the index `finish` makes once the last is
// written, and the header (`head`, given the number of passages) last, so
// that nothing has to be counted before it is written. The reader finds
// every section through the table at the end.
base::Status Encode(const SnapshotData& data, const PassageBatches& next,
                    const std::function<Index()>& finish,
                    const std::function<Meta(size_t passages)>& head, base::Sink& out) {
  SectionWriter w(out);
  std::string header(kMagic);
  Append<uint32_t>(&header, static_cast<uint32_t>(data.format_version));
  Append<uint32_t>(&header, 0);
  KELTO_TRY(w.Put(header));

  std::string rec;
  std::vector<DocEntry> entries;
  entries.reserve(data.docs.size());
  w.Begin(kUnits);
  for (const auto& d : data.docs) {
    rec.clear();
    // The list of units, one record each, as PutValue writes a list.
    rec.push_back(kList);
    Append<uint32_t>(&rec, static_cast<uint32_t>(d.units.size()));
    for (size_t u = 0; u < d.units.size(); ++u) PutValue(&rec, d.units.At(u));
    entries.push_back(
        {d.record, static_cast<int64_t>(w.section_pos()), static_cast<int64_t>(rec.size())});
    KELTO_TRY(w.Put(rec));
  }
  w.End();
  rec.clear();
  PutValue(&rec, entries);
  entries.clear();
  KELTO_TRY(w.Section(kDocs, rec));
  rec.clear();
  rec.shrink_to_fit();

  std::map<std::string_view, uint32_t> doc_at;
  for (size_t i = 0; i < data.docs.size(); ++i) {
    doc_at.emplace(data.docs[i].record.id, static_cast<uint32_t>(i));
  }
  std::string table;
  size_t passages = 0;
  w.Begin(kText);
  std::string last_heading;
  uint64_t last_heading_at = 0;
  bool have_heading = false;
  while (true) {
    KELTO_TRY_ASSIGN(std::span<const StoredChunk> batch, next());
    if (batch.empty()) break;
    table.resize(table.size() + batch.size() * Snapshot::kChunkRecordSize);
    for (const StoredChunk& sc : batch) {
      const Chunk& ch = sc.chunk;
      auto doc = doc_at.find(sc.doc);
      auto id = ch.id.starts_with("c_") ? base::HexDecode(std::string_view(ch.id).substr(2))
                                        : std::nullopt;
      if (doc == doc_at.end() || !id || id->size() != kIdBytes) {
        return base::Errorf("passage {} of document {}: cannot be stored", ch.id, sc.doc);
      }
      // Neighbouring passages of one section share their heading.
      if (!have_heading || ch.locator.heading != last_heading) {
        last_heading_at = w.section_pos();
        last_heading = ch.locator.heading;
        have_heading = true;
        KELTO_TRY(w.Put(ch.locator.heading));
      }
      uint64_t text_at = w.section_pos();
      KELTO_TRY(w.Put(ch.text));
      char* r = table.data() + passages * Snapshot::kChunkRecordSize;
      Store<uint32_t>(r + kDocAt, doc->second);
      Store<int32_t>(r + kUnitAt, ch.unit);
      Store<int32_t>(r + kPageAt, ch.locator.page);
      Store<int32_t>(r + kStartLineAt, ch.locator.start_line);
      Store<int32_t>(r + kEndLineAt, ch.locator.end_line);
      Store<int32_t>(r + kFirstAt, ch.first);
      Store<int32_t>(r + kLastAt, ch.last);
      Store<uint32_t>(r + kTextLenAt, static_cast<uint32_t>(ch.text.size()));
      Store<uint64_t>(r + kTextAt, text_at);
      Store<uint64_t>(r + kHeadingAt, last_heading_at);
      Store<uint32_t>(r + kHeadingLenAt, static_cast<uint32_t>(ch.locator.heading.size()));
      std::memcpy(r + kIdAt, id->data(), kIdBytes);
      ++passages;
    }
  }
  w.End();
  KELTO_TRY(w.Section(kChunks, table));
  table.clear();
  table.shrink_to_fit();

  const Index index = finish();
  rec.clear();
  PutValue(&rec, IndexHead{index.version(), index.avg_len()});
  KELTO_TRY(w.Section(kIndex, rec));
  IndexTables t = index.tables();
  KELTO_TRY(w.Section(kTerms, t.terms.All()));
  KELTO_TRY(w.Section(kStems, t.stems.All()));
  KELTO_TRY(w.Section(kStarts, t.starts.All()));
  KELTO_TRY(w.Section(kPostings, t.postings.All()));
  KELTO_TRY(w.Section(kLens, t.lens.All()));

  rec.clear();
  PutValue(&rec, Head{data.chunker_version, head(passages)});
  KELTO_TRY(w.Section(kHead, rec));
  return w.Finish();
}

}  // namespace

base::Status EncodeSnapshot(const SnapshotData& data, base::Sink& out) {
  bool given = false;
  return Encode(
      data,
      [&]() -> base::Result<std::span<const StoredChunk>> {
        if (given) return std::span<const StoredChunk>();
        given = true;
        return std::span<const StoredChunk>(data.chunks);
      },
      [&] { return data.index; }, [&](size_t) { return data.meta; }, out);
}

base::Result<size_t> EncodeSnapshotCutting(const SnapshotData& data, const CutPassages& cut,
                                           const std::function<Index()>& index, base::Sink& out) {
  size_t doc = 0;
  size_t written = 0;
  std::vector<StoredChunk> batch;
  KELTO_TRY(Encode(
      data,
      [&]() -> base::Result<std::span<const StoredChunk>> {
        batch.clear();
        // A document without passages gives an empty batch: go on to the next.
        while (batch.empty() && doc < data.docs.size()) {
          KELTO_TRY_ASSIGN(std::vector<Chunk> chunks, cut(doc));
          batch.reserve(chunks.size());
          for (auto& ch : chunks) batch.push_back({data.docs[doc].record.id, std::move(ch)});
          ++doc;
        }
        return std::span<const StoredChunk>(batch);
      },
      index,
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
  if (version && *version != kSnapshotFormatVersion) return FormatMismatch(*version);
  if (!version) return base::Fail("not a collection snapshot");
  return DecodeSections(std::move(owner), file);
}

base::Result<Snapshot> Snapshot::DecodeSections(std::shared_ptr<const void> owner,
                                                const ByteRange& file) {
  KELTO_TRY_ASSIGN(auto sections, ReadSections(file));
  auto section = [&](uint32_t tag) -> std::optional<ByteRange> {
    auto it = sections.find(tag);
    if (it == sections.end()) return std::nullopt;
    return it->second;
  };
  auto head_bytes = section(kHead);
  auto docs_bytes = section(kDocs);
  auto units = section(kUnits);
  auto chunks = section(kChunks);
  auto text = section(kText);
  if (!head_bytes || !docs_bytes || !units || !chunks || !text) {
    return base::Fail("a section is missing");
  }

  Snapshot s;
  s.format_version = kSnapshotFormatVersion;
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
    KELTO_TRY_ASSIGN(s.index, Index::FromTables(owner, {*terms, *stems, *starts, *postings, *lens},
                                                ih.version, ih.avg_len, s.chunk_count()));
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
  if (version && *version != kSnapshotFormatVersion) return FormatMismatch(*version);
  base::Result<Snapshot> s = base::Fail("not a collection snapshot");
  if (version) s = DecodeSections(nullptr, bytes);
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
  bool ok = Load<uint32_t>(r, kDocAt) < docs.size() && Load<int32_t>(r, kUnitAt) >= 0 &&
            Load<int32_t>(r, kFirstAt) >= 0 &&
            Load<int32_t>(r, kLastAt) >= Load<int32_t>(r, kFirstAt) && text_at <= text_size &&
            text_len <= text_size - text_at && heading_at <= text_size &&
            heading_len <= text_size - heading_at;
  if (!ok) return damaged("bad record");
  docs::Chunk ch;
  // A passage's heading is mostly stored just before its text: one read
  // then serves both.
  constexpr uint64_t kNear = 512;
  if (!chunk_text_.in_memory() && heading_at + heading_len <= text_at &&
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

base::Result<std::vector<Unit>> Snapshot::Units(size_t i) const {
  if (i >= unit_ranges_.size()) return base::Errorf("document {}: no such document", i);
  auto [at, size] = unit_ranges_[i];
  std::vector<Unit> units;
  auto st = ReadSection(units_.Sub(at, size), &units, "documents[" + std::to_string(i) + "].units");
  if (!st) return base::Unexpected(Damaged(st.error()));
  return units;
}

}  // namespace kelto::docs
