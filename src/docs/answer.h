#pragma once

// The answer record of grounded answering, its JSON form and its two texts:
// the one `docs ask` prints and the compact one evaluations read.

#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "docs/document.h"
#include "docs/retrieve.h"

namespace kelto::docs {

// The statuses of an answer.
inline constexpr std::string_view kAnswered = "answered";
inline constexpr std::string_view kInsufficientEvidence = "insufficient_evidence";
inline constexpr std::string_view kConflictingSources = "conflicting_sources";
inline constexpr std::string_view kUnverified = "unverified";

// One verified quote, built from the program's own evidence record.
struct Citation {
  std::string evidence_id;  // "E1", ...
  std::string cite;         // display name, " · " and this citation's locator text
  std::string doc_id;
  std::string doc_name;
  std::string revision;  // the document's digest
  Locator locator;       // where the quote lies
  std::string quote;     // the passage's own characters that the quote matched

  bool operator==(const Citation&) const = default;

  template <typename V>
  void Fields(V& v) {
    v("evidenceId", evidence_id);
    v("cite", cite);
    v("documentId", doc_id);
    v("document", doc_name);
    v("revision", revision);
    v("locator", locator);
    v("quote", quote);
  }
};

// One verified statement of the model, with at least one citation.
struct Claim {
  std::string text;  // trimmed
  std::vector<Citation> citations;

  bool operator==(const Claim&) const = default;

  template <typename V>
  void Fields(V& v) {
    v("text", text);
    v("citations", citations);
  }
};

// The result of Ask.
struct Answer {
  int schema_version = 1;
  std::string status;    // one of the four statuses above
  std::string question;  // trimmed
  std::vector<Claim> claims;
  std::vector<std::string> limitations;  // notes for the reader
  std::vector<Evidence> evidence;        // every passage the model was shown
  std::vector<std::string> problems;     // for "unverified": why the last reply was refused
  int model_calls = 0;                   // 0, 1 or 2
  int generation = 0;
  int omitted = 0;
  std::vector<std::string> unmatched;
  // Notes that claim screening adds to a verified reply; Ask moves them into
  // `limitations`. Never written.
  std::vector<std::string> notes;

  template <typename V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("status", status);
    v("question", question);
    v("claims", claims);
    v("limitations", limitations, base::kOmitEmpty);
    v("evidence", evidence);
    v("problems", problems, base::kOmitEmpty);
    v("modelCalls", model_calls);
    v("generation", generation);
    v("omitted", omitted, base::kOmitEmpty);
    v("unmatched", unmatched, base::kOmitEmpty);
  }
};

// The text for the terminal: for "unverified" the problems and the
// passages that match; otherwise a heading by status, the numbered claims
// with their citations, the limitations as "Note:" lines and the count of
// passages that did not fit.
std::string FormatAnswer(const Answer& answer);

// The text for evaluation: the status line, the numbered claims with their
// quoted citations, "note:" and "problem:" lines and the model-calls line.
std::string RenderAnswer(const Answer& answer);

}  // namespace kelto::docs
