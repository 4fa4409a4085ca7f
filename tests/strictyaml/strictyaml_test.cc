/*
 * Exercises the strict YAML reader and writer from text to typed values and back. LoadFirst turns
 * text into a Node tree or fails with a message that names the line. Record checks a mapping's
 * keys against an allowed set. Decode fills a string, int64, double, bool or JSON value from a
 * node. EmitText and EmitNumber, closed by Finish, must write values that LoadFirst and Decode
 * read back unchanged.
 */
#include "strictyaml/strictyaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kelto::strictyaml {
namespace {

Node Value(const std::string& text) {
  auto root = LoadFirst("v: " + text + "\n");
  EXPECT_TRUE(root.has_value()) << text;
  return (*root)["v"];
}

TEST(StrictYamlLoad, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"a: 1\nb: \"ok\"\nc: \xff\xfe\n", "line 3: invalid UTF-8"},
      {"a: 1\nb: [1, 2\n", ""},
      {std::string("a: 1\nb: x\0y\n", 12), "line 2: control characters are not allowed"},
      {"a: \x7f\n", "line 1: control characters are not allowed"},
      {"a: 1\n\nb: \xc2\x80\n", "line 3: control characters are not allowed"},
      // Line ends that readers take differently.
      {"a: 1\r\nb: x\ry\r\n", "line 2: a carriage return must be followed by a line feed"},
      {"a: 1\nb: \xc2\x85\n", "line 2: NEL, LS and PS must be written as escapes (\\N, \\L, \\P)"},
      {"a: \"x\xe2\x80\xa8y\"\n",
       "line 1: NEL, LS and PS must be written as escapes (\\N, \\L, \\P)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = LoadFirst(c.text);
    ASSERT_FALSE(r.has_value());
    // An empty `want` pins only the line prefix; the unclosed flow case uses it so its exact
    // wording is not fixed.
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("line ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Tabs, CR LF line ends and printable Unicode are all fine; escapes may
  // still spell any character.
  EXPECT_TRUE(
      LoadFirst("a:\t\"\\0\\x7f\\N\\L\"\r\nb: \xe2\x9c\x93 \xf0\x9f\x98\x80\n").has_value());
  // Continuation lines indented past their key, a closing bracket on a line
  // of its own, and plain text starting with an indicator are fine.
  EXPECT_TRUE(LoadFirst("a: [\n  1,\n]\nb: {\n  x: 1,\n}\nc: -{x}\nd: \"multi\n  line\"\n"
                        "e:\n  - 'one\n    two'\n")
                  .has_value());
  // Positions count bytes, not characters: wide characters before a check
  // do not shift it.
  EXPECT_TRUE(
      LoadFirst("a: \"\u15e9\u00e9\" # ok\nb:\n  - c: 1\n  - \"\u00e9\":  x\n").has_value());
  EXPECT_FALSE(LoadFirst("a: \u00e9\u00e9\u00e9\nb: \"\u00e9\"#x\n").has_value());

  // A bare document start marker loads as a null document, unlike empty text, which fails with
  // EOF.
  auto null_doc = LoadFirst("---\n");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_TRUE(IsNullValue(*null_doc));
}

TEST(StrictYamlRecord, RefusesUnknownRepeatedAndNonTextKeys) {
  auto root = LoadFirst("name: a\nkind: b\n");
  ASSERT_TRUE(root.has_value());
  // Open takes the allowed keys; any key outside the set fails, naming its line.
  EXPECT_TRUE(Record::Open(*root, {"name", "kind"}).has_value());
  auto unknown = Record::Open(*root, {"name"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "line 2: unknown key \"kind\"");

  auto twice = LoadFirst("name: a\n\nname: b\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "line 3: key \"name\" is repeated (first on line 1)");
  // Keys that read as the same value repeat too.
  auto same = LoadFirst("1: a\n01: b\n");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message(), "line 2: key \"01\" is repeated (first on line 1 as \"1\")");

  auto complex_key = LoadFirst("? [a, b]\n: c\n");
  // OpenFree allows any key name, but a key that is not text, here a flow list after `?`, is still
  // refused.
  auto k = Record::OpenFree(*complex_key);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "line 1: a key must be text, got a list");

  auto list = LoadFirst("- a\n");
  // A list at the root is refused where a mapping is expected.
  auto l = Record::Open(*list, {"a"});
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "line 1: expected a mapping, got a list");
}

TEST(StrictYamlLoad, RefusesAliasesThatExpandTooFar) {
  // Each level repeats the one before ten times: 10^6 scalars from a few
  // hundred bytes.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'f'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", *" : "*") + prev;
    text += "]\n";
  }
  auto bomb = LoadFirst(text);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().message(), "line 6: aliases expand the document too far");

  // Aliases that stay small are fine, and so is one pointing at its own
  // ancestor (decoding refuses that one by its depth).
  EXPECT_TRUE(LoadFirst("a: &a [1, 2]\nb: *a\nc: [*a, *a]\n").has_value());
  // A value holding an alias of itself loads; FreeFormValuesBecomeJson shows decoding refuse it.
  EXPECT_TRUE(LoadFirst("v: &a {x: *a}\n").has_value());
}

// Each case decodes to `want`, or fails with exactly `err` when it is set.
template <typename Case, size_t N>
void ExpectDecodes(const Case (&cases)[N]) {
  // Each `v` starts value-initialized as the type of `want`. An empty `err` (first byte zero)
  // selects the success check.
  for (const auto& c : cases) {
    decltype(c.want) v{};
    auto st = Decode(Value(c.in), &v);
    if (*c.err) {
      ASSERT_FALSE(st.has_value()) << c.in;
      EXPECT_EQ(st.error().message(), c.err);
    } else {
      ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().message();
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(StrictYamlDecode, TextIsKeptAsWritten) {
  for (auto [in, want] : {std::pair{"1.0", "1.0"},
                          {"01", "01"},
                          {"true", "true"},
                          {"\"null\"", "null"},
                          {"'x: y'", "x: y"},
                          {"0x1F", "0x1F"},
                          {"\"\\N\\_\\x7f\"", "\u0085\u00a0\x7f"}}) {
    std::string s = "unset";
    ASSERT_TRUE(Decode(Value(in), &s).has_value()) << in;
    EXPECT_EQ(s, want) << in;
  }
  // The noncharacters U+FFFE and U+FFFF are refused even when spelled as escapes.
  for (const char* nonchar : {"\"\\uFFFE\"", "\"a\\uffff\""}) {
    std::string s;
    auto st = Decode(Value(nonchar), &s);
    ASSERT_FALSE(st.has_value()) << nonchar;
    EXPECT_TRUE(st.error().message().starts_with("line 1: U+FFF")) << st.error().message();
  }
  // Null in any spelling, including an empty value, leaves the string untouched rather than
  // setting it to text.
  for (const char* null_text : {"~", "null", "", "NULL"}) {
    std::string s = "unset";
    ASSERT_TRUE(Decode(Value(null_text), &s).has_value());
    EXPECT_EQ(s, "unset") << null_text;
  }
}

TEST(StrictYamlDecode, NumbersAndFlags) {
  struct IntCase {
    const char* in;
    int64_t want;
    const char* err;
  } ints[] = {
      {"42", 42, ""},
      {"-7", -7, ""},
      {"+3", 3, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "line 1: integer 9223372036854775808 is out of range"},
      {"\"5\"", 0, "line 1: expected an integer, got \"5\""},
      {"1.5", 0, "line 1: expected an integer, got \"1.5\""},
      {"[1]", 0, "line 1: expected an integer, got a list"},
  };
  ExpectDecodes(ints);
  struct NumberCase {
    const char* in;
    double want;
    const char* err;
  } numbers[] = {
      {"0", 0, ""},
      {"0.25", 0.25, ""},
      {"-1e3", -1000, ""},
      {".5", 0.5, ""},
      {"7", 7, ""},
      {".inf", 0, "line 1: \".inf\" is not a finite number"},
      {"1e999", 0, "line 1: \"1e999\" is not a finite number"},
      {"warm", 0, "line 1: expected a number, got \"warm\""},
  };
  ExpectDecodes(numbers);
  bool flag = false;
  // `True` is taken as a flag, but `yes` is refused rather than read as true.
  ASSERT_TRUE(Decode(Value("True"), &flag).has_value());
  EXPECT_TRUE(flag);
  auto yes = Decode(Value("yes"), &flag);
  ASSERT_FALSE(yes.has_value());
  EXPECT_EQ(yes.error().message(), "line 1: expected true or false, got \"yes\"");
}

TEST(StrictYamlDecode, FreeFormValuesBecomeJson) {
  nlohmann::json j;
  ASSERT_TRUE(
      Decode(Value("{b: 5, a: \"5\", c: [true, ~, 1.5, text, 0x10], d: {}}"), &j).has_value());
  EXPECT_EQ(j.dump(), R"({"a":"5","b":5,"c":[true,null,1.5,"text",16],"d":{}})");

  auto cyclic = LoadFirst("v: &a {x: *a}\n");
  ASSERT_TRUE(cyclic.has_value());
  // Expanding the self-referencing alias keeps nesting until the depth limit refuses it.
  auto st = Decode((*cyclic)["v"], &j);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "line 1: value is nested too deeply");
}

// What the emitter writes reads back as the same value.
TEST(StrictYamlEmit, TextReadsBackUnchanged) {
  // clang-format off
  const std::string texts[] = {
      "",          "null",  "~",      "true", "False", "1.0",     "-3",     "0x1F", ".inf",
      "1e5",       " lead", "trail ", "a: b", "#x",    "- y",     "[z]",    "{w}",  "multi\nline\n",
      "tab\there", "\x01",  "\"q\"",  "'s'",  "naïve", "&anchor", "*alias", "|",    ">",
      "%",         "@at",   "`tick",  "01",   "1_000", "\x7f",    "é\x7f",  "\u0085", "\u00a0",
      "\u2028",   "cr\r",  "a\r\rb", "\r\n"};
  // clang-format on
  for (const auto& s : texts) {
    YAML::Emitter e;
    e << YAML::BeginMap << YAML::Key << "v" << YAML::Value;
    // Each text is emitted as the value of `v` and must read back equal, both as a string and as
    // JSON. So the emitter has to quote or escape texts such as "true", "01", "~", leading spaces,
    // control characters and lone carriage returns.
    EmitText(e, s);
    e << YAML::EndMap;
    auto text = Finish(e);
    ASSERT_TRUE(text.has_value()) << s;
    auto root = LoadFirst(*text);
    ASSERT_TRUE(root.has_value()) << *text;
    std::string back = "unset";
    ASSERT_TRUE(Decode((*root)["v"], &back).has_value()) << *text;
    EXPECT_EQ(back, s) << *text;
    nlohmann::json j;
    ASSERT_TRUE(Decode((*root)["v"], &j).has_value());
    EXPECT_EQ(j, nlohmann::json(s)) << *text;
  }
}

TEST(StrictYamlEmit, NumbersReadBackExactly) {
  for (double d : {0.1, 1.0 / 3, 1e300, -2.5e-8, 7.0, 5.1, 4368439584.5}) {
    YAML::Emitter e;
    e << YAML::BeginMap << YAML::Key << "v" << YAML::Value;
    // Each double must read back bit for bit, so the emitter has to write enough digits; for
    // example 1.0/3 must not come back as 0.333333.
    EmitNumber(e, d);
    e << YAML::EndMap;
    auto root = LoadFirst(*Finish(e));
    double back = 0;
    ASSERT_TRUE(Decode((*root)["v"], &back).has_value());
    EXPECT_EQ(back, d);
  }
}

}  // namespace
}  // namespace kelto::strictyaml
