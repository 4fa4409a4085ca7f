// The editor's work on workflow texts, agents' units and the settings
// file, apart from HTTP.

#include "studio/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "manifest/manifest.h"
#include "testing/testing.h"
#include "workflow/spec.h"

namespace kelto::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the studio editor's functions that work without HTTP. Render turns a posted workflow JSON
// into YAML with an agent order, and Diagnose parses YAML back into a spec with diagnostics. Other
// functions name and edit an agent's kelto.yaml unit, and clean, write and load the model-folders
// settings file. Results are compared with workflow::Parse and manifest::Load, so any text the
// editor writes must be accepted by those loaders. kTwoAgents is the body shape Render takes: one
// top-level spec key holding two agents and one conditional route.
constexpr std::string_view kTwoAgents = R"({"spec": {
  "name": "pair", "version": "0.1.0",
  "agents": {"writer": {"unit": "./agents/writer"}, "critic": {"unit": "./agents/critic"}},
  "routing": [{"from": "writer", "to": "critic", "condition": "len(writer.output) > 3"}]}})";

TEST(EditorWorkflow, RenderThenParseGivesTheSameSpec) {
  auto rendered = Render(kTwoAgents);
  ASSERT_TRUE(rendered) << rendered.error().message;
  // Render's result carries the YAML, the order and the diagnostics, but its spec field stays
  // empty, and ToJson then leaves the spec key out rather than writing null.
  EXPECT_FALSE(rendered->spec);
  EXPECT_THAT(rendered->yaml, HasSubstr("apiVersion: keltovan-spec/v1\nkind: Workflow\n"));
  // The route from writer to critic puts writer first in the order.
  EXPECT_THAT(*rendered->order, ElementsAre("writer", "critic"));
  EXPECT_TRUE(rendered->diagnostics.empty());
  base::Json j = ToJson(*rendered);
  EXPECT_FALSE(j.contains("spec"));
  // An empty diagnostics list is written as [] rather than left out, unlike spec.
  EXPECT_EQ(j["diagnostics"], base::Json::array());

  // Diagnose on the rendered text must equal a direct workflow::Parse. Two fields are also checked
  // by value because they pass through YAML quoting: the ./ path and the condition with
  // parentheses and >.
  Report parsed = Diagnose(rendered->yaml);
  ASSERT_TRUE(parsed.spec);
  EXPECT_TRUE(parsed.diagnostics.empty());
  auto direct = workflow::Parse(rendered->yaml);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*parsed.spec, *direct);
  EXPECT_EQ(parsed.spec->agents.at("writer").unit, "./agents/writer");
  EXPECT_EQ(parsed.spec->routing.at(0).condition, "len(writer.output) > 3");
  // The page's own workflow, sent back, renders to the same text.
  base::Json again = {{"spec", workflow::ToJson(*parsed.spec)}};
  // Round trip: the parsed spec goes back through workflow::ToJson as a new body, and its
  // rendering must equal the library's own Marshal of the first text, which ties Render's output
  // to that marshaller.
  auto rerendered = Render(base::ToJSON(again));
  ASSERT_TRUE(rerendered) << rerendered.error().message;
  EXPECT_EQ(rerendered->yaml, workflow::Parse(rendered->yaml)->Marshal().value());
}

TEST(EditorWorkflow, RenderRefusesUndeclaredKeysAtAnyDepth) {
  // Each body breaks one rule: an unknown key in an agent, in a route, in shared_state, or beside
  // spec at the top; a number for name; and cut-off JSON. All six must give 400 with the same
  // prefix, so strict decoding holds at every depth and syntax errors are reported the same way.
  const char* cases[] = {
      R"({"spec": {"name": "x", "agents": {"a": {"unit": "u", "colour": "red"}}}})",
      R"({"spec": {"name": "x", "routing": [{"from": "a", "to": "b", "when": "x"}]}})",
      R"({"spec": {"name": "x", "shared_state": {"backend": "file", "size": 1}}})",
      R"({"spec": {"name": "x"}, "extra": 1})",
      R"({"spec": {"name": 7}})",
      R"({"spec": )",
  };
  for (const char* body : cases) {
    auto r = Render(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, 400) << body;
    EXPECT_THAT(r.error().message, ::testing::StartsWith("invalid workflow: ")) << body;
  }
}

TEST(EditorWorkflow, DiagnoseReportsProblemsWithoutOrder) {
  // a and b depend on each other, so the text parses but no order exists, and the first diagnostic
  // names the cycle.
  Report r = Diagnose(
      "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: x\nversion: 1.0.0\n"
      "agents:\n  a: {unit: u, depends_on: [b]}\n  b: {unit: u, depends_on: [a]}\n");
  EXPECT_FALSE(r.order);
  ASSERT_FALSE(r.diagnostics.empty());
  EXPECT_THAT(r.diagnostics[0].message, HasSubstr("cycle"));

  // Unparseable YAML gives exactly one diagnostic and neither spec nor order, and ToJson drops
  // both keys instead of writing null.
  Report broken = Diagnose("agents: [");
  EXPECT_FALSE(broken.spec);
  EXPECT_EQ(broken.diagnostics.size(), 1u);
  base::Json j = ToJson(broken);
  EXPECT_FALSE(j.contains("spec"));
  EXPECT_FALSE(j.contains("order"));
}

TEST(EditorWorkflow, HasComments) {
  // Only a # that begins a comment counts. After leading blanks it does, but inside a quoted
  // scalar or glued to a word ("a#b") it does not, and empty text has none.
  EXPECT_TRUE(HasComments("name: x\n   # a note\n"));
  EXPECT_FALSE(HasComments("name: \"#x\"\nunit: a#b\n"));
  EXPECT_FALSE(HasComments(""));
}

TEST(EditorUnit, Names) {
  // Validity and the derived unit name are separate checks. UnitName lowercases and maps
  // underscores to dashes ("Fact_Checker" gives "fact-checker") and trims edge dashes ("_x_" gives
  // "x"). It turns each run of other characters into one dash ("a b!!c" gives "a-b-c"). When
  // nothing is left ("__", ""), it falls back to "agent". A dash, a leading digit or blanks make
  // the agent name invalid even though a unit name is still derived.
  struct Case {
    std::string_view agent;
    bool valid;
    std::string_view unit;
  } cases[] = {
      {"writer", true, "writer"},
      {"Fact_Checker", true, "fact-checker"},
      {"_x_", true, "x"},
      {"__", true, "agent"},
      {"fact-checker", false, "fact-checker"},
      {"9lives", false, "9lives"},
      {"a b!!c", false, "a-b-c"},
      {"", false, "agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAgentName(c.agent), c.valid) << c.agent;
    EXPECT_EQ(UnitName(c.agent), c.unit) << c.agent;
  }
  // 64 characters is the longest accepted agent name; 65 fails.
  EXPECT_TRUE(ValidAgentName(std::string(64, 'a')));
  EXPECT_FALSE(ValidAgentName(std::string(65, 'a')));
}

TEST(EditorUnit, FirstLine) {
  // For a multi-line error, FirstLine returns the first indented item without its "- " marker. A
  // one-line message comes back whole, and a header with nothing after it is returned unchanged,
  // newline included.
  EXPECT_EQ(FirstLine("invalid manifest:\n  - models[0].source is required\n  - other"),
            "models[0].source is required");
  EXPECT_EQ(FirstLine("parse kelto.yaml: line 3: unknown key \"x\""),
            "parse kelto.yaml: line 3: unknown key \"x\"");
  EXPECT_EQ(FirstLine("invalid manifest:\n"), "invalid manifest:\n");
}

TEST(EditorUnit, NewAgentGetsThePlaceholderModelAndLoads) {
  // No current file (nullopt) means a new unit. The expected text shows its defaults: the
  // lowercased dashed name, version 0.1.0, one model main with source choose-a-model, a chat
  // entrypoint and a cpu preference. An empty prompt adds no system_prompt key.
  auto m = EditUnit("Fact_Checker", std::nullopt, {.prompt = ""});
  ASSERT_TRUE(m) << m.error().message;
  auto yaml = UnitYaml(*m);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml,
            "apiVersion: keltovan-spec/v1\n"
            "name: fact-checker\n"
            "version: 0.1.0\n"
            "models:\n"
            "    -   id: main\n"
            "        source: choose-a-model\n"
            "entrypoint:\n"
            "    type: chat\n"
            "hardware:\n"
            "    prefer:\n"
            "        -   cpu\n");
  // Loading the written text with manifest::Load from a real folder shows the new unit passes the
  // real loader.
  testing::TempHome dir;
  testing::WriteTestFile(dir.Join("kelto.yaml"), *yaml);
  auto loaded = manifest::Load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->models[0].source, "choose-a-model");
  // ViewOf reports the choose-a-model source as an empty model. ref keeps the agent name's case
  // even though the name inside the file is lowercased.
  UnitView v = ViewOf("Fact_Checker", *m);
  EXPECT_TRUE(v.exists);
  EXPECT_TRUE(v.editable);
  EXPECT_EQ(v.model, "");
  EXPECT_EQ(v.ref, "./agents/Fact_Checker");
  // Compact encoding (indent -1) pins the field order and shows that reason is absent for an
  // editable unit.
  EXPECT_EQ(base::ToJSON(base::EncodeJson(v), -1),
            R"({"exists":true,"editable":true,"ref":"./agents/Fact_Checker","prompt":"",)"
            R"("model":"","context":0,"prefer":["cpu"]})");
}

TEST(EditorUnit, EditsKeepTheRestAndDropAStalePin) {
  // The pinned unit carries a 64-character sha256, size_bytes and context for its model, plus a
  // description that no edit should touch.
  const std::string pinned =
      "apiVersion: keltovan-spec/v1\nname: writer\nversion: 1.2.3\ndescription: keeps\n"
      "models:\n  - id: main\n    source: /models/old.gguf\n    sha256: " +
      std::string(64, 'a') + "\n    size_bytes: 1234\n    context: 4096\n" +
      "entrypoint:\n  type: chat\n  system_prompt: old\n";
  // Same model (blanks trimmed): the pin stays; the prompt is kept as given.
  auto same = EditUnit("writer", pinned, {.prompt = "  new  ", .model = " /models/old.gguf "});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->models[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(same->models[0].size_bytes, 1234);
  EXPECT_EQ(same->entrypoint.system_prompt, "  new  ");
  EXPECT_EQ(same->description, "keeps");
  // Another model: the old pin goes; context 0 leaves the key out.
  auto other = EditUnit("writer", pinned, {.model = "/models/new.gguf", .context = 0});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->models[0].source, "/models/new.gguf");
  EXPECT_EQ(other->models[0].sha256, "");
  EXPECT_EQ(other->models[0].size_bytes, 0);
  // The text must also omit the cleared sha256 and the zero context rather than write them empty,
  // and LoadUnit must still accept it.
  auto yaml = UnitYaml(*other);
  ASSERT_TRUE(yaml);
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr("sha256")));
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr("context")));
  EXPECT_TRUE(LoadUnit(*yaml));
}

TEST(EditorUnit, Refusals) {
  const std::string two_models =
      "apiVersion: keltovan-spec/v1\nname: w\nversion: 1.0.0\nmodels:\n"
      "  - {id: a, source: /m/a.gguf}\n  - {id: b, source: /m/b.gguf}\n";
  const std::string script =
      "apiVersion: keltovan-spec/v1\nname: w\nversion: 1.0.0\nmodels:\n"
      "  - {id: main, source: /m/a.gguf}\nentrypoint: {type: script, script: run.sh}\n";
  const std::string broken = "apiVersion: keltovan-spec/v1\nname: w\nversion: 1.0.0\nsourc: x\n";
  struct Case {
    std::optional<std::string> current;
    UnitEdit edit;
    int status;
    std::string message;
  } cases[] = {
      {std::nullopt, {.context = -1}, 400, "context cannot be negative"},
      {two_models,
       {.prompt = "x"},
       409,
       "this unit selects among several models; edit its models in your editor"},
      {script, {.prompt = "x"}, 409, "this is a script unit; edit it in your editor"},
      {broken,
       {.prompt = "x"},
       409,
       "this unit file has problems, so Studio will not rewrite it: parse kelto.yaml: line 4: "
       "unknown key \"sourc\""},
  };
  // A negative context is a 400 even with no current file. The other three are 409 because the
  // file exists, but its shape is beyond what the form edits, and the loader's message is carried
  // into the refusal.
  for (const auto& c : cases) {
    auto r = EditUnit("w", c.current, c.edit);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The views of such files.
  UnitView script_view = ViewOf("w", *LoadUnit(script));
  EXPECT_FALSE(script_view.editable);
  EXPECT_EQ(script_view.model, "/m/a.gguf");
  UnitView two_view = ViewOf("w", *LoadUnit(two_models));
  EXPECT_FALSE(two_view.editable);
  EXPECT_EQ(two_view.model, "");
  auto bad = LoadUnit(broken);
  ASSERT_FALSE(bad);
  // A file that fails to load is shown through BrokenUnitView. It puts the loader's message after
  // "this unit file has problems: " in reason and leaves prefer null rather than an empty list.
  UnitView broken_view = BrokenUnitView("w", bad.error().message());
  EXPECT_EQ(base::ToJSON(base::EncodeJson(broken_view), -1),
            R"({"exists":true,"editable":false,"reason":"this unit file has problems: parse )"
            R"(kelto.yaml: line 4: unknown key \"sourc\"","ref":"./agents/w","prompt":"",)"
            R"("model":"","context":0,"prefer":null})");
}

TEST(EditorSettings, CleansAndChecksFolders) {
  testing::TempHome dir;
  ASSERT_TRUE(base::MakeDirs(dir.Join("a/b"), 0755));
  testing::WriteTestFile(dir.Join("file"), "x");
  // Paths are normalized lexically ("a/./b/" gives a/b, "a/b/.." gives a). Duplicates are kept, so
  // three inputs give three outputs with a twice.
  auto ok = CleanModelDirs({dir.Join("a/./b/"), dir.Join("a/b/.."), dir.Join("a")});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_THAT(*ok, ElementsAre(dir.Join("a/b"), dir.Join("a"), dir.Join("a")));

  struct Case {
    std::vector<std::string> dirs;
    std::string message;
  } cases[] = {
      {std::vector<std::string>(17, dir.path()), "at most 16 folders"},
      {{"models"}, "\"models\" is not an absolute folder path"},
      {{dir.Join("file")}, "\"" + dir.Join("file") + "\" is not a folder"},
      {{dir.Join("missing")}, "\"" + dir.Join("missing") + "\" is not a folder"},
  };
  // Each row breaks one limit: 17 entries against 16, a relative name, a regular file, a missing
  // path. The last two share one message.
  for (const auto& c : cases) {
    auto r = CleanModelDirs(c.dirs);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.message);
  }
  // An empty list is still written with model_dirs as [].
  EXPECT_EQ(SettingsBytes({}), R"({"model_dirs":[]})");
}

TEST(EditorSettings, LoadsOnlyAWellFormedFile) {
  testing::TempHome home;
  // With no settings file, LoadSettings gives nothing.
  EXPECT_FALSE(LoadSettings(home.path()));
  testing::WriteTestFile(SettingsPath(home.path()), SettingsBytes({"/m", "/n"}));
  EXPECT_THAT(*LoadSettings(home.path()), ElementsAre("/m", "/n"));
  // Out of the shape the studio writes: a relative folder, or more than 16.
  const std::vector<std::string> seventeen(17, "/m");
  // Each bad content is rejected as a whole, never partly: non-JSON, a string in place of the
  // list, one 70000-character entry, a relative folder among absolute ones, and 17 folders.
  // SettingsBytes still writes 17 entries, so the count is enforced again on load.
  for (std::string bad :
       {std::string("not json"), std::string(R"({"model_dirs": "x"})"),
        R"({"model_dirs": [")" + std::string(70000, 'a') + "\"]}",
        std::string(R"({"model_dirs": ["/m", "models"]})"), SettingsBytes(seventeen)}) {
    testing::WriteTestFile(SettingsPath(home.path()), bad);
    EXPECT_FALSE(LoadSettings(home.path())) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace kelto::studio
