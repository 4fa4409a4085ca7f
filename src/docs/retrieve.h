#pragma once

// Evidence retrieval: the passages of one collection generation that a
// question is answered from, ranked by the collection's index and kept
// within a count, a per-document limit and a token budget.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "docs/document.h"
#include "docs/snapshot.h"

namespace kelto::docs {

// The longest question a search takes, in bytes.
inline constexpr size_t kMaxQuestionBytes = 4096;

// How a search selects passages. For every field, zero or a negative number
// means the default named beside it.
struct SearchOptions {
  int candidates = 0;       // hits asked of the index; default 20
  int max = 0;              // most passages in the result; default 8
  int per_document = 0;     // most passages of one document; default `max`
  int token_budget = 0;     // most estimated tokens of passage text; default none
  double min_relative = 0;  // keep hits scoring at least this share of the best; default none
};

// What callers pass when they have no options of their own: 20 candidates,
// at most 8 passages, 4 per document, no token budget, a relative cut at a
// quarter of the best score.
constexpr SearchOptions DefaultSearchOptions() { return {20, 8, 4, 0, 0.25}; }

// One selected passage.
struct Evidence {
  std::string id;         // "E1", "E2", ... in selection order
  std::string chunk_id;   // the passage's chunk ID
  std::string doc_id;     // the document's ID
  std::string doc_name;   // the document's display name
  std::string doc_title;  // the document's title; may be empty
  std::string revision;   // the document's digest, "sha256:<hex>"
  Locator locator;        // the passage's page or lines and heading
  std::string cite;       // display name, " · " and the locator's text
  std::string text;       // the passage text (after instruction removal in Ask)
  double score = 0;       // BM25 score
  int rank = 0;           // 1-based position among the index's hits

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("chunkId", chunk_id);
    v("documentId", doc_id);
    v("document", doc_name);
    v("documentTitle", doc_title, base::kOmitEmpty);
    v("revision", revision);
    v("locator", locator);
    v("cite", cite);
    v("text", text);
    v("score", score);
    v("rank", rank);
  }
};

// The outcome of a search.
struct SearchResult {
  std::string question;                // as given, not trimmed
  int generation = 0;                  // the generation searched
  std::vector<Evidence> evidence;      // in selection order; [] when empty
  int omitted = 0;                     // passages left out for the token budget
  std::vector<std::string> unmatched;  // question words found in no passage

  template <typename V>
  void Fields(V& v) {
    v("question", question);
    v("generation", generation);
    v("evidence", evidence);
    v("omitted", omitted, base::kOmitEmpty);
    v("unmatched", unmatched, base::kOmitEmpty);
  }
};

// Ranks the snapshot's passages for `question` and keeps, in rank order,
// those that score at least the relative cut, do not overlap a passage
// already kept (same document and unit, intersecting piece ranges), stay
// within the per-document limit and fit the token budget (a passage that
// does not fit is counted in `omitted` and a later, shorter one may still
// be kept), up to `max` passages. Fails only with "questions are limited to
// 4096 bytes" or "the question is not valid UTF-8"; no hit at all gives an
// empty evidence list. Reads the snapshot only.
base::Result<SearchResult> Search(const Snapshot& snap, std::string_view question,
                                  SearchOptions options);

// "<display name> · <locator text>", as evidence and citations show a
// place in a document.
std::string CiteOf(std::string_view doc_name, const Locator& locator);

// The token estimate of a text: 4 bytes a token, rounded up.
int64_t EstimateTokens(std::string_view text);

}  // namespace kelto::docs
