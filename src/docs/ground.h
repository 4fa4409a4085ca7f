#pragma once

// Grounded answering: a documents app's model answers a question only from
// numbered excerpts of a collection, in a fixed JSON shape, and only the
// claims whose quotes are found word for word in those excerpts are kept.
// Citations are built from the program's own evidence records, never copied
// from the reply.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "docs/answer.h"
#include "docs/retrieve.h"
#include "docs/snapshot.h"

namespace kelto::docs {

// Runs one model call: the system text, the user text, the most tokens of
// the reply and the JSON schema the reply must follow; gives the reply text.
// Callers make it one chat request to the app's model with the schema as
// the reply format.
using GenerateFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& system, const std::string& user, int max_tokens,
    const std::string& schema)>;

// The reply's token limit of every model call.
inline constexpr int kAnswerTokens = 700;

// The reason (base::Error::reason) of a GenerateFunc error that says the
// prompt was longer than the model's context holds, as the engines give it.
inline constexpr std::string_view kReasonContextExceeded = "context_length_exceeded";

// The rules every model call is given as its system text (16 lines).
extern const std::string_view kRulesText;

// Answers `question` from the snapshot: searches it (with
// DefaultSearchOptions when `options.max` is 0, and with a token budget
// from `context_length` when that is positive), removes text addressed to
// AI assistants from the passages, asks the model through `generate`,
// validates and screens the reply and asks once more with the problems when
// it is refused.
//
// With a positive `context_length` every call fits the context whole: the
// system and user text counted conservatively (3 bytes a token), the turn
// markers and the reply; the lowest ranked excerpts that do not fit are
// left out (counted as omitted), and so are problems of the retry beyond
// the first. A call the engine refuses as too long for its context
// (reason kReasonContextExceeded) is fitted again more tightly and sent
// again, up to twice.
//
// Fails with "the question is empty", the model's "%d-token context is too
// small to answer from documents" (also when not one excerpt fits), "the
// question and the excerpts that answer it do not fit the model's
// %d-token context; give the app's model a larger context" (reason
// kReasonContextExceeded) when the engine refuses every fitting, the
// search's errors, the generate function's other errors unchanged, or the
// context's error when it ended before a second call. Two refused replies
// are not an error: the answer is then "unverified" with the last reply's
// problems.
base::Result<Answer> Ask(const base::Context& ctx, const Snapshot& snap, std::string_view question,
                         const GenerateFunc& generate, SearchOptions options,
                         int64_t context_length, std::string_view guidance);

// A reply checked against the evidence: the verified answer (status,
// claims with citations, limitations) or every problem found.
struct Validated {
  std::optional<Answer> answer;
  std::vector<std::string> problems;
};
Validated Validate(std::string_view reply, const std::vector<Evidence>& evidence);

// The system text: the rules, and the trimmed application guidance (cut to
// 2000 characters) after them when there is any.
std::string SystemText(std::string_view guidance);
// The user text: the numbered excerpts, then the question.
std::string UserPrompt(std::string_view question, const std::vector<Evidence>& evidence);
// The JSON schema of the reply, allowing only these evidence IDs.
std::string AnswerSchema(const std::vector<Evidence>& evidence);

// The first complete JSON object of a reply, ignoring anything around it.
base::Result<std::string_view> ExtractJSON(std::string_view reply);

// The comparison form of a text: typographic quotes, dashes and no-break
// spaces folded, letters lower-cased, runs of white space as one blank, no
// blank at either end; and for each of its bytes the byte offset in `text`
// of the character it came from.
struct Normalized {
  std::string text;
  std::vector<size_t> offsets;
};
Normalized NormalizeForMatch(std::string_view text);

// A stretch of a passage text, in bytes.
struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// Where `quote` stands in `passage`, compared in their normalised forms and
// allowing up to two added or changed words at either end of the quote;
// nullopt when it is not found.
std::optional<Span> FindQuoteSpan(std::string_view passage, std::string_view quote);

// The shortened quote found in the normalised passage and its position
// there; position -1 when none is.
struct TrimmedFind {
  std::string quote;
  std::ptrdiff_t pos = -1;
};
TrimmedFind TrimmedMatch(std::string_view normalized_passage, std::string_view normalized_quote);

// The locator of a stretch of a passage: the lines it covers when the
// passage is a range of lines, else the passage's own locator.
Locator QuoteLocator(const Evidence& passage, Span span);

}  // namespace kelto::docs
