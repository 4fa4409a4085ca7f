/*
 * Tests the screening of a verified answer against the evidence its claims cite. A claim is
 * reported when it cites only a document about a different model than the question asks about, or
 * only an older edition of a title whose newer edition is among the evidence. The title helpers
 * behind these decisions are also checked directly. Doc builds evidence whose document id follows
 * its evidence id, From cites that evidence, and Verified wraps claims in an answer with a status.
 * ScreenClaims takes the answer by pointer and may rewrite its claims, status and notes as well as
 * returning problems.
 */
#include "docs/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::docs {
namespace {

// doc_id is "doc_" plus the evidence id, so each fixture names a distinct document.
Evidence Doc(std::string id, std::string name, std::string title) {
  Evidence e;
  e.id = id;
  e.doc_id = "doc_" + id;
  e.doc_name = std::move(name);
  e.doc_title = std::move(title);
  return e;
}

// Builds a citation of e's document carrying the given quote.
Citation From(const Evidence& e, std::string quote = "a quote from it") {
  Citation c;
  c.evidence_id = e.id;
  c.doc_id = e.doc_id;
  c.doc_name = e.doc_name;
  c.quote = std::move(quote);
  return c;
}

Answer Verified(std::string_view status, std::vector<Claim> claims) {
  Answer a;
  a.status = std::string(status);
  a.claims = std::move(claims);
  return a;
}

// X100 and X200 belong to one family but are different models, Y300 belongs to another family, and
// the notes title carries no model id.
const Evidence kX100 = Doc("E1", "x100.pdf", "Router X100 Manual");
const Evidence kX200 = Doc("E2", "x200.pdf", "Router X200 Manual");
const Evidence kY300 = Doc("E3", "y300.pdf", "Switch Y300 Guide");
const Evidence kPlain = Doc("E4", "notes.md", "Wiring notes");

TEST(ScreenClaims, WrongModel) {
  std::vector<Evidence> evidence = {kX100, kX200, kY300, kPlain};
  struct Case {
    const char* name;
    std::string question;
    std::vector<Citation> citations;
    bool dropped;
  } cases[] = {
      {"only a sibling model's document", "How do I reset the X200?", {From(kX100)}, true},
      {"one citation about the asked model",
       "How do I reset the X200?",
       {From(kX100), From(kX200)},
       false},
      {"another family", "How do I reset the X200?", {From(kY300)}, false},
      {"a title without a model", "How do I reset the X200?", {From(kPlain)}, false},
      {"a question without a model", "How do I reset the router?", {From(kX100)}, false},
  };
  // Each case puts a single claim in an answered reply. The claim is reported only when every one
  // of its citations is about a sibling model; one citation about the asked model keeps it. A
  // question or title with no model id leaves the claim alone.
  for (const Case& c : cases) {
    Answer a = Verified(kAnswered, {{"Hold reset.", c.citations}});
    std::vector<std::string> problems = ScreenClaims(c.question, &a, evidence);
    if (c.dropped) {
      EXPECT_EQ(problems,
                std::vector<std::string>{"claim 1 cites only x100.pdf, which is about a different "
                                         "model than the question asks about"})
          << c.name;
      EXPECT_EQ(a.claims.size(), 1u) << c.name;  // a refused reply is left alone
    } else {
      EXPECT_TRUE(problems.empty()) << c.name;
      EXPECT_EQ(a.claims.size(), 1u) << c.name;
      EXPECT_TRUE(a.notes.empty()) << c.name;
    }
  }
}

TEST(ScreenClaims, OlderEdition) {
  // Both titles belong to one family and carry different years, which makes guide-2019.pdf the
  // older edition.
  Evidence old_ed = Doc("E1", "guide-2019.pdf", "Router Guide 2019");
  Evidence new_ed = Doc("E2", "guide-2023.pdf", "Router Guide Revision 2023");
  std::vector<Evidence> evidence = {old_ed, new_ed};
  Claim from_old{"Use port 8080.", {From(old_ed, "Use port 8080 for the console.")}};

  Answer a = Verified(kAnswered, {from_old});
  EXPECT_EQ(ScreenClaims("Which port does the console use?", &a, evidence),
            std::vector<std::string>{"claim 1 cites only guide-2019.pdf, an older edition; "
                                     "guide-2023.pdf is newer: answer from it"});

  // A question that names the older year, or says "old", keeps the old edition's claim.
  for (const char* asks :
       {"Which port did the 2019 edition use?", "Which port did the old edition use?"}) {
    Answer kept = Verified(kAnswered, {from_old});
    EXPECT_TRUE(ScreenClaims(asks, &kept, evidence).empty()) << asks;
    EXPECT_EQ(kept.claims.size(), 1u) << asks;
  }

  // Two sides from two documents, one of them superseded: the other stands
  // alone and the reply becomes an answer with the note.
  Claim from_new{"Use port 9090.", {From(new_ed, "Use port 9090.")}};
  Answer conflict = Verified(kConflictingSources, {from_old, from_new});
  // No problem is returned here; the change is made in place, in the answer's status, claims and
  // notes.
  EXPECT_TRUE(ScreenClaims("Which port does the console use?", &conflict, evidence).empty());
  EXPECT_EQ(conflict.status, kAnswered);
  ASSERT_EQ(conflict.claims.size(), 1u);
  EXPECT_EQ(conflict.claims[0].text, "Use port 9090.");
  EXPECT_EQ(conflict.notes,
            std::vector<std::string>{"guide-2019.pdf is an older edition and says: \"Use port "
                                     "8080 for the console.\"; guide-2023.pdf replaces it."});
}

// The first pair matches despite different years and the extra word Revision, but the leading
// words must agree. Titles that are only a year plus a common word do not match. TitleYear picks
// 2021 over 2019 and finds no year in 1850. ModelIDs lowercases ids, and a hyphenated id yields
// both its second part and the joined form.
TEST(ScreenClaims, TitleFamiliesAndYears) {
  EXPECT_TRUE(SameTitleFamily("Router Guide 2019", "Router Guide Revision 2023"));
  EXPECT_FALSE(SameTitleFamily("Router Guide 2019", "Switch Guide 2023"));
  EXPECT_FALSE(SameTitleFamily("2019 Edition", "2023 Edition"));
  EXPECT_EQ(TitleYear("Guide 2019 (revised 2021)"), "2021");
  EXPECT_EQ(TitleYear("Guide 1850"), "");
  EXPECT_EQ(ModelIDs("The X200 and RT-AX88 beat x2"),
            (std::set<std::string>{"x200", "x2", "ax88", "rtax88"}));
}

// With insufficient evidence, a limitation naming another model (X300) is dropped. One naming the
// asked model in any letter case, or naming no model, is kept. An answered reply yields no
// limitations at all.
TEST(ModelLimitations, KeptOnlyWhenTheyNameNothingForeign) {
  Answer a = Verified(kInsufficientEvidence, {});
  a.limitations = {"The X300 manual is missing.", "No reset procedure is described.",
                   "Nothing about the x200 fan."};
  EXPECT_EQ(ModelLimitations(a, "How do I reset the X200?"),
            (std::vector<std::string>{"No reset procedure is described.",
                                      "Nothing about the x200 fan."}));
  a.status = std::string(kAnswered);
  EXPECT_TRUE(ModelLimitations(a, "How do I reset the X200?").empty());
}

}  // namespace
}  // namespace kelto::docs
