/*
 * Screens an answer's claims against the titles of the evidence documents. A claim is dropped when
 * all its citations point to a sibling model of one the question names (same letters, different
 * number). Unless the question speaks of editions, a claim is also dropped when it cites only
 * older dated titles of a family that newer evidence covers. If every claim would go, the answer
 * is left untouched and the problems are returned. Otherwise the rest are kept, notes are added,
 * and a conflicting status may become answered. ModelLimitations filters limitations by the
 * numbered words of the question.
 */
#include "docs/screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"
#include "docs/tokenize.h"

namespace kelto::docs {
namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

// Letters "a" to "z" then digits, both at least one, nothing else.
bool IsModelID(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && IsAsciiLower(word[i])) ++i;
  if (i == 0 || i == word.size()) return false;
  return std::all_of(word.begin() + static_cast<std::ptrdiff_t>(i), word.end(), IsAsciiDigit);
}

// "xr200" gives "xr", the part sibling models share.
std::string_view LetterPrefix(std::string_view id) {
  size_t i = 0;
  while (i < id.size() && IsAsciiLower(id[i])) ++i;
  return id.substr(0, i);
}

bool IsFourDigits(std::string_view word) {
  return word.size() == 4 && std::all_of(word.begin(), word.end(), IsAsciiDigit);
}

constexpr std::array<std::string_view, 10> kEditionWords = {
    "revision", "revisions", "edition", "editions", "version",
    "versions", "older",     "earlier", "previous", "old"};

std::set<std::string> WordSet(std::string_view text) {
  std::vector<std::string> words = Tokenize(text);
  return {words.begin(), words.end()};
}

// Drops four-digit words and the edition words, so "install guide 2021 revision" gives "install
// guide".
std::string TitleFamilyKey(std::string_view title) {
  std::vector<std::string> kept;
  for (std::string& w : Tokenize(title)) {
    if (IsFourDigits(w) || w == "revision" || w == "edition" || w == "rev" || w == "version") {
      continue;
    }
    kept.push_back(std::move(w));
  }
  return base::Join(kept, " ");
}

const std::string& TitleOf(const std::map<std::string, std::string>& titles,
                           const std::string& doc_id) {
  // A static empty title for documents with no evidence entry, so a reference to it never dangles.
  static const std::string kNone;
  auto it = titles.find(doc_id);
  return it == titles.end() ? kNone : it->second;
}

}  // namespace

std::set<std::string> ModelIDs(std::string_view text) {
  std::set<std::string> out;
  for (std::string& w : Tokenize(text)) {
    if (IsModelID(w)) out.insert(std::move(w));
  }
  return out;
}

std::string TitleYear(std::string_view title) {
  std::string year;
  for (std::string& w : Tokenize(title)) {
    // The last qualifying word wins: "guide 2018 2021" gives "2021".
    if (IsFourDigits(w) && (w.starts_with("19") || w.starts_with("20"))) year = std::move(w);
  }
  return year;
}

bool SameTitleFamily(std::string_view a, std::string_view b) {
  std::string key = TitleFamilyKey(a);
  // An empty key never matches, so titles made only of years and edition words form no family.
  return !key.empty() && key == TitleFamilyKey(b);
}

std::string WrongModel(const std::set<std::string>& question_ids,
                       const std::vector<Citation>& citations,
                       const std::map<std::string, std::string>& titles) {
  // No model named in the question means no model can be wrong.
  if (question_ids.empty()) return "";
  std::string name;
  for (const Citation& c : citations) {
    std::set<std::string> ids = ModelIDs(TitleOf(titles, c.doc_id));
    // Any citation whose title names no model, or names a model of the question, keeps the claim.
    // With the question "xr200", only titles like "xr300 manual" count as siblings.
    if (ids.empty()) return "";
    bool sibling = false;
    for (const std::string& id : ids) {
      if (question_ids.contains(id)) return "";
      for (const std::string& q : question_ids) {
        if (LetterPrefix(id) == LetterPrefix(q)) sibling = true;
      }
    }
    if (!sibling) return "";
    name = c.doc_name;
  }
  // The last citation's name is returned; an empty citation list gives "".
  return name;
}

std::pair<std::string, std::string> SupersededOnly(const std::vector<Citation>& citations,
                                                   const std::map<std::string, std::string>& titles,
                                                   const std::vector<Evidence>& evidence,
                                                   const std::set<std::string>& question_words) {
  std::pair<std::string, std::string> out;
  for (const Citation& c : citations) {
    const std::string& title = TitleOf(titles, c.doc_id);
    std::string year = TitleYear(title);
    // A citation without a year, or with a year the question itself names, keeps the claim.
    if (year.empty() || question_words.contains(year)) return {};
    std::string newer;
    for (const Evidence& e : evidence) {
      // Four-digit years compare correctly as strings. When several newer documents match, the
      // last one in evidence order is named, not necessarily the newest.
      if (e.doc_id != c.doc_id && SameTitleFamily(e.doc_title, title) &&
          TitleYear(e.doc_title) > year) {
        newer = e.doc_name;
      }
    }
    if (newer.empty()) return {};
    out = {c.doc_name, std::move(newer)};
  }
  return out;
}

std::vector<std::string> ScreenClaims(std::string_view question, Answer* answer,
                                      const std::vector<Evidence>& evidence) {
  if (answer == nullptr || answer->claims.empty()) return {};
  std::map<std::string, std::string> titles;
  for (const Evidence& e : evidence) titles[e.doc_id] = e.doc_title;
  std::set<std::string> question_ids = ModelIDs(question);
  std::set<std::string> question_words = WordSet(question);
  // Any edition word in the question turns the superseded-edition check off entirely.
  bool editions = std::any_of(kEditionWords.begin(), kEditionWords.end(), [&](std::string_view w) {
    return question_words.contains(std::string(w));
  });

  std::vector<Claim> kept;
  std::vector<std::string> notes;
  std::vector<std::string> problems;
  for (size_t i = 0; i < answer->claims.size(); ++i) {
    Claim& claim = answer->claims[i];
    size_t n = i + 1;
    std::string other = WrongModel(question_ids, claim.citations, titles);
    if (!other.empty()) {
      notes.push_back(
          fmt::format("Left out a statement from {}, which is about a different model.", other));
      problems.push_back(fmt::format(
          "claim {} cites only {}, which is about a different model than the question asks about",
          n, other));
      continue;
    }
    if (!editions) {
      auto [older, newer] = SupersededOnly(claim.citations, titles, evidence, question_words);
      if (!older.empty()) {
        std::string note = older + " is an older edition";
        // Only the first citation's quote goes into the note.
        if (!claim.citations.empty() && !claim.citations[0].quote.empty()) {
          note += " and says: " + base::Quote(claim.citations[0].quote);
        }
        note += "; " + newer + " replaces it.";
        notes.push_back(std::move(note));
        problems.push_back(
            fmt::format("claim {} cites only {}, an older edition; {} is newer: answer from it", n,
                        older, newer));
        continue;
      }
    }
    kept.push_back(std::move(claim));
  }
  if (problems.empty()) {
    answer->claims = std::move(kept);
    return {};
  }
  // When every claim would be dropped, nothing in the answer is changed and the caller gets the
  // problems instead.
  if (kept.empty()) return problems;
  answer->claims = std::move(kept);
  answer->notes.insert(answer->notes.end(), notes.begin(), notes.end());
  // When every kept claim cites one document, the sources no longer disagree.
  if (answer->status == kConflictingSources) {
    std::set<std::string> docs;
    for (const Claim& c : answer->claims) {
      for (const Citation& cite : c.citations) docs.insert(cite.doc_id);
    }
    if (docs.size() == 1) answer->status = std::string(kAnswered);
  }
  return {};
}

std::vector<std::string> ModelLimitations(const Answer& answer, std::string_view question) {
  // Limitations are filtered only for answers marked as having insufficient evidence; others are
  // returned empty.
  if (answer.status != kInsufficientEvidence) return {};
  std::set<std::string> question_words = WordSet(question);
  std::vector<std::string> out;
  for (const std::string& limitation : answer.limitations) {
    std::vector<std::string> words = Tokenize(limitation);
    bool foreign = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      // A digit-bearing word absent from the question marks the limitation as foreign. For a
      // question about "xr200", "no data for xr300" is dropped.
      return HasDigit(w) && !question_words.contains(w);
    });
    if (!foreign) out.push_back(limitation);
  }
  return out;
}

}  // namespace kelto::docs
