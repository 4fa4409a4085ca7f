#pragma once

// Document collections on disk. A collection is a folder of numbered
// generations; each change rebuilds every passage and the index and writes
// a complete new generation beside the current one, which a single atomic
// replacement of the file CURRENT then makes visible. Readers take no lock
// and never see a half-written collection; changes and deletions of one
// collection are serialised by a lock on its file lock.pid.
//
//   <root>/col_<16 hex>/CURRENT              "gen-NNNNNN\n", the current generation
//   <root>/col_<16 hex>/gen-NNNNNN/snapshot.gob   the whole generation
//   <root>/col_<16 hex>/gen-NNNNNN/meta.json      its Meta
//   <root>/col_<16 hex>/lock.pid             exists while a change runs
//   <root>/col_<16 hex>/.staging-<random>/   a generation being written
//   <root>/col_<16 hex>/.CURRENT.<random>    CURRENT being replaced
//   <root>/.deleted-<id>-<base-36 ns>/       a collection being deleted
//
// Folders are made with mode 0700 and files with 0600. At most two
// generations remain after a change: the new one and the one before it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "docs/chunk.h"
#include "docs/document.h"
#include "docs/packed.h"
#include "docs/snapshot.h"

namespace kelto::docs {

// What one collection may hold.
struct CollectionLimits {
  int documents = 0;            // most documents
  int64_t extracted_bytes = 0;  // most text, measured with UnitBytes
};

// 100 documents and 200 MiB of text.
constexpr CollectionLimits DefaultCollectionLimits() { return {100, 209'715'200}; }

// What Import did.
struct ImportResult {
  std::vector<DocRecord> added;
  std::vector<std::string> duplicates;  // display names of files already stored
  Meta meta;                            // the collection after the import

  template <typename V>
  void Fields(V& v) {
    v("added", added);
    v("duplicates", duplicates, base::kOmitEmpty);
    v("collection", meta);
  }
};

// What adding one file to a collection came to: a row of the list that
// `docs add --json` prints, and what the studio reads from it.
struct AddResult {
  std::string file;      // the file's display name
  std::string status;    // "added", "duplicate" or "failed"
  std::string document;  // the new document's ID, when added
  int64_t pages = 0;     // PDFs
  int64_t lines = 0;     // text and Markdown
  std::string code;      // why it failed (CodeOf), when it did
  std::string error;
  std::vector<std::string> warnings;

  template <typename V>
  void Fields(V& v) {
    v("file", file);
    v("status", status);
    v("documentId", document, base::kOmitEmpty);
    v("pages", pages, base::kOmitEmpty);
    v("lines", lines, base::kOmitEmpty);
    v("code", code, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
    v("warnings", warnings, base::kOmitEmpty);
  }
};

// What Reindex rebuilt a collection from.
struct Reindexed {
  // The generation whose documents were read.
  int64_t from_generation = 0;
  // Why the current generation could not be read, when the documents came
  // from an older one; empty when the current one was read.
  std::string damage;
};

// Whether `id` is a collection identifier: "col_" and 16 lower-case hex
// digits.
bool IsCollectionID(std::string_view id);

// The title of a document from its units: the first non-blank line without
// leading "#"s, joined with the line after it when the title ends with ",",
// "—", "-" or ":", or when that line is short (1 to 3 words) and neither
// ends with "." nor starts with "#"; cut to 120 characters. Empty without
// a non-blank line.
std::string DocTitle(const PackedUnits& units);

// The text a collection indexes for a passage of a document titled
// `title`: the title, then " › " and the passage's heading when it has one,
// then a line feed and the passage's text. Titles and heading paths so
// count as words of every passage under them.
void IndexedText(std::string_view title, const Chunk& chunk, std::string* out);

// The collections under one folder. Errors about an unknown or malformed
// collection ID, or an unknown document, carry code kNotFound. The store
// keeps no state in memory besides its settings; every operation works on
// the files, so several stores and processes may share a root.
class Store {
 public:
  // A store over `root` with the default limits and the system clock.
  explicit Store(std::string root);

  std::string root;
  CollectionLimits limits = DefaultCollectionLimits();
  std::function<base::Time()> now;

  // Creates an empty collection (generation 1). The name is cleaned like a
  // file's display name and trimmed; an empty result, or "document", fails
  // with "a collection needs a name". Creates the root when missing.
  base::Result<Meta> Create(std::string_view name) const;

  // Every readable collection, sorted by name and then ID. A missing root
  // gives none; a damaged collection is left out.
  base::Result<std::vector<Meta>> List() const;

  // The current generation of a collection. A generation removed by a
  // concurrent change is followed to its successor. A missing CURRENT gives
  // "collection <id>: not found"; a damaged CURRENT, a missing or damaged
  // current generation, or one holding another collection's data fails
  // with reason kDamaged and a message naming the collection ("collection
  // <id> is damaged: <cause>").
  base::Result<docs::Snapshot> Snapshot(std::string_view id) const;

  // The header of a collection for people to recognise it by: the
  // meta.json of the current generation or, when that cannot be read, of
  // the newest generation whose meta.json can; nullopt when none can.
  // Needs no readable snapshot. A missing collection folder gives
  // "collection <id>: not found".
  base::Result<std::optional<Meta>> Describe(std::string_view id) const;

  // The documents an import adds, read while the new generation is written.
  struct DocumentFeed {
    size_t count = 0;
    // Reads document i, for each i below count; nothing when it is not to
    // be added (the caller keeps why). Runs on a few threads at once, a
    // few documents ahead of the one being written.
    std::function<std::optional<PackedDocument>(size_t i)> read;
    // When set, called on the importing thread in the order of i as each
    // document's turn to be written comes, whether read gave it or not.
    std::function<void(size_t i)> taken;
  };

  // Adds documents in one change, in the order given, each written as soon
  // as it has been read. A document whose digest is stored already (or
  // appeared earlier in this import) is listed under duplicates. Going
  // over the limits fails with LIMIT_EXCEEDED and changes nothing. Even an
  // import that adds nothing writes a new generation, unless it is given a
  // feed of which read gives no document: that changes nothing.
  base::Result<ImportResult> Import(const base::Context& ctx, std::string_view id,
                                    const DocumentFeed& feed) const;
  base::Result<ImportResult> Import(const base::Context& ctx, std::string_view id,
                                    std::vector<PackedDocument> documents) const;
  base::Result<ImportResult> Import(const base::Context& ctx, std::string_view id,
                                    std::vector<Document> documents) const;

  // Removes one document ("document %q: not found" when there is none).
  base::Status Remove(const base::Context& ctx, std::string_view id, std::string_view doc_id) const;

  // Rebuilds every passage and the index from the stored units. When the
  // current generation cannot be read (reason kDamaged), the documents of
  // the newest generation that can be read whole are rebuilt instead, as a
  // generation numbered above every one present, and the result says so;
  // with none readable, fails with "collection <id> has no readable
  // generation: <why the current one failed>" (reason kDamaged).
  base::Result<Reindexed> Reindex(const base::Context& ctx, std::string_view id) const;

  // Deletes a collection with everything it holds, readable or not.
  base::Status Delete(std::string_view id) const;

 private:
  // Documents a change adds after the ones it holds: the feed, and what
  // decides for each whether it is added (its record) or not (nothing).
  struct Incoming {
    const DocumentFeed& feed;
    std::function<base::Result<std::optional<DocRecord>>(const PackedDocument&, std::string title)>
        admit;
  };

  base::Result<std::string> Dir(std::string_view id) const;
  base::Result<Meta> Change(const base::Context& ctx, std::string_view id,
                            const std::function<base::Status(SnapshotData&)>& mutation,
                            Reindexed* recover = nullptr, const Incoming* incoming = nullptr) const;
  base::Result<SnapshotData> LoadForChange(std::string_view id) const;
  // Writes the snapshot file of `data`, and after its documents those of
  // `incoming` it admits, with every passage and the index rebuilt from
  // the units, one document at a time, and completes its header (the
  // numbers of documents and passages). Each document's units are let go
  // once written.
  base::Status WriteRebuilt(const base::Context& ctx, SnapshotData& data, const Incoming* incoming,
                            base::Sink& out) const;
  void RemoveOldDeletions(const std::vector<std::string>& names) const;
  base::Time Now() const;
};

}  // namespace kelto::docs
