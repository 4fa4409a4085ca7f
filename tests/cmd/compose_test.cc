// kelto compose validate and init, run through the real binary over a
// temporary home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "testing/testing.h"
#include "workflow/spec.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using testing::RunKelto;

class ComposeCommands : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  testing::CmdResult Kelto(const std::vector<std::string>& args) {
    return RunKelto(args, {{"KELTOVAN_HOME", Path("home")}}, {}, dir_.path());
  }
  void Write(const std::string& rel, const std::string& data) {
    testing::WriteTestFile(Path(rel), data);
  }
  // The --json report of `file`; fails the test unless it is JSON.
  base::Json Report(const testing::CmdResult& r) {
    auto j = base::ParseJSON(r.out);
    EXPECT_TRUE(j) << r.out << r.err;
    return j ? *j : base::Json();
  }

  testing::TempHome dir_;
};

// The smallest valid workflow: two agents and no routing; b's model shows as "(model: ./m.gguf)"
// in the text report.
constexpr std::string_view kValid =
    "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: pair\nversion: 1.0.0\n"
    "agents:\n  a: {unit: 'a:1'}\n  b: {unit: 'b:1', model: ./m.gguf}\n";

TEST_F(ComposeCommands, InitThenValidate) {
  // The target folder does not exist yet; init creates it along with the file.
  auto init = Kelto({"compose", "init", Path("My-Flow")});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string file = Path("My-Flow/kelto-compose.yaml");
  EXPECT_EQ(init.out, "Created " + file + "\n\nNext:\n  kelto compose validate " + file +
                          "\n  kelto compose up -f " + file + " -i \"your input\"\n");
  auto info = base::Stat(file);
  ASSERT_TRUE(info);
  // The scaffold is written with mode 0644.
  EXPECT_EQ(info->mode, 0644u);

  // validate accepts a folder and reads the kelto-compose.yaml inside it.
  auto v = Kelto({"compose", "validate", Path("My-Flow")});
  ASSERT_EQ(v.status, 0) << v.err;
  // The scaffold's name comes from the folder "My-Flow" lowercased; writer runs second, fed by
  // researcher under a length condition.
  EXPECT_EQ(v.out, Path("My-Flow") +
                       " is valid.\n\n"
                       "Workflow:  my-flow:0.1.0\n"
                       "           A KeltoVan workflow\n"
                       "State:     file at ./.kelto/state.jsonl\n"
                       "Isolation: process\n\n"
                       "Execution order:\n"
                       "  1. researcher       researcher:0.1.0\n"
                       "  2. writer           writer:0.1.0\n"
                       "       \u2190 researcher  if len(researcher.output) > 200\n");
  EXPECT_EQ(v.err, "");

  // The scaffold reads back to the same workflow through its YAML form.
  auto spec = workflow::Load(file);
  ASSERT_TRUE(spec) << spec.error().message();
  auto again_spec = workflow::Parse(*spec->Marshal());
  ASSERT_TRUE(again_spec) << again_spec.error().message();
  EXPECT_EQ(*again_spec, *spec);
  EXPECT_EQ(spec->agents.at("writer").env.at("TONE"), "technical");
  EXPECT_EQ(spec->agents.at("researcher").hardware.prefer,
            (std::vector<std::string>{"gpu", "cpu"}));
  EXPECT_EQ(spec->routing[0].transform,
            "Write an article from these notes:\n\n{{ .researcher.output | summarize 2000 }}\n");

  // A second init refuses to overwrite and exits 1.
  auto again = Kelto({"compose", "init", Path("My-Flow")});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "kelto: " + file + " already exists\n");

  // A name the folder's name would not pass as.
  ASSERT_EQ(Kelto({"compose", "init", Path("my_flow")}).status, 0);
  // "my_flow" becomes "myflow", with the underscore dropped.
  auto j = Kelto({"compose", "validate", "--json", Path("my_flow")});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(Report(j)["workflow"], "myflow:0.1.0");
  // "__" keeps no character, so the name falls back to "workflow".
  ASSERT_EQ(Kelto({"compose", "init", Path("__")}).status, 0);
  EXPECT_EQ(Report(Kelto({"compose", "validate", "--json", Path("__")}))["workflow"],
            "workflow:0.1.0");
}

TEST_F(ComposeCommands, InitInTheCurrentFolder) {
  // Without a path, init writes into the working folder and reports the relative name.
  auto r = RunKelto({"compose", "init"}, {{"KELTOVAN_HOME", Path("home")}}, {}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Created kelto-compose.yaml\n"));
  auto v = RunKelto({"compose", "validate"}, {{"KELTOVAN_HOME", Path("home")}}, {}, dir_.path());
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_THAT(v.out, HasSubstr("kelto-compose.yaml is valid.\n"));
}

TEST_F(ComposeCommands, ValidateJSON) {
  Write("bad.yaml",
        "apiVersion: v0\nkind: Workflow\nname: w\nversion: '1'\nagents:\n  a: {unit: x}\n"
        "foo: 1\n");
  auto r = Kelto({"compose", "validate", "--json", "bad.yaml"});
  // An invalid file exits 1 but still prints the full JSON report on stdout.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: bad.yaml is not valid\n");
  base::Json j = Report(r);
  EXPECT_EQ(j["valid"], false);
  EXPECT_EQ(j["file"], "bad.yaml");
  EXPECT_FALSE(j.contains("workflow"));
  EXPECT_FALSE(j.contains("order"));
  ASSERT_EQ(j["diagnostics"].size(), 2u);
  EXPECT_EQ(j["diagnostics"][0]["line"], 7);
  EXPECT_EQ(j["diagnostics"][0]["message"], "unknown field \"foo\"");
  EXPECT_EQ(j["diagnostics"][0]["path"], "");
  EXPECT_FALSE(j["diagnostics"][0].contains("agents"));
  EXPECT_EQ(j["diagnostics"][1]["path"], "apiVersion");
  EXPECT_FALSE(j["diagnostics"][1].contains("line"));

  // A valid file: an empty list, never null, and the order.
  Write("flow/kelto-compose.yaml", std::string(kValid));
  r = Kelto({"compose", "validate", "--json", "-f", "flow"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The exact bytes: two-space indent, and "diagnostics" as [] rather than null.
  EXPECT_EQ(r.out,
            "{\n  \"valid\": true,\n  \"file\": \"flow/kelto-compose.yaml\",\n"
            "  \"workflow\": \"pair:1.0.0\",\n  \"order\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"diagnostics\": []\n}\n");

  // An empty file, a syntax error, a key given twice.
  Write("empty.yaml", "");
  // An empty file gives one diagnostic, "EOF", with an empty path and no line.
  j = Report(Kelto({"compose", "validate", "--json", "empty.yaml"}));
  EXPECT_EQ(j["diagnostics"], base::ParseJSON(R"([{"path": "", "message": "EOF"}])").value());
  Write("syntax.yaml", "apiVersion: keltovan-spec/v1\nkind: [Workflow\n");
  j = Report(Kelto({"compose", "validate", "--json", "syntax.yaml"}));
  ASSERT_EQ(j["diagnostics"].size(), 1u);
  EXPECT_TRUE(j["diagnostics"][0].contains("line"));
  Write("twice.yaml", std::string(kValid) + "name: again\n");
  j = Report(Kelto({"compose", "validate", "--json", "twice.yaml"}));
  ASSERT_EQ(j["diagnostics"].size(), 1u) << j;
  EXPECT_EQ(j["diagnostics"][0]["line"], 8);

  // A file that cannot be read prints no report.
  r = Kelto({"compose", "validate", "--json", "missing.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: stat missing.yaml: no such file or directory\n");
}

TEST_F(ComposeCommands, ValidateText) {
  // Both routes join a to b, and a different condition does not make the second route distinct.
  Write("flow.yaml",
        std::string(kValid) +
            "routing:\n  - {from: a, to: b}\n  - {from: a, to: b, condition: 'never'}\n"
            "shared_state: {backend: file, path: s.jsonl, encryption: aes256-gcm}\n");
  auto r = Kelto({"compose", "validate", "flow.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: flow.yaml: invalid kelto-compose.yaml:\n"
            "  - routing[1] (a \u2192 b): duplicate route \u2014 this edge is already declared\n");
  // With a single route, encrypted file state and isolation none, the file is valid.
  Write("flow.yaml", std::string(kValid) +
                         "routing:\n  - {from: a, to: b, condition: 'never'}\n"
                         "shared_state: {backend: file, path: s.jsonl, encryption: aes256-gcm}\n"
                         "network: {isolation: none}\n");
  r = Kelto({"compose", "validate", "-f", "flow.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "flow.yaml is valid.\n\nWorkflow:  pair:1.0.0\n"
            "State:     file at s.jsonl (aes256-gcm)\nIsolation: none\n\nExecution order:\n"
            "  1. a                a:1\n"
            "  2. b                b:1 (model: ./m.gguf)\n"
            "       \u2190 a  if never\n");
  // The note about unenforced isolation goes to stderr, so stdout holds only the report.
  EXPECT_EQ(r.err,
            "note: this version records network isolation and agent limits but does not enforce "
            "them\n");

  // What is not on disk is taken for a built workflow.
  r = Kelto({"compose", "validate", "nowhere.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: workflow \"nowhere.yaml\" not found locally: nowhere.yaml: not found\n");
}

TEST_F(ComposeCommands, TreeAndPipeMode) {
  // Pipe mode needs at least two units.
  auto r = Kelto({"compose", "a:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("at least 2"));
  // The first stage's header is printed before its failure ends the pipe.
  r = Kelto({"compose", "a:1", "b:1"});
  EXPECT_EQ(r.status, 1);
  // An unknown unit ends the pipe at its stage.
  EXPECT_EQ(r.err, "[1/2] a:1\nkelto: stage 1 (a:1) failed: unit \"a:1\" not found locally: "
                   "a:1: not found\n");
  // validate takes at most one file, so two arguments exit 1.
  r = Kelto({"compose", "validate", "a", "b"});
  EXPECT_EQ(r.status, 1);
  r = Kelto({"compose", "--help"});
  ASSERT_EQ(r.status, 0);
  // Each subcommand is matched at the start of a help line with two-space indent, followed by a
  // space, so a longer name cannot match by prefix.
  for (std::string_view child :
       {"validate", "up", "down", "logs", "list", "build", "push", "pull", "init"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + std::string(child) + " ")) << child;
  }
  EXPECT_THAT(Kelto({"compose", "up", "--help"}).out, HasSubstr("--only"));
}

}  // namespace
}  // namespace kelto
