#pragma once

// Route conditions: the small expression language that decides whether a
// route delivers its payload.
//
//   len(researcher.output) > 200 and not contains(lower(input), "draft")
//
// Tokens (positions in messages are 0-based byte offsets):
//   - white space: blank, tab, carriage return, line feed;
//   - names: a letter or "_", then letters, digits and "_"; ".segment"
//     may follow any number of times (a segment may begin with a digit);
//     "true" and "false" are literals, every other name a reference; a
//     name without a dot directly followed by "(" is a call;
//   - numbers: a digit, then digits, "." and "_" (underscores dropped);
//     no sign, no exponent;
//   - strings in double or single quotes; "\n" and "\t" escape a line feed
//     and a tab, a backslash before any other character gives it;
//   - operators: "or" "||", "and" "&&", "not" "!", "==" "!=" "<=" ">=" "<"
//     ">", parentheses, ","; the word forms are lower case and count only
//     where no letter, digit or "_" follows.
//
// Grammar, loosest first: or-expressions of and-expressions of comparisons
// (one operator at most: they do not chain) of unary expressions ("not"
// binds tighter than a comparison) of primaries (string, number, name,
// call, parenthesised expression). Nesting deeper than 100 levels
// (parentheses, "not", calls) is refused, so no condition exhausts the
// stack.
//
// The eight functions take a fixed number of arguments, each turned into
// its text form first: len, contains, matches (RE2, compiled at each
// evaluation), lower, upper, trim, words, lines.
//
// Both entry points parse the text afresh on every call; nothing is cached.

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workflow/value.h"

namespace kelto::workflow {

// The agent names of a workflow, for the static check.
using AgentSet = std::set<std::string, std::less<>>;

// The deepest nesting a condition may have.
inline constexpr int kMaxConditionDepth = 100;

// Checks `condition` against the workflow's agents without evaluating it:
// the first syntax error, or the first reference or call that can never
// work ("unknown name %q", "%q is not an agent in this workflow", "unknown
// function %q (available: ...)", ...), walking left to right. An empty
// condition is refused ("empty condition"); callers pass "always" instead.
base::Status CheckCondition(std::string_view condition, const AgentSet& agents);

// Evaluates `condition` over `values` and gives its truth. "and" and "or"
// do not evaluate their right side when the left decides. Reading a field
// of an agent that has no record gives nothing (which is false, equals ""
// and cannot be ordered); a record as the result is an error.
base::Result<bool> Eval(std::string_view condition, const Env& values);

}  // namespace kelto::workflow
