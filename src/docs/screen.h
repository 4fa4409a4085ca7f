#pragma once

// Claim screening: verified claims that rest only on a sibling model's
// documents, or only on an edition that a newer one among the excerpts
// replaces, are dropped with a note. Also which of the model's own
// limitations an answer keeps. Words are those of Tokenize.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/answer.h"
#include "docs/retrieve.h"

namespace kelto::docs {

// Screens the claims of a verified answer for `question` (trimmed). Drops
// the claims about another model and, unless the question asks about
// editions, those resting on an older edition, adding a note for each to
// `answer->notes`; a "conflicting_sources" answer left with claims from one
// document becomes "answered". When every claim is dropped, the answer is
// left as it was and the problems are returned (the reply is then refused).
std::vector<std::string> ScreenClaims(std::string_view question, Answer* answer,
                                      const std::vector<Evidence>& evidence);

// The limitations of a verified answer that are shown: none unless its
// status is "insufficient_evidence"; then those without a word that holds a
// digit and is not a word of the question.
std::vector<std::string> ModelLimitations(const Answer& answer, std::string_view question);

// Model identifiers in `text`: words of ASCII letters followed by ASCII
// digits ("x200").
std::set<std::string> ModelIDs(std::string_view text);

// The last word of a title that is a year from 1900 to 2099; empty when
// there is none.
std::string TitleYear(std::string_view title);

// Whether two titles, without their four-digit words and "revision",
// "edition", "rev" and "version", have the same words (and some).
bool SameTitleFamily(std::string_view a, std::string_view b);

// The display name of the document a claim rests on when every citation
// (titles by document ID) comes from a document about a sibling model of one the question names;
// empty otherwise.
std::string WrongModel(const std::set<std::string>& question_ids,
                       const std::vector<Citation>& citations,
                       const std::map<std::string, std::string>& titles);

// The older and the newer document's display names when every citation
// comes from a dated document that a later-dated one of the same title
// family among the evidence replaces; both empty otherwise.
std::pair<std::string, std::string> SupersededOnly(const std::vector<Citation>& citations,
                                                   const std::map<std::string, std::string>& titles,
                                                   const std::vector<Evidence>& evidence,
                                                   const std::set<std::string>& question_words);

}  // namespace kelto::docs
