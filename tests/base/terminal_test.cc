#include "base/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"

namespace kelto::base {
namespace {

// Text on its way to a terminal: colours and layout pass, every other
// control shows as an escape, whole or split between pieces.
TEST(TerminalText, ShowsControlsEscapedAndPassesColoursAndLayout) {
  struct Case {
    std::vector<std::string> pieces;
    std::string shown;
  } cases[] = {
      {{"plain text\n\twith a tab\n"}, "plain text\n\twith a tab\n"},
      {{"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82"}, "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82"},
      // Colours and text attributes.
      {{"\x1b[1;31mred\x1b[0m \x1b[m \x1b[38:5:196mx"},
       "\x1b[1;31mred\x1b[0m \x1b[m \x1b[38:5:196mx"},
      // Clearing the screen, moving the cursor, a title, a clipboard write.
      {{"\x1b[2J\x1b[H"}, "\\x1b[2J\\x1b[H"},
      {{"\x1b]0;owned\a"}, "\\x1b]0;owned\\a"},
      {{"\x1b]52;c;aGk=\x1b\\"}, "\\x1b]52;c;aGk=\\x1b\\"},
      {{"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"},
       "\\x1b]8;;http://x\\x1b\\link\\x1b]8;;\\x1b\\"},
      {{"\x1b"
        "c"},
       "\\x1bc"},
      // A line overwritten by a carriage return or backspaces; a line end
      // of CR LF stays.
      {{"failed\rverified\n"}, "failed\\rverified\n"},
      {{"no\b\byes"}, "no\\b\\byes"},
      {{"a\r\nb\r\n"}, "a\r\nb\r\n"},
      {{"\a\v\f\x7f\x01"}, "\\a\\v\\f\\x7f\\x01"},
      // C1 controls (CSI as one character) and bytes that are not UTF-8.
      {{"\xc2\x9b"
        "2J \xc2\x85"},
       "\\u009b2J \\u0085"},
      {{"\x9b"
        "2J \xff"},
       "\\x9b2J \\xff"},
      // Split between pieces: a colour, a clearing, a character, a CR LF.
      {{"\x1b", "[31", "mred"}, "\x1b[31mred"},
      {{"\x1b[", "2J"}, "\\x1b[2J"},
      {{"\xe2\x9c", "\x93"}, "\xe2\x9c\x93"},
      {{"a\r", "\nb\r", "c"}, "a\r\nb\\rc"},
      // What the text ended in the middle of.
      {{"x\x1b[3"}, "x\\x1b[3"},
      {{"x\r"}, "x\\r"},
      {{"x\xe2\x9c"}, "x\\xe2\\x9c"},
      {{"\x1b[" + std::string(80, '1') + "m"}, "\\x1b[" + std::string(80, '1') + "m"},
  };
  for (const Case& c : cases) {
    TerminalText t;
    std::string shown;
    for (const std::string& piece : c.pieces) shown += t.Filter(piece);
    shown += t.Finish();
    EXPECT_EQ(shown, c.shown) << EscapeUnprintable(c.pieces.front());
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;
    EXPECT_EQ(TerminalSafe(whole), c.shown) << EscapeUnprintable(whole);
  }
}

TEST(TerminalText, SinkHoldsAnUnfinishedSequenceUntilFinish) {
  StringSink out;
  TerminalSink sink(out);
  ASSERT_TRUE(sink.Write("ok \x1b[3"));
  EXPECT_EQ(out.data(), "ok ");
  ASSERT_TRUE(sink.Write("2mgreen\x1b"));
  EXPECT_EQ(out.data(), "ok \x1b[32mgreen");
  ASSERT_TRUE(sink.Finish());
  EXPECT_EQ(out.data(), "ok \x1b[32mgreen\\x1b");
}

}  // namespace
}  // namespace kelto::base
