// The OCI image layout: blobs by digest, tags in index.json, references.

#include "unit/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "testing/testing.h"

namespace kelto::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LayoutTest : public ::testing::Test {
 protected:
  // The layout lives in a "units" folder under the temporary home; the first Open creates it.
  std::string Dir() const { return home_.Join("units"); }
  // Fails the test with the error message when the layout does not open.
  Layout Open() {
    auto l = Layout::Open(Dir());
    EXPECT_TRUE(l) << l.error().message();
    return std::move(*l);
  }
  // A stored manifest whose content differs by `n`.
  Descriptor Manifest(Layout& l, int n) {
    // The config bytes embed `n`, so each n gives a different config digest and therefore a
    // different manifest digest.
    ImageManifest m;
    m.artifact_type = std::string(kUnitArtifactType);
    auto config = l.PushBytes(kConfigMediaType, "{\"n\":" + std::to_string(n) + "}");
    EXPECT_TRUE(config);
    m.config = *config;
    m.annotations = {{std::string(kAnnotationTitle), "m" + std::to_string(n)}};
    auto d = l.PushBytes(kImageManifestMediaType, EncodeManifest(m));
    EXPECT_TRUE(d);
    // Copied onto the returned descriptor so index entries made from it carry the artifact type
    // and title, which Resolve hands back later.
    d->artifact_type = m.artifact_type;
    d->annotations = m.annotations;
    return *d;
  }
  std::vector<std::string> IngestNames() const {
    // Tests expect this folder empty once every blob writer is committed or destroyed.
    auto names = base::ReadDirNames(base::JoinPath(Dir(), "ingest"));
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
  }

  kelto::testing::TempHome home_;
};

TEST_F(LayoutTest, OpenCreatesAnEmptyLayout) {
  Layout l = Open();
  EXPECT_EQ(kelto::testing::ReadTestFile(base::JoinPath(Dir(), "oci-layout")),
            "{\"imageLayoutVersion\":\"1.0.0\"}");
  auto index = base::ParseJSON(kelto::testing::ReadTestFile(base::JoinPath(Dir(), "index.json")));
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["schemaVersion"], 2);
  EXPECT_EQ((*index)["manifests"], base::Json::array());
  EXPECT_TRUE(base::Stat(base::JoinPath(Dir(), "blobs/sha256"))->IsDir());
  EXPECT_TRUE(l.Tags().empty());
}

TEST_F(LayoutTest, RefusesAnotherLayoutVersionAndBadDigests) {
  // Creates the layout first, so only oci-layout needs rewriting below.
  Open();
  kelto::testing::WriteTestFile(base::JoinPath(Dir(), "oci-layout"),
                                "{\"imageLayoutVersion\":\"2.0.0\"}");
  auto l = Layout::Open(Dir());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            base::JoinPath(Dir(), "oci-layout") + ": unsupported layout version \"2.0.0\"");

  // A valid version is restored, so each failure in the loop comes from index.json alone.
  kelto::testing::WriteTestFile(base::JoinPath(Dir(), "oci-layout"),
                                "{\"imageLayoutVersion\":\"1.0.0\"}");
  for (const char* digest :
       {"sha256:../../../etc/passwd", "sha256:ABCDEF", "md5:00", "sha256:/etc"}) {
    kelto::testing::WriteTestFile(
        base::JoinPath(Dir(), "index.json"),
        fmt::format("{{\"schemaVersion\":2,\"manifests\":[{{\"mediaType\":\"x\",\"digest\":\"{}\","
                    "\"size\":1}}]}}",
                    digest));
    l = Layout::Open(Dir());
    ASSERT_FALSE(l) << digest;
    EXPECT_THAT(l.error().message(), HasSubstr("manifests[0]: invalid digest")) << digest;
  }
}

TEST_F(LayoutTest, BlobsAreStoredOnceByDigest) {
  Layout l = Open();
  auto a = l.PushBytes("text/plain", "hello", {{"k", "v"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->digest, "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(a->size, 5);
  EXPECT_EQ(a->annotations, (Annotations{{"k", "v"}}));
  // The same bytes pushed twice give one blob, as the single name under blobs/sha256 below shows.
  auto b = l.PushBytes("text/plain", "hello");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->digest, a->digest);
  EXPECT_TRUE(l.Has(*a->Digest()));
  // With a size, Has also needs the stored size to match: 5 passes and 6 fails.
  EXPECT_TRUE(l.Has(*a->Digest(), 5));
  EXPECT_FALSE(l.Has(*a->Digest(), 6));
  EXPECT_EQ(*l.ReadBlob(*a->Digest(), 5), "hello");
  // ReadBlob's second argument is an upper bound; a 5-byte blob against a bound of 4 fails.
  auto big = l.ReadBlob(*a->Digest(), 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), a->digest + ": blob is larger than 4 bytes");
  EXPECT_THAT(*base::ReadDirNames(base::JoinPath(Dir(), "blobs/sha256")),
              ElementsAre(std::string(a->Digest()->hex())));
  EXPECT_TRUE(IngestNames().empty());
}

TEST_F(LayoutTest, StreamedBlobsCheckTheirSizeAndLeaveNothingBehind) {
  Layout l = Open();
  base::StringSource in("0123456789");
  auto d = l.PushStream(*base::Context::Background(), kModelMediaType, in, 10);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*l.ReadBlob(*d->Digest(), 100), "0123456789");

  base::StringSource short_in("01234");
  // Only 5 of the 10 announced bytes arrive, so the push fails and no blob is added; the count
  // stays at 1.
  auto bad = l.PushStream(*base::Context::Background(), kModelMediaType, short_in, 10);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(": wrote 5 bytes, expected 10"));
  EXPECT_EQ(base::ReadDirNames(base::JoinPath(Dir(), "blobs/sha256"))->size(), 1u);

  // Cancelled before the push, which then fails with the context's own error, not wrapped.
  auto ctx = base::Context::Background()->WithCancel();
  ctx->Cancel();
  base::StringSource more("abc");
  auto cancelled = l.PushStream(*ctx, kModelMediaType, more, 3);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  {
    auto w = l.NewBlob();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("not what it claims"));
    // CommitExpected compares the written bytes against d's digest and refuses the mismatch.
    auto mismatch = w->CommitExpected(*d);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              "blob " + d->digest + ": content does not match its digest");
    auto dropped = l.NewBlob();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write("abandoned"));
  }
  EXPECT_TRUE(IngestNames().empty());
}

TEST_F(LayoutTest, TagsMoveAndLeaveTheEarlierManifestListed) {
  Layout l = Open();
  Descriptor m1 = Manifest(l, 1);
  Descriptor m2 = Manifest(l, 2);
  ASSERT_TRUE(l.AddManifest(m1));
  ASSERT_TRUE(l.Tag(m1, "agent:1.0"));
  ASSERT_TRUE(l.AddManifest(m2));
  // Tagging m2 with agent:1.0 moves the tag away from m1.
  ASSERT_TRUE(l.Tag(m2, "agent:1.0"));
  ASSERT_TRUE(l.Tag(m2, "agent:latest"));

  // What another process opening the layout sees.
  Layout again = Open();
  EXPECT_THAT(again.Tags(), ElementsAre("agent:1.0", "agent:latest"));
  auto tagged = again.Resolve("agent:1.0");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->digest, m2.digest);
  EXPECT_EQ(tagged->artifact_type, kUnitArtifactType);
  EXPECT_EQ(tagged->Annotation(kAnnotationTitle), "m2");
  auto old = again.Resolve(m1.digest);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->media_type, kImageManifestMediaType);
  // m1 has lost its ref name but keeps its title annotation.
  EXPECT_EQ(old->Annotation(kAnnotationRefName), "");
  EXPECT_EQ(old->Annotation(kAnnotationTitle), "m1");

  const auto& entries = again.index().manifests;
  // Three entries: m2 once under each of its tags and m1 untagged; moving the tag kept m1 listed
  // instead of dropping it.
  ASSERT_EQ(entries.size(), 3u);
  int untagged = 0;
  for (const auto& e : entries) {
    if (e.Annotation(kAnnotationRefName).empty()) {
      ++untagged;
      EXPECT_EQ(e.digest, m1.digest);
    }
  }
  EXPECT_EQ(untagged, 1);
}

TEST_F(LayoutTest, ResolvesTagsManifestDigestsAndPlainBlobs) {
  Layout l = Open();
  Descriptor m = Manifest(l, 1);
  ASSERT_TRUE(l.Tag(m, "a:1"));
  auto blob = l.PushBytes("text/plain", "just a blob");
  ASSERT_TRUE(blob);

  EXPECT_EQ(l.Resolve("a:1")->digest, m.digest);
  EXPECT_EQ(l.Resolve(m.digest)->media_type, kImageManifestMediaType);
  auto plain = l.Resolve(blob->digest);
  ASSERT_TRUE(plain);
  // A blob that is no manifest resolves with no media type but with its size.
  EXPECT_EQ(plain->media_type, "");
  EXPECT_EQ(plain->size, blob->size);
  // An unknown tag, a well-formed digest with no blob and a path all fail as not found, with code
  // kNotFound.
  for (std::string ref : {std::string("a:2"), "sha256:" + std::string(64, 'a'), std::string("../../etc/passwd")}) {
    auto r = l.Resolve(ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().message(), ref + ": not found");
    EXPECT_TRUE(r.error().Is(base::Code::kNotFound));
  }
}

TEST_F(LayoutTest, ConcurrentTaggersKeepEveryTag) {
  Open();
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread opens its own Layout, as a separate process would; an ASSERT inside the lambda
    // ends only that thread's body.
    threads.emplace_back([this, i] {
      auto l = Layout::Open(Dir());
      ASSERT_TRUE(l);
      Descriptor m = Manifest(*l, i);
      ASSERT_TRUE(l->AddManifest(m));
      ASSERT_TRUE(l->Tag(m, "unit-" + std::to_string(i) + ":1"));
    });
  }
  for (auto& t : threads) t.join();
  // All eight tags survive, so index updates through separate Layout objects at the same time do
  // not overwrite each other.
  EXPECT_EQ(Open().Tags().size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace kelto::unit
