#pragma once

// Passages: a document's units cut into overlapping windows of lines, each
// with an identifier derived from its content.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/fields.h"
#include "docs/document.h"
#include "docs/packed.h"

namespace kelto::docs {

// The passage size and the overlap between neighbouring passages, in tokens
// of 4 bytes.
inline constexpr int kDefaultChunkTokens = 500;
inline constexpr int kDefaultOverlapTokens = 75;

// One passage.
struct Chunk {
  std::string id;    // "c_" and 24 lower-case hex digits
  int unit = 0;      // index of the document unit it comes from, from 0
  Locator locator;   // the unit's page and heading; for units without a page,
                     // the first and last line of the passage
  std::string text;  // its pieces joined by "\n"
  int first = 0;     // index of its first piece within the unit, from 0
  int last = 0;      // index of its last piece, inclusive

  bool operator==(const Chunk&) const = default;

  // JSON: id, unit, locator and text (the piece range is kept only with the
  // collection).
  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("unit", unit);
    v("locator", locator);
    v("text", text);
  }
};

// Cuts the document's units into passages of about `chunk_tokens` tokens
// (4 bytes each) that share about `overlap_tokens` with their neighbours.
// A chunk size below 1 means the defaults (500 and 75); an overlap below 0,
// or of half the chunk size or more, becomes a fifth of the chunk size.
// Lines are cut only where they are longer than a passage, at a space when
// one lies in the second half, and never inside a UTF-8 character. A
// passage never spans two units and blank windows give no passage. The
// same digest and units always give the same passages and identifiers.
// Fails only when SHA-256 is not to be had (libcrypto cannot be loaded).
base::Result<std::vector<Chunk>> ChunkDocument(const Document& doc, int chunk_tokens,
                                               int overlap_tokens);
// The same over a digest and units held elsewhere.
base::Result<std::vector<Chunk>> ChunkUnits(std::string_view digest, const std::vector<Unit>& units,
                                            int chunk_tokens, int overlap_tokens);
// Where a passage's text lies in the lines of its document.
inline constexpr uint64_t kNoStretch = UINT64_MAX;
struct Stretch {
  uint64_t at = kNoStretch;  // kNoStretch when it is no stretch of them
  uint32_t size = 0;
};
// The same over packed units. With `stretches`, also gives for each passage
// where its text lies in units.buffer() when the passage is a stretch of it
// (whole lines of one unit), and leaves its text empty then; a passage that
// holds parts of a line cut in pieces is no stretch and keeps its text.
// Passages cut so leave their heading empty too: it is their unit's
// (units.heading(chunk.unit)), which a passage does not copy.
base::Result<std::vector<Chunk>> ChunkUnits(std::string_view digest, const PackedUnits& units,
                                            int chunk_tokens, int overlap_tokens,
                                            std::vector<Stretch>* stretches = nullptr);

// The pieces of a line for a window of `limit` bytes: the line itself when it
// fits, else parts of at most `limit` bytes, each cut just after its last
// space when that lies past half the limit, never inside a UTF-8 character.
std::vector<std::string_view> SplitLong(std::string_view line, size_t limit);

}  // namespace kelto::docs
