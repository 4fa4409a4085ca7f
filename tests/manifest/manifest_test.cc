/*
 * Checks the unit manifest end to end: strict YAML parsing with line-numbered errors, defaults
 * filled by Parse, and round trips through both Marshal back to YAML and ToJson/FromJson.
 * Data-driven cases under the test data directory pair each YAML file with an optional expected
 * error, and a golden JSON file pins the full encoding. Further tests cover DecodeStrict, which
 * only decodes, and DecodeAll, which keeps decoding past problems and records a line for each key
 * path. Loading from a directory or a file, the accessors' fallbacks, Validate's message and
 * ValidUnitName's rules close it out.
 */
#include "manifest/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "testing/testing.h"

namespace kelto::manifest {
namespace {

// The data directory comes from a build-time macro, so the tests must be run from a build that
// defines it.
const std::string kData = KELTO_TEST_DATA;

// Reads at most 64 << 20 = 67,108,864 bytes; a failed read marks the test failed and returns empty
// text, so the caller's parse fails with a message instead of dereferencing an empty result.
std::string ReadData(const std::string& path) {
  auto text = base::ReadRegularFile(path, 64 << 20);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : "";
}

// Each cases/<name>.yaml is parsed; <name>.err, when present, holds the exact
// error text, else the manifest must load and survive both encodings.
TEST(ManifestCases, EachCaseGivesItsExpectedOutcome) {
  for (const auto& c : testing::ReadCaseFiles(kData + "/cases")) {
    SCOPED_TRACE(c.path);
    auto m = Parse(c.text);
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_TRUE(m->Validate().has_value());

    // The YAML round trip must reproduce an equal manifest; the emitted text is printed on failure
    // to show what did not read back.
    auto yaml = m->Marshal();
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    auto again = Parse(*yaml);
    ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << *yaml;
    EXPECT_EQ(*again, *m) << *yaml;

    // The JSON round trip goes through text, not just the in-memory value, so number and string
    // encodings are exercised too.
    std::string json = base::ToJSON(ToJson(*m));
    auto parsed = base::ParseJSON(json);
    ASSERT_TRUE(parsed.has_value());
    auto back = FromJson(*parsed);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, *m) << json;
  }
}

TEST(ManifestJson, FullManifestMatchesGoldenFile) {
  auto m = Parse(ReadData(kData + "/cases/full.yaml"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  std::string got = base::ToJSON(ToJson(*m)) + "\n";
  std::string golden = kData + "/full.golden.json";
  // With KELTO_UPDATE_GOLDEN=1 the golden file is rewritten from the current output before the
  // compare, so that run always passes; the trailing newline appended above is what the file is
  // expected to end with.
  if (base::Getenv("KELTO_UPDATE_GOLDEN") == "1") {
    ASSERT_TRUE(base::WriteFile(golden, got, 0644).has_value());
  }
  EXPECT_EQ(got, ReadData(golden));
}

TEST(ManifestJson, AbsentValuesAreNullAndZerosStay) {
  auto m = Parse(ReadData(kData + "/cases/minimal.yaml"));
  ASSERT_TRUE(m.has_value());
  base::Json j = ToJson(*m);
  EXPECT_TRUE(j["Tools"].is_null());
  EXPECT_TRUE(j["MCPServers"].is_null());
  EXPECT_TRUE(j["Documents"].is_null());
  EXPECT_TRUE(j["Installation"]["Runtime"].is_null());
  EXPECT_TRUE(j["Models"][0]["Temperature"].is_null());
  EXPECT_TRUE(j["Models"][0]["Requirements"].is_null());
  // The -1 argument yields compact one-line text, as the expected string shows; defaults and zero
  // values stay in the JSON while absent optional parts become null.
  EXPECT_EQ(base::ToJSON(j["Hardware"], -1), R"({"Prefer":["npu","gpu","cpu"],"MinMemoryGB":0})");
}

TEST(ManifestJson, WrongKindNamesTheField) {
  // A string, values beyond int64 in either direction, a fraction, and 2^63 and 2^64 - 1, both one
  // step or more above INT64_MAX, must all be refused with the same field path.
  for (const char* context :
       {R"("big")", "1e30", "-1e30", "2.5", "9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(context);
    auto j = base::ParseJSON(
        fmt::format(R"({{"Name":"x","Models":[{{"ID":"m","Context":{}}}]}})", context));
    ASSERT_TRUE(j.has_value());
    auto m = FromJson(*j);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "manifest JSON: Models[0].Context: expected an integer");
  }
  // 300 levels of brackets exceed the 256-deep limit named in the message, so the free-form
  // parameters are refused rather than walked.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  auto nested = base::ParseJSON(R"({"Tools":[{"Parameters":{"type":"object","x":)" + deep + "}}]}");
  ASSERT_TRUE(nested.has_value());
  auto refused = FromJson(*nested);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "manifest JSON: Tools[0].Parameters: expected an object nested at most 256 deep");

  // A whole number written as a float, 4.0e9, is taken as the integer 4000000000, and INT64_MIN
  // itself is in range.
  auto whole =
      base::ParseJSON(R"({"Models":[{"SizeBytes":4.0e9,"Context":-9223372036854775808}]})");
  ASSERT_TRUE(whole.has_value());
  auto m = FromJson(*whole);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->models[0].size_bytes, 4000000000);
  EXPECT_EQ(m->models[0].context, INT64_MIN);
}

constexpr const char* kHead =
    "apiVersion: keltovan-spec/v1\nname: hello\nversion: 0.1.0\n"
    "models:\n  - source: ./model.gguf\n";

// Tool parameters and MCP env are free-form: near-miss keys such as "Sourc", any env key spelling
// and empty values are kept, and "~" reads as null.
TEST(ManifestStrict, FreeFormMapsTakeAnyKey) {
  std::string text = std::string(kHead) +
                     "tools:\n"
                     "  - name: t\n"
                     "    description: d\n"
                     "    parameters:\n"
                     "      type: object\n"
                     "      x-anything: {deeply: {nested: [1, two, ~]}}\n"
                     "      Sourc: 5\n"
                     "    exec: {type: script, command: [run]}\n"
                     "mcp_servers:\n"
                     "  s:\n"
                     "    source: npm:s\n"
                     "    env: {WHATEVER_KEY: v, lower.case-key: \"\"}\n";
  auto m = Parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const nlohmann::json& params = m->tools[0].parameters->get();
  EXPECT_EQ(params["Sourc"], 5);
  EXPECT_EQ(params["x-anything"]["deeply"]["nested"].dump(), R"([1,"two",null])");
  EXPECT_EQ(m->mcp_servers.at("s").env.at("lower.case-key"), "");
}

TEST(ManifestStrict, RefusesUnknownAndRepeatedKeysAtAnyDepth) {
  struct Case {
    std::string tail;
    std::string want;
  } cases[] = {
      {"hardware:\n  prefer: [cpu]\n  gpu: true\n",
       "parse kelto.yaml: line 8: unknown key \"gpu\""},
      {"mcp_servers:\n  s:\n    source: npm:s\n    sandbox: {network: true, net: true}\n",
       "parse kelto.yaml: line 9: unknown key \"net\""},
      {"mcp_servers:\n  s:\n    source: npm:s\n    env: {A: x, A: y}\n",
       "parse kelto.yaml: line 9: key \"A\" is repeated (first on line 9)"},
      {"mcp_servers:\n  s: {source: a}\n  s: {source: b}\n",
       "parse kelto.yaml: line 8: key \"s\" is repeated (first on line 7)"},
      {"tools:\n  - name: t\n    parameters:\n      type: object\n      type: array\n",
       "parse kelto.yaml: line 10: key \"type\" is repeated (first on line 9)"},
      {"models:\n  - source: again\n",
       "parse kelto.yaml: line 6: key \"models\" is repeated (first on line 4)"},
      {"secrets:\n  - name: A\n    required: yes\n",
       "parse kelto.yaml: line 8: expected true or false, got \"yes\""},
      {"capabilities: network\n", "parse kelto.yaml: line 6: expected a list, got text"},
      {"description: [a\n", ""},  // malformed YAML: the reader's message, with its line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto m = Parse(std::string(kHead) + c.tail);
    ASSERT_FALSE(m.has_value());
    if (c.want.empty()) {
      EXPECT_TRUE(m.error().message().starts_with("parse kelto.yaml: line "))
          << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

TEST(ManifestLoad, KeepsScalarsAsWrittenAndFillsDefaults) {
  // Scalars keep their written text, so "version: 1.0" stays "1.0" rather than becoming a number;
  // a temperature of 0 is present, not absent. Only the first model lacks an id and format, so it
  // alone takes "main" and "gguf".
  auto m = Parse(
      "apiVersion: keltovan-spec/v1\nname: hello\nversion: 1.0\n"
      "models:\n  - source: a.gguf\n    temperature: 0\n  - source: b.gguf\n"
      "    id: second\n    format: onnx\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->Ref(), "hello:1.0");
  ASSERT_TRUE(m->models[0].temperature.has_value());
  EXPECT_EQ(*m->models[0].temperature, 0.0);
  EXPECT_FALSE(m->models[1].temperature.has_value());
  EXPECT_EQ(m->models[0].id, "main");
  EXPECT_EQ(m->models[0].format, "gguf");
  EXPECT_EQ(m->models[1].id, "second");
  EXPECT_EQ(m->models[1].format, "onnx");
  EXPECT_EQ(m->hardware.prefer, (std::vector<std::string>{"npu", "gpu", "cpu"}));
  EXPECT_EQ(m->entrypoint.type, "chat");

  // A written prefer list replaces the default list; it is not merged with it.
  auto one = Parse(
      "apiVersion: keltovan-spec/v1\nname: hello\nversion: 1\n"
      "models: [{source: a.gguf}]\nhardware: {prefer: [cpu]}\n");
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->version, "1");
  EXPECT_EQ(one->hardware.prefer, std::vector<std::string>{"cpu"});
}

TEST(ManifestLoad, DecodeStrictLeavesRulesAndDefaultsToTheCaller) {
  // DecodeStrict fills no defaults and checks no rules, so the uppercase name only fails later in
  // Validate, yet it still refuses unknown keys.
  auto m = DecodeStrict("name: Bad\nmodels: [{source: a.gguf}]\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->models[0].id, "");
  EXPECT_TRUE(m->hardware.prefer.empty());
  EXPECT_FALSE(m->Validate().has_value());
  auto typo = DecodeStrict("nme: x\n");
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().message(), "parse kelto.yaml: line 1: unknown key \"nme\"");
}

TEST(ManifestLoad, OnlyTheFirstDocumentIsRead) {
  // The second document after "---" is malformed but never read.
  auto m = Parse(std::string(kHead) + "---\nthis: [is not read\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->name, "hello");
}

TEST(ManifestLoad, ReadsDirectoriesAndFilesOfAnyName) {
  testing::TempHome dir;
  testing::WriteTestFile(dir.Join("unit/kelto.yaml"), kHead);
  auto from_dir = Load(dir.Join("unit"));
  ASSERT_TRUE(from_dir.has_value()) << from_dir.error().message();
  EXPECT_EQ(from_dir->Ref(), "hello:0.1.0");

  // A file of any name is read as is, yet errors still say kelto.yaml.
  testing::WriteTestFile(dir.Join("other.yml"), "name: [\n");
  auto other = Load(dir.Join("other.yml"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().message().starts_with("parse kelto.yaml: line "))
      << other.error().message();

  // A directory without kelto.yaml gives an error that names the full path and carries the
  // not-found code, so callers can tell a missing manifest from a broken one.
  ASSERT_TRUE(base::MakeDirs(dir.Join("empty"), 0755));
  auto missing = Load(dir.Join("empty"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join("empty/kelto.yaml") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
}

TEST(ManifestMarshal, LeavesOutWhatIsEmpty) {
  auto m = Parse(ReadData(kData + "/cases/script-without-models.yaml"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Marshal leaves out empty lists, maps and texts but keeps values that are set, such as the
  // secret's mount path.
  auto yaml = m->Marshal();
  ASSERT_TRUE(yaml.has_value());
  for (const char* key : {"models:", "description:", "tools:", "mcp_servers:", "config:",
                          "installation:", "documents:", "env:", "system_prompt:"}) {
    EXPECT_EQ(yaml->find(key), std::string::npos) << key << " in\n" << *yaml;
  }
  EXPECT_NE(yaml->find("mount_path: /run/secrets/token"), std::string::npos) << *yaml;
}

TEST(ManifestAccessors, GiveTheirFallbacks) {
  Manifest m;
  m.name = "hello";
  EXPECT_EQ(m.Ref(), "hello:");
  m.mcp_servers["b"] = {};
  m.mcp_servers["a"] = {};
  m.mcp_servers["B"] = {};
  // Names come back in byte order, so uppercase "B" sorts before "a".
  EXPECT_EQ(m.MCPNames(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(Manifest{}.MCPNames().empty());

  Model model;
  EXPECT_EQ(model.ProfileName(), "default");
  EXPECT_EQ(model.Strategy(), "best_eval_score");
  EXPECT_FALSE(model.Auto());
  // A model counts as automatic as soon as it has at least one candidate.
  model.candidates.push_back({.source = "ollama:x"});
  EXPECT_TRUE(model.Auto());

  SecretRef secret{.name = "openai", .env = "API_KEY"};
  EXPECT_EQ(secret.EnvName(), "API_KEY");
  // With env cleared, EnvName falls back to the secret's name.
  secret.env.clear();
  EXPECT_EQ(secret.EnvName(), "openai");
  EXPECT_EQ((ConfigRef{.name = "REGION"}).EnvName(), "REGION");
}

// Validate gathers every problem into one message; calling it twice must give identical text, so
// it keeps no state between calls.
TEST(ManifestValidate, ReportsTheSameTextTwice) {
  auto m = Parse(kHead);
  ASSERT_TRUE(m.has_value());
  m->name = "Bad";
  m->tools.push_back({.name = "t"});
  auto first = m->Validate();
  auto second = m->Validate();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), second.error().message());
  EXPECT_TRUE(first.error().message().starts_with(
      "invalid manifest:\n  - name \"Bad\" must be lowercase alphanumeric with hyphens\n  - "));
}

}  // namespace
}  // namespace kelto::manifest

namespace kelto::manifest {
namespace {

// A list or map written as empty stays empty in JSON, while one left out or written with no value,
// like "secrets:", becomes null; the JSON text must then read back to the same bytes.
TEST(ManifestJson, ListsAndMapsWrittenEmptyStayEmpty) {
  auto m = Parse(std::string(kHead) +
                 "capabilities: []\n"
                 "mcp_servers: {}\n"
                 "secrets:\n"
                 "config: []\n"
                 "tools:\n"
                 "  - name: t\n"
                 "    description: d\n"
                 "    exec: {type: script, command: [run]}\n"
                 "    capabilities: []\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  base::Json j = ToJson(*m);
  EXPECT_EQ(base::ToJSON(j["Capabilities"], -1), "[]");
  EXPECT_EQ(base::ToJSON(j["MCPServers"], -1), "{}");
  EXPECT_EQ(base::ToJSON(j["Config"], -1), "[]");
  EXPECT_EQ(base::ToJSON(j["Tools"][0]["Capabilities"], -1), "[]");
  // Absent, or written without a value: null.
  EXPECT_TRUE(j["Secrets"].is_null());
  EXPECT_TRUE(j["Models"][0]["Candidates"].is_null());

  // The JSON form reads back to the same bytes.
  std::string text = base::ToJSON(j);
  auto back = FromJson(*base::ParseJSON(text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(base::ToJSON(ToJson(*back)), text);

  auto server = Parse(std::string(kHead) + "mcp_servers:\n  s:\n    source: npm:s\n    env: {}\n");
  ASSERT_TRUE(server.has_value()) << server.error().message();
  base::Json s = ToJson(*server)["MCPServers"]["s"];
  EXPECT_EQ(base::ToJSON(s["Env"], -1), "{}");
  EXPECT_TRUE(s["Command"].is_null());
}

// An unclosed quote must be an error rather than a value that runs on into the following lines.
TEST(ManifestStrict, AnUnclosedQuoteSwallowsNothing) {
  // Everything after the quote would otherwise be part of the version text.
  auto m = Parse(std::string("apiVersion: keltovan-spec/v1\nname: hello\nversion: \"1.0\n") +
                 "models:\n  - source: ./model.gguf\nsecrets:\n  - name: API_KEY\n"
                 "    required: true\n");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().message().starts_with("parse kelto.yaml: line ")) << m.error().message();

  auto closed_later = Parse(std::string("apiVersion: keltovan-spec/v1\nname: hello\n") +
                            "version: \"1.0\nmodels: x\ndescription: a\"\n");
  ASSERT_FALSE(closed_later.has_value());
  EXPECT_EQ(closed_later.error().message(),
            "parse kelto.yaml: line 4: not indented enough to continue the quoted text from line "
            "3 (a closing quote may be missing)");
}

TEST(ManifestDecodeAll, KeepsEveryProblemWithItsLine) {
  // DecodeAll keeps going past each problem and lists them in document order, while still filling
  // in what did decode. "timeout: 30" stays the text "30". Lines are looked up by key path,
  // "models[0]" gives the line where that item starts, and an unknown path gives 0.
  auto d = DecodeAll(
      "apiVersion: keltovan-spec/v1\n"
      "name: hello\n"
      "version: 1\n"
      "models:\n"
      "  - sourc: a.gguf\n"
      "    context: big\n"
      "  - source: b.gguf\n"
      "hardware: {prefer: cpu}\n"
      "mcp_servers:\n"
      "  web:\n"
      "    source: npm:web\n"
      "    timeout: 30\n"
      "colour: blue\n");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d->problems, (std::vector<std::string>{
                             "line 5: unknown key \"sourc\"",
                             "line 6: expected an integer, got \"big\"",
                             "line 8: expected a list, got text",
                             "line 13: unknown key \"colour\"",
                         }));
  EXPECT_EQ(d.error().message(),
            "parse kelto.yaml:\n  - line 5: unknown key \"sourc\"\n  - line 6: expected an "
            "integer, got \"big\"\n  - line 8: expected a list, got text\n  - line 13: unknown "
            "key \"colour\"");
  // What did decode is there, with the line of every key.
  EXPECT_EQ(d->manifest.name, "hello");
  EXPECT_EQ(d->manifest.models.size(), 2u);
  EXPECT_EQ(d->manifest.models[1].source, "b.gguf");
  EXPECT_EQ(d->manifest.mcp_servers.at("web").timeout, "30");
  EXPECT_EQ(d->lines.Line("models[1].source"), 7);
  EXPECT_EQ(d->lines.Line("mcp_servers.web.timeout"), 12);
  EXPECT_EQ(d->lines.Line("models[0]"), 5);
  EXPECT_EQ(d->lines.Line("nowhere"), 0);

  auto clean = DecodeAll(kHead);
  EXPECT_TRUE(clean.ok());
  EXPECT_TRUE(clean->problems.empty());

  auto broken = DecodeAll("a: [1,\n");
  ASSERT_FALSE(broken.ok());
  ASSERT_EQ(broken->problems.size(), 1u);
  EXPECT_TRUE(broken->problems[0].starts_with("line 2: ")) << broken->problems[0];
}

// Hyphens may appear anywhere but the ends, even doubled; uppercase, underscores, dots, spaces,
// non-ASCII bytes and the empty name are all refused.
TEST(ManifestName, LowerCaseLettersAndDigitsWithInnerHyphens) {
  for (const char* good : {"a", "7", "hello", "hello-world", "a--b", "v2-chat-3"})
    EXPECT_TRUE(ValidUnitName(good)) << good;
  for (const char* bad : {"", "-", "-a", "a-", "Hello", "a_b", "a.b", "a b", "caf\xc3\xa9"})
    EXPECT_FALSE(ValidUnitName(bad)) << bad;
}

}  // namespace
}  // namespace kelto::manifest
