// The graph copy between two layouts, and what its options change.

#include "unit/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/path.h"
#include "testing/testing.h"

namespace kelto::unit {
namespace {

using ::testing::ElementsAre;

// A layout whose blob reads are recorded, in order.
class RecordingStorage : public LayoutStorage {
 public:
  using LayoutStorage::LayoutStorage;
  // Records the digest before delegating, so reads that fail show up too. The lock is needed
  // because CopyGraph's default order fetches blobs from several workers at once.
  base::Result<std::unique_ptr<base::Source>> Fetch(const base::Context& ctx,
                                                    const Descriptor& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    fetched.push_back(d.digest);
    return LayoutStorage::Fetch(ctx, d);
  }
  std::mutex mu_;
  std::vector<std::string> fetched;
};

class GraphTest : public ::testing::Test {
 protected:
  // Builds a source layout holding a {} config and three layers whose bytes are their own names,
  // so every digest differs. Layer 0 uses the source media type and the others the model type. The
  // manifest is tagged a:1.
  void SetUp() override {
    auto src = Layout::Open(home_.Join("src"));
    auto dst = Layout::Open(home_.Join("dst"));
    ASSERT_TRUE(src && dst);
    src_.emplace(std::move(*src));
    dst_.emplace(std::move(*dst));
    ImageManifest m;
    m.config = *src_->PushBytes(kConfigMediaType, "{}");
    for (const char* layer : {"source", "model-a", "model-b"}) {
      auto d = src_->PushBytes(
          std::string_view(layer).starts_with("model") ? kModelMediaType : kSourceMediaType, layer);
      ASSERT_TRUE(d);
      m.layers.push_back(*d);
    }
    image_ = m;
    root_ = *src_->PushBytes(kImageManifestMediaType, EncodeManifest(m));
    ASSERT_TRUE(src_->Tag(root_, "a:1"));
  }
  // Builds the expected digest list: the config first when asked, then the layers at the given
  // indexes. For example, Digests({0, 2}) gives config, layer 0, layer 2.
  std::vector<std::string> Digests(std::initializer_list<int> layers, bool config = true) {
    std::vector<std::string> out;
    if (config) out.push_back(image_.config.digest);
    for (int i : layers) out.push_back(image_.layers[i].digest);
    return out;
  }

  // ctx_ refers into ctx_ptr_, so ctx_ptr_ must stay declared first to be initialized before it.
  base::ContextPtr ctx_ptr_ = base::Context::Background();
  const base::Context& ctx_ = *ctx_ptr_;
  kelto::testing::TempHome home_;
  // These are optional because a Layout only comes from Open's result. SetUp fills them after
  // checking that both opened.
  std::optional<Layout> src_, dst_;
  ImageManifest image_;
  Descriptor root_;
};

TEST_F(GraphTest, CopiesEveryBlobAtOnceThenTagsTheManifest) {
  // Default options: blobs are fetched in parallel and the destination is tagged.
  RecordingStorage from(*src_);
  LayoutStorage to(*dst_);
  auto copied = CopyGraph(ctx_, from, "a:1", to, "b:2");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->digest, root_.digest);
  EXPECT_EQ(copied->media_type, kImageManifestMediaType);
  // The manifest first; the blobs in whatever order the workers took them.
  ASSERT_FALSE(from.fetched.empty());
  EXPECT_EQ(from.fetched.front(), root_.digest);
  std::vector<std::string> blobs(from.fetched.begin() + 1, from.fetched.end());
  EXPECT_THAT(blobs, ::testing::UnorderedElementsAreArray(Digests({0, 1, 2})));
  for (const Descriptor& d : image_.layers) EXPECT_TRUE(dst_->Has(*d.Digest()));
  // Reopening from disk shows the tag was persisted, and that it is the only one.
  auto reopened = Layout::Open(home_.Join("dst"));
  ASSERT_TRUE(reopened);
  EXPECT_THAT(reopened->Tags(), ElementsAre("b:2"));
}

TEST_F(GraphTest, SequentialCopyOfChosenLayersListedUntagged) {
  RecordingStorage from(*src_);
  LayoutStorage to(*dst_);
  CopyOptions opts;
  opts.order = CopyOptions::Order::kSequential;
  opts.tagging = CopyOptions::Tagging::kUntagged;
  std::vector<std::string> seen_layers;
  opts.select = [&](const Descriptor& root, const ImageManifest& m) -> base::Result<LayerFilter> {
    EXPECT_EQ(root.digest, root_.digest);
    for (const Descriptor& l : m.layers) seen_layers.push_back(l.digest);
    // The filter keeps every layer but layer 1.
    return LayerFilter([&](const Descriptor& l) { return l.digest != image_.layers[1].digest; });
  };
  auto copied = CopyGraph(ctx_, from, "a:1", to, "ignored:1", opts);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->digest, root_.digest);
  EXPECT_EQ(seen_layers, Digests({0, 1, 2}, false));
  // The manifest first, then the config and the kept layers in order.
  std::vector<std::string> want = {root_.digest};
  for (const std::string& d : Digests({0, 2})) want.push_back(d);
  // Sequential order makes the fetches deterministic: manifest, config, layer 0, layer 2.
  EXPECT_EQ(from.fetched, want);
  EXPECT_FALSE(dst_->Has(*image_.layers[1].Digest()));
  auto reopened = Layout::Open(home_.Join("dst"));
  ASSERT_TRUE(reopened);
  // An untagged copy leaves no tag, yet the manifest stays reachable by its digest.
  EXPECT_THAT(reopened->Tags(), ElementsAre());
  EXPECT_TRUE(reopened->Resolve(root_.digest));

  // Again: only the manifest is read; the blobs are there.
  from.fetched.clear();
  // Without select every layer is wanted. Blobs already in dst are not fetched again, so only the
  // manifest and the previously skipped layer 1 are read.
  opts.select = nullptr;
  ASSERT_TRUE(CopyGraph(ctx_, from, root_.digest, to, "", opts));
  EXPECT_EQ(from.fetched, (std::vector<std::string>{root_.digest, image_.layers[1].digest}));
}

TEST_F(GraphTest, FailuresAreMappedByStep) {
  LayoutStorage from(*src_);
  LayoutStorage to(*dst_);
  std::vector<CopyStep> steps;
  CopyOptions opts;
  opts.map_error = [&](CopyStep step, const base::Error& cause) {
    steps.push_back(step);
    return base::Error("mapped: " + cause.message());
  };

  // An unknown tag fails at the resolve step, and map_error's message replaces the cause.
  auto missing = CopyGraph(ctx_, from, "nope:1", to, "x:1", opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "mapped: nope:1: not found");

  // 10 bytes is smaller than the encoded manifest, so this fails the size step. The limit is put
  // back so the later cases get past it.
  opts.max_manifest_bytes = 10;
  auto large = CopyGraph(ctx_, from, "a:1", to, "x:1", opts);
  ASSERT_FALSE(large);
  opts.max_manifest_bytes = kMaxManifestBytes;

  // A digest that names a layer, not a manifest.
  auto not_manifest = CopyGraph(ctx_, from, image_.layers[0].digest, to, "x:1", opts);
  ASSERT_FALSE(not_manifest);

  // A layer gone from the source.
  ASSERT_TRUE(base::RemoveFile(src_->BlobPath(*image_.layers[2].Digest())));
  auto gone = CopyGraph(ctx_, from, "a:1", to, "x:1", opts);
  ASSERT_FALSE(gone);
  // One step is recorded per failure, in the order the cases ran.
  EXPECT_THAT(steps, ElementsAre(CopyStep::kResolve, CopyStep::kManifestSize, CopyStep::kDecode,
                                 CopyStep::kLayer));

  // What `select` refuses comes back as it is.
  opts.select = [](const Descriptor&, const ImageManifest&) -> base::Result<LayerFilter> {
    return base::Fail("not for this host");
  };
  // select's own error is not passed through map_error, so it carries no "mapped: " prefix.
  auto refused = CopyGraph(ctx_, from, "a:1", to, "x:1", opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not for this host");
}

TEST_F(GraphTest, AManifestThatIsNotWhatItsDigestSaysIsRefused) {
  // The manifest's bytes changed in place under its digest.
  ImageManifest other;
  other.config = image_.config;
  // Overwrites the manifest blob with another manifest's bytes, while the file keeps the old
  // digest as its name.
  kelto::testing::WriteTestFile(src_->BlobPath(*root_.Digest()), EncodeManifest(other));
  LayoutStorage from(*src_);
  LayoutStorage to(*dst_);
  auto copied = CopyGraph(ctx_, from, "a:1", to, "a:1");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "manifest " + root_.digest + ": content does not match its digest");
  // The digest check comes before any blob is copied, so the config is absent from dst.
  EXPECT_FALSE(dst_->Has(*image_.config.Digest()));
}

}  // namespace
}  // namespace kelto::unit
