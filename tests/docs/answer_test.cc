/*
 * These tests cover how an Answer becomes text, through FormatAnswer and RenderAnswer, and how it
 * becomes JSON, with most outputs compared against golden files. Passage builds evidence and
 * CiteFrom builds a citation from a passage. Full fills every field, so each output shows which
 * fields it uses, and each test clears or changes fields to suit the status it checks.
 */
#include "docs/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_fields.h"
#include "golden.h"

namespace kelto::docs {
namespace {

using fixtures::ExpectGolden;

// The chunk id is "c_" plus 23 zeros plus the id without its "E". For "E1" that gives "c_" + 23
// zeros + "1", which is 26 characters.
Evidence Passage(std::string id, std::string doc, Locator loc, std::string text) {
  Evidence e;
  e.id = std::move(id);
  e.chunk_id = "c_00000000000000000000000" + e.id.substr(1);
  e.doc_id = "doc_" + doc;
  e.doc_name = doc;
  e.revision = "sha256:" + std::string(64, 'a');
  e.locator = loc;
  // CiteFrom also uses CiteOf, so a citation's text lines up with its passage's text.
  e.cite = CiteOf(doc, loc);
  e.text = std::move(text);
  e.score = 2.25;
  e.rank = 1;
  return e;
}

Citation CiteFrom(const Evidence& e, Locator loc, std::string quote) {
  return {e.id, CiteOf(e.doc_name, loc), e.doc_id, e.doc_name, e.revision, loc, std::move(quote)};
}

// An answer with every part filled.
Answer Full(std::string_view status) {
  Answer a;
  a.status = std::string(status);
  a.question = "What is the lockout code?";
  Evidence guide = Passage("E1", "guide.md", {0, 10, 12, ""},
                           "The lockout code is 4711.\nEnter it twice,\n  then wait.");
  Evidence manual = Passage("E2", "manual.pdf", {3, 0, 0, "Safety"}, "Code: \"0000\" by default.");
  a.evidence = {guide, manual};
  a.claims = {
      {"The lockout code is 4711.",
       {CiteFrom(guide, {0, 10, 10, ""}, "The lockout code is 4711."),
        CiteFrom(guide, {0, 11, 12, ""}, "Enter it twice,\n  then wait.")}},
      {"The default code is 0000.",
       {CiteFrom(manual, manual.locator, "Code: \"0000\" by default.")}},
  };
  a.limitations = {"Left out a statement from old.md, which is about a different model."};
  a.model_calls = 2;
  a.generation = 4;
  a.omitted = 3;
  a.unmatched = {"zebra"};
  // Notes are set here, but the JSON test below shows they are not written.
  a.notes = {"never written"};
  return a;
}

TEST(FormatAnswer, ByStatus) {
  ExpectGolden("format_answered.txt", FormatAnswer(Full(kAnswered)));
  ExpectGolden("format_conflicting.txt", FormatAnswer(Full(kConflictingSources)));
  Answer none = Full(kInsufficientEvidence);
  none.claims.clear();
  none.omitted = 0;
  none.limitations = {"The documents do not name a reset procedure."};
  ExpectGolden("format_insufficient.txt", FormatAnswer(none));
}

TEST(FormatAnswer, UnverifiedListsProblemsAndPassagesOnly) {
  Answer a = Full(kUnverified);
  a.claims.clear();
  a.problems = {"claim 1 has a quote too short to check",
                "claim 2 quote is not word for word from E2: \"zero zero\""};
  // Limitations and the omitted count are not shown for an unverified reply.
  ExpectGolden("format_unverified.txt", FormatAnswer(a));
}

TEST(RenderAnswer, Texts) {
  Answer a = Full(kAnswered);
  a.problems = {"a problem"};
  ExpectGolden("render_full.txt", RenderAnswer(a));
  Answer bare;
  bare.status = std::string(kInsufficientEvidence);
  // An answer with only a status prints just the status and the model call count.
  EXPECT_EQ(RenderAnswer(bare), "status: insufficient_evidence\nmodel calls: 0\n");
}

TEST(AnswerJson, KeysInOrderAndEmptyListsWritten) {
  // The JSON is written with an indent of 2 and a trailing newline to match the golden file.
  ExpectGolden("answer.json", base::ToJSON(base::EncodeJson(Full(kAnswered)), 2) + "\n");
  Answer bare;
  bare.status = "insufficient_evidence";
  bare.question = "q";
  bare.notes = {"never written"};
  // Empty claims and evidence are written as [], while empty limitations, unmatched and problems,
  // a zero omitted count and the notes are left out.
  EXPECT_EQ(
      base::ToJSON(base::EncodeJson(bare), -1),
      R"({"schemaVersion":1,"status":"insufficient_evidence","question":"q","claims":[],"evidence":[],"modelCalls":0,"generation":0})");
}

}  // namespace
}  // namespace kelto::docs
