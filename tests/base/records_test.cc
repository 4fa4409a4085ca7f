// Records declared once: the JSON codec, the problems collector and
// Outcome.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/outcome.h"
#include "base/problems.h"
#include "base/time.h"

namespace kelto::base {
namespace {

// Nested record used in Sample's parts; it declares one key per field, and a zero count drops its
// key, which is why {.label = "p"} encodes as {"label":"p"}.
struct Part {
  std::string label;
  int64_t count = 0;

  // One declaration serves encoding and decoding: the visitor V is called with each key, the
  // member and its options, and the encoded keys follow this order.
  template <typename V>
  void Fields(V& v) {
    v("label", label);
    v("count", count, kOmitEmpty);
  }
  bool operator==(const Part&) const = default;
};

// Every kind of field, each declared by one line; the last line is the
// field added after the rest, which every form then carries.
struct Sample {
  std::string name;
  int64_t size = 0;
  double ratio = 0;
  bool on = false;
  Time at;
  // Unset encodes as null; a set value is written even when it is 0, unlike size under kOmitEmpty.
  std::optional<double> limit;
  std::vector<Part> parts;
  // Remembers whether it was given, so a given but empty list encodes as [], while Env, a Map
  // never given, encodes as null.
  List<std::string> tags;
  Map<std::string> env;
  std::vector<std::string> notes;
  // Raw JSON carried as is; kObject below limits decoding to objects, so [1] is refused.
  nlohmann::json extra;
  std::string added;

  template <typename V>
  void Fields(V& v) {
    // The second name is the one written; the strict cases accept "name", "PARTS" and "Label", so
    // decoding matches keys regardless of case.
    v({"name", "Name"}, name);
    v({"size", "Size"}, size, kOmitEmpty);
    v({"ratio", "Ratio"}, ratio);
    v({"on", "On"}, on);
    // kUtc writes the instant in UTC and keeps the fraction: 10:00:00.5 at +02:00 comes out as
    // 08:00:00.5Z.
    v({"at", "At"}, at, kUtc);
    v({"limit", "Limit"}, limit);
    v({"parts", "Parts"}, parts);
    v({"tags", "Tags"}, tags);
    v({"env", "Env"}, env);
    // An empty list encodes as null rather than [].
    v({"notes", "Notes"}, notes, kNullIfEmpty);
    v({"extra", "Extra"}, extra, kOmitEmpty | kObject);
    v({"added", "Added"}, added);
  }
  bool operator==(const Sample&) const = default;
};

// With mostly default fields, Size and Extra vanish, Limit, Env and Notes are null, and Tags is []
// only because it was marked given.
TEST(Records, JsonFollowsTheDeclaredFields) {
  Sample s;
  s.name = "a";
  s.at = *ParseRFC3339("2026-03-05T10:00:00.5+02:00");
  s.parts = {{.label = "p"}};
  s.tags.set_given(true);  // written empty
  s.added = "new";
  // A width of -1 gives compact text with no spaces or line breaks, so the text can be compared
  // byte for byte.
  EXPECT_EQ(ToJSON(EncodeJson(s), -1),
            R"({"Name":"a","Ratio":0,"On":false,"At":"2026-03-05T08:00:00.5Z","Limit":null,)"
            R"("Parts":[{"label":"p"}],"Tags":[],"Env":null,"Notes":null,"Added":"new"})");

  s.size = 3;
  s.limit = 0;
  // B is inserted before A, yet the output is {"A":"1","B":"2"}: object keys come out sorted,
  // Extra's nested ones too (a before z).
  s.env["B"] = "2";
  s.env["A"] = "1";
  s.notes = {"n"};
  s.extra = {{"z", 1}, {"a", {{"y", true}}}};
  std::string text = ToJSON(EncodeJson(s), -1);
  EXPECT_EQ(text, R"({"Name":"a","Size":3,"Ratio":0,"On":false,"At":"2026-03-05T08:00:00.5Z",)"
                  R"("Limit":0,"Parts":[{"label":"p"}],"Tags":[],"Env":{"A":"1","B":"2"},)"
                  R"("Notes":["n"],"Extra":{"a":{"y":true},"z":1},"Added":"new"})");

  // The round trip must give an equal record, keep the given flag because Tags arrived as [] and
  // not null, and re-encode to the same bytes.
  Sample back;
  ASSERT_TRUE(DecodeJson(*ParseJSON(text), &back).has_value());
  EXPECT_EQ(back, s);
  EXPECT_TRUE(back.tags.given());
  EXPECT_EQ(ToJSON(EncodeJson(back), -1), text);
}

// Each failure names the path to the bad value: a list index in brackets, a map key after a dot,
// no prefix at the top level; 2^63, one above the largest int64, is refused rather than wrapped.
TEST(Records, JsonDecodingNamesTheField) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([])", "expected an object"},
      {R"({"Name":1})", "Name: expected a string"},
      {R"({"Size":2.5})", "Size: expected an integer"},
      {R"({"Size":9223372036854775808})", "Size: expected an integer"},
      {R"({"On":"yes"})", "On: expected true or false"},
      {R"({"At":"yesterday"})", "At: parsing time \"yesterday\" as RFC 3339: invalid format"},
      {R"({"Parts":[{"label":"x"},{"label":[]}]})", "Parts[1].label: expected a string"},
      {R"({"Env":{"A":3}})", "Env.A: expected a string"},
      {R"({"Tags":{}})", "Tags: expected a list"},
      {R"({"Extra":[1]})", "Extra: expected an object"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = DecodeJson(*ParseJSON(c.json), &s);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.want) << c.json;
    // Every decode failure carries Code::kInvalid, whatever the message.
    EXPECT_TRUE(st.error().Is(Code::kInvalid));
  }
  // Unknown keys are passed over; null leaves the field as it is.
  Sample s;
  ASSERT_TRUE(DecodeJson(*ParseJSON(R"({"Other":[1],"Name":null,"Tags":null})"), &s).has_value());
  EXPECT_EQ(s, Sample{});
  // Null Tags leaves given false, so the record still equals a default one.
  EXPECT_FALSE(s.tags.given());
}

// Strict decoding refuses any key the record does not declare, at any depth, naming the object
// that held it, and refuses integers written with a fraction or exponent.
TEST(Records, StrictJsonRefusesUndeclaredKeys) {
  struct Case {
    const char* json;
    const char* want;  // empty: decodes
  } cases[] = {
      {R"({"Name":"a","Parts":[{"label":"x"}]})", ""},
      {R"({"name":"a","PARTS":[{"Label":"x"}]})", ""},
      {R"({"Name":"a","Colour":"red"})", "unknown key \"Colour\""},
      {R"({"Parts":[{"label":"x"},{"label":"y","size":2}]})", "Parts[1]: unknown key \"size\""},
      {R"({"Name":1})", "Name: expected a string"},
      {R"([])", "expected an object"},
      // An integer written as a float: lenient decoding takes 4.0 as 4.
      {R"({"Size":4.0})", "Size: expected an integer"},
      {R"({"Size":4e0})", "Size: expected an integer"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = DecodeJsonStrict(*ParseJSON(c.json), &s);
    // Both accepting cases carry name "a" and one part labelled "x", so one set of checks serves
    // both.
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(st.has_value()) << c.json << ": " << st.error().message();
      EXPECT_EQ(s.name, "a");
      EXPECT_EQ(s.parts, std::vector<Part>{{.label = "x"}});
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.want) << c.json;
    EXPECT_TRUE(st.error().Is(Code::kInvalid));
  }
}

// Exactly kMaxJsonDepth nested arrays parse and one more fails; 100000 unclosed brackets fail on
// depth, not as cut-off input.
TEST(Json, ParseRefusesDeepNesting) {
  auto nest = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(ParseJSON(nest(kMaxJsonDepth, '[', ']')).has_value());
  for (const std::string& text : {nest(kMaxJsonDepth + 1, '[', ']'), std::string(100000, '['),
                                  R"({"a":)" + nest(100000, '[', ']') + "}"}) {
    auto j = ParseJSON(text);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().message(), "invalid JSON: nested deeper than 512 levels");
  }
  // Brackets inside strings are text.
  std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\"]";
  // A thousand brackets inside a string, followed by an escaped quote that does not end it, do not
  // count towards depth.
  EXPECT_TRUE(ParseJSON(quoted).has_value());
}

// An empty collection converts to success; otherwise one kInvalid error holds the heading and each
// problem on its own line after "  - ", with Append's problems after the receiver's.
TEST(Problems, RenderEveryProblemUnderAHeading) {
  Problems p;
  EXPECT_TRUE(p.ToStatus("invalid manifest:").has_value());
  p.Add("version is required");
  Problems more;
  more.Addf("capabilities[{}]: unknown capability {}", 0, "\"x\"");
  p.Append(more);
  EXPECT_EQ(p.size(), 2u);
  auto st = p.ToStatus("invalid manifest:");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "invalid manifest:\n  - version is required\n  - capabilities[0]: unknown capability "
            "\"x\"");
  EXPECT_TRUE(st.error().Is(Code::kInvalid));
}

// An error can sit beside a value: ok() is false, the value stays readable and mutable through ->,
// and ToResult gives only the error, its code intact.
TEST(Outcome, KeepsTheValueWithTheError) {
  Outcome<std::vector<int>> done(std::vector<int>{1, 2});
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(std::move(done).ToResult().value(), (std::vector<int>{1, 2}));

  Outcome<std::vector<int>> partial(std::vector<int>{1}, Error("tool failed", Code::kIO));
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(partial.value(), std::vector<int>{1});
  EXPECT_EQ(partial.error().message(), "tool failed");
  EXPECT_EQ(partial.status().error().message(), "tool failed");
  partial->push_back(2);
  EXPECT_EQ(partial->size(), 2u);
  auto r = std::move(partial).ToResult();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Code::kIO));
}

}  // namespace
}  // namespace kelto::base
