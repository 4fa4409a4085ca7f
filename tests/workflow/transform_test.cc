/*
 * Tests Transform, which renders a transform template against an env of agent records, and
 * CheckTransform, which only compiles it, along with the cut rule of Summarize. Runtime failures
 * carry the prefix "render transform:" and a "transform:line:column" position. Compile failures
 * carry only a line number and no prefix. Separate tests bound nesting depth at 100 levels and
 * output at kMaxTransformOutput (64 MiB), and feed malformed and binary templates to the parser.
 */
#include "workflow/transform.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::workflow {
namespace {

// writer ran; researcher was skipped.
Env TransformValues() {
  // Each entry serves particular cases: "stop" has a period before its cut point, "ends" ends in a
  // line feed, "blank" is whitespace only, and "tail" has trailing blanks and line feeds. No
  // "researcher" entry is made, so reading it must fail.
  Env env = NewEnv("the input");
  env["writer"] = AgentRecord({.output = "  Draft one.\n", .tokens = 12, .device = "cpu"});
  env["sentence"] = AgentRecord({.output = "The quick brown fox jumps over the lazy dogs"});
  env["stop"] = AgentRecord({.output = "Hello world. Goodbye now"});
  env["solid"] = AgentRecord({.output = "abcdefghijklmnop"});
  env["lines"] = AgentRecord({.output = "one\ntwo\nthree"});
  env["ends"] = AgentRecord({.output = "a\nb\n"});
  env["gap"] = AgentRecord({.output = "first\n\nsecond"});
  env["quoted"] = AgentRecord({.output = "say \"hi\" \\ \"bye\""});
  env["blank"] = AgentRecord({.output = " \t\n "});
  env["tail"] = AgentRecord({.output = "end \t\n\n\n"});
  return env;
}

// Worked cut for summarize 9 on "Draft one.": the last blank lies at byte 5, past half of 9, so
// the cut lands there and gives "Draft…". With n at 0 or below, or at least 10, the whole trimmed
// text comes back without an ellipsis. The head 2/3 cases on "ends" pipe through quote so that the
// final line-feed strip cannot hide the trailing "\n" that head 3 keeps. replace with an empty
// pattern inserts between UTF-8 characters, not bytes: "-a-é-b-". default treats whitespace-only
// text as empty but still fails on a missing key, at column 16, where its argument starts.
TEST(Transform, Table) {
  const struct {
    std::string transform;
    std::string want;   // when `error` is empty
    std::string error;  // the exact message of a failure
  } cases[] = {
      // summarize
      {"{{ summarize 20 .sentence.output }}", "The quick brown fox\u2026", ""},
      {"{{ .sentence.output | summarize 20 }}", "The quick brown fox\u2026", ""},
      {"{{ summarize 14 .stop.output }}", "Hello world\u2026", ""},
      {"{{ summarize 10 .solid.output }}", "abcdefghij\u2026", ""},
      {"{{ summarize 0 .writer.output }}", "Draft one.", ""},
      {"{{ summarize 10 .writer.output }}", "Draft one.", ""},
      {"{{ summarize -5 .writer.output }}", "Draft one.", ""},
      {"{{ summarize 9 .writer.output }}", "Draft\u2026", ""},
      // head
      {"{{ head 2 .lines.output }}", "one\ntwo", ""},
      {"{{ head 0 .lines.output }}", "", ""},
      {"{{ head 3 .lines.output }}", "one\ntwo\nthree", ""},
      {"{{ head 2 .ends.output | quote }}", "\"a\nb\"", ""},
      {"{{ head 3 .ends.output | quote }}", "\"a\nb\n\"", ""},
      {"{{ head -1 .lines.output }}", "",
       "render transform: transform:1:4: head: negative count -1"},
      // indent
      {"{{ indent 2 .gap.output }}", "  first\n\n  second", ""},
      {"{{ indent -2 .gap.output }}", "",
       "render transform: transform:1:4: indent: negative count -2"},
      // replace
      {"{{ replace \"o\" \"0\" .lines.output }}", "0ne\ntw0\nthree", ""},
      {"{{ replace \"aa\" \"b\" \"aaa\" }}", "ba", ""},
      {"{{ replace \"\" \"-\" \"a\u00e9b\" }}", "-a-\u00e9-b-", ""},
      {"{{ replace \"\" \"-\" \"\" }}", "-", ""},
      // trim, lower, upper, default, quote
      {"[{{ trim .writer.output }}]", "[Draft one.]", ""},
      {"{{ upper .writer.output | trim }}", "DRAFT ONE.", ""},
      {"{{ lower \"\u00c9T\u00c9\" }}", "\u00e9t\u00e9", ""},
      {"{{ default \"none\" .blank.output }}", "none", ""},
      {"{{ .writer.output | default \"none\" | trim }}", "Draft one.", ""},
      {"{{ quote .quoted.output }}", "\"say \\\"hi\\\" \\ \\\"bye\\\"\"", ""},
      // Pipes, parentheses, values and the engine's own actions.
      {"{{ summarize 5 (trim .writer.output) }}", "Draft\u2026", ""},
      {"{{ (.writer.output | trim | upper) }}!", "DRAFT ONE.!", ""},
      {"{{ .input }}: {{ .writer.tokens }} tokens on {{ .writer.device }}, ok {{ .writer.ok }}",
       "the input: 12 tokens on cpu, ok true", ""},
      {"{{ if gt .writer.tokens 10.0 }}long{{ else }}short{{ end }}", "long", ""},
      {"{{ with .writer }}{{ .device }}{{ end }}", "cpu", ""},
      // Missing keys fail the render, even inside default.
      {"{{ .researcher.output }}", "",
       "render transform: transform:1:4: .researcher.output: no field \"researcher\""},
      {"{{ default \"x\" .researcher.output }}", "",
       "render transform: transform:1:16: .researcher.output: no field \"researcher\""},
      {"{{ .writer.size }}", "",
       "render transform: transform:1:4: .writer.size: no field \"size\""},
      {"{{ .input.size }}", "",
       "render transform: transform:1:4: .input.size: .input is text, not a record"},
      // A number where text is expected.
      {"{{ trim .writer.tokens }}", "",
       "render transform: transform:1:4: trim: argument 1 is number, not text"},
      {"{{ summarize \"20\" .writer.output }}", "",
       "render transform: transform:1:4: summarize: argument 1 is text, not a count"},
      {"{{ head 1.5 .writer.output }}", "",
       "render transform: transform:1:4: head: argument 1 is 1.5, not a whole number"},
      {"{{ quote }}", "", "render transform: transform:1:4: quote: wants 1 argument(s), got 0"},
      // Unknown functions fail at compile time, from the line number on.
      {"{{ shout .writer.output }}", "", "1: function \"shout\" not defined"},
      {"one\ntwo\n{{ .input | shout }}", "", "3: function \"shout\" not defined"},
      // Trailing line feeds go; blanks and tabs before them stay.
      {"{{ .tail.output }}", "end \t", ""},
      {"a\n\n", "a", ""},
      {"", "", ""},
  };
  // The env is built once and shared read-only by every case.
  const Env env = TransformValues();
  for (const auto& c : cases) {
    auto got = Transform(c.transform, env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.transform << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.transform;
    } else {
      // Dereferencing got is valid here because this message is only printed when the assertion
      // fails, that is, when got holds a value.
      ASSERT_FALSE(got) << c.transform << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.transform;
    }
  }
}

// Missing fields and negative counts pass, since they only fail when executed. Unclosed actions
// and unknown names fail, and "range" counts as an unknown function rather than an action.
TEST(Transform, CheckReportsCompileErrorsOnly) {
  EXPECT_TRUE(CheckTransform("{{ .nobody.output | summarize 20 }}"));
  EXPECT_TRUE(CheckTransform("{{ head -1 .x }}"));
  EXPECT_EQ(CheckTransform("{{ .a.output").error().message(), "1: unclosed action");
  EXPECT_EQ(CheckTransform("x\n{{ printf \"%s\" .a }}").error().message(),
            "2: function \"printf\" not defined");
  EXPECT_EQ(CheckTransform("{{ range .a }}{{ end }}").error().message(),
            "1: function \"range\" not defined");
}

// Cuts are counted in bytes: the 3-byte cut of "éééé" leaves one whole é plus the lead byte \xC3.
// When the last blank lies at or before n/2 (index 2 of 8 here), the cut falls at n itself.
// Punctuation just before the cut point is dropped, as the 12-byte case shows with its period.
TEST(Summarize, CutRule) {
  const std::string sentence = "The quick brown fox jumps over the lazy dogs";
  ASSERT_EQ(sentence.size(), 44u);
  EXPECT_EQ(Summarize(sentence, 20), "The quick brown fox\u2026");
  // The last blank lies at or before n/2: cut at n, inside a character.
  EXPECT_EQ(Summarize("ab cdefghijklmno", 8), "ab cdefg\u2026");
  EXPECT_EQ(Summarize("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\xC3\u2026");
  EXPECT_EQ(Summarize("  padded  ", 100), "padded");
  EXPECT_EQ(Summarize("a, b; c: d. e", 12), "a, b; c: d\u2026");
}

// Control actions and parentheses share one depth count. The 95 ifs plus 5 parentheses reach
// exactly 100 and render, while wrapping them in one more with makes 101 and fails. The depth
// error comes from compiling, so it has no render prefix.
TEST(Transform, NestingIsBounded) {
  const Env env = TransformValues();
  std::string parens =
      "{{ " + std::string(10000, '(') + "trim .input" + std::string(10000, ')') + " }}";
  EXPECT_EQ(Transform(parens, env).error().message(), "1: transform nests too deeply");
  std::string ifs;
  for (int i = 0; i < 10000; ++i) ifs += "{{ if true }}";
  ifs += "x";
  for (int i = 0; i < 10000; ++i) ifs += "{{ end }}";
  EXPECT_EQ(CheckTransform(ifs).error().message(), "1: transform nests too deeply");
  // 100 levels, control actions and parentheses together, are fine.
  std::string hundred;
  for (int i = 0; i < 95; ++i) hundred += "{{ if .always }}";
  hundred += "{{ (((((.writer.device))))) }}";
  for (int i = 0; i < 95; ++i) hundred += "{{ end }}";
  EXPECT_EQ(*Transform(hundred, env), "cpu");
  EXPECT_EQ(Transform("{{ with .writer }}" + hundred + "{{ end }}", env).error().message(),
            "1: transform nests too deeply");
}

// Huge indent counts, up to the largest 64-bit value, fail with the size error instead of
// overflowing or allocating. Growth is caught for replace with an empty pattern (over 80 MiB from
// 40), for repeated actions and for print arguments.
TEST(Transform, OutputIsBounded) {
  Env env = TransformValues();
  const std::string too_large = "render transform: output is larger than 64 MiB";
  EXPECT_EQ(Transform("{{ indent 1000000000 .lines.output }}", env).error().message(), too_large);
  EXPECT_EQ(Transform("{{ indent 9223372036854775807 .lines.output }}", env).error().message(),
            too_large);
  env["big"] = AgentRecord({.output = std::string(size_t{40} << 20, 'x')});
  EXPECT_EQ(Transform("{{ replace \"\" \"ab\" .big.output }}", env).error().message(), too_large);
  EXPECT_EQ(Transform("{{ .big.output }}{{ .big.output }}", env).error().message(), too_large);
  EXPECT_EQ(Transform("{{ print .big.output .big.output }}", env).error().message(), too_large);
  // Exactly 64 MiB is allowed.
  env["full"] = AgentRecord({.output = std::string(kMaxTransformOutput, 'y')});
  auto full = Transform("{{ .full.output | upper }}", env);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), kMaxTransformOutput);
  // One byte over the limit, the "!", is enough to fail.
  EXPECT_EQ(Transform("{{ .full.output | upper }}!", env).error().message(), too_large);
}

// Literal escapes such as \x00 and \xfe yield raw bytes, and each case below is a compile error
// reported by CheckTransform. A "-" directly before "}}" with no blank ahead of it is read as an
// operand, not a trim marker. A bad byte in an operand is shown escaped as \xff in the message.
TEST(Transform, HostileTemplates) {
  const Env env = TransformValues();
  // Invalid UTF-8 and NUL bytes pass through text and literals.
  EXPECT_EQ(*Transform(std::string("\xFF\0", 2) + "{{ \"\\x00\\xfe\" }}", env),
            std::string("\xFF\0\0\xFE", 4));
  const struct {
    std::string transform, error;
  } cases[] = {
      {"{{", "1: unclosed action"},
      {"{{ }}", "1: missing value for command"},
      {"{{ end }}", "1: unexpected {{end}}"},
      {"{{ else }}", "1: unexpected {{else}}"},
      {"{{ if .a }}x", "1: unexpected EOF"},
      {"{{ if }}x{{ end }}", "1: missing value for if"},
      {"{{ if .a }}{{ else }}{{ else }}{{ end }}", "1: expected {{end}}; found {{else}}"},
      {"{{ .a | .b }}", "1: non executable command in pipeline stage 2"},
      {"{{ (.a }}", "1: unclosed left paren"},
      {"{{ .a) }}", "1: unexpected right paren"},
      {"{{ \"abc }}", "1: unterminated quoted string"},
      {"{{ \"\\q\" }}", "1: invalid escape in quoted string"},
      {"{{ `abc }}", "1: unterminated raw quoted string"},
      {"{{ 1e999 }}", "1: bad number syntax: \"1e999\""},
      {"{{ 12abc }}", "1: bad number syntax: \"12abc\""},
      {"{{ $x }}", "1: unexpected \"$\" in operand"},
      {"{{ .a. }}", "1: unexpected . after term \".a\""},
      {"{{ .a-}}", "1: unexpected \"-\" in operand"},
      {"{{ \xFF }}", "1: unexpected \"\\xff\" in operand"},
      {"{{ summarize 1 .a if }}", "1: unexpected <if> in command"},
  };
  for (const auto& c : cases) {
    auto got = CheckTransform(c.transform);
    ASSERT_FALSE(got) << c.transform;
    EXPECT_EQ(got.error().message(), c.error) << c.transform;
  }
}

}  // namespace
}  // namespace kelto::workflow
