#pragma once

// A local text file (or standard input) attached to a prompt: numbered lines
// inside an <input> block, credential-like values replaced, invalid UTF-8
// repaired, the end of the input kept under a byte budget; and afterwards the
// check of the line citations an answer makes against what the model saw.
//
// Calling order: Read, Format, Notes (shown to the user), Compose; after the
// answer, CheckCitations and String of each failed citation. Every function
// may run on any thread: the patterns are compiled once and only read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kelto::attach {

// Most bytes Read accepts (64 MiB).
inline constexpr int64_t kInputCap = int64_t{64} << 20;
// The budget of Format when it is given 0 or less.
inline constexpr int64_t kDefaultBudget = 8192;

// A citation of the answer that failed the check.
struct Citation {
  int64_t line = 0;             // the line number the answer cited
  std::string quote;            // the quoted text as it stood in the answer
  std::vector<int64_t> actual;  // up to 3 shown lines that do hold the quote
  bool unseen = false;          // the cited line lies outside what the model saw

  // One sentence about the failure, for people.
  std::string String() const;

  bool operator==(const Citation&) const = default;
};

// What CheckCitations found: how many citations were checked and those
// that failed, in answer order.
struct CitationCheck {
  int64_t checked = 0;
  std::vector<Citation> failed;
};

// One formatted input. A plain value: copies share the read-only lines.
struct Result {
  std::string name;         // the caller's name for the input (head line)
  std::string text;         // the numbered lines that fit, "\n"-joined, no final "\n"
  int64_t total_lines = 0;  // lines of the whole input after normalisation
  int64_t first_line = 0;   // 1-based number of the first line in `text`
  int64_t last_line = 0;    // 1-based number of the last line; equals total_lines
  bool truncated = false;   // lines left out at the front, or the last line cut
  int64_t redactions = 0;   // values replaced by the redaction rules
  bool invalid_utf8 = false;

  // The notes on what was changed, in order: truncation, invalid UTF-8,
  // redactions; each only when it applies.
  std::vector<std::string> Notes() const;

  // Checks the answer's line citations ("12: quoted text", "- Line 12 – text")
  // against the input's lines. A Result not made by Format checks nothing.
  CitationCheck CheckCitations(std::string_view answer) const;

 private:
  friend base::Result<Result> Format(std::string name, std::string_view data, int64_t budget);
  // Every line of the normalised, redacted input, without numbers or
  // delimiter escaping: body_ split at line_starts_.
  std::shared_ptr<const std::string> body_;
  std::vector<size_t> line_starts_;
  std::string_view Line(int64_t number) const;  // 1-based
};

// Reads `in` to its end, accepting at most 64 MiB; beyond that fails with
// "input is larger than 64 MiB; pass a shorter excerpt, for example the output
// of tail -n 2000". The stream's own errors come back unchanged.
base::Result<std::string> Read(base::Source& in);

// Numbers, redacts and budgets `data`. A budget of 0 or less means 8192
// bytes. Fails with "input looks like a binary file, not text" or "input is
// empty; there is nothing to send".
base::Result<Result> Format(std::string name, std::string_view data, int64_t budget);

// The prompt to send: the <input> block (head line, notes, numbered lines,
// closing tag), then, after a blank line, the trimmed prompt when not empty.
std::string Compose(std::string_view prompt, const Result& input);

// The text with credential-like values replaced, and the number replaced.
// Running it again on its own output replaces nothing, except where a URL's
// password was replaced right after a named value's marker, joining the two.
struct Redacted {
  std::string text;
  int64_t count = 0;
};
Redacted Redact(std::string_view text);

// The key names whose assigned values Redact hides ("password: x",
// "API_KEY=x"), as an RE2 alternation matched without regard to case.
inline constexpr std::string_view kSecretKeyNames =
    "password|passwd|secret|token|api[_-]?key|access[_-]?key|private[_-]?key|client[_-]?secret";

}  // namespace kelto::attach
