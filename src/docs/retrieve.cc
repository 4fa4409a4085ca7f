/*
 * Picks the passages a question is answered from in one snapshot generation. Search checks the
 * question, fills option defaults, asks the index for candidate hits and walks them in the index's
 * order, applying the relative score cut, the overlap test, the per-document limit and the token
 * budget, and numbers each passage it keeps. CiteOf and EstimateTokens give each kept passage its
 * citation text and its cost against the budget.
 */
#include "docs/retrieve.h"

#include <map>
#include <utility>

#include "base/strings.h"

namespace kelto::docs {

std::string CiteOf(std::string_view doc_name, const Locator& locator) {
  std::string out(doc_name);
  out += " · ";
  out += locator.String();
  return out;
}

int64_t EstimateTokens(std::string_view text) {
  // Adding 3 before dividing rounds up: 10 bytes give 3 tokens, 8 give 2, and an empty text gives
  // 0.
  return (static_cast<int64_t>(text.size()) + 3) / 4;
}

namespace {

// Whether `c` shares a unit and some pieces with a chosen passage of the
// same document.
bool OverlapsAny(const StoredChunk& c, const std::vector<StoredChunk>& chosen) {
  for (const StoredChunk& o : chosen) {
    // Piece ranges include both ends, so [3,5] and [5,7] overlap, while [3,4] and [5,7] do not.
    if (o.doc == c.doc && o.chunk.unit == c.chunk.unit && o.chunk.last >= c.chunk.first &&
        c.chunk.last >= o.chunk.first) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<SearchResult> Search(const Snapshot& snap, std::string_view question,
                                  SearchOptions options) {
  if (question.size() > kMaxQuestionBytes) {
    return base::Errorf(base::Code::kInvalid, "questions are limited to {} bytes",
                        kMaxQuestionBytes);
  }
  if (!base::ValidUTF8(question)) {
    return base::Fail("the question is not valid UTF-8", base::Code::kInvalid);
  }
  if (options.candidates <= 0) options.candidates = 20;
  if (options.max <= 0) options.max = 8;
  // This runs after `max` has its default, so with all options zero one document may fill all 8
  // places.
  if (options.per_document <= 0) options.per_document = options.max;

  SearchResult result;
  result.question = std::string(question);
  result.generation = snap.meta.generation;
  result.unmatched = snap.index.Unmatched(question);

  std::vector<Hit> hits = snap.index.Search(question, options.candidates);
  std::map<std::string, int, std::less<>> per_doc;
  std::vector<StoredChunk> chosen;
  int64_t tokens = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (result.evidence.size() >= static_cast<size_t>(options.max)) break;
    const Hit& hit = hits[i];
    // A hit naming a chunk outside the snapshot is skipped without a report.
    if (hit.chunk < 0 || static_cast<size_t>(hit.chunk) >= snap.chunk_count()) continue;
    // The cut is measured against the first hit's score, even when that hit was skipped, and ends
    // the walk rather than skipping. With a best score of 8.0 and a share of 0.25, the walk stops
    // at the first hit below 2.0.
    if (options.min_relative > 0 && hit.score < options.min_relative * hits[0].score) break;
    // A passage the index finds but whose record is damaged or unreadable
    // is reported, not left out of the answer unsaid.
    KELTO_TRY_ASSIGN(StoredChunk c, snap.ChunkAt(static_cast<size_t>(hit.chunk)));
    if (OverlapsAny(c, chosen)) continue;
    auto count = per_doc.find(c.doc);
    if (count != per_doc.end() && count->second >= options.per_document) continue;
    int64_t estimate = EstimateTokens(c.chunk.text);
    // With a budget of 100 and 90 used, a 60-byte passage (15 tokens) is counted as omitted, but a
    // later 40-byte one (10 tokens) still fits.
    if (options.token_budget > 0 && tokens + estimate > options.token_budget) {
      ++result.omitted;
      continue;
    }
    const DocRecord* doc = snap.Doc(c.doc);
    ++per_doc[c.doc];
    tokens += estimate;
    Evidence e;
    e.id = "E" + std::to_string(result.evidence.size() + 1);
    e.chunk_id = c.chunk.id;
    e.doc_id = doc->id;
    e.doc_name = doc->name;
    e.doc_title = doc->title;
    e.revision = doc->digest;
    e.locator = c.chunk.locator;
    e.cite = CiteOf(doc->name, c.chunk.locator);
    e.text = c.chunk.text;
    e.score = hit.score;
    // Rank counts every hit walked, skipped ones included, so ranks can jump while the E numbers
    // stay consecutive.
    e.rank = static_cast<int>(i) + 1;
    chosen.push_back(std::move(c));
    result.evidence.push_back(std::move(e));
  }
  return result;
}

}  // namespace kelto::docs
