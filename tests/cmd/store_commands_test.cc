// kelto list, inspect and export --offline, run through the real binary
// over a temporary home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RunKelto;

// Fixtures are read from a testdata folder under the directory that the build passes in as
// KELTO_TEST_DATA.
const std::string kData = base::JoinPath(KELTO_TEST_DATA, "testdata");

class StoreCommands : public ::testing::Test {
 protected:
  // The tmp folder must exist before any command runs, because Kelto points TMPDIR at it and
  // LeftInTmp reads it to check that commands leave nothing behind.
  StoreCommands() { EXPECT_TRUE(base::MakeDirs(Path("tmp"), 0755)); }

  std::string Home() const { return dir_.Join("home"); }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  // Every run gets the temporary home and TMPDIR, with dir_ as the working folder, so relative
  // output names such as field.klv land inside it.
  testing::CmdResult Kelto(const std::vector<std::string>& args) {
    return RunKelto(args, {{"KELTOVAN_HOME", Home()}, {"TMPDIR", Path("tmp")}}, {}, dir_.path());
  }
  void Write(const std::string& rel, const std::string& data) {
    testing::WriteTestFile(Path(rel), data);
  }
  // A unit folder `dir` whose one model is a weights file of `bytes` bytes
  // kept outside it.
  void UnitWithWeights(const std::string& dir, const std::string& head, size_t bytes) {
    // The weights sit under w/, outside the unit folder, and the manifest names them by absolute
    // path. head is spliced in between apiVersion and models, so it must end in a newline.
    std::string weights = Path("w/" + dir + ".gguf");
    testing::WriteTestFile(weights, std::string(bytes, 'w'));
    Write(dir + "/kelto.yaml",
          "apiVersion: keltovan-spec/v1\n" + head + "models:\n  - source: " + weights + "\n");
  }
  void MustBuild(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"build"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Kelto(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The image manifest a tag names, from the store's own files.
  base::Json Image(const std::string& tag) {
    // Scans the OCI index for the manifest whose ref.name annotation equals tag, then parses that
    // manifest's blob. substr(7) strips "sha256:" to get the file name under blobs/sha256. An
    // untagged name records a test failure and returns an empty Json.
    auto index = base::ParseJSON(testing::ReadTestFile(Home() + "/units/index.json"));
    for (const auto& m : (*index)["manifests"]) {
      if (m["annotations"]["org.opencontainers.image.ref.name"] == tag)
        return *base::ParseJSON(testing::ReadTestFile(Home() + "/units/blobs/sha256/" +
                                                      m["digest"].get<std::string>().substr(7)));
    }
    ADD_FAILURE() << tag << " is not tagged";
    return {};
  }
  std::string BlobPath(const std::string& digest) {
    // Expects a digest that starts with "sha256:" and cuts those seven characters to reach the
    // blob file.
    return Home() + "/units/blobs/sha256/" + digest.substr(7);
  }
  // Temporary folders the commands left behind.
  std::vector<std::string> LeftInTmp() {
    auto names = base::ReadDirNames(Path("tmp"));
    // A folder that cannot be read yields a one-entry list, so IsEmpty checks fail instead of
    // passing on nothing.
    return names ? *names : std::vector<std::string>{"(unreadable)"};
  }

  testing::TempHome dir_;
};

TEST_F(StoreCommands, ListOnAnEmptyHomePrintsTheHint) {
  for (const char* word : {"list", "ls"}) {
    // Both spellings must succeed with the same hint, even when given a stray argument.
    auto r = Kelto({word, "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No units yet. Create one:\n  kelto init my-agent && kelto build my-agent\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StoreCommands, ListShowsKindsAndGoesOnPastAnUnreadableTag) {
  UnitWithWeights("sealed",
                  "name: sealed-agent\nversion: 1.0.0\ndescription: Carries its weights\n", 3000);
  Write("linked/kelto.yaml",
        "apiVersion: keltovan-spec/v1\nname: linked\nversion: 0.1.0\n"
        "description: Names its model\nmodels:\n  - source: ollama:llama3.1:8b\n");
  Write("broken/kelto.yaml",
        "apiVersion: keltovan-spec/v1\nname: broken\nversion: 0.1.0\n"
        "models:\n  - source: ollama:llama3.1:8b\n");
  MustBuild({"--seal", "sealed"});
  MustBuild({"linked"});
  MustBuild({"broken"});
  // The config blob of one unit is cut short.
  std::string config = BlobPath(Image("broken:0.1.0")["config"]["digest"]);
  // Cutting the config to 10 bytes keeps broken's tag in the index but leaves its config
  // unparsable. list must print "(unreadable)" on that row and still print the rows after it.
  std::filesystem::resize_file(config, 10);

  auto size = [&](const std::string& tag) {
    int64_t n = 0;
    base::Json image = Image(tag);
    // The size is the sum of the layer sizes in the manifest. linked stays under 1024 and is
    // printed in bytes, while sealed carries 3000 weight bytes plus its source layer and shows in
    // KB with one decimal.
    for (const auto& l : image["layers"]) n += l["size"].get<int64_t>();
    return n;
  };
  EXPECT_LT(size("linked:0.1.0"), 1024);
  auto r = Kelto({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rows come in reference order, and the size column is padded to ten characters.
  EXPECT_EQ(r.out,
            fmt::format("REF                          KIND       SIZE       DESCRIPTION\n"
                        "broken:0.1.0                 (unreadable)\n"
                        "linked:0.1.0                 linked     {:<10} Names its model\n"
                        "sealed-agent:1.0.0           sealed     {:<10} Carries its weights\n",
                        std::to_string(size("linked:0.1.0")) + " B",
                        fmt::format("{:.1f} KB", size("sealed-agent:1.0.0") / 1024.0)));
  EXPECT_EQ(r.err, "");
}

// The fixture unit built linked: the golden text of its manifest, and its
// one layer as the store holds it.
TEST_F(StoreCommands, InspectOfAFixtureUnitMatchesGolden) {
  MustBuild({base::JoinPath(kData, "inspect-unit")});
  auto r = Kelto({"inspect", "support-desk:1.2.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string golden = testing::ReadTestFile(base::JoinPath(kData, "inspect-unit.golden"));
  base::Json source = Image("support-desk:1.2.0")["layers"][0];
  // Only the text before the Layers section is compared with the golden file. The layer line is
  // rebuilt from the store because its size and digest depend on the built bytes, and the digest
  // shows its first 12 hex characters after "sha256:".
  std::string want =
      golden.substr(0, golden.find("\nLayers:\n")) +
      fmt::format("\nLayers:\n  application/vnd.keltovan.unit.source.v1.tar+gzip     {:<10} {}\n",
                  base::HumanSize(source["size"].get<int64_t>()),
                  source["digest"].get<std::string>().substr(7, 12));
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // By digest, the same text.
  auto index = base::ParseJSON(testing::ReadTestFile(Home() + "/units/index.json"));
  // Only one unit was built, so the first manifest in the index is this unit's.
  std::string digest = (*index)["manifests"][0]["digest"];
  EXPECT_EQ(Kelto({"inspect", digest}).out, r.out);
}

TEST_F(StoreCommands, InspectListsTheSourceLayerFirst) {
  UnitWithWeights("u", "name: s\nversion: \"1\"\n", 2048);
  MustBuild({"--seal", "u"});
  auto r = Kelto({"inspect", "s:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A sealed build yields two layers, source first and weights second, and the 2048 weight bytes
  // print as 2.0 KB.
  auto layers = Image("s:1")["layers"];
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_THAT(r.out, HasSubstr(fmt::format(
                         "\nLayers:\n"
                         "  application/vnd.keltovan.unit.source.v1.tar+gzip     {:<10} {}\n"
                         "  application/vnd.keltovan.model.v1.gguf               2.0 KB     {}\n",
                         base::HumanSize(layers[0]["size"].get<int64_t>()),
                         layers[0]["digest"].get<std::string>().substr(7, 12),
                         layers[1]["digest"].get<std::string>().substr(7, 12))));
}

TEST_F(StoreCommands, InspectOfAnUnknownReference) {
  auto r = Kelto({"inspect", "nope:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex("kelto: unit \"nope:1\" not found locally: .*\n"));

  // Digests of the store's blobs that are no manifest: a config (JSON) and
  // weights (binary).
  UnitWithWeights("u", "name: s\nversion: \"1\"\n", 2048);
  MustBuild({"--seal", "u"});
  base::Json image = Image("s:1");
  // Both digests name blobs that exist, so the refusal comes from their content not being a
  // manifest rather than from a missing blob.
  for (const std::string& digest : {image["config"]["digest"].get<std::string>(),
                                   image["layers"][1]["digest"].get<std::string>()}) {
    r = Kelto({"inspect", digest});
    EXPECT_EQ(r.status, 1) << digest;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelto: " + digest + " is not a unit manifest\n");
  }
  r = Kelto({"inspect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: accepts 1 arg(s), received 0\n");
}

TEST_F(StoreCommands, ExportOfflineListsEveryProblemThenExportsTheFixedUnit) {
  const std::string head =
      "apiVersion: keltovan-spec/v1\nname: field\nversion: 0.1.0\n"
      "capabilities: [network]\n"
      "installation:\n  targets:\n    - {os: linux, arch: amd64, device: cpu}\n";
  Write("u/kelto.yaml", head + "models:\n  - source: " + Path("w/weights.gguf") +
                            "\n"
                            "tools:\n  - name: lookup\n    description: Looks up\n"
                            "    exec: {type: script, command: [python3, lookup.py]}\n"
                            "mcp_servers:\n  web: {source: \"npm:@acme/web\"}\n");
  Write("w/weights.gguf", "GGUF tiny");
  MustBuild({"u"});
  // Every offline problem is reported together in one message, and no output file or temporary
  // folder is left.
  auto r = Kelto({"export", "field:0.1.0", "field.klv", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelto: offline package is incomplete for linux/amd64/cpu:\n"
            "  - model weights are linked, not sealed (rebuild with --seal)\n"
            "  - no pinned installation.runtime bundle is declared\n"
            "  - MCP server web (npm:@acme/web) is externally resolved; bundle it as an inline "
            "tool for offline export\n"
            "  - tool lookup uses host command \"python3\"; use a unit-relative bundled "
            "executable\n");
  EXPECT_FALSE(base::Exists(Path("field.klv")));
  EXPECT_THAT(LeftInTmp(), ::testing::IsEmpty());

  // Without --offline, --target is not looked at.
  r = Kelto({"export", "field:0.1.0", "plain.klv", "--target", "linux/amd64/cpu"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Sealed, its runtime shipped, its tool under ./bin/.
  Write("u/kelto.yaml",
        head + "  runtime: {name: llama.cpp, version: b4000, path: runtime/llama.cpp}\n" +
            "models:\n  - source: " + Path("w/weights.gguf") +
            "\n"
            "tools:\n  - name: lookup\n    description: Looks up\n"
            "    exec: {type: script, command: [./bin/lookup, --json]}\n");
  Write("u/runtime/llama.cpp/llama-server", "#!/bin/sh\n");
  Write("u/bin/lookup", "#!/bin/sh\necho 42\n");
  MustBuild({"--seal", "u"});
  // The target linux/amd64 leaves out the device and still matches the declared linux/amd64/cpu.
  r = Kelto({"export", "field:0.1.0", "field.klv", "--offline", "--target", "linux/amd64"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              MatchesRegex("Exported field:0\\.1\\.0 \u2192 field\\.klv \\([0-9.]+ KB\\)\n"));
  EXPECT_TRUE(base::IsRegularFile(Path("field.klv")));
  EXPECT_THAT(LeftInTmp(), ::testing::IsEmpty());

  // A target the unit does not declare.
  r = Kelto({"export", "field:0.1.0", "other.klv", "--offline", "--target", "linux/arm64"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: offline export target \"linux/arm64\" is not declared in "
            "installation.targets\n");
  EXPECT_FALSE(base::Exists(Path("other.klv")));
}

}  // namespace
}  // namespace kelto
