// The offline completeness check over its three modes: target choice, the
// sealing, runtime, MCP, entrypoint, documents and command rules, and the
// temporary folder it leaves behind (none).

#include "unit/offline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::unit {
namespace {

// Short names for the three modes used throughout the case tables.
constexpr auto kExport = OfflineMode::kExport;
constexpr auto kBundle = OfflineMode::kBundle;
constexpr auto kFleet = OfflineMode::kFleet;

// Every body is appended to kHead, so a case supplies only the fields after name and version.
const std::string kHead = "apiVersion: keltovan-spec/v1\nname: agent\nversion: 0.1.0\n";
const std::string kTarget =
    "installation:\n  targets:\n    - {os: linux, arch: amd64, device: cpu}\n";
// Indented two spaces, so when appended right after kTarget it becomes installation.runtime; it
// only parses after an installation block.
const std::string kRuntime = "  runtime: {name: llama.cpp, version: b1, path: runtime/llama}\n";
const std::string kHFModel = "models:\n  - source: hf:org/repo/m.gguf\n";
// A well-formed sha256 digest used as a model pin; nothing here checks it against any content.
const std::string kPin = "sha256:" + std::string(64, 'a');
const std::string kOllamaModel = "models:\n  - source: ollama:llama3\n    sha256: " + kPin + "\n";

// A parse failure is reported with the body, and an empty Manifest is returned so the case can go
// on.
manifest::Manifest MustParse(const std::string& body) {
  auto m = manifest::Parse(kHead + body);
  EXPECT_TRUE(m) << m.error().message() << "\n" << body;
  return m ? *m : manifest::Manifest{};
}

// The image manifest CheckOffline inspects: one source layer, `model_layers` model layers, and the
// sealed annotation only when `sealed` is true.
ImageManifest Image(bool sealed, int model_layers) {
  ImageManifest image;
  image.artifact_type = std::string(kUnitArtifactType);
  image.layers.push_back({.media_type = std::string(kSourceMediaType)});
  for (int i = 0; i < model_layers; ++i)
    image.layers.push_back({.media_type = std::string(kModelMediaType)});
  if (sealed) image.annotations[std::string(kAnnotationSealed)] = "true";
  return image;
}

class OfflineTest : public ::testing::Test {
 protected:
  // home/tmp is created up front, so Check can list it after every run.
  OfflineTest() : tmp_env_("TMPDIR", home_.Join("tmp")) {
    EXPECT_TRUE(base::MakeDirs(home_.Join("tmp"), 0755));
  }

  // Runs the check on a unit whose source holds `files` (a name ending in
  // "/" is a folder), then checks that no temporary folder is left.
  base::Status Check(const manifest::Manifest& m, const ImageManifest& image,
                     const std::vector<std::string>& files, std::string_view target,
                     OfflineMode mode) {
    // The callback CheckOffline calls with a folder; it creates each listed path there with fixed
    // content, so only whether a path exists matters to the check.
    auto unpack = [&](const std::string& dir) -> base::Status {
      for (const auto& f : files) {
        std::string path = base::JoinPath(dir, f);
        if (f.ends_with("/")) {
          // KELTO_TRY returns the failure from the lambda at once.
          KELTO_TRY(base::MakeDirs(path, 0755));
        } else {
          kelto::testing::WriteTestFile(path, "# a shipped file\n");
        }
      }
      return base::Ok();
    };
    auto st = CheckOffline(*base::Context::Background(), m, image, unpack, target, mode);
    // CheckOffline must remove the folder it unpacked into, whether the check passes or fails.
    auto left = base::ReadDirNames(home_.Join("tmp"));
    EXPECT_TRUE(left && left->empty()) << "temporary folders left behind";
    return st;
  }

  // Success becomes an empty string, so each case compares one string.
  std::string Error(const base::Status& st) { return st ? "" : st.error().message(); }

  kelto::testing::TempHome home_;
  kelto::testing::ScopedEnv tmp_env_;
};

TEST(LinksOllamaOnly, NeedsEveryModelPinnedOnOllama) {
  struct Case {
    std::string models;
    bool want;
  } cases[] = {
      {kOllamaModel, true},
      {"models:\n  - source: ollama:llama3\n", false},
      {kOllamaModel + "  - id: two\n    source: hf:org/repo/m.gguf\n", false},
      {"models:\n  - candidates:\n      - source: ollama:a\n        sha256: " + kPin + "\n", false},
      {"entrypoint: {type: script, script: ./run}\n", false},
  };
  // Only a manifest where every model comes from ollama with a sha256 pin counts; an unpinned
  // model, a mix with hf, a pin inside candidates or no models at all give false.
  for (const auto& c : cases) EXPECT_EQ(LinksOllamaOnly(MustParse(c.models)), c.want) << c.models;
}

TEST_F(OfflineTest, ChoosesOneDeclaredTarget) {
  // Two declarations that differ only in device.
  const std::string two =
      "installation:\n  targets:\n"
      "    - {os: linux, arch: amd64, device: cpu}\n"
      "    - {os: linux, arch: amd64, device: gpu}\n";
  // A declaration with no device.
  const std::string plain = "installation:\n  targets:\n    - {os: darwin, arch: arm64}\n";
  struct Case {
    std::string targets;
    std::string target;
    std::string want;  // the error, or the target the problems are reported for
  } cases[] = {
      {kTarget, "", "linux/amd64/cpu"},
      {kTarget, "linux/amd64", "linux/amd64/cpu"},
      {kTarget, "linux/amd64/cpu", "linux/amd64/cpu"},
      {kTarget, "linux/amd64/gpu",
       "offline export target \"linux/amd64/gpu\" is not declared in installation.targets"},
      {kTarget, "Linux/amd64",
       "offline export target \"Linux/amd64\" is not declared in installation.targets"},
      {"", "", "offline export target \"\" is not declared in installation.targets"},
      {two, "",
       "offline export target \"\" matches multiple declarations; choose a full os/arch/device "
       "target"},
      {two, "linux/amd64",
       "offline export target \"linux/amd64\" matches multiple declarations; choose a full "
       "os/arch/device target"},
      {two, "linux/amd64/gpu", "linux/amd64/gpu"},
      {plain, "darwin/arm64", "darwin/arm64"},
      {plain, "darwin/arm64/cpu",
       "offline export target \"darwin/arm64/cpu\" is not declared in installation.targets"},
  };
  for (const auto& c : cases) {
    // A linked unit: one problem, reported for the declaration chosen.
    auto m = MustParse(kHFModel + c.targets + (c.targets.empty() ? "" : kRuntime));
    std::string got = Error(Check(m, Image(false, 0), {"runtime/llama/"}, c.target, kExport));
    // Targets contain no blank and errors do. Worked cases: "linux/amd64" picks the one
    // declaration it matches, linux/amd64/cpu; "Linux/amd64" fails because matching is
    // case-sensitive; "darwin/arm64/cpu" fails because a declaration without device is not matched
    // by a target that names one.
    if (c.want.find(' ') == std::string::npos) {
      EXPECT_EQ(got, "offline package is incomplete for " + c.want +
                         ":\n  - model weights are linked, not sealed (rebuild with --seal)")
          << c.targets << c.target;
    } else {
      EXPECT_EQ(got, c.want) << c.targets << c.target;
    }
  }
}

TEST_F(OfflineTest, RulesPerMode) {
  const std::string linked = "model weights are linked, not sealed (rebuild with --seal)";
  const std::string no_runtime = "no pinned installation.runtime bundle is declared";
  const std::string not_chat = "deployment bundles support chat entrypoints";
  const std::string docs_unit =
      "deployment bundles do not support documents units yet; release it with Fleet";
  const std::string tool_run =
      "tools:\n  - name: run\n    description: d\n    exec:\n"
      "      type: script\n      command: ";
  const std::string sealed_ok = kHFModel + kTarget + kRuntime;
  const std::vector<std::string> rt = {"runtime/llama/"};
  struct Case {
    std::string name;
    std::string body;
    bool sealed;
    int model_layers;
    std::vector<std::string> files;
    OfflineMode mode;
    std::vector<std::string> want;  // the problems; none: passes
  } cases[] = {
      // Sealing.
      {"sealed complete", sealed_ok, true, 1, rt, kExport, {}},
      {"extra model layers", sealed_ok, true, 3, rt, kExport, {}},
      {"linked export", sealed_ok, false, 0, rt, kExport, {linked}},
      {"ollama pinned, bundle", kOllamaModel + kTarget, false, 0, {}, kBundle, {}},
      {"ollama pinned, export", kOllamaModel + kTarget + kRuntime, false, 0, rt, kExport, {linked}},
      {"ollama pinned, fleet", kOllamaModel + kTarget, false, 0, {}, kFleet, {linked}},
      {"ollama and hf, bundle",
       kOllamaModel + "  - id: two\n    source: hf:org/repo/m.gguf\n" + kTarget,
       false,
       0,
       {},
       kBundle,
       {linked}},
      {"no models, bundle",
       "entrypoint: {type: script, script: ./run}\n" + kTarget,
       false,
       0,
       {"run"},
       kBundle,
       {linked, not_chat}},
      {"candidates count",
       kHFModel +
           "  - id: auto\n    candidates:\n      - source: hf:o/r/a.gguf\n"
           "      - source: hf:o/r/b.gguf\n      - source: hf:o/r/c.gguf\n" +
           kTarget + kRuntime,
       true,
       3,
       rt,
       kExport,
       {"artifact has 3 of 4 required model layer(s)"}},
      // Runtime, export mode only.
      {"runtime is a file", sealed_ok, true, 1, {"runtime/llama"}, kExport, {}},
      {"runtime missing",
       sealed_ok,
       true,
       1,
       {},
       kExport,
       {"runtime llama.cpp b1 is missing at runtime/llama"}},
      {"no runtime, export", kHFModel + kTarget, true, 1, {}, kExport, {no_runtime}},
      {"no runtime, bundle", kHFModel + kTarget, true, 1, {}, kBundle, {}},
      {"no runtime, fleet", kHFModel + kTarget, true, 1, {}, kFleet, {}},
      // MCP servers, in name order, every mode.
      {"mcp servers",
       sealed_ok + "mcp_servers:\n  web: {source: \"npm:@x/web\"}\n  db: {source: \"npm:db\"}\n",
       true,
       1,
       rt,
       kFleet,
       {"MCP server db (npm:db) is externally resolved; bundle it as an inline tool for offline "
        "export",
        "MCP server web (npm:@x/web) is externally resolved; bundle it as an inline tool for "
        "offline export"}},
      // Entrypoint and tools.
      {"script entrypoint, bundle",
       kHFModel + kTarget + "entrypoint: {type: script, script: run.sh}\n",
       true,
       1,
       {"run.sh"},
       kBundle,
       {not_chat,
        "entrypoint \"run.sh\" needs a host interpreter; bundle a target-native "
        "executable"}},
      {"script entrypoint, export",
       sealed_ok + "entrypoint: {type: script, script: ./bin/agent}\n",
       true,
       1,
       {"runtime/llama/", "bin/agent"},
       kExport,
       {}},
      {"tools, bundle",
       kHFModel + kTarget + tool_run + "[./bin/tool]\n",
       true,
       1,
       {"bin/tool"},
       kBundle,
       {"deployment bundles support chat agents without packaged tools; remove the tools from "
        "this unit to bundle it"}},
      {"tools, fleet",
       kHFModel + kTarget + tool_run + "[./bin/tool]\n",
       true,
       1,
       {"bin/tool"},
       kFleet,
       {}},
      // Documents.
      {"documents, export",
       sealed_ok + "capabilities: [documents]\ndocuments: {sources: [docs]}\n",
       true,
       1,
       {"runtime/llama/", "docs/a.md"},
       kExport,
       {docs_unit}},
      {"documents, bundle",
       kHFModel + kTarget + "capabilities: [documents]\ndocuments: {sources: [docs]}\n",
       true,
       1,
       {"docs/a.md"},
       kBundle,
       {docs_unit}},
      {"documents shipped, fleet",
       kHFModel + kTarget + "capabilities: [documents]\ndocuments: {sources: [docs]}\n",
       true,
       1,
       {"docs/a.md"},
       kFleet,
       {}},
      {"documents unreadable, fleet",
       kHFModel + kTarget + "capabilities: [documents]\ndocuments: {sources: [guide.md]}\n",
       true,
       1,
       {},
       kFleet,
       {"documents: guide.md does not exist in the unit"}},
      {"documents not listed, fleet",
       kHFModel + kTarget + "capabilities: [documents]\n",
       true,
       1,
       {},
       kFleet,
       {"a documents release answers from the documents it ships; list them in "
        "documents.sources"}},
  };
  // From the table: "candidates count" needs 4 model layers, one for the hf model plus three
  // candidates, and the image has 3; "ollama pinned, bundle" passes unsealed, while export and
  // fleet still call the weights linked; runtime checks apply only to export, where a file at the
  // path counts; MCP servers are reported db before web, by name, though web is declared first.
  for (const auto& c : cases) {
    std::string got =
        Error(Check(MustParse(c.body), Image(c.sealed, c.model_layers), c.files, "", c.mode));
    // A passing case expects an empty string; otherwise the header, then each problem on its own
    // line in table order.
    std::string want;
    if (!c.want.empty()) {
      want = "offline package is incomplete for linux/amd64/cpu:";
      for (const auto& p : c.want) want += "\n  - " + p;
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(OfflineTest, CommandRule) {
  const std::string sealed_ok = kHFModel + kTarget + kRuntime;
  // A name ending in "/" is a folder, so bin/dir is shipped as a folder, not as an executable.
  const std::vector<std::string> shipped = {"runtime/llama/", "bin/tool", "bin/dir/",
                                            "tools/run.py"};
  struct Case {
    std::vector<std::string> command;
    OfflineMode mode;
    std::string want;  // the one problem; empty: none
  } cases[] = {
      {{"bin/run.PY"},
       kExport,
       "tool t \"bin/run.PY\" needs a host interpreter; bundle a target-native executable"},
      {{"./x/serve.mjs"},
       kExport,
       "tool t \"./x/serve.mjs\" needs a host interpreter; bundle a target-native executable"},
      {{"node.js"},
       kBundle,
       "tool t \"node.js\" needs a host interpreter; bundle a target-native executable"},
      {{"python3"},
       kExport,
       "tool t uses host command \"python3\"; use a unit-relative bundled "
       "executable"},
      {{"/usr/bin/env", "./bin/tool"},
       kExport,
       "tool t uses host command \"/usr/bin/env\"; use a unit-relative bundled executable"},
      {{"./bin/tool"}, kExport, ""},
      {{"bin//./tool", "--flag", "../../x"}, kExport, ""},
      {{"./bin/missing"}, kExport, "tool t executable \"./bin/missing\" is not bundled"},
      {{"./bin/dir"}, kExport, "tool t executable \"./bin/dir\" is not bundled"},
      {{"../tool"}, kExport, "tool t command escapes the unit"},
      {{"bin/../../tool"}, kExport, "tool t command escapes the unit"},
      {{"bin.d/tool"}, kExport, "tool t executable \"bin.d/tool\" is not bundled"},
      // Fleet: an interpreter of the host may run a script the unit ships.
      {{"python3", "tools/run.py"}, kFleet, ""},
      {{"python3", "tools/gone.py"}, kFleet, "tool t executable \"tools/gone.py\" is not bundled"},
      {{"python3", "-c", "print(1)"}, kFleet, ""},
      {{"python3"}, kFleet, ""},
      {{"/usr/bin/python3", "/opt/x.py"}, kFleet, ""},
      {{"sh", "../escape.sh"}, kFleet, "tool t command escapes the unit"},
      {{"tools/run.py"}, kFleet, ""},
      {{"./bin/missing"}, kFleet, "tool t executable \"./bin/missing\" is not bundled"},
  };
  // From the table: capital ".PY", ".mjs" and a bare "node.js" all count as scripts; "bin//./tool"
  // passes as it normalizes to the shipped bin/tool, while "bin.d/tool" is another path; in export
  // the later arguments, "../../x" included, are not refused, and only fleet lets a host
  // interpreter run a script, which still must be shipped and stay inside the unit.
  for (const auto& c : cases) {
    manifest::Manifest m = MustParse(sealed_ok);
    manifest::Tool tool;
    tool.name = "t";
    tool.exec.type = "script";
    // Only the command differs from case to case; the rest is the sealed, complete unit, so any
    // problem comes from the command rule, or in bundle mode the tools rule.
    tool.exec.command.assign(c.command.begin(), c.command.end());
    m.tools.push_back(tool);
    // Bundle mode reports every tool; only the command rule's finding is
    // looked at here.
    std::string got = Error(Check(m, Image(true, 1), shipped, "", c.mode));
    // In bundle mode the tools problem is listed before the command finding.
    std::string want = c.want.empty() ? "" : "offline package is incomplete for linux/amd64/cpu:";
    if (c.mode == kBundle)
      want +=
          "\n  - deployment bundles support chat agents without packaged tools; remove the "
          "tools from this unit to bundle it";
    if (!c.want.empty()) want += "\n  - " + c.want;
    EXPECT_EQ(got, want) << base::Join(c.command, " ");
  }
}

TEST_F(OfflineTest, EveryProblemInOrder) {
  manifest::Manifest m =
      MustParse(kHFModel + kTarget +
                "mcp_servers:\n  web: {source: \"npm:web\"}\n"
                "tools:\n  - name: a\n    description: d\n    exec: {type: script, "
                "command: [python3, a.py]}\n"
                "  - name: b\n    description: d\n    exec: {type: script, command: "
                "[./b]}\n");
  // Problems come in rule order: sealing, runtime, MCP servers, then tools in declared order; the
  // target "linux/amd64" expands to its one declaration, linux/amd64/cpu.
  EXPECT_EQ(Error(Check(m, Image(false, 0), {}, "linux/amd64", kExport)),
            "offline package is incomplete for linux/amd64/cpu:\n"
            "  - model weights are linked, not sealed (rebuild with --seal)\n"
            "  - no pinned installation.runtime bundle is declared\n"
            "  - MCP server web (npm:web) is externally resolved; bundle it as an inline tool for "
            "offline export\n"
            "  - tool a uses host command \"python3\"; use a unit-relative bundled executable\n"
            "  - tool b executable \"./b\" is not bundled");
}

// A stored config is not validated again: a runtime path that climbs out of
// the unit is not shipped in it, whatever lies there on this host.
TEST_F(OfflineTest, RuntimeOutsideTheUnitIsMissing) {
  manifest::Manifest m = MustParse(kHFModel + kTarget + kRuntime);
  // "../.." points above the unpack folder, so the runtime is reported missing and nothing on the
  // host is looked at.
  m.installation.runtime->path = "../..";
  EXPECT_EQ(Error(Check(m, Image(true, 1), {}, "", kExport)),
            "offline package is incomplete for linux/amd64/cpu:\n"
            "  - runtime llama.cpp b1 is missing at ../..");
}

TEST_F(OfflineTest, UnpackErrorComesBackAsItIs) {
  auto m = MustParse(kHFModel + kTarget);
  // The unpack callback fails at once, before any rule runs.
  auto st = CheckOffline(
      *base::Context::Background(), m, Image(true, 1),
      [](const std::string&) -> base::Status { return base::Fail("layer: broken gzip"); }, "",
      kExport);
  ASSERT_FALSE(st);
  // The callback's error comes back without the "offline package is incomplete" header.
  EXPECT_EQ(st.error().message(), "layer: broken gzip");
  // The temporary folder is gone even when unpacking failed.
  auto left = base::ReadDirNames(home_.Join("tmp"));
  EXPECT_TRUE(left && left->empty());
}

}  // namespace
}  // namespace kelto::unit
