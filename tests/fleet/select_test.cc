// Which model of a release a host runs: the shape a release must have, the
// host's usable memory under cgroup limits, which candidates fit, the
// winner among the tested ones, and the warnings of a publication.

#include "fleet/select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ErrorOf;
using kelto::testing::WriteTestFile;
using testing::kMiB;

// Builds a fake sha256 digest from 64 copies of one character, so each distinct character gives a
// distinct layer digest.
std::string Digest(char c) { return "sha256:" + std::string(64, c); }

// A model-layer descriptor carrying the model ID and source annotations that ReleaseModels uses to
// pair layers with the manifest's model entry or candidates.
unit::Descriptor ModelLayer(std::string id, std::string source, int64_t size, char digest) {
  return unit::Descriptor{
      .media_type = std::string(unit::kModelMediaType),
      .digest = Digest(digest),
      .size = size,
      .annotations = {{std::string(unit::kAnnotationModelID), std::move(id)},
                      {std::string(unit::kAnnotationModelSource), std::move(source)}}};
}

// The sealed annotation is set to exactly "true", and a source layer comes before the model
// layers, so ReleaseModels has to skip a non-model layer when it matches.
unit::ImageManifest Sealed(std::vector<unit::Descriptor> models) {
  unit::ImageManifest image;
  image.annotations[std::string(unit::kAnnotationSealed)] = "true";
  image.layers.push_back(unit::Descriptor{
      .media_type = std::string(unit::kSourceMediaType), .digest = Digest('0'), .size = 100});
  for (auto& d : models) image.layers.push_back(std::move(d));
  return image;
}

// The shape a fleet release accepts: one model entry "main" with its own source and a 4096
// context, behind a chat entrypoint.
manifest::Manifest ChatUnit() {
  manifest::Manifest m;
  m.name = "support";
  m.version = "1.0.0";
  m.entrypoint.type = "chat";
  m.models.push_back(manifest::Model{.id = "main", .source = "./m.gguf", .context = 4096});
  return m;
}

// A unit whose model entry has `n` candidates c0.gguf, c1.gguf, ...
manifest::Manifest CandidateUnit(size_t n) {
  manifest::Manifest m = ChatUnit();
  // With the source cleared, the entry names its models only through the candidates added below.
  m.models[0].source.clear();
  for (size_t k = 0; k < n; ++k)
    m.models[0].candidates.push_back(
        manifest::Candidate{.source = "c" + std::to_string(k) + ".gguf", .weight = 1});
  return m;
}

// Layer k gets ID "main.k", source "ck.gguf" and digest letter 'a'+k, so the eighth layer (k = 7)
// has digest 'h', as Choices checks.
std::vector<unit::Descriptor> CandidateLayers(size_t n, int64_t size = kMiB) {
  std::vector<unit::Descriptor> out;
  for (size_t k = 0; k < n; ++k)
    out.push_back(ModelLayer("main." + std::to_string(k), "c" + std::to_string(k) + ".gguf", size,
                             static_cast<char>('a' + k)));
  return out;
}

TEST(ReleaseModelsTest, Refusals) {
  // Four different shape faults share this one message, so the case name is the only thing that
  // tells them apart in a failure.
  constexpr char kShape[] =
      "fleet release must be a sealed single-model chat unit without MCP servers";
  struct Case {
    const char* name;
    manifest::Manifest unit;
    unit::ImageManifest image;
    std::string error;
  };
  std::vector<Case> cases;
  {
    manifest::Manifest two = ChatUnit();
    two.models.push_back(manifest::Model{.id = "second", .source = "./b.gguf"});
    cases.push_back(
        {"two model entries", two, Sealed({ModelLayer("main", "./m.gguf", 1, 'a')}), kShape});
  }
  {
    manifest::Manifest script = ChatUnit();
    script.entrypoint.type = "script";
    cases.push_back(
        {"script entrypoint", script, Sealed({ModelLayer("main", "./m.gguf", 1, 'a')}), kShape});
  }
  {
    manifest::Manifest mcp = ChatUnit();
    mcp.mcp_servers["web"] = manifest::MCPServer{.source = "npm:x@1.0.0"};
    cases.push_back(
        {"an MCP server", mcp, Sealed({ModelLayer("main", "./m.gguf", 1, 'a')}), kShape});
  }
  {
    manifest::Manifest tool = ChatUnit();
    tool.tools.push_back(manifest::Tool{.name = "t", .exec = {.type = "http"}});
    cases.push_back({"a tool that is not a script", tool,
                     Sealed({ModelLayer("main", "./m.gguf", 1, 'a')}),
                     "fleet release tools must be script tools shipped in the unit"});
  }
  // Only the exact string "true" counts as sealed; a different case, another yes-word and an empty
  // value are all refused.
  for (const char* sealed : {"True", "yes", ""}) {
    unit::ImageManifest image = Sealed({ModelLayer("main", "./m.gguf", 1, 'a')});
    image.annotations[std::string(unit::kAnnotationSealed)] = sealed;
    cases.push_back({"sealed annotation not exactly true", ChatUnit(), image,
                     "fleet release requires sealed model weights"});
  }
  // Nine candidates is one more than the cap of eight; Choices shows that eight is accepted.
  cases.push_back({"nine candidates", CandidateUnit(9), Sealed(CandidateLayers(9)),
                   "fleet release declares 9 candidate models; at most 8 are allowed"});
  cases.push_back({"three candidates, two layers", CandidateUnit(3), Sealed(CandidateLayers(2)),
                   "fleet release requires one sealed layer for each candidate model"});
  {
    // Changing the second layer's source leaves c1.gguf with no layer, while c0 and c2 still
    // match.
    auto layers = CandidateLayers(3);
    layers[1].annotations[std::string(unit::kAnnotationModelSource)] = "other.gguf";
    cases.push_back({"a layer of another source", CandidateUnit(3), Sealed(layers),
                     "candidate c1.gguf has no matching sealed model layer"});
  }
  {
    // Both layers now claim ID "main.0", and the error names c0.gguf, the candidate whose ID is
    // duplicated, not c1.
    auto layers = CandidateLayers(2);
    layers[1].annotations[std::string(unit::kAnnotationModelID)] = "main.0";
    cases.push_back({"two layers under one ID", CandidateUnit(2), Sealed(layers),
                     "candidate c0.gguf has no matching sealed model layer"});
  }
  // For a single-model entry, no layer, a layer under another ID and two layers under the right ID
  // all give the same "exactly one" refusal.
  cases.push_back({"no model layer", ChatUnit(), Sealed({}),
                   "fleet release requires exactly one matching sealed model layer"});
  cases.push_back({"a layer of another model ID", ChatUnit(),
                   Sealed({ModelLayer("other", "./m.gguf", 1, 'a')}),
                   "fleet release requires exactly one matching sealed model layer"});
  cases.push_back(
      {"two layers for one model", ChatUnit(),
       Sealed({ModelLayer("main", "./m.gguf", 1, 'a'), ModelLayer("main", "./m.gguf", 1, 'b')}),
       "fleet release requires exactly one matching sealed model layer"});
  // Each case's error message must match its expected text exactly; the case name is printed on a
  // mismatch.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(ReleaseModels(c.unit, c.image)), c.error) << c.name;
}

TEST(ReleaseModelsTest, Choices) {
  auto eight = ReleaseModels(CandidateUnit(8), Sealed(CandidateLayers(8)));
  ASSERT_TRUE(eight) << eight.error().message();
  ASSERT_EQ(eight->choices.size(), 8u);
  EXPECT_EQ(eight->choices[7].source, "c7.gguf");
  EXPECT_EQ(eight->choices[7].layer.digest, Digest('h'));
  // Candidate c7 has no context of its own, so it takes the entry's 4096.
  EXPECT_EQ(eight->choices[7].context, 4096) << "the entry's context when the candidate has none";

  manifest::Manifest own = CandidateUnit(2);
  own.models[0].candidates[1].context = 2048;
  // A weight of 0 is kept as written; ReleaseModels does not change it.
  own.models[0].candidates[1].weight = 0;
  auto two = ReleaseModels(own, Sealed(CandidateLayers(2)));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->choices[1].context, 2048);
  EXPECT_EQ(two->choices[1].weight, 0) << "the weight as written";

  // The layer's source annotation differs from "./m.gguf" yet is accepted, so the single-model
  // match goes by ID. The choice keeps the manifest's source, gets weight 1 and keeps the layer's
  // size of 7.
  auto single = ReleaseModels(ChatUnit(), Sealed({ModelLayer("main", "other-name", 7, 'z')}));
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_EQ(single->choices.size(), 1u);
  EXPECT_EQ(single->choices[0].source, "./m.gguf");
  EXPECT_EQ(single->choices[0].weight, 1);
  EXPECT_EQ(single->choices[0].layer.size, 7);
}

// A cgroup v2 file system under a test folder.
class CgroupTest : public ::testing::Test {
 protected:
  // Writes the /proc-style membership text and points the cgroup root at tmp/fs, where Limit
  // places the memory.max files.
  CgroupFiles Files(std::string_view membership) {
    WriteTestFile(tmp_.Join("cgroup"), membership);
    return CgroupFiles{.membership = tmp_.Join("cgroup"), .root = tmp_.Join("fs")};
  }
  // The dir is joined directly after "fs", so "/" writes the root's own fs/memory.max.
  void Limit(const std::string& dir, std::string_view value) {
    WriteTestFile(tmp_.Join("fs" + dir + "/memory.max"), value);
  }
  kelto::testing::TempHome tmp_;
};

TEST_F(CgroupTest, TightestLimitOnThePathUp) {
  // "max" on the leaf means no limit there, so the 2 GiB on /a (2147483648 bytes, which is 2048
  // MiB) is the tightest on the way up.
  Limit("/a/b", "max\n");
  Limit("/a", "2147483648\n");
  EXPECT_EQ(CgroupMemoryLimitMB(Files("0::/a/b\n")), 2048);
  // The last "0::" line counts; other hierarchies' lines are passed over.
  EXPECT_EQ(CgroupMemoryLimitMB(Files("0::/x\n1:memory:/a/b\n0::/a/b/../b\n")), 2048);
  // A 1 MiB limit at the root is tighter than /a's 2048, so the answer drops to 1; the missing
  // trailing newline is also accepted.
  Limit("/", "1048576");
  EXPECT_EQ(CgroupMemoryLimitMB(Files("0::/a/b")), 1) << "the root's own limit is read too";
}

// A result of 0 means no usable limit. These cases show which missing or malformed membership
// lines and limit values produce it.
TEST_F(CgroupTest, WhatLimitsNothing) {
  Limit("/a", "2147483648\n");
  const std::pair<const char*, const char*> memberships[] = {
      {"no 0:: line", "1:memory:/a\n"},
      {"an empty path", "0::\n"},
      {"a relative path", "0::a\n"},
  };
  for (auto [name, text] : memberships) EXPECT_EQ(CgroupMemoryLimitMB(Files(text)), 0) << name;
  // With no root set and the membership file missing, the result is 0 rather than an error.
  EXPECT_EQ(CgroupMemoryLimitMB(CgroupFiles{.membership = tmp_.Join("missing")}), 0);

  // A value that is not a positive decimal number that fits gives 0. That covers "max", text,
  // negatives, zero, empty, trailing junk and a number too large to store.
  for (const char* value : {"max", "junk", "-5", "0", "", "12abc", "99999999999999999999999"}) {
    Limit("/c", value);
    EXPECT_EQ(CgroupMemoryLimitMB(Files("0::/c\n")), 0) << value;
  }
  // A membership path whose folder does not exist gives 0 even though /a has a limit.
  EXPECT_EQ(CgroupMemoryLimitMB(Files("0::/missing/folder\n")), 0);
}

// The usable amount is the smaller of RAM and the cgroup limit (16000 MiB here). When either one
// is 0, meaning unknown, the other is used.
TEST_F(CgroupTest, UsableMemory) {
  Limit("/a", std::to_string(16000 * kMiB));
  CgroupFiles limited = Files("0::/a\n");
  EXPECT_EQ(UsableMemoryMB(8000, limited), 8000) << "a limit above the RAM";
  EXPECT_EQ(UsableMemoryMB(32000, limited), 16000);
  EXPECT_EQ(UsableMemoryMB(0, limited), 16000) << "unknown RAM: the limit";
  CgroupFiles none = Files("1:memory:/a\n");
  EXPECT_EQ(UsableMemoryMB(8000, none), 8000);
  EXPECT_EQ(UsableMemoryMB(0, none), 0);
}

// PlanSelection is given one candidate at a time. A 4 GiB layer fits at 5,120 MB but not at 5,119.
// Memory 0 skips the memory check. Size in MB is rounded down, so kMiB-1 bytes counts as 0 MB and
// fits a 1 MB host. When both context and memory fail, the reason reported is context.
TEST(PlanSelectionTest, Cases) {
  struct Case {
    const char* name;
    int64_t layer_bytes;
    int64_t context;      // the candidate's
    int64_t min_context;  // the requirement
    int64_t max_size_mb;  // the requirement
    int64_t memory_mb;
    const char* reason;  // "" when it fits
  };
  const Case cases[] = {
      {"4 GiB at 5,119 MB", 4096 * kMiB, 0, 0, 0, 5119, "memory"},
      {"4 GiB at 5,120 MB", 4096 * kMiB, 0, 0, 0, 5120, ""},
      {"4 GiB, memory unknown", 4096 * kMiB, 0, 0, 0, 0, ""},
      {"1,048,575 bytes on a 1 MB host", kMiB - 1, 0, 0, 0, 1, ""},
      {"context below the minimum", kMiB, 2048, 4096, 0, 0, "context"},
      {"no context of its own", kMiB, 0, 4096, 0, 0, ""},
      {"context at the minimum", kMiB, 4096, 4096, 0, 0, ""},
      {"one byte over the size bar", 10 * kMiB + 1, 0, 0, 10, 0, "size"},
      {"at the size bar", 10 * kMiB, 0, 0, 10, 0, ""},
      {"context wins over memory", 4096 * kMiB, 2048, 4096, 0, 1, "context"},
  };
  for (const Case& c : cases) {
    manifest::Model model{.id = "main",
                          .requirements = manifest::Requirements{.min_context = c.min_context,
                                                                 .max_size_mb = c.max_size_mb}};
    ModelChoice choice{.source = "c.gguf",
                       .context = c.context,
                       .weight = 1,
                       .layer = ModelLayer("main.0", "c.gguf", c.layer_bytes, 'a')};
    // A fitting candidate keeps an empty status and puts its digest into plan.fitting. A skipped
    // one gets status "skipped", a reason, and no entry in fitting.
    Plan plan = PlanSelection(model, {choice}, c.memory_mb);
    ASSERT_EQ(plan.selection.candidates.size(), 1u);
    const CandidateResult& r = plan.selection.candidates[0];
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.status, std::string(c.reason).empty() ? "" : "skipped") << c.name;
    EXPECT_EQ(plan.fitting.count(Digest('a')), std::string(c.reason).empty() ? 1u : 0u) << c.name;
    EXPECT_EQ(r.size_mb, c.layer_bytes / kMiB) << c.name;
    EXPECT_EQ(r.layer, Digest('a'));
    // The model sets no strategy here, so the planned selection defaults to best_eval_score.
    EXPECT_EQ(plan.selection.strategy, "best_eval_score");
  }
}

// A selection of three candidates A, B, C as a measurement left them.
struct Measured {
  manifest::Model model;
  std::vector<ModelChoice> choices;
  // Planned with memory unknown, so all three start unskipped; the tests then write in the
  // statuses and scores a measurement would leave.
  Selection selection;
};

// A, B and C are 1, 2 and 3 MiB with digests a, b and c, which gives the smallest_passing case
// something to compare.
Measured ThreeCandidates() {
  Measured m;
  m.model = manifest::Model{.id = "main", .selection_strategy = "best_eval_score"};
  for (char k : {'A', 'B', 'C'}) {
    std::string source(1, k);
    m.model.candidates.push_back(manifest::Candidate{.source = source, .weight = 1});
    m.choices.push_back(ModelChoice{.source = source,
                                    .weight = 1,
                                    .layer = ModelLayer("x", source, (k - 'A' + 1) * kMiB,
                                                        static_cast<char>('a' + (k - 'A')))});
  }
  m.selection = PlanSelection(m.model, m.choices, 0).selection;
  return m;
}

// Only A passed, so Choose returns index 0 and records A's source and layer digest in the
// selection. Summary lists every candidate in order, each with its status, its reason and its
// passed/total.
TEST(ChooseTest, WinnerAndSummary) {
  Measured m = ThreeCandidates();
  auto& c = m.selection.candidates;
  c[0].status = "passed";
  c[0].passed = c[0].total = 3;
  c[0].tok_per_sec = 10;
  c[1].status = "failed";
  c[1].reason = "tests";
  c[1].passed = 2;
  c[1].total = 3;
  c[2].status = "skipped";
  c[2].reason = "memory";
  auto index = Choose(m.selection, m.model, m.choices);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, 0u);
  EXPECT_EQ(m.selection.model, "A");
  EXPECT_EQ(m.selection.layer, Digest('a'));
  EXPECT_EQ(Summary(m.selection), "A selected 3/3; B failed (tests) 2/3; C skipped (memory)");
  // For this mix of outcomes NoFitCode gives "hardware"; NoCandidatePassed shows a mix that gives
  // "evaluation".
  EXPECT_EQ(NoFitCode(m.selection), "hardware");
}

TEST(ChooseTest, StrategiesAmongPassingCandidates) {
  const std::pair<const char*, const char*> cases[] = {
      {"best_eval_score", "B"},   // 3/3 beats 2/3 whatever the speed
      {"fastest_passing", "A"},   // 50 tok/s
      {"smallest_passing", "A"},  // 1 MB
  };
  for (auto [strategy, want] : cases) {
    Measured m = ThreeCandidates();
    m.selection.strategy = strategy;
    auto& c = m.selection.candidates;
    // Each candidate is replaced as a whole, so any fields left out, such as the reasons of A and
    // B, are reset to their defaults.
    c[0] = {.source = "A",
            .layer = Digest('a'),
            .status = "passed",
            .passed = 2,
            .total = 3,
            .tok_per_sec = 50};
    c[1] = {.source = "B",
            .layer = Digest('b'),
            .status = "passed",
            .passed = 3,
            .total = 3,
            .tok_per_sec = 5};
    c[2] = {.source = "C", .layer = Digest('c'), .status = "failed", .reason = "error"};
    auto index = Choose(m.selection, m.model, m.choices);
    ASSERT_TRUE(index) << strategy;
    EXPECT_EQ(m.selection.model, want) << strategy;
    // Choose marks the winner's status "selected" in place.
    EXPECT_EQ(c[*index].status, "selected");
    // The other passing candidate stays "passed".
    EXPECT_EQ(c[want == std::string("A") ? 1 : 0].status, "passed") << strategy;
  }
}

TEST(ChooseTest, NoCandidatePassed) {
  Measured m = ThreeCandidates();
  auto& c = m.selection.candidates;
  c[0].status = "failed";
  c[0].reason = "tests";
  c[0].passed = 1;
  c[0].total = 2;
  c[1].status = "skipped";
  c[1].reason = "context";
  c[2].status = "skipped";
  c[2].reason = "size";
  // With no passing candidate, the error ends with the same summary text that Summary builds, and
  // the selection's model stays empty.
  EXPECT_EQ(ErrorOf(Choose(m.selection, m.model, m.choices)),
            "no candidate model passed every acceptance test on this host: A failed (tests) 1/2; "
            "B skipped (context); C skipped (size)");
  EXPECT_EQ(NoFitCode(m.selection), "evaluation");
  EXPECT_EQ(m.selection.model, "");

  // A quality bar rejects a candidate that passed.
  Measured bar = ThreeCandidates();
  // A's 2/2 pass does not meet a minimum quality score of 3, and the other two are skipped, so
  // Choose fails with the same leading message.
  bar.model.requirements = manifest::Requirements{.min_quality_score = 3};
  bar.selection.candidates[0].status = "passed";
  bar.selection.candidates[0].passed = bar.selection.candidates[0].total = 2;
  bar.selection.candidates[1].status = bar.selection.candidates[2].status = "skipped";
  EXPECT_TRUE(ErrorOf(Choose(bar.selection, bar.model, bar.choices))
                  .starts_with("no candidate model passed every acceptance test on this host: "));
}

TEST(PublishWarningsTest, Cases) {
  manifest::Manifest two = CandidateUnit(2);
  // c0 is 4 GiB, c1 8 GiB.
  auto layers = CandidateLayers(2, 4096 * kMiB);
  layers[1].size = 8192 * kMiB;
  unit::ImageManifest image = Sealed(layers);

  // The 1 MB host fits neither layer and is warned about. The 64000 MB host fits, and the host
  // with memory 0 (unknown) gets no warning.
  EXPECT_EQ(PublishWarnings(two, {{"small", 1}, {"big", 64000}, {"unknown", 0}}, image),
            std::vector<std::string>{
                "no candidate model fits small (1 MB); it will keep its current release"});
  // When no host in the list fits any candidate, a closing warning is added after the per-host
  // lines.
  EXPECT_EQ(PublishWarnings(two, {{"h1", 1}, {"h2", 5119}}, image),
            (std::vector<std::string>{
                "no candidate model fits h1 (1 MB); it will keep its current release",
                "no candidate model fits h2 (5119 MB); it will keep its current release",
                "no host in this channel can run any candidate, so the release cannot activate "
                "anywhere"}));
  // No hosts means no warnings.
  EXPECT_TRUE(PublishWarnings(two, {}, image).empty());

  manifest::Manifest narrow = two;
  narrow.models[0].requirements = manifest::Requirements{.max_size_mb = 100};
  // A 100 MB size bar rejects both layers on any host. That gives one warning listing each
  // candidate's skip, and the 64000 MB host is not named.
  EXPECT_EQ(PublishWarnings(narrow, {{"big", 64000}}, image),
            std::vector<std::string>{
                "every host will reject this release, whatever its memory: c0.gguf skipped (size); "
                "c1.gguf skipped (size)"});

  unit::ImageManifest unsealed = image;
  unsealed.annotations.clear();
  // Without the sealed annotation, the ReleaseModels refusal becomes a single warning that every
  // host will reject the artifact.
  EXPECT_EQ(PublishWarnings(two, {{"big", 64000}}, unsealed),
            std::vector<std::string>{
                "every host will reject this artifact: fleet release requires sealed model "
                "weights"});

  // A release without candidates has nothing to warn about, whatever the memory.
  EXPECT_TRUE(PublishWarnings(ChatUnit(), {{"tiny", 1}},
                              Sealed({ModelLayer("main", "./m.gguf", 8192 * kMiB, 'a')}))
                  .empty());
}

}  // namespace
}  // namespace kelto::fleet
