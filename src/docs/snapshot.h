#pragma once

// One stored generation of a collection: its header, its documents, their
// passages and the index over them, and the file that holds them.
//
// The file is a set of sections found through a table at its end: small
// self-describing records (the header, the document records, each
// document's units) and flat tables (the passages, their texts and the
// index). A loaded Snapshot keeps the file open and reads the records it
// needs whole but the tables only in the parts asked for, so opening one
// and searching it copies a few blocks of a large collection into memory
// it already uses, rather than mapping the file and paying a page fault
// per place looked at; the units of documents are decoded only when asked
// for (by a change that rebuilds the collection).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/io.h"
#include "base/time.h"
#include "docs/byte_range.h"
#include "docs/chunk.h"
#include "docs/document.h"
#include "docs/index.h"
#include "docs/packed.h"

namespace kelto::docs {

// The snapshot file inside a generation folder.
inline constexpr std::string_view kSnapshotFileName = "snapshot.gob";

// The reason of an error about stored collection data that cannot be read:
// a damaged snapshot file, a damaged CURRENT, a missing generation.
inline constexpr std::string_view kDamaged = "COLLECTION_DAMAGED";

// The versions this program writes, and the oldest format it reads.
inline constexpr int kSnapshotFormatVersion = 3;
inline constexpr int kOldestSnapshotFormat = 1;
inline constexpr int kChunkerVersion = 1;

// A collection's header, also stored as meta.json beside each generation.
struct Meta {
  std::string id;
  std::string name;    // the name given at creation, cleaned
  base::Time created;  // UTC
  base::Time updated;  // time of the last change, UTC
  int generation = 0;  // the generation that holds this header, from 1
  int documents = 0;   // number of documents
  int chunks = 0;      // number of passages

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("created", created, base::kUtc);
    v("updated", updated, base::kUtc);
    v("generation", generation);
    v("documents", documents);
    v("chunks", chunks);
  }
};

// One stored document (its units are kept apart, see Snapshot::Units).
struct DocRecord {
  std::string id;      // "doc_" identifier, new for every import
  std::string name;    // display name
  std::string title;   // see DocTitle; may be empty
  std::string format;  // "pdf", "text" or "markdown"
  std::string digest;  // SHA-256 of the file, "sha256:<hex>"
  int64_t bytes = 0;   // file size
  int parser_version = 0;
  int pages = 0;                 // units that have a page
  int lines = 0;                 // the largest end line among units without a page
  std::vector<int> empty_pages;  // pages without a text layer
  std::vector<std::string> warnings;
  base::Time added;  // import time, UTC

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("title", title, base::kOmitEmpty);
    v("format", format);
    v("digest", digest);
    v("bytes", bytes);
    v("parserVersion", parser_version);
    v("pages", pages, base::kOmitEmpty);
    v("lines", lines, base::kOmitEmpty);
    v("emptyPages", empty_pages, base::kOmitEmpty);
    v("warnings", warnings, base::kOmitEmpty);
    v("added", added, base::kUtc);
  }
};

// A document record with its parsed units, as a change holds it.
struct StoredDocument {
  DocRecord record;
  PackedUnits units;
};

// A passage of a collection: the document it comes from and the passage.
struct StoredChunk {
  std::string doc;  // the document's ID
  Chunk chunk;
};

// What a generation holds, in the form a change builds before writing it.
struct SnapshotData {
  int format_version = kSnapshotFormatVersion;
  int chunker_version = kChunkerVersion;
  Meta meta;
  std::vector<StoredDocument> docs;  // in import order
  std::vector<StoredChunk> chunks;   // grouped by document in docs order
  Index index;                       // passage numbers are positions in chunks
};

// One loaded generation. Copies share the open file; all reads are safe
// from any number of threads.
class Snapshot {
 public:
  int format_version = kSnapshotFormatVersion;
  int chunker_version = kChunkerVersion;
  Meta meta;
  std::vector<DocRecord> docs;  // in import order
  Index index;                  // passage numbers are positions in the passages

  // The number of passages.
  size_t chunk_count() const { return chunk_table_.size() / kChunkRecordSize; }
  // Passage `i`. Its record is checked as it is read: a damaged record or a
  // failed read fails with "<generation folder>: damaged snapshot: passage
  // <i>: <cause>", a position out of range with code kNotFound.
  base::Result<StoredChunk> ChunkAt(size_t i) const;
  // "<generation folder>: damaged snapshot: <cause>", for what is found
  // damaged while reading; its reason is kDamaged.
  base::Error Damaged(const base::Error& cause) const;
  // The record of the document with this ID, or null.
  const DocRecord* Doc(std::string_view id) const;
  // Whether the passages or the index were made by another version and a
  // reindex would rebuild them.
  bool NeedsReindex() const {
    return chunker_version != kChunkerVersion || index.version() != Index::kVersion;
  }
  // The parsed units of docs[i], decoded from the file. Fails with the cause
  // when they are damaged.
  base::Result<std::vector<Unit>> Units(size_t i) const;
  // The same, packed.
  base::Result<PackedUnits> Packed(size_t i) const;

  // Reads a snapshot file's bytes, which `owner` keeps alive. The section
  // table, the header and the document records are checked whole; passages,
  // units and the index are checked as they are read. Fails with the first
  // problem found; the caller adds which file it was.
  static base::Result<Snapshot> Decode(std::shared_ptr<const void> owner, std::string_view bytes);
  // Opens and decodes the snapshot file of a generation folder; the open
  // file stays readable after the folder is removed. Bytes that
  // do not decode fail with "<folder>: damaged snapshot: <cause>" (reason
  // kDamaged); a file of
  // another format version with "collection was written by a different
  // KeltoVan (format N); this one reads format 1". Open errors are passed
  // on unchanged.
  static base::Result<Snapshot> Open(const std::string& generation_dir);

  static constexpr size_t kChunkRecordSize = 64;

 private:
  // Decodes a file whose header names this format, from its sections on.
  static base::Result<Snapshot> DecodeSections(std::shared_ptr<const void> owner,
                                               const ByteRange& file, int version);

  std::shared_ptr<const void> owner_;  // bytes in memory, for Decode
  std::string where_;                  // the generation folder, for messages
  ByteRange chunk_table_;
  ByteRange chunk_text_;
  ByteRange units_;
  std::vector<std::pair<uint64_t, uint64_t>> unit_ranges_;  // per document, in units_
};

// Writes a generation's snapshot file to `out` (not closed), always in the
// current format. data.chunks must be grouped by document in docs order.
base::Status EncodeSnapshot(const SnapshotData& data, base::Sink& out);

// One document of a generation being written: its record and units, and
// its passages with, for each, where its text lies in units->buffer() when
// it is a stretch of it (the text is then not read and may be empty), else
// a Stretch of kNoStretch (see ChunkUnits). With `unit_headings`, every
// passage's heading is its unit's and its locator's heading is not read,
// as ChunkUnits gives them with stretches.
struct CutDocument {
  const DocRecord* record = nullptr;
  const PackedUnits* units = nullptr;
  std::vector<Chunk> chunks;
  std::vector<Stretch> stretches;
  bool unit_headings = false;
};

// Gives the next document of a generation being written, or false after
// the last. What the record and units point to stays as it is until the
// next call.
using NextDocument = std::function<base::Result<bool>(CutDocument* doc)>;

// Writes a generation's snapshot file one document at a time, as `next`
// gives them, rather than from documents and passages held whole: each is
// written and let go before the next is asked for. `index`, to which the
// caller adds the passages, is written out once the last document has been
// given. data.docs, data.chunks and data.index are not read, and data.meta
// only after the last document, so `next` may complete it; the header's
// passage count is the number written, which is returned.
base::Result<size_t> EncodeSnapshotCutting(const SnapshotData& data, const NextDocument& next,
                                           IndexBuilder& index, base::Sink& out);

}  // namespace kelto::docs
