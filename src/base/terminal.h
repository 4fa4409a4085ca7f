#pragma once

// Text kelto did not write (a unit's output, a model's answer, a passage of
// a document) on its way to a terminal, which would otherwise act on the
// control sequences in it: set its title, write to the clipboard, clear or
// rewrite what is on the screen, forge a line kelto seemed to print.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kelto::base {

// One rule for such text: colours and text attributes (SGR sequences: ESC,
// "[", digits, ";" and ":", "m"), line feeds, tabs, and a carriage return
// right before a line feed pass as they are; every other control character
// (a lone carriage return and backspace among them), escape sequence, C1
// control and byte that is not UTF-8 is shown the way EscapeUnprintable
// writes it ("\x1b]0;title\a", "\r", "\b", "\u009b", "\xff"), the rest of
// the sequence as the text it is. Text may arrive in pieces: a sequence, a
// character or a carriage return split between two pieces is read whole.
class TerminalText {
 public:
  // What of `piece` can be shown now. What may go on in the next piece (an
  // unfinished sequence or character, a carriage return at the end) is
  // held back until then.
  std::string Filter(std::string_view piece);
  // What is held back, shown as far as it came (escaped); the text then
  // starts again.
  std::string Finish();

 private:
  std::string held_;
};

// `text`, a whole text, shown by the rule above.
std::string TerminalSafe(std::string_view text);

// Passes what it is given on to `out` (not owned) by the rule above.
class TerminalSink : public Sink {
 public:
  explicit TerminalSink(Sink& out) : out_(out) {}
  Status Write(std::string_view data) override;
  // Writes what is held back, leaving `out` open.
  Status Finish();
  // Finish, then closes `out`.
  Status Close() override;

 private:
  Sink& out_;
  TerminalText text_;
};

}  // namespace kelto::base
