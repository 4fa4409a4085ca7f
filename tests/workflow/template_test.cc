/*
 * Tests the template engine by parsing each text with a one-function table and executing it
 * against a fixed record, then comparing the rendered string or error message. Render folds parse
 * and execution failures into strings prefixed "parse:" or "exec:", so one table holds both
 * outputs and errors. A second test checks that the byte limit given to Execute applies to the
 * total of all appended output.
 */
#include "workflow/template.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::workflow {
namespace {

// The cases read .input as "in" and expect .always and .never to exist and be true and false.
// Record a shows seven fields when printed, which is why len .a gives 7.
Record TemplateData() {
  Record r = NewEnv("in");
  r["a"] = AgentRecord({.output = "alpha", .tokens = 3, .device = "gpu"});
  return r;
}

// A function that fails, to show where its error is reported.
const TemplateFunctions kFunctions = {
    {"fail",
     {1,
      [](std::span<Operand>, size_t) -> base::Result<Operand> { return base::Fail("it broke"); }}},
};

// The 1 << 20 byte limit is far above any case's output, so only the last test reaches a limit.
std::string Render(std::string_view text) {
  auto t = Template::Parse("t", text, &kFunctions);
  if (!t) return "parse: " + t.error().message();
  auto out = t->Execute(TemplateData(), 1 << 20);
  if (!out) return "exec: " + out.error().message();
  return *out;
}

// Error positions point at the failing command, not the action: "{{ print (fail 1) }}" reports
// column 11, inside the parentheses.
TEST(Template, Table) {
  const std::pair<std::string, std::string> cases[] = {
      // Text, actions and trim markers.
      {"plain }} text {", "plain }} text {"},
      {"a  \n {{- .input -}} \n  b", "ainb"},
      {"a {{-3}} b", "a -3 b"},
      {"{{ . | len }}", "4"},
      // Control actions.
      {"{{ if .never }}1{{ else if .a.ok }}2{{ else }}3{{ end }}", "2"},
      {"{{ if .never }}1{{ else with .a.output }}{{ . }}{{ end }}", "alpha"},
      {"{{ with .a.device }}on {{ . }}{{ else }}nowhere{{ end }}", "on gpu"},
      {"{{ with \"\" }}x{{ else }}empty{{ end }}", "empty"},
      {"{{ if 0 }}x{{ else if 0.0 }}y{{ end }}.", "."},
      // Built-ins.
      {"{{ and .always .a.output }} {{ and .never .nobody }}", "alpha false"},
      {"{{ or .never \"\" }}|{{ or .a.output .nobody }}", "|alpha"},
      {"{{ not .never }} {{ not .a }}", "true false"},
      {"{{ eq .a.tokens 1 2 3 }} {{ ne .input \"in\" }} {{ eq .always true }}", "true false true"},
      {"{{ lt 1 2 }} {{ le 2 2 }} {{ gt \"b\" \"a\" }} {{ ge .a.tokens 4 }}",
       "true true true false"},
      {"{{ len .a }} {{ len \"h\u00e9\" }}", "7 3"},
      {"{{ index . \"a\" \"output\" }} {{ index .input 0 }}", "alpha 105"},
      {"{{ print 1 2 \"x\" 3 .always }}", "1 2x3 true"},
      {"{{ print }}", ""},
      {"{{ 1.50 }} {{ -0.25 }} {{ 1_000 }} {{ `raw\\n` }} {{ \"\\u00e9\\t\" }}",
       "1.5 -0.25 1000 raw\\n \u00e9\t"},
      {"{{ .a }}",
       "{backend: , device: gpu, ok: true, output: alpha, tok_per_sec: 0, tokens: 3, took_ms: 0}"},
      // Execution errors name the place.
      {"x\n  {{ .nobody }}", "exec: t:2:6: .nobody: no field \"nobody\""},
      {"{{ fail .a.output }}", "exec: t:1:4: fail: it broke"},
      {"{{ lt .input 1 }}", "exec: t:1:4: lt: incompatible types for comparison: text and number"},
      {"{{ lt .always .never }}", "exec: t:1:4: lt: invalid type for comparison: boolean"},
      {"{{ len 3 }}", "exec: t:1:4: len: len of number"},
      {"{{ index .input 9 }}", "exec: t:1:4: index: index out of range: 9"},
      {"{{ index . \"zz\" }}", "exec: t:1:4: index: no field \"zz\""},
      {"{{ .input 1 }}", "exec: t:1:4: can't give argument to non-function .input"},
      {"{{ and }}", "exec: t:1:4: and: wants at least 1 argument, got 0"},
      {"{{ not 1 2 }}", "exec: t:1:4: not: wants 1 argument(s), got 2"},
      {"{{ print (fail 1) }}", "exec: t:1:11: fail: it broke"},
  };
  // Streaming the text names the failing case, since the expected strings alone are not unique.
  for (const auto& [text, want] : cases) EXPECT_EQ(Render(text), want) << text;
}

// The limit is inclusive and cumulative: each "in" adds 2 bytes, so 4 bytes fit exactly under a
// limit of 4. Under a limit of 3 the second append brings the total to 4 and fails.
TEST(Template, OutputLimitCountsEveryAppend) {
  auto t = Template::Parse("t", "{{ .input }}{{ .input }}", nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute(TemplateData(), 4), "inin");
  EXPECT_EQ(t->Execute(TemplateData(), 3).error().message(), "output is larger than 3 bytes");
}

}  // namespace
}  // namespace kelto::workflow
