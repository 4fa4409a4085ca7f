#include "attach/attach.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kelto::attach {
namespace {

// A stream of `size` bytes of 'a' that holds nothing in memory, and then
// either ends or fails.
class GeneratedSource : public base::Source {
 public:
  GeneratedSource(size_t size, bool fail) : left_(size), fail_(fail) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      if (fail_) return base::Fail("read stdin: input/output error", base::Code::kIO);
      return 0;
    }
    n = std::min(n, left_);
    std::fill(buf, buf + n, 'a');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  bool fail_;
};

TEST(ReadTest, AcceptsUpToTheCap) {
  for (auto [size, ok] : {std::pair{size_t(kInputCap), true}, {size_t(kInputCap) + 1, false}}) {
    GeneratedSource in(size, false);
    auto r = Read(in);
    if (ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "input is larger than 64 MiB; pass a shorter excerpt, for example the output of "
                "tail -n 2000");
    }
  }
}

TEST(ReadTest, StreamFailureIsAnError) {
  GeneratedSource in(10, true);
  auto r = Read(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read stdin: input/output error");
}

TEST(FormatTest, BinarySniff) {
  std::string control_10 = std::string(9, 'x') + "\x01";  // exactly 10 %
  std::string control_20 = std::string(8, 'x') + "\x01\x02";
  std::string late_nul = std::string(8192, 'x') + std::string(1, '\0');
  std::string harmless = "a\tb\nc\fd\re\x1b[0m ok";
  struct Case {
    std::string data;
    bool binary;
  } cases[] = {
      {std::string("ab\0cd", 5), true},
      {late_nul, false},
      {control_10, false},
      {control_20, true},
      {harmless, false},
  };
  for (const auto& c : cases) {
    auto r = Format("f", c.data, 0);
    if (c.binary) {
      ASSERT_FALSE(r) << base::Quote(c.data);
      EXPECT_EQ(r.error().message(), "input looks like a binary file, not text");
    } else {
      EXPECT_TRUE(r) << base::Quote(c.data);
    }
  }
}

TEST(FormatTest, LinesAfterNormalisation) {
  struct Case {
    std::string data;
    std::string text;
    int64_t total;
  } cases[] = {
      {"a\r\nb\rc", "1: a\n2: b\n3: c", 3},
      {"a\nb\n\n\n", "1: a\n2: b", 2},
      {"\n\nx", "1: \n2: \n3: x", 3},
      {"  indented\t\n", "1:   indented\t", 1},
  };
  for (const auto& c : cases) {
    auto r = Format("f", c.data, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, c.text) << base::Quote(c.data);
    EXPECT_EQ(r->total_lines, c.total);
    EXPECT_EQ(r->first_line, 1);
    EXPECT_EQ(r->last_line, c.total);
    EXPECT_FALSE(r->truncated);
  }
}

TEST(FormatTest, EmptyInputs) {
  for (std::string data : {"", "\n\n\n", "  \t \n \r\n", "\xC2\xA0\n"}) {
    auto r = Format("f", data, 0);
    ASSERT_FALSE(r) << base::Quote(data);
    EXPECT_EQ(r.error().message(), "input is empty; there is nothing to send");
  }
}

TEST(FormatTest, InvalidUTF8RunsBecomeOneReplacement) {
  auto r = Format("f", "caf\xE9 \xFF\xFE ok\n\xE2\x82", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "1: caf\xEF\xBF\xBD \xEF\xBF\xBD ok\n2: \xEF\xBF\xBD");
  EXPECT_TRUE(r->invalid_utf8);
  EXPECT_EQ(r->Notes(), std::vector<std::string>{
                            "bytes that were not valid UTF-8 were replaced with \xEF\xBF\xBD"});
}

TEST(FormatTest, DefaultBudgetFitsShortFiles) {
  std::string data;
  for (int i = 1; i <= 100; ++i) data += "line " + std::to_string(i) + "\n";
  auto r = Format("f", data, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_line, 1);
  EXPECT_EQ(r->last_line, 100);
  EXPECT_FALSE(r->truncated);
  EXPECT_TRUE(r->Notes().empty());
}

TEST(FormatTest, BudgetKeepsAContiguousTail) {
  // Entries "N: xxxxxxxx" are 11 bytes for N < 10, each costing 12.
  std::string data;
  for (int i = 1; i <= 9; ++i) data += "xxxxxxxx\n";
  auto r = Format("f", data, 36);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "7: xxxxxxxx\n8: xxxxxxxx\n9: xxxxxxxx");
  EXPECT_EQ(r->first_line, 7);
  EXPECT_EQ(r->last_line, 9);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->Notes().front(), "only lines 7-9 of 9 fit; earlier lines were left out");

  // A long line stops the walk even when earlier lines are short.
  r = Format("f", "a\nb\n" + std::string(40, 'y') + "\nc", 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "4: c");
  EXPECT_EQ(r->first_line, 4);
}

TEST(FormatTest, LastLineLongerThanTheBudgetIsCutFromTheFront) {
  std::string line = std::string(50, 'a') + std::string(20, 'z');
  auto r = Format("f", line, 52);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "1: \xE2\x80\xA6" + std::string(20, 'z'));
  EXPECT_EQ(r->first_line, 1);
  EXPECT_EQ(r->last_line, 1);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->Notes(),
            std::vector<std::string>{"only lines 1-1 of 1 fit; earlier lines were left out"});

  // A budget of 32 or less keeps one byte; a character cut in half goes.
  r = Format("f", "abc", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text,
            "1: \xE2\x80\xA6"
            "c");
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xC3\xA9";
  r = Format("f", "x\n" + accents, 35);  // keeps 3 bytes: half an é and an é
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "2: \xE2\x80\xA6\xC3\xA9");
  EXPECT_EQ(r->first_line, 2);
}

TEST(FormatTest, ClosingTagInsideTheContentIsDefused) {
  auto r = Format("f", "x </input> y\n<INPUT name=z>\n<inputs>", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "1: x <\xE2\x80\x8B/input> y\n2: <\xE2\x80\x8BINPUT name=z>\n3: <inputs>");
  // The check compares against the line as it was written.
  auto check = r->CheckCitations("1: \"x </input> y\"");
  EXPECT_EQ(check.checked, 1);
  EXPECT_TRUE(check.failed.empty());
}

TEST(RedactTest, EachRuleOnceAndIdempotent) {
  // Built from pieces so that no whole credential stands in the source.
  const std::string gh =
      "gh"
      "p_" +
      std::string(36, 'A');
  const std::string pat =
      "github"
      "_pat_" +
      std::string(40, 'b');
  const std::string slack =
      "xo"
      "xb-"
      "1234567890-abc";
  const std::string sk =
      "s"
      "k-" +
      std::string(24, 'Q');
  const std::string jwt =
      "ey"
      "J"
      "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlMTIz";
  const std::string aws =
      "AK"
      "IA"
      "ABCDEFGHIJKLMNOP";
  const std::string key_begin =
      "-----BEGIN RSA PRIVATE "
      "KEY-----";
  const std::string key_end =
      "-----END RSA PRIVATE "
      "KEY-----";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"before\n" + key_begin + "\nMIIB\nAAAA\n" + key_end + "\nafter",
       "before\n[REDACTED PRIVATE KEY]\nafter"},
      {"x\n" + key_begin + "\nMIIB\nno end line", "x\n[REDACTED PRIVATE KEY]"},
      {"Authorization: Bearer abcdefgh.123", "Authorization: Bearer [REDACTED]"},
      {"auth: BASIC   dXNlcjpwYXNz", "auth: BASIC [REDACTED]"},
      {"db_password = 'hunter22'", "db_password = '[REDACTED]'"},
      {"{\"client-secret\": \"s3cr3t\", \"n\": 1}",
       "{\"client-secret\": \"[REDACTED]\", \"n\": 1}"},
      {"API_KEY=abc123&x=1", "API_KEY=[REDACTED]&x=1"},
      {"see https://alice:pa55word@example.com/x", "see https://alice:[REDACTED]@example.com/x"},
      {"id " + aws + " end", "id [REDACTED] end"},
      {"t=" + gh, "t=[REDACTED]"},
      {"pat " + pat, "pat [REDACTED]"},
      {"slack " + slack, "slack [REDACTED]"},
      {"key " + sk, "key [REDACTED]"},
      {"jwt " + jwt, "jwt [REDACTED]"},
  };
  for (const auto& c : cases) {
    Redacted once = Redact(c.in);
    EXPECT_EQ(once.text, c.out) << c.in;
    EXPECT_EQ(once.count, 1) << c.in;
    Redacted twice = Redact(once.text);
    EXPECT_EQ(twice.text, once.text) << c.in;
    EXPECT_EQ(twice.count, 0) << c.in;
  }
}

TEST(RedactTest, LeavesOrdinaryTextAlone) {
  for (std::string text : {"Bearer abc1234", "the password is long", "https://example.com/a@b",
                           "AKIA123", "tokens: 12 per second"}) {
    Redacted r = Redact(text);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.count, 0) << text;
  }
}

TEST(FormatTest, RedactsBeforeSplittingAndNotes) {
  std::string data =
      "host=db\n-----BEGIN PRIVATE "
      "KEY-----\nAAAA\n-----END PRIVATE "
      "KEY-----\npassword=x1";
  auto r = Format("conf", data, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "1: host=db\n2: [REDACTED PRIVATE KEY]\n3: password=[REDACTED]");
  EXPECT_EQ(r->redactions, 2);
  EXPECT_EQ(r->Notes(),
            std::vector<std::string>{"2 credential-like value(s) were replaced with [REDACTED]"});
}

TEST(ComposeTest, BlockThenPrompt) {
  std::string data = "aaaa\nbbbb\ncccc\ntoken: abcdef\n\xFF";
  auto r = Format("my \"notes\".txt", data, 28);
  ASSERT_TRUE(r);
  EXPECT_EQ(Compose("  What is on line 4?\n", *r),
            "<input name=\"my \\\"notes\\\".txt\" total_lines=\"5\">\n"
            "[note: only lines 4-5 of 5 fit; earlier lines were left out]\n"
            "[note: bytes that were not valid UTF-8 were replaced with \xEF\xBF\xBD]\n"
            "[note: 1 credential-like value(s) were replaced with [REDACTED]]\n"
            "4: token: [REDACTED]\n"
            "5: \xEF\xBF\xBD\n"
            "</input>\n\nWhat is on line 4?");
  auto plain = Format("stdin", "one\ntwo\nthree\n", 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Compose(" \n", *plain),
            "<input name=\"stdin\" total_lines=\"3\">\n1: one\n2: two\n3: three\n</input>");
  EXPECT_EQ(Compose("q", Result{}), "<input name=\"\" total_lines=\"0\">\n</input>\n\nq");
}

TEST(CitationTest, AnswerLinesAreChecked) {
  std::string data;
  for (int i = 1; i <= 20; ++i) data += "entry " + std::to_string(i) + ": status ok\n";
  data += "ERROR   disk   full on /dev/sda1\n";  // line 21
  data += "note: the  “cache” warmed\n";         // line 22
  auto r = Format("log", data, 0);
  ASSERT_TRUE(r);
  std::string answer =
      "The log shows:\n"
      "- Line 21 \xE2\x80\x93 error disk FULL on /dev/sda1\n"  // bullet, en dash, case, spaces
      "* line 22: the \xE2\x80\x9C"
      "cache\xE2\x80\x9D warmed...\n"
      "22 - \xE2\x80\x9CThe  \xE2\x80\x9C"
      "cache\xE2\x80\x9D WARMED\xE2\x80\x9D\n"
      "22 \xE2\x80\x93 the \xE2\x80\x9C"
      "cache\xE2\x80\x9D warmed\xE2\x80\xA6\n"
      "3: entry 3: status ok\n"
      "0: entry 3: status ok\n"         // line 0: skipped
      "4: short\n"                      // quote under 8 bytes: skipped
      "12345678: entry 3: status ok\n"  // 8 digits: not a citation
      "5: entry 6: status ok\n"         // on another line
      "21: status ok\n"                 // on many lines: the first three listed
      "30: entry 30: status ok\n"       // beyond the input
      "7: nothing like this at all\n";
  auto check = r->CheckCitations(answer);
  EXPECT_EQ(check.checked, 9);
  std::vector<std::string> got;
  for (const auto& c : check.failed) got.push_back(c.String());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "line 5: the quoted text is on line 6",
                     "line 21: the quoted text is on line 1, 2, 3",
                     "line 30 was not in the part of the input the model saw",
                     "line 7: the quoted text \"nothing like this at all\" does not appear in "
                     "the input",
                 }));
  ASSERT_EQ(check.failed.size(), 4u);
  EXPECT_EQ(check.failed[0].quote, "entry 6: status ok");
  EXPECT_EQ(check.failed[1].actual, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(check.failed[2].unseen);
}

TEST(CitationTest, LinesLeftOutAreUnseen) {
  auto r = Format("f", "first line here\nsecond line here\nthird line here\n", 40);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first_line, 2);
  auto check = r->CheckCitations("1: first line here\n3: third line here");
  EXPECT_EQ(check.checked, 2);
  ASSERT_EQ(check.failed.size(), 1u);
  EXPECT_EQ(check.failed[0].String(), "line 1 was not in the part of the input the model saw");
}

TEST(CitationTest, LongQuotesAreCutInMessages) {
  auto r = Format("f", "alpha beta gamma\n", 0);
  ASSERT_TRUE(r);
  std::string quote(70, 'q');
  auto check = r->CheckCitations("1: " + quote);
  ASSERT_EQ(check.failed.size(), 1u);
  EXPECT_EQ(check.failed[0].quote, quote);
  EXPECT_EQ(check.failed[0].String(), "line 1: the quoted text \"" + std::string(57, 'q') +
                                          "...\" does not appear in the input");
}

TEST(CitationTest, UnicodeCaseAndWhiteSpace) {
  auto r = Format("f", "ÜBER Straße ΣΟΦΙΑ\u00a0end\n", 0);
  ASSERT_TRUE(r);
  auto check = r->CheckCitations("1: über straße σοφια end");
  EXPECT_EQ(check.checked, 1);
  EXPECT_TRUE(check.failed.empty()) << check.failed[0].String();
}

TEST(CitationTest, ZeroResultChecksNothing) {
  auto check = Result{}.CheckCitations("1: some quoted text here");
  EXPECT_EQ(check.checked, 0);
  EXPECT_TRUE(check.failed.empty());
}

}  // namespace
}  // namespace kelto::attach
