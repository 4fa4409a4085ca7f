#include "docs/chunk.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "docs/space.h"

namespace kelto::docs {
namespace {

// Marks of this chunker in passage identifiers; a new way of cutting gets
// new marks, so its identifiers never collide with these.
constexpr std::string_view kChunkerMark = "1";
constexpr std::string_view kSplitterMark = "1";

struct Piece {
  int line = 0;  // 1-based line number; 0 on a PDF page
  std::string_view text;
};

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> SplitLong(std::string_view line, size_t limit) {
  std::vector<std::string_view> pieces;
  if (limit == 0) limit = 1;
  while (line.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && IsContinuation(line[cut])) --cut;
    if (cut == 0) cut = limit;  // no character starts in reach: not UTF-8 text
    size_t space = line.rfind(' ', cut - 1);
    if (space != std::string_view::npos && space > limit / 2) cut = space + 1;
    pieces.push_back(line.substr(0, cut));
    line.remove_prefix(cut);
  }
  pieces.push_back(line);
  return pieces;
}

namespace {

// Passage identifiers of one document: "c_" and the first 24 hex digits of
// SHA-256 over the document digest, the chunker's version marks, the unit
// index, the first piece index and the passage text, separated by zero
// bytes. The document's part of what they hash is hashed once.
class ChunkIDs {
 public:
  explicit ChunkIDs(std::string_view digest) {
    std::string head(digest);
    for (std::string_view part : {kChunkerMark, kSplitterMark}) {
      head += '\0';
      head += part;
    }
    head += '\0';
    start_ = prefix_.Write(head);
  }

  base::Result<std::string> Make(int unit, int first, std::string_view text) {
    KELTO_TRY(start_);
    KELTO_TRY(h_.Restart(prefix_));
    char buf[32];
    char* end = std::to_chars(buf, buf + 12, unit).ptr;
    *end++ = '\0';
    end = std::to_chars(end, end + 12, first).ptr;
    *end++ = '\0';
    KELTO_TRY(h_.Write(std::string_view(buf, static_cast<size_t>(end - buf))));
    KELTO_TRY(h_.Write(text));
    KELTO_TRY_ASSIGN(std::string raw, h_.FinishRaw());
    return "c_" + base::HexEncode(std::string_view(raw).substr(0, 12));
  }

 private:
  crypto::HashingSink prefix_;
  crypto::HashingSink h_;
  base::Status start_;
};

}  // namespace

base::Result<std::vector<Chunk>> ChunkDocument(const Document& doc, int chunk_tokens,
                                               int overlap_tokens) {
  return ChunkUnits(doc.digest.str(), doc.units, chunk_tokens, overlap_tokens);
}

namespace {

// The units of a document as the chunker reads them, held as a list of
// units or packed.
struct UnitList {
  const std::vector<Unit>& units;
  size_t size() const { return units.size(); }
  int page(size_t u) const { return units[u].locator.page; }
  int start_line(size_t u) const { return units[u].locator.start_line; }
  std::string_view heading(size_t u) const { return units[u].locator.heading; }
  size_t lines(size_t u) const { return units[u].lines.size(); }
  std::string_view line(size_t u, size_t k) const { return units[u].lines[k]; }
};

template <typename Units>
base::Result<std::vector<Chunk>> Cut(std::string_view digest, const Units& units, int chunk_tokens,
                                     int overlap_tokens, std::vector<Stretch>* stretches,
                                     const char* buffer) {
  if (chunk_tokens < 1) {
    chunk_tokens = kDefaultChunkTokens;
    overlap_tokens = kDefaultOverlapTokens;
  }
  if (overlap_tokens < 0 || overlap_tokens >= chunk_tokens / 2) overlap_tokens = chunk_tokens / 5;
  const int64_t window = 4 * static_cast<int64_t>(chunk_tokens);
  const int64_t budget = 4 * static_cast<int64_t>(overlap_tokens);

  ChunkIDs ids(digest);
  std::vector<Chunk> chunks;
  std::vector<Piece> pieces;
  std::string text;
  for (size_t u = 0; u < units.size(); ++u) {
    const bool paged = units.page(u) > 0;
    pieces.clear();
    const size_t lines = units.lines(u);
    for (size_t k = 0; k < lines; ++k) {
      int line = paged ? 0 : units.start_line(u) + static_cast<int>(k);
      std::string_view text_line = units.line(u, k);
      if (text_line.size() <= static_cast<size_t>(window)) {
        pieces.push_back({line, text_line});  // the common case: nothing to split
        continue;
      }
      for (std::string_view p : SplitLong(text_line, static_cast<size_t>(window))) {
        pieces.push_back({line, p});
      }
    }
    size_t c = 0;
    while (c < pieces.size()) {
      // The window: piece c, then every next piece that still fits.
      int64_t size = static_cast<int64_t>(pieces[c].text.size()) + 1;
      size_t m = c + 1;
      while (m < pieces.size()) {
        int64_t next = static_cast<int64_t>(pieces[m].text.size()) + 1;
        if (size + next > window) break;
        size += next;
        ++m;
      }
      // Whether the pieces lie one after another with a line feed between
      // them, as the whole lines of a packed unit do: the passage is then
      // the stretch they span, read where it lies.
      bool adjacent = true;
      for (size_t j = c + 1; j < m && adjacent; ++j) {
        const std::string_view prev = pieces[j - 1].text;
        adjacent = pieces[j].text.data() == prev.data() + prev.size() + 1 &&
                   prev.data()[prev.size()] == '\n';
      }
      std::string_view passage;
      if (adjacent) {
        const std::string_view last = pieces[m - 1].text;
        passage = std::string_view(
            pieces[c].text.data(),
            static_cast<size_t>(last.data() + last.size() - pieces[c].text.data()));
      } else {
        text.clear();
        text.reserve(static_cast<size_t>(size));
        for (size_t j = c; j < m; ++j) {
          if (j > c) text += '\n';
          text += pieces[j].text;
        }
        passage = text;
      }
      if (!IsBlank(passage)) {
        Chunk ch;
        KELTO_TRY_ASSIGN(ch.id, ids.Make(static_cast<int>(u), static_cast<int>(c), passage));
        ch.unit = static_cast<int>(u);
        ch.locator.page = units.page(u);
        if (!stretches) ch.locator.heading = units.heading(u);
        if (!paged) {
          ch.locator.start_line = pieces[c].line;
          ch.locator.end_line = pieces[m - 1].line;
        }
        Stretch stretch;
        if (stretches && adjacent) {
          stretch = {static_cast<uint64_t>(passage.data() - buffer),
                     static_cast<uint32_t>(passage.size())};
        } else {
          ch.text.assign(passage);
        }
        ch.first = static_cast<int>(c);
        ch.last = static_cast<int>(m - 1);
        chunks.push_back(std::move(ch));
        if (stretches) stretches->push_back(stretch);
      }
      if (m >= pieces.size()) break;
      // The next window opens on the last pieces of this one that fit in the
      // overlap budget, never on its first piece, so every window advances.
      size_t s = m;
      int64_t shared = 0;
      while (s - 1 > c) {
        shared += static_cast<int64_t>(pieces[s - 1].text.size()) + 1;
        if (shared > budget) break;
        --s;
      }
      c = s;
    }
  }
  return chunks;
}

}  // namespace

base::Result<std::vector<Chunk>> ChunkUnits(std::string_view digest, const std::vector<Unit>& units,
                                            int chunk_tokens, int overlap_tokens) {
  return Cut(digest, UnitList{units}, chunk_tokens, overlap_tokens, nullptr, nullptr);
}

base::Result<std::vector<Chunk>> ChunkUnits(std::string_view digest, const PackedUnits& units,
                                            int chunk_tokens, int overlap_tokens,
                                            std::vector<Stretch>* stretches) {
  return Cut(digest, units, chunk_tokens, overlap_tokens, stretches, units.buffer().data());
}

}  // namespace kelto::docs
