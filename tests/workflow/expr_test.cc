/*
 * Table-driven tests of the condition language. Eval parses a condition, evaluates it against an
 * Env of agent records, and returns either a truth value or an error whose message is compared
 * word for word. CheckCondition checks a condition against a set of agent names only, without any
 * values. Values builds the Env that each Eval row reads, so a row can choose whether researcher
 * has a record at all. Further tests cover the nesting limit, huge or malformed texts, and
 * FormatNumber.
 */
#include "workflow/expr.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::workflow {
namespace {

// Names given to CheckCondition. Both agents are listed here even when Values leaves researcher
// without a record.
const AgentSet kAgents = {"researcher", "writer"};

// The run's values with writer done and researcher skipped, or both done.
Env Values(bool researcher_ran) {
  // The input reads as "hello world", which is why "input != 'hello world'" is false and
  // "contains(input, 'lo w')" is true.
  Env env = NewEnv("hello world");
  // The cases rely on these exact fields: tokens 12 matches '^1[0-9]$' and equals "12" by text,
  // and tok_per_sec equals 20.5.
  env["writer"] = AgentRecord({.output = "Draft one.",
                               .tokens = 12,
                               .tok_per_sec = 20.5,
                               .took_ms = 1500,
                               .device = "cpu",
                               .backend = "llama.cpp"});
  // With no record, researcher's fields read as nothing: ok is false, output equals "", and
  // ordering comparisons such as "tokens > 0" fail with an error.
  if (researcher_ran) {
    // 201 bytes: 199 letters and one two-byte letter.
    env["researcher"] = AgentRecord({.output = std::string(199, 'x') + "\xC3\xA9", .tokens = 40});
  }
  return env;
}

// One row of the Eval table. want is only checked when error is empty.
struct Case {
  std::string condition;
  bool researcher_ran;
  bool want;          // when `error` is empty
  std::string error;  // the exact message of a failure
};

TEST(Eval, Table) {
  // Error positions are zero-based byte offsets. In "a < b < c" the second '<' sits at index 6 (a0
  // space1 <2 space3 b4 space5 <6), so a single comparison is accepted and a chained one is
  // refused there. The unknown names a, b and c are never reported, because parsing fails before
  // any name is looked up.
  const Case cases[] = {
      // Grammar and tokens.
      {"a < b < c", false, false, "unexpected \"< c\" at position 6"},
      {"a AND b", false, false, "unexpected \"AND b\" at position 2"},
      {"-1 < 0", false, false, "unexpected character \"-\" at position 0"},
      {"1e3", false, false, "unexpected \"e3\" at position 1"},
      {"1_000 == 1000", false, true, ""},
      {"len (input)", false, false, "unexpected \"(input)\" at position 4"},
      {"", false, false, "empty condition"},
      {" \t\r\n", false, false, "empty condition"},
      {"writer.", false, false, "expected a name at position 7"},
      {"(always", false, false, "missing closing parenthesis"},
      {"always ==", false, false, "unexpected end of condition"},
      {"contains(input \"x\")", false, false, "expected ',' or ')' in contains() at position 15"},
      {"contains(input, ", false, false, "unexpected end of condition"},
      {"contains(input", false, false, "unterminated call to contains()"},
      {"1.2.3 > 0", false, false, "bad number \"1.2.3\""},
      {"'abc", false, false, "unterminated string"},
      {"\"abc\\", false, false, "unterminated string"},
      {"#", false, false, "unexpected character \"#\" at position 0"},
      {"\xC3", false, false, "unexpected character \"\xC3\x83\" at position 0"},
      {std::string("\0", 1), false, false, "unexpected character \"\\x00\" at position 0"},
      {"order", false, false, "unknown name \"order\""},
      {"never or(always)", false, true, ""},
      {"!never && !(never || never)", false, true, ""},
      {"not never and not(never)", false, true, ""},
      // Both quote forms and their escapes.
      {"\"a\\\"b\" == 'a\"b'", false, true, ""},
      {"'it\\'s' == \"it's\"", false, true, ""},
      {"'a\\nb\\tc\\\\\\q' == \"a\nb\tc\\\\q\"", false, true, ""},
      {"lines('one\ntwo') == 2", false, true, ""},
      // Skipped agents read as nothing.
      {"researcher.ok", false, false, ""},
      {"not researcher.ok", false, true, ""},
      {"researcher.output == \"\"", false, true, ""},
      {"researcher.tokens > 0", false, false, "cannot compare nothing with number using >"},
      {"not researcher.ok == false", false, false, ""},
      {"researcher.ok == \"true\"", true, true, ""},
      // Equality by number form, else by text form.
      {"true == 1", false, true, ""},
      {"writer.tokens == \"12\"", false, true, ""},
      {"writer.tok_per_sec == 20.5", false, true, ""},
      {"3 == \"3.0\"", false, false, ""},
      {"input != 'hello world'", false, false, ""},
      {"input < 3", false, false, "cannot compare text with number using <"},
      {"true >= 1 and 2 <= 2 and 3 > 2.5", false, true, ""},
      // Functions.
      {"len(researcher.output) > 200", true, true, ""},
      {"len(researcher.output) == 201", true, true, ""},
      {"lines(\"a\nb\n\n\") == 2", false, true, ""},
      {"lines('') == 0", false, true, ""},
      {"words('  a  b ') == 2", false, true, ""},
      {"words('a\xC2\xA0"
       "b\xE3\x80\x80"
       "c') == 3",
       false, true, ""},
      {"contains(input, '') and contains(input, 'lo w')", false, true, ""},
      {"upper('stra\xC3\x9F"
       "e \xC3\xA9t\xC3\xA9') == 'STRA\xC3\x9F"
       "E \xC3\x89T\xC3\x89'",
       false, true, ""},
      {"lower('\xCE\xA3\xCE\xA9 ABC') == '\xCF\x83\xCF\x89 abc'", false, true, ""},
      {"trim(' \xC2\xA0x y\t\xE2\x80\xA8') == 'x y'", false, true, ""},
      {"matches(input, '^hel+o\\\\s')", false, true, ""},
      {"matches(writer.tokens, '^1[0-9]$')", false, true, ""},
      {"len(1000000000000000000000) == 22", false, true, ""},
      {"len(0.5) + 1", false, false, "unexpected \"+ 1\" at position 9"},
      {"matches(input, '(')", false, false, "matches(): missing ): ("},
      {"shout(input)", false, false, "unknown function \"shout\""},
      {"len(input, input)", false, false, "len() takes 1 argument(s), got 2"},
      // Short-circuits: the right side is not evaluated.
      {"never and matches(input, '(')", false, false, ""},
      {"always or researcher.tokens > 0", false, true, ""},
      {"always and researcher.tokens > 0", false, false,
       "cannot compare nothing with number using >"},
      // Reading the values.
      {"nobody", false, false, "unknown name \"nobody\""},
      {"nobody.output", false, false, ""},
      {"input.size", false, false, "\"input\" has no fields"},
      {"writer.size", false, false, "writer has no field \"size\""},
      {"writer.output.size", false, false, "writer.output is not a record"},
      {"writer", false, false, "condition produced record, which is not a truth value"},
      {"not writer", false, false, "condition produced record, which is not a truth value"},
      {"writer.output", false, true, ""},
      {"0", false, false, ""},
      {"0.0001", false, true, ""},
  };
  // Values is rebuilt for every row, so each case sees only its own researcher_ran choice.
  for (const Case& c : cases) {
    auto got = Eval(c.condition, Values(c.researcher_ran));
    if (c.error.empty()) {
      // An ASSERT is used so that *got is never read on failure. The streamed message is only
      // evaluated when the check fails, which is the only time got holds an error.
      ASSERT_TRUE(got) << c.condition << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.condition;
    } else {
      // Asserting failure first guarantees that got.error() is only read when an error is actually
      // present.
      ASSERT_FALSE(got) << c.condition;
      EXPECT_EQ(got.error().message(), c.error) << c.condition;
    }
  }
}

// CheckCondition resolves names, fields, function names and argument counts without evaluating
// anything, so regex patterns are not compiled. It is stricter than Eval: "x.output" is refused
// here, while Eval reads an unknown agent's field as nothing. Its messages also list the fields
// and functions that are allowed.
TEST(CheckCondition, Table) {
  const struct {
    std::string condition;
    std::string error;  // empty: passes
  } cases[] = {
      {"always", ""},
      {"never or input == 'x' or true or false", ""},
      {"len(researcher.output) > 200 and writer.ok", ""},
      {"researcher.took_ms < 10 and writer.tok_per_sec > 1 and writer.device == 'gpu'", ""},
      {"writer.backend == 'ollama' and writer.tokens > 0", ""},
      {"matches(input, '(')", ""},  // patterns are compiled only when evaluated
      {"researcher", "\"researcher\" is an agent; use researcher.output to read what it produced"},
      {"nobody", "unknown name \"nobody\""},
      {"x.output", "\"x\" is not an agent in this workflow"},
      {"writer.size",
       "agents have no field \"size\" (available: output, tokens, tok_per_sec, "
       "took_ms, device, backend, ok)"},
      {"researcher.output.size",
       "\"researcher.output.size\" is too deeply nested; conditions read "
       "agent.field"},
      {"shout(input)",
       "unknown function \"shout\" (available: contains, len, lines, lower, "
       "matches, trim, upper, words)"},
      {"contains(input)", "contains() takes 2 argument(s), got 1"},
      {"len()", "len() takes 1 argument(s), got 0"},
      // Left to right: the first problem wins.
      {"nobody == x.output", "unknown name \"nobody\""},
      {"len(writer.output) > 0 and not (upper(x.y) == '')",
       "\"x\" is not an agent in this workflow"},
      {"a < b < c", "unexpected \"< c\" at position 6"},
      {"", "empty condition"},
  };
  for (const auto& c : cases) {
    auto got = CheckCondition(c.condition, kAgents);
    if (c.error.empty()) {
      // As above, got.error() is only streamed when the expectation fails.
      EXPECT_TRUE(got) << c.condition << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.condition;
      EXPECT_EQ(got.error().message(), c.error) << c.condition;
    }
  }
}

// The limit is 100 levels for each kind of nesting. The error points at the byte where the 101st
// level opens.
TEST(Eval, NestingIsBounded) {
  const Env env = Values(false);
  // 100 levels of each kind are fine; one more is refused where it opens.
  EXPECT_TRUE(*Eval(std::string(100, '(') + "always" + std::string(100, ')'), env));
  EXPECT_TRUE(*Eval(std::string(100, '!') + "always", env));
  // The 101st '(' is at index 100, so that is the position reported.
  EXPECT_EQ(Eval(std::string(101, '(') + "always" + std::string(101, ')'), env).error().message(),
            "condition nests too deeply at position 100");
  // 10,000 of each: parentheses, "not", calls.
  const std::string deep_parens = std::string(10000, '(') + "always" + std::string(10000, ')');
  // CheckCondition applies the same limit and stops at the same first offending position, even
  // though 10,000 levels follow.
  EXPECT_EQ(CheckCondition(deep_parens, kAgents).error().message(),
            "condition nests too deeply at position 100");
  std::string deep_not;
  for (int i = 0; i < 10000; ++i) deep_not += "not ";
  // Each "not " is 4 bytes, so the 101st one starts at 100 × 4 = 400.
  EXPECT_EQ(Eval(deep_not + "always", env).error().message(),
            "condition nests too deeply at position 400");
  std::string deep_calls;
  for (int i = 0; i < 10000; ++i) deep_calls += "trim(";
  deep_calls += "input" + std::string(10000, ')');
  // Each "trim(" is 5 bytes and counts as one level, so the 101st call starts at 100 × 5 = 500.
  EXPECT_EQ(Eval(deep_calls, env).error().message(), "condition nests too deeply at position 500");
  // Long flat chains are not nesting.
  std::string chain = "always";
  // This builds 100,001 operands joined by "and". Both Eval and CheckCondition must accept it
  // without hitting the depth limit.
  for (int i = 0; i < 100000; ++i) chain += " and always";
  EXPECT_TRUE(*Eval(chain, env));
  EXPECT_TRUE(CheckCondition(chain, kAgents));
}

TEST(Eval, HostileTexts) {
  Env env = Values(false);
  // A megabyte literal, invalid UTF-8 and NUL bytes are plain data.
  const std::string big(1 << 20, 'z');
  // The length argument keeps the NUL byte, where a plain C-string constructor would stop at it.
  env["writer"] = AgentRecord({.output = std::string("a\0b\xFF", 4) + big});
  EXPECT_TRUE(*Eval("contains(writer.output, '" + big + "')", env));
  // 4 + 1,048,576 = 1,048,580 shows that len counts raw bytes, including the NUL and the 0xFF
  // byte.
  EXPECT_TRUE(*Eval("len(writer.output) == " + std::to_string(4 + big.size()), env));
  // A quoted literal holding a NUL and a 0xFF byte still matches inside the output.
  EXPECT_TRUE(*Eval("contains(writer.output, \"" + std::string("\0b\xFF", 3) + "\")", env));
  // The leading 'a' and the z's are changed by upper, so the two texts must differ.
  EXPECT_TRUE(*Eval("upper(writer.output) != writer.output", env));
  // Patterns RE2 refuses fail with its reason; they never hang.
  for (std::string pattern : {"a{1001}", "\xFF", "[z-a]", "x**"}) {
    auto got = Eval("matches(writer.output, '" + pattern + "')", env);
    ASSERT_FALSE(got) << pattern;
    // Only the "matches(): " prefix is checked, because the rest of the message is RE2's own
    // wording.
    EXPECT_TRUE(got.error().message().starts_with("matches(): ")) << got.error().message();
  }
  // 400 nines is about 1e400, which is beyond the double range, so the whole literal is reported
  // as a bad number.
  EXPECT_EQ(Eval(std::string(400, '9') + " > 0", env).error().message(),
            "bad number \"" + std::string(400, '9') + "\"");
  // A value far smaller than the smallest double is accepted, unlike the overflow above, and still
  // compares below 1.
  EXPECT_TRUE(*Eval("0." + std::string(400, '0') + "1 < 1", env));
  // A trailing dot with no fraction digits still reads as the number 1.
  EXPECT_TRUE(*Eval("1. == 1", env));
}

// Numbers become text in this form. That is why len(1000000000000000000000) counts 22 characters
// in the Eval table and writer.tokens can equal "12".
TEST(FormatNumber, ShortestWithoutExponent) {
  const std::pair<double, std::string_view> cases[] = {
      {3, "3"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {20.5, "20.5"},
      {0.1, "0.1"},
      {-2, "-2"},
      {1e-7, "0.0000001"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(FormatNumber(n), want) << n;
}

}  // namespace
}  // namespace kelto::workflow
