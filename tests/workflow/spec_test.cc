/*
 * Tests for reading a workflow spec. Diagnose turns text into a list of Diagnostics (path,
 * message, agents, line) plus a Spec whenever the text could be read at all. Parse returns a
 * validated Spec with defaults filled in, or one error that joins every problem. ReadingDiagnostic
 * turns the reader's raw "line N: ..." errors into a message and a line number. Marshal and the
 * ToJson/FromJson pair must give back an equal Spec. The table tests compare the text Show
 * renders, so diagnostic order, paths, agents and lines are all checked together.
 */
#include "workflow/spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelto::workflow {
namespace {

// A workflow with the agents and the rest given; the header is valid.
std::string Doc(const std::string& agents, const std::string& rest = "") {
  // Rows 1 to 5 are the header and "agents:", so the first agent is on row 6, kAB's b is on row 7,
  // and the first row of rest is row 8.
  return "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: w\nversion: '1'\nagents:\n" + agents +
         rest;
}
// Two valid agents, a on row 6 and b on row 7 when placed through Doc.
const std::string kAB = "  a: {unit: 'a:1'}\n  b: {unit: 'b:1'}\n";

// Writes one line per diagnostic as "path | message | agents | line". For example, an unknown key
// on row 7 renders as ` | unknown field "foo" | | 7` because its path and agents are empty.
std::string Show(const std::vector<Diagnostic>& ds) {
  std::string out;
  for (const auto& d : ds) {
    out += d.path + " | " + d.message + " |";
    for (const auto& a : d.agents) out += " " + a;
    out += " | " + std::to_string(d.line) + "\n";
  }
  return out;
}

TEST(Diagnose, Table) {
  const struct {
    std::string name, text, want;  // want: one line per diagnostic, as Show writes it
  } cases[] = {
      {"valid", Doc(kAB, "routing:\n  - {from: a, to: b}\n"), ""},
      {"empty", "", " | EOF | | 0\n"},
      {"comments only", "# nothing\n", " | EOF | | 0\n"},
      // Reading problems come first, each with its line; then the workflow's.
      {"undeclared key and wrong apiVersion",
       "apiVersion: v0\nkind: Workflow\nname: w\nversion: '1'\nagents:\n  a: {unit: 'a:1'}\n"
       "foo: 1\n",
       " | unknown field \"foo\" | | 7\n"
       "apiVersion | apiVersion must be \"keltovan-spec/v1\", got \"v0\" | | 0\n"},
      {"undeclared agent key and wrong type",
       Doc("  a:\n    unit: 'a:1'\n    max_tokens: many\n    gpu: true\n"),
       " | expected an integer, got \"many\" | | 8\n | unknown field \"gpu\" | | 9\n"},
      {"key given twice", Doc("  a: {unit: 'a:1'}\n  a: {unit: 'b:1'}\n"),
       " | key \"a\" is repeated (first given on row 6) | | 7\n"},
      {"syntax error", Doc("  a: {unit: 'a:1'\n"), ""},  // checked below
      {"not a mapping", "- a\n",
       " | expected a mapping, got a list | | 1\n"
       "apiVersion | apiVersion must be \"keltovan-spec/v1\", got \"\" | | 0\n"
       "kind | kind must be \"Workflow\", got \"\" — a unit file is kind Unit and belongs in "
       "kelto.yaml | | 0\n"
       "name | name \"\" must be lowercase alphanumeric with hyphens | | 0\n"
       "version | version is required | | 0\n"
       "agents | at least one agent is required | | 0\n"},
      // Names and identifiers.
      {"agent names",
       Doc("  my-agent: {unit: x}\n  2nd: {unit: x}\n  _x: {unit: x}\n  Writer2: {unit: x}\n"),
       "agents.2nd | agents.2nd: name must start with a letter or underscore and contain only "
       "letters, digits and underscores — it is also an identifier in conditions and transforms | "
       "2nd | 0\n"
       "agents.my-agent | agents.my-agent: name must start with a letter or underscore and "
       "contain only letters, digits and underscores — it is also an identifier in conditions and "
       "transforms | my-agent | 0\n"},
      {"units of blanks and a version of blanks",
       "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: a-b1\nversion: '  '\nagents:\n"
       "  a: {unit: '  '}\n",
       "agents.a.unit | agents.a: unit is required | a | 0\n"},
      {"prefer entries", Doc("  a: {unit: x, hardware: {prefer: [gpu, tpu, CPU]}}\n"),
       "agents.a.hardware.prefer | agents.a: hardware.prefer: unknown accelerator \"tpu\" | a | 0\n"
       "agents.a.hardware.prefer | agents.a: hardware.prefer: unknown accelerator \"CPU\" | a | "
       "0\n"},
      {"depends_on", Doc("  a: {unit: x, depends_on: [zz, a, b]}\n  b: {unit: y}\n"),
       "agents.a.depends_on | agents.a: depends_on names \"zz\", which is not an agent in this "
       "workflow | a | 0\n"
       "agents.a.depends_on | agents.a: depends_on itself | a | 0\n"},
      {"negative counts", Doc("  a: {unit: x, max_tokens: -1, restart: -2}\n"),
       "agents.a.max_tokens | agents.a: max_tokens cannot be negative | a | 0\n"
       "agents.a.restart | agents.a: restart cannot be negative | a | 0\n"},
      // Routes.
      {"route without from", Doc(kAB, "routing:\n  - {to: zz}\n"),
       "routing[0].from | routing[0]: from is required | | 0\n"
       "routing[0].to | routing[0]: to names \"zz\", which is not an agent in this workflow | | "
       "0\n"},
      {"route ends that are no agents", Doc(kAB, "routing:\n  - {from: x, to: a}\n  - {from: a}\n"),
       "routing[0].from | routing[0] (x → a): from names \"x\", which is not an agent in this "
       "workflow | x a | 0\n"
       "routing[1].to | routing[1]: to is required | | 0\n"},
      {"self-route and duplicates",
       Doc(kAB,
           "routing:\n  - {from: a, to: a}\n  - {from: a, to: b}\n  - {from: a, to: b}\n"
           "  - {from: q, to: q}\n  - {from: q, to: q}\n"),
       "routing[0] | routing[0] (a → a): an agent cannot route to itself | a a | 0\n"
       "routing[2] | routing[2] (a → b): duplicate route — this edge is already declared | a b | "
       "0\n"
       "routing[3].from | routing[3] (q → q): from names \"q\", which is not an agent in this "
       "workflow | q q | 0\n"
       "routing[3].to | routing[3] (q → q): to names \"q\", which is not an agent in this "
       "workflow | q q | 0\n"
       "routing[3] | routing[3] (q → q): an agent cannot route to itself | q q | 0\n"
       "routing[4].from | routing[4] (q → q): from names \"q\", which is not an agent in this "
       "workflow | q q | 0\n"
       "routing[4].to | routing[4] (q → q): to names \"q\", which is not an agent in this "
       "workflow | q q | 0\n"
       "routing[4] | routing[4] (q → q): an agent cannot route to itself | q q | 0\n"
       "routing[4] | routing[4] (q → q): duplicate route — this edge is already declared | q q | "
       "0\n"},
      {"conditions and transforms",
       Doc(kAB,
           "routing:\n  - {from: a, to: b, condition: 'c.output == \"\"'}\n"
           "  - {from: b, to: a, condition: 'len(a.output) > 2', transform: '{{ shout .a }}'}\n"
           "  - {from: a, to: b, condition: 'a', transform: 'x{{ .b.output'}\n"),
       "routing[0].condition | routing[0] (a → b): condition: \"c\" is not an agent in this "
       "workflow | a b | 0\n"
       "routing[1].transform | routing[1] (b → a): transform: 1: function \"shout\" not defined | "
       "b a | 0\n"
       "routing[2] | routing[2] (a → b): duplicate route — this edge is already declared | a b | "
       "0\n"
       "routing[2].condition | routing[2] (a → b): condition: \"a\" is an agent; use a.output to "
       "read what it produced | a b | 0\n"
       "routing[2].transform | routing[2] (a → b): transform: 1: unclosed action | a b | 0\n"},
      // Shared state and network.
      {"sqlite", Doc(kAB, "shared_state: {backend: sqlite}\n"),
       "shared_state.backend | shared_state.backend: sqlite is not supported — it would cost more "
       "binary than the whole runtime. Use \"file\" for a durable single-file bus, or \"memory\" "
       "for an ephemeral one | | 0\n"},
      {"unknown backend", Doc(kAB, "shared_state: {backend: redis}\n"),
       "shared_state.backend | shared_state.backend must be memory or file, got \"redis\" | | 0\n"},
      {"memory with a path", Doc(kAB, "shared_state: {backend: memory, path: x.jsonl}\n"),
       "shared_state.path | shared_state.path is set but the memory backend never writes a file | "
       "| 0\n"},
      {"a path without a backend", Doc(kAB, "shared_state: {path: x.jsonl}\n"), ""},
      {"encryption without the file backend", Doc(kAB, "shared_state: {encryption: aes256-gcm}\n"),
       "shared_state.encryption | shared_state.encryption applies to the file backend; the memory "
       "bus never leaves the process | | 0\n"},
      {"unknown encryption", Doc(kAB, "shared_state: {backend: file, encryption: rot13}\n"),
       "shared_state.encryption | shared_state.encryption must be \"aes256-gcm\", got \"rot13\" | "
       "| "
       "0\n"},
      {"path ../x", Doc(kAB, "shared_state: {backend: file, path: ../x}\n"),
       "shared_state.path | shared_state.path must be a relative path inside the workflow's "
       "folder, got \"../x\" | | 0\n"},
      {"path a/../../x", Doc(kAB, "shared_state: {backend: file, path: a/../../x}\n"),
       "shared_state.path | shared_state.path must be a relative path inside the workflow's "
       "folder, got \"a/../../x\" | | 0\n"},
      {"path /abs/x", Doc(kAB, "shared_state: {backend: file, path: /abs/x}\n"),
       "shared_state.path | shared_state.path must be a relative path inside the workflow's "
       "folder, got \"/abs/x\" | | 0\n"},
      {"path ./a/../b.jsonl", Doc(kAB, "shared_state: {backend: file, path: ./a/../b.jsonl}\n"),
       ""},
      {"path logs/state.jsonl", Doc(kAB, "shared_state: {backend: file, path: logs/state.jsonl}\n"),
       ""},
      {"isolation", Doc(kAB, "network: {isolation: vm, allow_loopback: true}\n"),
       "network.isolation | network.isolation must be process, namespace or none, got \"vm\" | | "
       "0\n"},
      // The cycle diagnostic, only on an otherwise clean file.
      {"cycle", Doc("  a: {unit: x, depends_on: [b]}\n  b: {unit: y, depends_on: [a]}\n"),
       "agents | dependency cycle among agents: a → b → a | a b | 0\n"},
      {"cycle beside another problem",
       Doc("  a: {unit: x, depends_on: [b]}\n  b: {unit: y, depends_on: [a]}\n",
           "network: {isolation: vm}\n"),
       "network.isolation | network.isolation must be process, namespace or none, got \"vm\" | | "
       "0\n"},
      {"cycle beside a reading problem",
       Doc("  a: {unit: x, depends_on: [b]}\n  b: {unit: y, depends_on: [a], foo: 1}\n"),
       " | unknown field \"foo\" | | 7\nagents | dependency cycle among agents: a → b → a | a b | "
       "0\n"},
  };
  // Every case except empty and comments only yields a Spec, even those with problems.
  for (const auto& c : cases) {
    Diagnosis d = Diagnose(c.text);
    // The reader's wording for a syntax error is not fixed here. The test checks only a single
    // diagnostic on row 7, one past the unclosed mapping on row 6, with an empty path and with the
    // "line" prefix moved into the line field.
    if (c.name == "syntax error") {
      ASSERT_EQ(d.diagnostics.size(), 1u);
      EXPECT_FALSE(d.spec);
      EXPECT_EQ(d.diagnostics[0].line, 7);
      EXPECT_EQ(d.diagnostics[0].path, "");
      EXPECT_FALSE(d.diagnostics[0].message.starts_with("line")) << d.diagnostics[0].message;
      continue;
    }
    EXPECT_EQ(Show(d.diagnostics), c.want) << c.name;
    // "empty" and "comments only" are the only cases where Diagnose returns no Spec.
    EXPECT_EQ(d.spec.has_value(), !c.name.starts_with("empty") && c.name != "comments only")
        << c.name;
  }
}

// Accepted names: a lone digit and doubled hyphens. Rejected names: a leading or trailing hyphen,
// uppercase, empty, an underscore, and non-ASCII bytes. Each rejected name yields exactly one
// diagnostic on the name path.
TEST(Diagnose, WorkflowNames) {
  for (std::string name : {"a", "a-b1", "0", "a--b"}) {
    auto d = Diagnose("apiVersion: keltovan-spec/v1\nkind: Workflow\nname: '" + name +
                      "'\nversion: '1'\nagents: {a: {unit: x}}\n");
    EXPECT_TRUE(d.diagnostics.empty()) << name << ": " << Show(d.diagnostics);
  }
  for (std::string name : {"-a", "a-", "A", "", "a_b", "\xc3\xa9"}) {
    auto d = Diagnose("apiVersion: keltovan-spec/v1\nkind: Workflow\nname: '" + name +
                      "'\nversion: '1'\nagents: {a: {unit: x}}\n");
    EXPECT_EQ(Show(d.diagnostics),
              "name | name \"" + name + "\" must be lowercase alphanumeric with hyphens | | 0\n")
        << name;
  }
}

// Nesting depth, bad encoding and NUL bytes each stop the reader, giving one diagnostic with the
// row where reading stopped and no Spec.
TEST(Diagnose, HostileTexts) {
  // Texts the reader refuses as a whole: one diagnostic with its line.
  const struct {
    std::string name, text;
    int64_t line;
  } whole[] = {
      {"deep nesting", Doc("  a: {unit: x}\n", "network: " + std::string(10000, '[') + "\n"), 7},
      {"invalid UTF-8", Doc("  a: {unit: \"x\xff\"}\n"), 6},
      {"a NUL byte", Doc("  a: {unit: x}\n") + std::string("x: \0\n", 5), 7},
  };
  for (const auto& c : whole) {
    Diagnosis d = Diagnose(c.text);
    ASSERT_EQ(d.diagnostics.size(), 1u) << c.name << ": " << Show(d.diagnostics);
    EXPECT_EQ(d.diagnostics[0].line, c.line) << c.name << ": " << d.diagnostics[0].message;
    EXPECT_FALSE(d.spec) << c.name;
  }
  // Aliases that would expand past the document's size are refused where
  // they stand; ones within it are read.
  std::string bomb = Doc("  a: {unit: x}\n", "description: &d0 \"x\"\nauthor: &a0 [*d0]\n");
  // Each alias level lists its predecessor 31 times. Since a0 holds one string, x7 would expand to
  // 31^7, about 27.5 billion strings, from a text of a few kilobytes.
  bomb += "x1: &x1 [";
  for (int i = 0; i < 30; ++i) bomb += "*a0, ";
  bomb += "*a0]\n";
  for (int level = 2; level < 8; ++level) {
    bomb += "x" + std::to_string(level) + ": &x" + std::to_string(level) + " [";
    for (int i = 0; i < 30; ++i) bomb += "*x" + std::to_string(level - 1) + ", ";
    bomb += "*x" + std::to_string(level - 1) + "]\n";
  }
  // The whole text is refused with one diagnostic, not one per alias.
  Diagnosis d = Diagnose(bomb);
  ASSERT_EQ(d.diagnostics.size(), 1u) << Show(d.diagnostics);
  EXPECT_NE(d.diagnostics[0].message.find("aliases expand"), std::string::npos)
      << d.diagnostics[0].message;
}

TEST(ReadingDiagnostic, LineRule) {
  const struct {
    std::string in, message;
    int64_t line;
  } cases[] = {
      {"line 5: key \"x\" is repeated (first on line 3)",
       "key \"x\" is repeated (first given on row 3)", 5},
      {"line 2: key \"01\" is repeated (first on line 1 as \"1\")",
       "key \"01\" is repeated (first given on row 1 as \"1\")", 2},
      {"line 12:unknown key \"foo\"", "unknown field \"foo\"", 12},
      {"EOF", "EOF", 0},
      {"  line 2 trailing  ", "trailing", 2},
      {"a line of text", "a line of text", 0},
  };
  for (const auto& c : cases) {
    Diagnostic d = ReadingDiagnostic(c.in);
    EXPECT_EQ(d.message, c.message) << c.in;
    EXPECT_EQ(d.line, c.line) << c.in;
  }
}

TEST(Parse, DefaultsAndErrors) {
  // The b-to-a route has the condition "never", yet together with a-to-b it still forms a cycle,
  // so routes count as dependencies whatever their condition.
  auto spec = Parse(Doc(kAB,
                        "routing:\n  - {from: a, to: b}\n  - {from: b, to: a, condition: "
                        "never}\n"));
  ASSERT_FALSE(spec);
  // Validation problems are listed one per line, each with its message but without the path
  // column.
  EXPECT_EQ(spec.error().message(),
            "invalid kelto-compose.yaml:\n  - dependency cycle among agents: a → b → a");
  spec = Parse(Doc(kAB, "routing:\n  - {from: a, to: b}\n"));
  ASSERT_TRUE(spec) << spec.error().message();
  // Defaults: the memory backend with no path, process isolation, and the condition "always".
  EXPECT_EQ(spec->shared_state.backend, "memory");
  EXPECT_EQ(spec->shared_state.path, "");
  EXPECT_EQ(spec->network.isolation, "process");
  EXPECT_EQ(spec->routing[0].condition, "always");
  // Diagnose defaults a valid file the same way.
  EXPECT_EQ(*Diagnose(Doc(kAB, "routing:\n  - {from: a, to: b}\n")).spec, *spec);

  spec = Parse(Doc(kAB, "shared_state: {backend: file}\n"));
  ASSERT_TRUE(spec);
  // The file backend without a path gets ./.kelto/state.jsonl.
  EXPECT_EQ(spec->shared_state.path, "./.kelto/state.jsonl");
  // A path without a backend stays beside the memory bus.
  spec = Parse(Doc(kAB, "shared_state: {path: x.jsonl}\n"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->shared_state.backend, "memory");
  EXPECT_EQ(spec->shared_state.path, "x.jsonl");

  EXPECT_EQ(Parse("").error().message(), "parse kelto-compose.yaml: EOF");
  EXPECT_EQ(Parse(Doc(kAB, "foo: 1\n")).error().message(),
            "parse kelto-compose.yaml: line 8: unknown key \"foo\"");
  EXPECT_EQ(Parse(Doc("  a: {unit: x, restart: -1}\n  b: {unit: ' '}\n")).error().message(),
            "invalid kelto-compose.yaml:\n  - agents.a: restart cannot be negative\n"
            "  - agents.b: unit is required");
  // A file with problems is not defaulted by Diagnose.
  auto d = Diagnose(Doc(kAB, "network: {isolation: vm}\n"));
  // The Spec from a file with problems keeps an empty backend.
  EXPECT_EQ(d.spec->shared_state.backend, "");
}

// Sets every optional field, including a multi-line transform and quoted env values, so the round
// trips below cover them all.
Spec FullSpec() {
  auto spec = Parse(
      Doc("  researcher:\n    unit: researcher:0.1.0\n    model: ./m.gguf\n"
          "    hardware: {prefer: [gpu, cpu]}\n    env: {TONE: technical, 'Y': 'yes'}\n"
          "    max_tokens: 512\n    restart: 2\n    max_memory_mb: 2048\n    max_cpu_percent: 50\n"
          "  writer:\n    unit: writer:0.1.0\n    depends_on: [researcher]\n",
          "description: 'Two: agents'\nauthor: Ann\nlicense: MIT\n"
          "routing:\n  - from: researcher\n    to: writer\n    condition: len(researcher.output) > "
          "200\n"
          "    transform: |\n      Notes:\n\n      {{ .researcher.output | summarize 2000 }}\n"
          "shared_state: {backend: file, path: logs/s.jsonl, encryption: aes256-gcm}\n"
          "network: {isolation: none, allow_loopback: true}\n"));
  EXPECT_TRUE(spec) << spec.error().message();
  return *spec;
}

TEST(Marshal, ReadsBackToTheSameSpec) {
  // A path without a backend: the memory bus, the path kept.
  for (const Spec& spec :
       {FullSpec(), *Parse(Doc(kAB)), *Parse(Doc(kAB, "shared_state: {path: logs/s.jsonl}\n"))}) {
    auto yaml = spec.Marshal();
    ASSERT_TRUE(yaml) << yaml.error().message();
    auto again = Parse(*yaml);
    ASSERT_TRUE(again) << again.error().message() << "\n" << *yaml;
    EXPECT_EQ(*again, spec) << *yaml;
    // The JSON form must round-trip the same Spec as the YAML form.
    auto back = FromJson(ToJson(spec));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, spec);
  }
  // Keys in declared order, empty optional keys left out.
  EXPECT_EQ(*Parse(Doc("  b: {unit: y}\n  a: {unit: x}\n"))->Marshal(),
            "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: w\nversion: \"1\"\nagents:\n"
            "  a:\n    unit: x\n  b:\n    unit: y\nshared_state:\n  backend: memory\n"
            "network:\n  isolation: process\n");
}

TEST(Json, RecordsAlwaysWrittenOptionalValuesLeftOut) {
  Spec spec = *Parse(Doc("  a: {unit: x}\n"));
  // The agent's empty hardware record is still written as {}, while its unset optional values are
  // omitted.
  EXPECT_EQ(base::ToJSON(ToJson(spec), -1),
            "{\"apiVersion\":\"keltovan-spec/v1\",\"kind\":\"Workflow\",\"name\":\"w\","
            "\"version\":\"1\",\"agents\":{\"a\":{\"unit\":\"x\",\"hardware\":{}}},"
            "\"shared_state\":{\"backend\":\"memory\"},\"network\":{\"isolation\":\"process\"}}");
  // A Diagnostic always writes path and message, and leaves out empty agents and a zero line.
  EXPECT_EQ(base::ToJSON(ToJson(Diagnostic{.message = "m"}), -1),
            "{\"path\":\"\",\"message\":\"m\"}");
}

}  // namespace
}  // namespace kelto::workflow
