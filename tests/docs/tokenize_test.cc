#include "docs/tokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::docs {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, Table) {
  struct Case {
    std::string text;
    Tokens want;
  };
  const Case cases[] = {
      // Hyphens, dots, slashes, colons and underscores join compounds.
      {"Wi-Fi 6E setup", {"wi", "fi", "wifi", "6e", "setup"}},
      {"x200.pdf", {"x200", "pdf", "x200pdf"}},
      {"10:30", {"10", "30", "1030"}},
      {"docs/guide_v2.md", {"docs", "guide", "v2", "md", "docsguidev2md"}},
      {"a-b-c", {"a", "b", "c", "abc"}},
      // A connector joins only between word characters.
      {"a--b", {"a", "b"}},
      {"-a- b.", {"a", "b"}},
      {"end. Next", {"end", "next"}},
      // Digits are word characters; other punctuation separates.
      {"version 3.14, rev#7", {"version", "3", "14", "314", "rev", "7"}},
      {"(e.g.)", {"e", "g", "eg"}},
      // Case and accents.
      {"Café CRÈME Ñandú Øre", {"cafe", "creme", "nandu", "ore"}},
      {"Straße Æther þorn", {"straße", "æther", "þorn"}},
      {"Ελληνικά ΚΕΙΜΕΝΟ", {"ελληνικά", "κειμενο"}},
      {"日本語 テキスト", {"日本語", "テキスト"}},
      // Decimal digits of other scripts are word characters too.
      {"٣٤ items", {"٣٤", "items"}},
      // Symbols, marks and invalid bytes are not.
      {"50€ a→b ok\xFFgo", {"50", "a", "b", "ok", "go"}},
      // ASCII runs next to letters beyond ASCII stay one word.
      {"ABCé éABC naïveTÉ", {"abce", "eabc", "naivete"}},
      {"Mixed-CASE Word.", {"mixed", "case", "mixedcase", "word"}},
      {"X", {"x"}},
      {"", {}},
      {" \t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenize(c.text), c.want) << c.text;
}

TEST(Tokenize, LongWordsAreNoTokensButCountInCompounds) {
  std::string w64(64, 'a'), w65(65, 'b');
  EXPECT_EQ(Tokenize(w64), Tokens{w64});
  EXPECT_EQ(Tokenize(w65), Tokens{});
  EXPECT_EQ(Tokenize(std::string(65, 'B') + " ok"), Tokens{"ok"});
  // The compound of a long word and a short one is too long as well.
  EXPECT_EQ(Tokenize(w65 + "-x"), Tokens{"x"});
  // Characters count, not bytes: 64 two-byte letters still make a token.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "é";
  EXPECT_EQ(Tokenize(wide), Tokens{std::string(64, 'e')});
  // A compound of 30 + 30 characters fits; of 40 + 40 it does not.
  std::string a30(30, 'a'), b30(30, 'b'), a40(40, 'a'), b40(40, 'b');
  EXPECT_EQ(Tokenize(a30 + "-" + b30), (Tokens{a30, b30, a30 + b30}));
  EXPECT_EQ(Tokenize(a40 + "-" + b40), (Tokens{a40, b40}));
}

TEST(CrudeStem, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"settings", "setting"},
      {"running", "runn"},
      {"uses", "use"},
      {"bed", "bed"},
      {"the", "the"},
      {"boxes", "box"},
      {"added", "add"},
      {"cases", "cas"},
      {"ring", "ring"},
      {"bring", "bring"},
      {"is", "is"},
      {"stored", "stor"},
      {"pages", "pag"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CrudeStem(in), want) << in;
}

TEST(IsStopWord, QuestionWordsOnly) {
  for (const char* w : {"a", "about", "the", "what", "please", "your", "whom", "i"}) {
    EXPECT_TRUE(IsStopWord(w)) << w;
  }
  for (const char* w : {"lockout", "code", "not", "", "thes", "The"}) {
    EXPECT_FALSE(IsStopWord(w)) << w;
  }
}

TEST(HasDigit, AsciiDigitsOnly) {
  EXPECT_TRUE(HasDigit("x200"));
  EXPECT_TRUE(HasDigit("6e"));
  EXPECT_FALSE(HasDigit("setup"));
  EXPECT_FALSE(HasDigit("٣٤"));
}

}  // namespace
}  // namespace kelto::docs
