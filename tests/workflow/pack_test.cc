/*
 * Tests packaging of workflows into the local unit store. Build takes a compose file, or a folder
 * holding kelto-compose.yaml, and validates it. It then stores the file's bytes as a layer and the
 * defaulted spec as a JSON config, tagged name:version. Resolve turns a ref or digest back into a
 * Spec. The Pack fixture opens a fresh store root in a temp home and writes kFlow before each
 * test. Plant stores hand-made manifests so that Resolve's refusals can be reached.
 */
#include "workflow/pack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "store/store.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit/oci.h"

namespace kelto::workflow {
namespace {

constexpr std::string_view kFlow =
    "# the flow, comments kept\n"
    "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: ab\nversion: 0.1.0\n"
    "agents:\n  a: {unit: 'a:1'}\n  b: {unit: 'b:1', model: ./m.gguf}\n"
    "routing:\n  - {from: a, to: b}\n"
    "shared_state: {backend: file}\n";

class Pack : public ::testing::Test {
 protected:
  // An ASSERT failure here ends setup, and the test body then does not run.
  void SetUp() override {
    auto st = store::OpenRoot(dir_.Join("home"));
    ASSERT_TRUE(st) << st.error().message();
    st_ = *st;
    testing::WriteTestFile(dir_.Join("proj/flow.yaml"), kFlow);
  }
  unit::Layout Units() { return *unit::OpenUnitStore(st_); }
  // Each stored blob is one file name under the sha256 folder. An unreadable folder yields an
  // empty set.
  std::set<std::string> Blobs() {
    auto names = base::ReadDirNames(dir_.Join("home/units/blobs/sha256"));
    return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>();
  }
  // Stores an artifact of `type` whose config is `config`, tagged `ref`.
  void Plant(const std::string& ref, const std::string& type, const std::string& config) {
    unit::Layout layout = Units();
    unit::ImageManifest image;
    image.artifact_type = type;
    // The config is always pushed with kConfigMediaType, so planted artifacts differ only in their
    // type and config bytes.
    image.config = *layout.PushBytes(kConfigMediaType, config);
    // The encoded manifest is itself stored as a blob, and its descriptor is what the tag points
    // to.
    auto desc = layout.PushBytes(unit::kImageManifestMediaType, unit::EncodeManifest(image));
    ASSERT_TRUE(desc);
    ASSERT_TRUE(layout.Tag(*desc, ref));
  }

  const base::Context& ctx_ = *base::Context::Background();
  testing::TempHome dir_;
  store::Store st_;
};

TEST_F(Pack, BuildStoresTheFileAndTheDefaultedSpec) {
  auto built = Build(ctx_, st_, dir_.Join("proj/flow.yaml"));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->ref, "ab:0.1.0");
  EXPECT_EQ(built->agents, 2);

  unit::Layout layout = Units();
  auto desc = layout.Resolve("ab:0.1.0");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->digest, built->digest);
  EXPECT_EQ(desc->size, built->size);
  // 1 << 20 caps each read at 1 MiB.
  auto image = unit::DecodeManifest(*layout.ReadBlob(*desc->Digest(), 1 << 20));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->artifact_type, unit::kWorkflowArtifactType);
  EXPECT_EQ(image->config.media_type, kConfigMediaType);
  ASSERT_EQ(image->layers.size(), 1u);
  EXPECT_EQ(image->layers[0].media_type, kComposeMediaType);
  EXPECT_EQ(image->layers[0].Annotation(unit::kAnnotationTitle), "kelto-compose.yaml");
  EXPECT_EQ(*layout.ReadBlob(*image->layers[0].Digest(), 1 << 20), kFlow);

  const unit::Annotations& a = image->annotations;
  EXPECT_EQ(a.at(std::string(unit::kAnnotationTitle)), "ab");
  EXPECT_EQ(a.at(std::string(unit::kAnnotationVersion)), "0.1.0");
  // An empty description is still written, whereas authors and licenses are left out when the file
  // gives none.
  EXPECT_EQ(a.at(std::string(unit::kAnnotationDescription)), "");
  EXPECT_EQ(a.at(std::string(kAnnotationAgents)), "2");
  EXPECT_EQ(a.at(std::string(unit::kAnnotationCreated)).size(), 20u);
  EXPECT_FALSE(a.contains(std::string(unit::kAnnotationAuthors)));
  EXPECT_FALSE(a.contains(std::string(unit::kAnnotationLicenses)));

  // The config carries the defaults; records are written even when empty.
  auto config = base::ParseJSON(*layout.ReadBlob(*image->config.Digest(), 1 << 20));
  ASSERT_TRUE(config);
  // The whole compact string is compared, which pins the key order and every defaulted field:
  // hardware, the route's "always" condition, the state path and the network isolation.
  EXPECT_EQ(config->dump(),
            R"({"apiVersion":"keltovan-spec/v1","kind":"Workflow","name":"ab","version":"0.1.0",)"
            R"("agents":{"a":{"unit":"a:1","hardware":{}},"b":{"unit":"b:1","model":"./m.gguf",)"
            R"("hardware":{}}},"routing":[{"from":"a","to":"b","condition":"always"}],)"
            R"("shared_state":{"backend":"file","path":"./.kelto/state.jsonl"},)"
            R"("network":{"isolation":"process"}})");

  // Read back: the same workflow as loading the file.
  auto spec = Resolve(ctx_, st_, "ab:0.1.0");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(*spec, *Load(dir_.Join("proj/flow.yaml")));
  // A digest is accepted in place of a tag.
  EXPECT_TRUE(Resolve(ctx_, st_, built->digest));

  // A rebuild stores only a new manifest and moves the tag.
  const std::set<std::string> before = Blobs();
  // The rebuild comes more than a second later. The test then expects a different manifest digest,
  // yet only one new blob, so the layer and config blobs are reused.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto again = Build(ctx_, st_, dir_.Join("proj"));
  // A folder is searched only for kelto-compose.yaml, so flow.yaml there is not picked up.
  ASSERT_FALSE(again) << "the folder holds no kelto-compose.yaml";
  testing::WriteTestFile(dir_.Join("proj/kelto-compose.yaml"), kFlow);
  again = Build(ctx_, st_, dir_.Join("proj"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->digest, built->digest);
  EXPECT_EQ(Blobs().size(), before.size() + 1);
  // The tag now names the new manifest.
  EXPECT_EQ(Units().Resolve("ab:0.1.0")->digest, again->digest);
}

// description, author and license map to the description, authors and licenses annotations.
TEST_F(Pack, AuthorAndLicenseAnnotations) {
  testing::WriteTestFile(
      dir_.Join("proj/kelto-compose.yaml"),
      std::string(kFlow) + "description: two steps\nauthor: Ann\nlicense: MIT\n");
  auto built = Build(ctx_, st_, dir_.Join("proj"));
  ASSERT_TRUE(built) << built.error().message();
  unit::Layout layout = Units();
  auto image = unit::DecodeManifest(*layout.ReadBlob(*base::Digest::Parse(built->digest), 1 << 20));
  EXPECT_EQ(image->Annotation(unit::kAnnotationDescription), "two steps");
  EXPECT_EQ(image->Annotation(unit::kAnnotationAuthors), "Ann");
  EXPECT_EQ(image->Annotation(unit::kAnnotationLicenses), "MIT");
}

TEST_F(Pack, BuildRefusesAFileThatDoesNotValidate) {
  testing::WriteTestFile(dir_.Join("bad.yaml"), std::string(kFlow) + "extra: 1\n");
  auto built = Build(ctx_, st_, dir_.Join("bad.yaml"));
  ASSERT_FALSE(built);
  // The message carries the file path followed by the parser's line number. 12 is the appended
  // "extra" line.
  EXPECT_EQ(built.error().message(),
            dir_.Join("bad.yaml") + ": parse kelto-compose.yaml: line 12: unknown key \"extra\"");
  // A failed build tags nothing.
  EXPECT_TRUE(Units().Tags().empty());
}

TEST_F(Pack, ResolveRefusals) {
  // The loaded spec serialized as JSON. Later rows drop its final '}' to append an extra key.
  const std::string valid = base::ToJSON(ToJson(*Load(dir_.Join("proj/flow.yaml"))), -1);
  Plant("unit:1", std::string(unit::kUnitArtifactType), "{}");
  // An empty artifact type appears as "(artifact type )" in the refusal.
  Plant("image:1", "", "{}");
  // Both problems are reported together, so validation collects every error rather than stopping
  // at the first.
  Plant("stale:1", std::string(unit::kWorkflowArtifactType),
        R"({"apiVersion":"v0","kind":"Workflow","name":"s","version":"1","agents":{}})");
  Plant("garbled:1", std::string(unit::kWorkflowArtifactType), "[1, 2");
  // 5 << 20 bytes of padding puts the config above the 4 MiB limit.
  Plant("huge:1", std::string(unit::kWorkflowArtifactType),
        valid.substr(0, valid.size() - 1) + R"(,"padding":")" + std::string(5 << 20, 'x') + "\"}");
  Plant("extra:1", std::string(unit::kWorkflowArtifactType),
        valid.substr(0, valid.size() - 1) + R"(,"future":{"x":1}})");

  const struct {
    std::string ref, error;
  } cases[] = {
      {"unit:1",
       "unit:1 is not a workflow (artifact type application/vnd.keltovan.unit.v1) \u2014 `kelto "
       "run` handles units, `kelto compose up` handles workflows"},
      {"image:1",
       "image:1 is not a workflow (artifact type ) \u2014 `kelto run` handles units, `kelto "
       "compose up` handles workflows"},
      {"stale:1",
       "invalid kelto-compose.yaml:\n  - apiVersion must be \"keltovan-spec/v1\", got \"v0\"\n"
       "  - at least one agent is required"},
      {"huge:1", "workflow config is larger than 4 MiB"},
      {"nothing:1", "workflow \"nothing:1\" not found locally: nothing:1: not found"},
  };
  for (const auto& c : cases) {
    auto spec = Resolve(ctx_, st_, c.ref);
    ASSERT_FALSE(spec) << c.ref;
    EXPECT_EQ(spec.error().message(), c.error) << c.ref;
  }
  auto garbled = Resolve(ctx_, st_, "garbled:1");
  ASSERT_FALSE(garbled);
  // An rfind at position 0 returning 0 is a prefix check; the decoder's own text follows the
  // prefix.
  EXPECT_EQ(garbled.error().message().rfind("decode workflow config: ", 0), 0u)
      << garbled.error().message();
  // Keys a later version adds are ignored.
  EXPECT_TRUE(Resolve(ctx_, st_, "extra:1"));
}

}  // namespace
}  // namespace kelto::workflow
