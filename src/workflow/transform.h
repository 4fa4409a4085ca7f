#pragma once

// Payload transforms: the template a route may carry to reshape what it
// delivers, for example
//
//   Findings so far:
//   {{ .researcher.output | summarize 2000 }}
//
// The template language is workflow/template.h; the data is the run's
// values (workflow/value.h): `.input`, `.always`, `.never` and
// `.<agent>.<field>`. A path that names an agent without a record (skipped,
// or not run yet) or a field that does not exist fails the render, even
// inside `default`. Beside the engine's built-ins there are nine functions;
// counts are whole numbers, the text to work on always comes last:
//
//   summarize N TEXT   about N bytes cut at a word break, with "…"
//   trim TEXT          without leading and trailing Unicode white space
//   lower TEXT         Unicode lower case
//   upper TEXT         Unicode upper case
//   head N TEXT        the first N lines (pieces between line feeds)
//   indent N TEXT      every non-empty line after N blanks
//   replace OLD NEW TEXT   every OLD replaced by NEW, left to right (an
//                      empty OLD inserts NEW before every character and at
//                      the end)
//   default FALLBACK TEXT  TEXT unless it is only white space
//   quote TEXT         in double quotes, inner double quotes escaped with
//                      a backslash and nothing else
//
// Every call compiles the template afresh; nothing is cached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workflow/template.h"
#include "workflow/value.h"

namespace kelto::workflow {

// The most bytes a render may produce (and any function build within it).
inline constexpr size_t kMaxTransformOutput = size_t{64} << 20;

// Compiles `text` as the template "transform" with the nine functions.
// A parse error reads "<line>: <problem>".
base::Result<Template> CompileTransform(std::string_view text);

// The compile error of `text`, if any; validation runs it on every
// non-empty transform.
base::Status CheckTransform(std::string_view text);

// Renders `text` over `values`: compiles it (a compile error is returned
// unchanged), executes it ("render transform: %w" on failure, "render
// transform: output is larger than 64 MiB" past the limit), and removes
// every trailing line feed from the result.
base::Result<std::string> Transform(std::string_view text, const Env& values);

// `text` shortened to about `n` bytes: trimmed of Unicode white space;
// unchanged when n <= 0 or n is not less than its length; else cut at the
// last blank, line feed or tab of its first n bytes when that lies past
// byte n/2, otherwise at byte n (even inside a character), stripped of
// trailing blanks, line feeds, tabs and ".,;:", and ended with "…" (so up
// to three bytes longer than n).
std::string Summarize(std::string_view text, int64_t n);

}  // namespace kelto::workflow
