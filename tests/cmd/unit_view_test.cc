// The texts of list and inspect.

#include "cmd/unit_view.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "testing/testing.h"

namespace kelto::cmd {
namespace {

// Fixture files for these tests sit in the testdata directory under the build's test data root,
// including the golden inspect text and the manifest it describes.
const std::string kData = base::JoinPath(KELTO_TEST_DATA, "testdata");

// Each layer's digest is "sha256:" and then 64 copies of one character, so a layer can be told
// apart by that character; the inspect text shows the first 12 of them (for example 'a' gives
// "aaaaaaaaaaaa").
unit::Descriptor Layer(std::string_view media_type, char hex, int64_t size) {
  return {.media_type = std::string(media_type),
          .digest = "sha256:" + std::string(64, hex),
          .size = size};
}

// The sealed annotation set to "true" is what makes the list row call this image "sealed"; without
// it, as in the linked image below, the kind is "linked".
unit::ImageManifest SealedImage() {
  unit::ImageManifest image;
  image.artifact_type = std::string(unit::kUnitArtifactType);
  image.config = Layer(unit::kConfigMediaType, 'c', 900);
  // The layers come to 1536 + 4×2^30 + 700×2^20 bytes, about 4.68×2^30, which the list row shows
  // rounded as "4.7 GB".
  image.layers = {Layer(unit::kSourceMediaType, '1', 1536),
                  Layer(unit::kModelMediaType, '2', 4LL << 30),
                  Layer(unit::kModelMediaType, '3', 700 << 20)};
  image.annotations[std::string(unit::kAnnotationSealed)] = "true";
  return image;
}

TEST(InspectUnit, MatchesGolden) {
  auto m = manifest::Load(base::JoinPath(kData, "inspect-unit"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(InspectUnit(*m, SealedImage()),
            kelto::testing::ReadTestFile(base::JoinPath(kData, "inspect-unit.golden")));
}

// The manifest has no hardware preference, so the npu → gpu → cpu order is shown. Its image has no
// artifact type, so the "Artifact:" value is left blank, and its one model, which has no id, is
// listed as "main".
TEST(InspectUnit, PlainChatUnit) {
  auto m = manifest::Parse(
      "apiVersion: keltovan-spec/v1\nname: hello\nversion: 0.1.0\n"
      "models:\n  - source: ollama:llama3.1:8b\n");
  ASSERT_TRUE(m) << m.error().message();
  unit::ImageManifest image;
  image.layers = {Layer(unit::kSourceMediaType, 'a', 200)};
  EXPECT_EQ(InspectUnit(*m, image),
            "Unit:        hello:0.1.0\n"
            "Artifact:    \n"
            "Prefer:      npu \u2192 gpu \u2192 cpu\n"
            "\n"
            "Models:\n"
            "  main       ollama:llama3.1:8b (gguf)\n"
            "\n"
            "Layers:\n"
            "  application/vnd.keltovan.unit.source.v1.tar+gzip     200 B      aaaaaaaaaaaa\n");
}

// Rows are padded to fixed columns. The 29-character ref still gets one space before its kind, so
// the rest of its row moves right by one. Here 2048 bytes show as "2.0 KB", a workflow row puts
// its agent count in the SIZE column, and an unreadable row has only its ref and the marker.
TEST(ListRows, KindsAndSizes) {
  auto m = manifest::Parse(
      "apiVersion: keltovan-spec/v1\nname: hello\nversion: 0.1.0\ndescription: Says hello\n"
      "models:\n  - source: ollama:llama3.1:8b\n");
  ASSERT_TRUE(m) << m.error().message();
  unit::ImageManifest linked;
  linked.layers = {Layer(unit::kSourceMediaType, 'a', 2048)};
  WorkflowView w{.ref = "triage:1.0.0", .description = "Routes tickets", .agent_count = 3};
  // This ref is 29 characters long, one more than the REF column holds before its separating
  // space.
  std::string name_of_29 = "a-very-long-unit-name:0.1.0-1";
  EXPECT_EQ(ListHeader() + ListUnitRow("hello:0.1.0", *m, SealedImage()) +
                ListUnitRow(name_of_29, *m, linked) + ListWorkflowRow("triage:1.0.0", w) +
                ListUnreadableRow("broken:1"),
            "REF                          KIND       SIZE       DESCRIPTION\n"
            "hello:0.1.0                  sealed     4.7 GB     Says hello\n"
            "a-very-long-unit-name:0.1.0-1 linked     2.0 KB     Says hello\n"
            "triage:1.0.0                 workflow   3 agents   Routes tickets\n"
            "broken:1                     (unreadable)\n");
}

// Agents are listed in the order of `ordered`, and a model is shown only when an entry's third
// field is non-empty.
TEST(InspectWorkflow, AgentsInRunOrder) {
  WorkflowView w{.ref = "triage:1.0.0",
                 .description = "Routes tickets",
                 .state = "memory",
                 .isolation = "process",
                 .agent_count = 2,
                 .ordered = {{"intake", "intake:0.1.0", ""},
                             {"responder", "support-desk:1.2.0", "ollama:qwen2.5:7b"}}};
  EXPECT_EQ(InspectWorkflow(w),
            "Workflow:    triage:1.0.0\n"
            "Description: Routes tickets\n"
            "State:       memory\n"
            "Isolation:   process\n"
            "\n"
            "Agents:\n"
            "  intake           intake:0.1.0\n"
            "  responder        support-desk:1.2.0 (model: ollama:qwen2.5:7b)\n");
  // With the description empty, the Description line is left out altogether rather than printed
  // blank.
  w.description.clear();
  w.ordered.clear();  // agents in a circle: no agent lines
  EXPECT_EQ(InspectWorkflow(w),
            "Workflow:    triage:1.0.0\nState:       memory\nIsolation:   process\n\nAgents:\n");
}

}  // namespace
}  // namespace kelto::cmd
