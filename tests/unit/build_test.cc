// Building units into the home's unit store: layers, annotations, the
// config, sealing, documents, reproducibility and the tag.

#include "unit/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"
#include "unit/scaffold.h"
#include "unit_testing.h"

namespace kelto::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MustRun;

// Each test gets a fresh temporary folder whose "home" subfolder roots the store, and unit sources
// are written beside it.
class BuildTest : public ::testing::Test {
 protected:
  BuildTest() : store_{home_.Join("home")} {}

  std::string Path(const std::string& rel) const { return home_.Join(rel); }
  void Write(const std::string& rel, const std::string& data) {
    kelto::testing::WriteTestFile(Path(rel), data);
  }
  void Manifest(const std::string& dir, const std::string& body) {
    Write(dir + "/kelto.yaml", "apiVersion: keltovan-spec/v1\n" + body);
  }

  // Clears lines_ first, so after each build it holds only that build's log, one entry per line.
  base::Result<Built> Run(const std::string& dir, bool seal = false, std::string output = "") {
    lines_.clear();
    return Build(*base::Context::Background(), store_, Path(dir),
                 {.seal = seal, .output = std::move(output), .log = [this](std::string_view l) {
                    lines_.emplace_back(l);
                  }});
  }
  // On failure the test is marked failed and goes on with an empty Built.
  Built MustBuild(const std::string& dir, bool seal = false) {
    auto b = Run(dir, seal);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : Built{};
  }

  Layout Units() {
    // Opens the store anew on each call, so it reflects every build so far.
    auto l = OpenUnitStore(store_);
    EXPECT_TRUE(l) << l.error().message();
    return std::move(*l);
  }
  ImageManifest Image(const std::string& ref) {
    Layout l = Units();
    // The reference may be a tag or a digest; the manifest blob is read with the manifest size
    // limit.
    auto d = l.Resolve(ref);
    EXPECT_TRUE(d) << d.error().message();
    auto m = DecodeManifest(*l.ReadBlob(*d->Digest(), kMaxManifestBytes));
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }
  // Reads at most 1 << 30 bytes (1 GiB).
  std::string Blob(const Descriptor& d) { return *Units().ReadBlob(*d.Digest(), 1 << 30); }
  // Blob file names are digest hexes, so counting them shows how many new blobs a build stored.
  std::set<std::string> BlobNames() {
    auto names = base::ReadDirNames(base::JoinPath(store_.UnitsDir(), "blobs/sha256"));
    return {names->begin(), names->end()};
  }
  std::vector<std::string> IngestNames() {
    // Staging area of the store; each test expects it empty once a build has ended, successful or
    // not.
    return *base::ReadDirNames(base::JoinPath(store_.UnitsDir(), "ingest"));
  }

  kelto::testing::TempHome home_;
  store::Store store_;
  std::vector<std::string> lines_;
};

TEST_F(BuildTest, LinkedUnit) {
  // An ollama source is only linked, so the unit has one layer, the packed source.
  Manifest("u", "name: agent\nversion: 1.2.0\nmodels:\n  - source: ollama:qwen2.5:7b\n");
  Built b = MustBuild("u");
  EXPECT_EQ(b.ref, "agent:1.2.0");
  EXPECT_FALSE(b.sealed);
  EXPECT_EQ(b.layer_count, 1);
  EXPECT_THAT(b.digest, MatchesRegex("sha256:[0-9a-f]{64}"));

  Layout l = Units();
  auto desc = l.Resolve("agent:1.2.0");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->digest, b.digest);
  EXPECT_EQ(desc->size, b.size);
  EXPECT_EQ(desc->artifact_type, kUnitArtifactType);
  std::string bytes = *l.ReadBlob(*desc->Digest(), kMaxManifestBytes);
  // The descriptor's size is the manifest's exact byte length.
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), b.size);
  auto image = DecodeManifest(bytes);
  ASSERT_TRUE(image);
  // Compact, in the declared member order.
  EXPECT_EQ(EncodeManifest(*image), bytes);
  EXPECT_TRUE(bytes.starts_with(
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
      "\"artifactType\":\"application/vnd.keltovan.unit.v1\",\"config\":{\"mediaType\":"
      "\"application/vnd.keltovan.unit.config.v1+json\",\"digest\":\"sha256:"))
      << bytes;

  EXPECT_EQ(image->config.media_type, kConfigMediaType);
  EXPECT_TRUE(image->config.annotations.empty());
  ASSERT_EQ(image->layers.size(), 1u);
  EXPECT_EQ(image->layers[0].media_type, kSourceMediaType);
  EXPECT_EQ(image->layers[0].annotations,
            (Annotations{{std::string(kAnnotationTitle), "source.tar.gz"}}));

  std::vector<std::string> keys;
  for (const auto& [k, v] : image->annotations) keys.push_back(k);
  // The keys come out in lexicographic order, and "spec-keltovan.sealed" sorts after every
  // "org.opencontainers" key.
  EXPECT_THAT(
      keys, ElementsAre("org.opencontainers.image.created", "org.opencontainers.image.description",
                        "org.opencontainers.image.title", "org.opencontainers.image.version",
                        "spec-keltovan.sealed"));
  EXPECT_EQ(image->Annotation(kAnnotationTitle), "agent");
  EXPECT_EQ(image->Annotation(kAnnotationVersion), "1.2.0");
  // The description annotation is present even when the manifest has none, with an empty value.
  EXPECT_EQ(image->Annotation(kAnnotationDescription), "");
  EXPECT_EQ(image->Annotation(kAnnotationSealed), "false");
  EXPECT_THAT(image->Annotation(kAnnotationCreated),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  // One line per step: where the source is packed from, the first 12 hex digits and byte size of
  // the source layer, then one line per linked model.
  EXPECT_THAT(lines_, ElementsAre("packing source from " + Path("u"),
                                  MatchesRegex("source layer [0-9a-f]{12} \\([0-9]+ B\\)"),
                                  "model \"main\" linked (source: ollama:qwen2.5:7b)"));
  EXPECT_TRUE(IngestNames().empty());
}

TEST_F(BuildTest, ConfigIsTheLoadedManifestAsCompactJSON) {
  Manifest("u",
           "name: agent\nversion: \"1\"\ndescription: <b> & co\nauthor: Ann\nlicense: MIT\n"
           "models:\n  - id: m\n    source: ollama:x\n    temperature: 0.5\n"
           "mcp_servers:\n  zeta:\n    source: npm:z\n  alpha:\n    source: npm:a\n"
           "    env: {B: \"2\", A: \"1\"}\n");
  Built b = MustBuild("u");
  ImageManifest image = Image(b.ref);
  EXPECT_EQ(image.Annotation(kAnnotationAuthors), "Ann");
  EXPECT_EQ(image.Annotation(kAnnotationLicenses), "MIT");
  EXPECT_EQ(image.Annotation(kAnnotationDescription), "<b> & co");
  std::string config = Blob(image.config);
  auto loaded = manifest::Load(Path("u"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(config, EncodeConfig(*loaded));
  EXPECT_THAT(config, HasSubstr("\"Description\":\"\\u003cb\\u003e \\u0026 co\""));
  EXPECT_THAT(config, HasSubstr("\"Temperature\":0.5,"));
  // The servers are written zeta then alpha, and the env B then A, yet the config lists both in
  // name order; the unset Command is null.
  EXPECT_THAT(config, HasSubstr("\"MCPServers\":{\"alpha\":{\"Source\":\"npm:a\",\"Command\":null,"
                                "\"Env\":{\"A\":\"1\",\"B\":\"2\"},"));
  EXPECT_THAT(config, HasSubstr("\"Tools\":null,"));
  EXPECT_TRUE(config.starts_with("{\"APIVersion\":\"keltovan-spec/v1\",\"Name\":\"agent\","));
  EXPECT_TRUE(config.ends_with("\"Documents\":null}"));
  // The stored manifest reads back as it was loaded.
  auto j = base::ParseJSON(config);
  ASSERT_TRUE(j);
  auto back = manifest::FromJson(*j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *loaded);
}

TEST_F(BuildTest, SealingEmbedsEveryCandidate) {
  for (int i = 0; i < 3; ++i)
    Write("w/c" + std::to_string(i) + ".gguf", "weights " + std::to_string(i));
  Manifest("u", fmt::format("name: auto\nversion: \"1\"\nmodels:\n  - id: main\n    candidates:\n"
                            "      - source: {0}/c0.gguf\n      - source: {0}/c1.gguf\n"
                            "      - source: {0}/c2.gguf\n",
                            Path("w")));
  Built linked = MustBuild("u");
  // Linking keeps one layer however many candidates there are; sealing adds one per candidate, 1 +
  // 3 = 4.
  EXPECT_EQ(linked.layer_count, 1);
  EXPECT_THAT(lines_[2], "model \"main\" selects from 3 candidate(s) at run time, all linked");

  Built b = MustBuild("u", true);
  EXPECT_TRUE(b.sealed);
  EXPECT_EQ(b.layer_count, 4);
  ImageManifest image = Image("auto:1");
  EXPECT_EQ(image.Annotation(kAnnotationSealed), "true");
  ASSERT_EQ(image.layers.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Layer 0 is the source, so candidate i is layer i + 1, with id "main.i".
    const Descriptor& layer = image.layers[i + 1];
    std::string id = "main." + std::to_string(i);
    EXPECT_EQ(layer.media_type, kModelMediaType);
    EXPECT_EQ(layer.annotations, (Annotations{{std::string(kAnnotationTitle), id + ".gguf"},
                                              {std::string(kAnnotationModelID), id},
                                              {std::string(kAnnotationModelSource),
                                               Path("w/c" + std::to_string(i) + ".gguf")}}));
    // "weights 0" is 9 bytes, which is the "(9 B)" in the embedding log lines.
    EXPECT_EQ(Blob(layer), "weights " + std::to_string(i));
  }
  EXPECT_THAT(
      lines_,
      ElementsAre(HasSubstr("packing source"), HasSubstr("source layer"),
                  "model \"main\" is auto-selecting; sealing all 3 candidate(s) so the "
                  "target can still choose offline",
                  "resolving model \"main.0\" for sealing\u2026",
                  "embedding main.0 (9 B) \u2014 this copies the weights into the artifact",
                  "resolving model \"main.1\" for sealing\u2026",
                  "embedding main.1 (9 B) \u2014 this copies the weights into the artifact",
                  "resolving model \"main.2\" for sealing\u2026",
                  "embedding main.2 (9 B) \u2014 this copies the weights into the artifact"));

  // A second unit sealing the same weights adds its own source, config and
  // manifest, and no weights.
  auto before = BlobNames();
  // The copy names the same absolute weight paths, so it seals the same weight bytes.
  MustRun({"cp", "-a", Path("u"), Path("v")});
  Write("v/kelto.yaml", base::ReplaceAll(kelto::testing::ReadTestFile(Path("u/kelto.yaml")),
                                         "name: auto", "name: other"));
  Built other = MustBuild("v", true);
  auto after = BlobNames();
  // Three new blobs, the copy's own source layer, config and manifest; the weights are found under
  // their existing digests.
  EXPECT_EQ(after.size(), before.size() + 3);
  ImageManifest other_image = Image(other.ref);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(other_image.layers[i].digest, image.layers[i].digest);
  EXPECT_TRUE(IngestNames().empty());
}

TEST_F(BuildTest, SealedSingleModelIsTitledByItsId) {
  Write("w/m.gguf", "gguf bytes");
  Manifest("u", "name: one\nversion: \"1\"\nmodels:\n  - source: " + Path("w/m.gguf") + "\n");
  Built b = MustBuild("u", true);
  // A single model takes the id "main", so one source layer plus one model layer.
  EXPECT_EQ(b.layer_count, 2);
  ImageManifest image = Image("one:1");
  EXPECT_EQ(image.layers[1].Annotation(kAnnotationTitle), "main.gguf");
  EXPECT_EQ(image.layers[1].Annotation(kAnnotationModelID), "main");
}

TEST_F(BuildTest, SealFailureNamesTheModel) {
  Manifest("u", "name: one\nversion: \"1\"\nmodels:\n  - source: " + Path("missing.gguf") + "\n");
  auto b = Run("u", true);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(),
              HasSubstr("seal model \"main\": model not found at " + Path("missing.gguf")));
  // The failed seal leaves no tag and no staged files behind.
  EXPECT_TRUE(Units().Tags().empty());
  EXPECT_TRUE(IngestNames().empty());
}

TEST_F(BuildTest, SameSourceAndConfigFromACopyInAnotherHome) {
  Manifest("u", "name: agent\nversion: \"1\"\nmodels:\n  - source: ollama:x\n");
  Write("u/prompts/system.md", "be brief");
  Write("u/.git/HEAD", "ref");
  Built first = MustBuild("u");
  ImageManifest a = Image(first.ref);
  Built again = MustBuild("u");
  ImageManifest b = Image(again.ref);
  // Building the same folder twice gives the same source layer and config digests.
  EXPECT_EQ(b.layers[0].digest, a.layers[0].digest);
  EXPECT_EQ(b.config.digest, a.config.digest);

  MustRun({"cp", "-a", Path("u"), Path("copy")});
  // Every file of the copy gets another modification time, and it is built into a second home; the
  // digests still match, so neither file times nor the home go into them.
  MustRun({"find", Path("copy"), "-exec", "touch", "-h", "-d", "2030-02-03 04:05", "{}", "+"});
  // Points the fixture at a fresh store, so Units() and Image() read the second home from here on.
  store_ = store::Store{home_.Join("second-home")};
  Built copy = MustBuild("copy");
  ImageManifest c = Image(copy.ref);
  EXPECT_EQ(c.layers[0].digest, a.layers[0].digest);
  EXPECT_EQ(c.config.digest, a.config.digest);
}

TEST_F(BuildTest, RebuildMovesTheTagAndKeepsTheEarlierManifest) {
  Manifest("u", "name: agent\nversion: \"1\"\ndescription: first\nmodels:\n  - source: ollama:x\n");
  Built first = MustBuild("u");
  Manifest("u",
           "name: agent\nversion: \"1\"\ndescription: second\nmodels:\n  - source: ollama:x\n");
  Built second = MustBuild("u");
  ASSERT_NE(first.digest, second.digest);
  Layout l = Units();
  // One tag, moved to the second build.
  EXPECT_THAT(l.Tags(), ElementsAre("agent:1"));
  EXPECT_EQ(l.Resolve("agent:1")->digest, second.digest);
  // The earlier manifest can still be resolved by its digest, without a ref-name annotation.
  auto old = l.Resolve(first.digest);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Annotation(kAnnotationRefName), "");
  EXPECT_EQ(old->Annotation(kAnnotationDescription), "first");
}

TEST_F(BuildTest, ShippedDocuments) {
  std::string head =
      "name: docs\nversion: \"1\"\ncapabilities: [documents]\nmodels:\n  - source: ollama:x\n";
  Manifest("u", head + "documents:\n  sources: [manuals, notes.md]\n");
  Write("u/manuals/a.md", "# A\n");
  Write("u/manuals/b.txt", "b\n");
  Write("u/notes.md", "n\n");
  MustBuild("u");
  // The folder holds two documents and notes.md is one more, giving 3; the documents line comes
  // before the packing line.
  EXPECT_EQ(lines_[0], "shipping 3 document(s) from manuals, notes.md");
  EXPECT_EQ(lines_[1], "packing source from " + Path("u"));

  // Each listed path lies in a folder the packer leaves out, and the build refuses it with this
  // exact message.
  for (std::string listed : {"node_modules/guide.md", "venv/guide.md", "a/__pycache__/g.md"}) {
    Manifest("v", head + "documents:\n  sources: [" + listed + "]\n");
    Write("v/" + listed, "# G\n");
    auto b = Run("v");
    ASSERT_FALSE(b) << listed;
    EXPECT_EQ(b.error().message(),
              "documents: " + listed + " is in a folder the unit packer leaves out; move it");
  }
  // Errors of reading the documents come back as they are.
  Manifest("w", head + "documents:\n  sources: [missing.md]\n");
  auto b = Run("w");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "documents: missing.md does not exist in the unit");
}

TEST_F(BuildTest, ManifestErrorsComeBackUnchanged) {
  Manifest("u", "name: Bad_Name\nversion: \"1\"\n");
  auto b = Run("u");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), manifest::Load(Path("u")).error().message());
}

TEST_F(BuildTest, PortableFileAfterTheBuild) {
  Manifest("u", "name: agent\nversion: \"1\"\nmodels:\n  - source: ollama:x\n");
  auto b = Run("u", false, Path("out/agent.klv"));
  // The store already holds the tag when the export to the missing folder fails.
  ASSERT_FALSE(b);  // the folder of the output does not exist
  EXPECT_THAT(Units().Tags(), ElementsAre("agent:1"));

  std::filesystem::create_directories(Path("out"));
  b = Run("u", false, Path("out/agent.klv"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(lines_.back(), "exported portable artifact to " + Path("out/agent.klv"));
  std::string listing = MustRun({"tar", "-tf", Path("out/agent.klv")});
  std::string want = "blobs\nblobs/sha256\n";
  std::vector<std::string> hexes;
  ImageManifest image = Image(b->ref);
  // The archive holds three blobs, the config, the source layer and the manifest, listed by sorted
  // hex with the layout's folders and files around them.
  for (const auto& d : {image.config, image.layers[0]}) hexes.emplace_back(d.Digest()->hex());
  hexes.emplace_back(base::Digest::Parse(b->digest)->hex());
  std::sort(hexes.begin(), hexes.end());
  for (const auto& h : hexes) want += "blobs/sha256/" + h + "\n";
  // The empty ingest folder is part of the exported layout.
  want += "index.json\ningest\noci-layout\n";
  EXPECT_EQ(listing, want);
}

TEST(Scaffold, ModelSource) {
  // Names without a scheme or path form get "ollama:", such as "mistral" and "qwen2.5:7b"; URLs,
  // hf: sources, relative, absolute and Windows paths, and "weights.gguf" stay as given.
  const std::pair<const char*, const char*> cases[] = {
      {"llama3.1:8b", "ollama:llama3.1:8b"},
      {"qwen2.5:7b", "ollama:qwen2.5:7b"},
      {"ollama:phi3", "ollama:phi3"},
      {"hf:org/repo/file.gguf", "hf:org/repo/file.gguf"},
      {"https://x.test/m.gguf", "https://x.test/m.gguf"},
      {"http://x.test/m", "http://x.test/m"},
      {"./m.gguf", "./m.gguf"},
      {"../m", "../m"},
      {"/models/m", "/models/m"},
      {"C:\\models\\m", "C:\\models\\m"},
      {"weights.gguf", "weights.gguf"},
      {"mistral", "ollama:mistral"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ScaffoldModelSource(in), want) << in;
}

TEST(Scaffold, ManifestLoadsAsAValidUnit) {
  kelto::testing::TempHome dir;
  kelto::testing::WriteTestFile(dir.Join("kelto.yaml"),
                                ScaffoldManifest("my-agent", "ollama:llama3.1:8b"));
  auto m = manifest::Load(dir.path());
  ASSERT_TRUE(m) << m.error().message();
  // The scaffold's defaults: version 0.1.0, a context of 4096, a one-line system prompt and the
  // npu, gpu, cpu preference.
  EXPECT_EQ(m->Ref(), "my-agent:0.1.0");
  EXPECT_EQ(m->models[0].source, "ollama:llama3.1:8b");
  EXPECT_EQ(m->models[0].context, 4096);
  EXPECT_EQ(m->entrypoint.system_prompt, "You are a helpful assistant.\n");
  EXPECT_THAT(m->hardware.prefer, ElementsAre("npu", "gpu", "cpu"));
}

}  // namespace
}  // namespace kelto::unit
