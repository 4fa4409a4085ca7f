// Reading the home's unit store: what a reference resolves to, digests of
// any artifact, unpacking a unit's files and weights, and the tag list.

#include "unit/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit_testing.h"

namespace kelto::unit {
namespace {

using ::testing::ElementsAre;

class LocalStoreTest : public ::testing::Test {
 protected:
  // tmp_ is declared before store_, so it is built first and its path is ready here.
  LocalStoreTest() : store_{tmp_.Join("home")} {}

  std::string Path(const std::string& rel) const { return tmp_.Join(rel); }
  void Write(const std::string& rel, const std::string& data) {
    kelto::testing::WriteTestFile(Path(rel), data);
  }
  // Prepends the apiVersion line, writes kelto.yaml under `dir` and builds it; a failure is
  // reported and an empty Built comes back so the test can go on.
  Built MustBuild(const std::string& dir, const std::string& body, bool seal = false) {
    Write(dir + "/kelto.yaml", "apiVersion: keltovan-spec/v1\n" + body);
    auto b = Build(ctx_, store_, Path(dir), {.seal = seal});
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : Built{};
  }
  // Stores an artifact of `type` whose config is `config`, tagged `tag`.
  std::string Artifact(const std::string& tag, const std::string& type,
                       const std::string& config = "{}") {
    // Stores a manifest directly, without Build, so any artifact type and config can be tagged;
    // returns the manifest digest.
    auto l = OpenUnitStore(store_);
    EXPECT_TRUE(l);
    ImageManifest m;
    m.artifact_type = type;
    m.config = *l->PushBytes(kConfigMediaType, config);
    std::string bytes = EncodeManifest(m);
    auto d = l->PushBytes(kImageManifestMediaType, bytes);
    EXPECT_TRUE(d);
    EXPECT_TRUE(l->Tag(*d, tag));
    return d->digest;
  }

  base::ContextPtr ctx_ptr_ = base::Context::Background();
  const base::Context& ctx_ = *ctx_ptr_;
  kelto::testing::TempHome tmp_;
  store::Store store_;
};

TEST_F(LocalStoreTest, ResolveGatesOnTheArtifactType) {
  Built b = MustBuild("u",
                      "name: agent\nversion: 0.1.0\ndescription: hi\nmodels:\n"
                      "  - source: ollama:x\n");
  std::string wf = Artifact("flow:1", std::string(kWorkflowArtifactType));
  std::string other = Artifact("img:1", "application/vnd.example.thing");
  // No artifact type, and a config whose name and version differ from the tag.
  Artifact("bare:1", "", R"({"Name":"bare","Version":"2"})");
  // Name is a number, so decoding this config fails.
  Artifact("garbled:1", "", R"({"Name":5})");

  auto r = Resolve(ctx_, store_, "agent:0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest.Ref(), "agent:0.1.0");
  EXPECT_EQ(r->manifest.description, "hi");
  EXPECT_EQ(r->descriptor.digest, b.digest);
  EXPECT_EQ(r->image.layers.size(), 1u);
  // By digest too.
  auto by_digest = Resolve(ctx_, store_, b.digest);
  ASSERT_TRUE(by_digest);
  EXPECT_EQ(by_digest->manifest, r->manifest);
  // An image manifest without artifact type is a unit.
  auto bare = Resolve(ctx_, store_, "bare:1");
  ASSERT_TRUE(bare) << bare.error().message();
  // The reference comes from the config's Name and Version, bare:2, not from the tag bare:1.
  EXPECT_EQ(bare->manifest.Ref(), "bare:2");

  struct Case {
    std::string ref, error;
  } cases[] = {
      {"flow:1",
       "flow:1 is a workflow, not a unit \u2014 run it with `kelto compose up -f flow:1`"},
      {"img:1", "img:1 is not a KeltoVan unit (artifact type application/vnd.example.thing)"},
      {"nope:1", "unit \"nope:1\" not found locally: nope:1: not found"},
  };
  for (const Case& c : cases) {
    auto got = Resolve(ctx_, store_, c.ref);
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto bad = Resolve(ctx_, store_, "garbled:1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode unit config: ")) << bad.error().message();

  // Digest has no type gate; a plain blob's digest gives itself back but
  // is no unit.
  EXPECT_EQ(*Digest(ctx_, store_, "flow:1"), wf);
  EXPECT_EQ(*Digest(ctx_, store_, "img:1"), other);
  std::string config = r->image.config.digest;
  // Digest gives back the config blob's own digest, but Resolve refuses it because no unit lies
  // behind it.
  EXPECT_EQ(*Digest(ctx_, store_, config), config);
  EXPECT_FALSE(Resolve(ctx_, store_, config));
  EXPECT_EQ(Digest(ctx_, store_, "nope:1").error().message(),
            "unit \"nope:1\" not found locally: nope:1: not found");

  // Tags come back sorted; they were stored as agent, flow, img, bare, garbled.
  EXPECT_THAT(*List(ctx_, store_),
              ElementsAre("agent:0.1.0", "bare:1", "flow:1", "garbled:1", "img:1"));
}

TEST_F(LocalStoreTest, UnpackLinkedAndSealed) {
  Write("u/prompt.txt", "be brief");
  Write("u/sub/tool.sh", "#!/bin/sh\n");
  ::chmod(Path("u/sub/tool.sh").c_str(), 0750);
  MustBuild("u", "name: linked\nversion: \"1\"\nmodels:\n  - source: ollama:x\n");
  auto map = Unpack(ctx_, store_, "linked:1", Path("out1"));
  ASSERT_TRUE(map) << map.error().message();
  // A linked unit carries no weights, so there is nothing to map.
  EXPECT_TRUE(map->empty());
  EXPECT_EQ(kelto::testing::ReadTestFile(Path("out1/prompt.txt")), "be brief");
  EXPECT_EQ(base::Stat(Path("out1/sub/tool.sh"))->mode, 0750u);
  EXPECT_TRUE(base::IsRegularFile(Path("out1/kelto.yaml")));

  for (int i = 0; i < 2; ++i)
    Write("w/c" + std::to_string(i) + ".gguf", "weights " + std::to_string(i));
  // "main" lists two candidates, and "other" uses the same file as the first candidate.
  MustBuild("s",
            fmt::format("name: sealed\nversion: \"1\"\nmodels:\n  - id: main\n    candidates:\n"
                        "      - source: {0}/c0.gguf\n      - source: {0}/c1.gguf\n"
                        "  - id: other\n    source: {0}/c0.gguf\n",
                        Path("w")),
            true);
  map = Unpack(ctx_, store_, "sealed:1", Path("out2"));
  ASSERT_TRUE(map) << map.error().message();
  std::string blobs = store_.BlobsDir();
  ASSERT_EQ(map->size(), 3u);
  // Candidates are keyed by id and position (main.0, main.1); a single source by its id alone.
  EXPECT_EQ(kelto::testing::ReadTestFile(map->at("main.0")), "weights 0");
  EXPECT_EQ(kelto::testing::ReadTestFile(map->at("main.1")), "weights 1");
  EXPECT_EQ(map->at("other"), map->at("main.0"));  // one blob, shared
  for (const auto& [id, path] : *map) EXPECT_EQ(base::DirPath(path), blobs) << id;

  // A second unpack writes no weights: same files, untouched.
  struct stat before {};
  // Inode and modification time are recorded to show the second unpack leaves the weight file as
  // it was.
  ASSERT_EQ(::stat(map->at("main.1").c_str(), &before), 0);
  auto again = Unpack(ctx_, store_, "sealed:1", Path("out3"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *map);
  struct stat after {};
  ASSERT_EQ(::stat(map->at("main.1").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Nothing half-written is left beside the weights.
  std::vector<std::string> names = *base::ReadDirNames(blobs);
  // No name with the ".unpack-" prefix may remain in the blobs folder.
  for (const std::string& n : names) EXPECT_FALSE(n.starts_with(".unpack-"));

  // UnpackSource leaves the weights alone.
  ASSERT_TRUE(base::RemoveAll(blobs));
  ASSERT_TRUE(UnpackSource(ctx_, store_, "sealed:1", Path("out4")));
  EXPECT_TRUE(base::IsRegularFile(Path("out4/kelto.yaml")));
  // ReadDirNamesIfAny accepts a missing folder; an empty result means UnpackSource wrote no
  // weights.
  EXPECT_THAT(*base::ReadDirNamesIfAny(blobs), ElementsAre());
}

}  // namespace
}  // namespace kelto::unit
