// Fleet releases fetched by pinned digest into a store of their own, from
// Debian's docker-registry behind a login (user "fleet") and from the
// token-service stand-in, which can lose a blob mid-pull; and the offline
// re-check of what was fetched.

#include "unit/pinned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/file.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit/layout.h"
#include "unit/remote.h"

namespace kelto::unit {
namespace {

using kelto::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// The login password for user "fleet", used both by the registries these tests start and as the
// token argument of every pinned call; the "wrong" case passes a different string to get refused.
constexpr char kToken[] = "fleet-token-1";

// Drops the algorithm prefix so a digest can be compared with the file names under blobs/sha256;
// "sha256:" plus 64 hex digits gives just those 64 digits.
std::string BareHex(std::string_view digest) {
  return std::string(base::Digest::WithoutPrefix(digest));
}

// The names under units/blobs/sha256 of a store.
std::set<std::string> StoredBlobs(const store::Store& s) {
  auto names = base::ReadDirNamesIfAny(base::JoinPath(s.UnitsDir(), "blobs/sha256"));
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// The blob GETs of the token stand-in's log, as digests.
std::vector<std::string> BlobGets(const std::string& log) {
  std::vector<std::string> out;
  // Only request lines for /blobs/ match, so manifest GETs are not counted, and the repository
  // part may contain slashes. Each match adds one entry, so a blob fetched twice shows up twice
  // and a later UnorderedElementsAreArray check catches the repeat.
  std::regex line(" GET /v2/[^ ]*/blobs/(sha256:[0-9a-f]{64}) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Builds one sealed unit into home_ and records its manifest, with layer digests split into
// models_ and others_. Each test then pushes that unit to a registry and pulls it into fresh
// stores opened by Release.
class PinnedTest : public ::testing::Test {
 protected:
  // A sealed unit with three candidate weights files, built into `home_`.
  void SetUp() override {
    home_ = *store::OpenRoot(tmp_.Join("home"));
    for (int i = 0; i < 3; ++i)
      kelto::testing::WriteTestFile(tmp_.Join("w/c" + std::to_string(i) + ".gguf"),
                                    "GGUF weights of candidate " + std::to_string(i));
    kelto::testing::WriteTestFile(
        tmp_.Join("u/kelto.yaml"),
        fmt::format("apiVersion: keltovan-spec/v1\nname: fleet-agent\nversion: \"1.0\"\n"
                    "models:\n  - id: main\n    candidates:\n      - source: {0}/c0.gguf\n"
                    "      - source: {0}/c1.gguf\n      - source: {0}/c2.gguf\n",
                    tmp_.Join("w")));
    auto built = Build(ctx(), home_, tmp_.Join("u"), {.seal = true});
    ASSERT_TRUE(built) << built.error().message();
    digest_ = built->digest;
    auto layout = OpenUnitStore(home_);
    ASSERT_TRUE(layout);
    auto bytes = layout->ReadBlob(*base::Digest::Parse(digest_), 1 << 20);
    ASSERT_TRUE(bytes);
    image_ = *DecodeManifest(*bytes);
    // Layers whose media type is kModelMediaType go to models_ in manifest order, and every other
    // layer goes to others_.
    for (const Descriptor& l : image_.layers)
      (l.media_type == kModelMediaType ? models_ : others_).push_back(l.digest);
    ASSERT_EQ(models_.size(), 3u);
    ASSERT_EQ(others_.size(), 1u);  // the source layer
  }

  // Pushes the unit to `host` with the fleet login; gives the repository.
  std::string PushTo(const std::string& host) {
    kelto::testing::ScopedEnv env{{"KELTOVAN_REGISTRY_USER", "fleet"},
                                  {"KELTOVAN_REGISTRY_PASSWORD", kToken},
                                  {"KELTOVAN_HOME", home_.root}};
    const std::string repo = host + "/fleet/agent";
    auto pushed = Push(ctx(), home_, "fleet-agent:1.0", repo + ":1.0");
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; the
    // repository is returned even if the push failed.
    EXPECT_TRUE(pushed) << pushed.error().message();
    return repo;
  }

  store::Store Release(const std::string& name) { return *store::OpenRoot(tmp_.Join(name)); }

  const base::Context& ctx() const { return *ctx_; }

  // A background context that nobody cancels; the cancellation test derives its own context from
  // it with WithCancel.
  base::ContextPtr ctx_ = base::Context::Background();
  kelto::testing::TempHome tmp_;
  store::Store home_;
  std::string digest_;
  ImageManifest image_;
  std::vector<std::string> models_, others_;
};

TEST_F(PinnedTest, SelectedFetchFillsTheReleaseStoreAndVerifies) {
  // This registry itself requires the fleet login, so a wrong token is rejected by the registry.
  kelto::testing::DockerRegistry reg("fleet", kToken);
  ASSERT_TRUE(reg.ok());
  // A tag written on the repository is ignored: the digest alone names it.
  const std::string repo = PushTo(reg.Host()) + ":whatever";

  // The first element of the pair carries the unit's name, and the second is the image manifest;
  // comparing the encoded bytes checks the whole manifest, not only a few fields.
  auto inspected = InspectPinned(ctx(), repo, digest_, kToken);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->first.name, "fleet-agent");
  EXPECT_EQ(EncodeManifest(inspected->second), EncodeManifest(image_));

  // Keep the second candidate only.
  store::Store release = Release("release");
  // Counts how often the chooser runs; exactly one call is expected for one pull.
  int calls = 0;
  auto keep_one = [&](const manifest::Manifest& m,
                      const ImageManifest& im) -> base::Result<Selection> {
    ++calls;
    EXPECT_EQ(m.name, "fleet-agent");
    EXPECT_EQ(EncodeManifest(im), EncodeManifest(image_));
    EXPECT_TRUE(StoredBlobs(release).empty());  // asked before any layer is fetched
    return Selection{{models_[1]}};
  };
  auto pulled = PullPinnedSelect(ctx(), release, repo, digest_, kToken, keep_one);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(calls, 1);
  // Four blobs are expected: the manifest, the config, the non-model layer and the chosen model.
  // The other two model layers are never fetched.
  EXPECT_THAT(StoredBlobs(release),
              UnorderedElementsAreArray({BareHex(digest_), BareHex(image_.config.digest),
                                         BareHex(others_[0]), BareHex(models_[1])}));
  auto layout = OpenUnitStore(release);
  ASSERT_TRUE(layout);
  // Although the repository string ends in ":whatever", the pull records no tag, and the index
  // lists only the pinned digest.
  EXPECT_THAT(layout->Tags(), ElementsAre());
  ASSERT_EQ(layout->index().manifests.size(), 1u);
  EXPECT_EQ(layout->index().manifests[0].digest, digest_);
  EXPECT_EQ(LayerPath(release, *base::Digest::Parse(models_[1])),
            release.root + "/units/blobs/sha256/" + BareHex(models_[1]));
  EXPECT_EQ(kelto::testing::ReadTestFile(LayerPath(release, *base::Digest::Parse(models_[1]))),
            "GGUF weights of candidate 1");

  // A selection that names the same model layer twice is still accepted.
  EXPECT_TRUE(VerifyModels(ctx(), release, digest_, std::vector{models_[1], models_[1]}));
  // A well-formed digest that is not part of the artifact.
  const std::string absent = "sha256:" + std::string(64, 'a');
  // The three bad selections are an unknown digest, the non-model layer and the config. All three
  // give the same error, so a selection may name only model layers of the manifest.
  for (const auto& selection : {std::vector{models_[1], absent}, std::vector{others_[0]},
                                std::vector{models_[1], image_.config.digest}}) {
    auto v = VerifyModels(ctx(), release, digest_, selection);
    EXPECT_EQ(ErrorOf(v), "selected model layer is not part of the artifact");
  }
  // Without a selection every model layer must be there.
  EXPECT_FALSE(VerifyModels(ctx(), release, digest_, std::nullopt));

  // An absent selection fetches every model layer, an empty one none.
  store::Store all = Release("all");
  ASSERT_TRUE(PullPinned(ctx(), all, repo, digest_, kToken));
  // Six blobs: the manifest, the config, the non-model layer and all three models.
  EXPECT_EQ(StoredBlobs(all).size(), 6u);
  EXPECT_TRUE(VerifyModels(ctx(), all, digest_, std::nullopt));
  store::Store none = Release("none");
  ASSERT_TRUE(PullPinnedSelect(ctx(), none, repo, digest_, kToken,
                               [](const auto&, const auto&) -> base::Result<Selection> {
                                 return Selection{std::set<std::string>{}};
                               }));
  EXPECT_THAT(StoredBlobs(none),
              UnorderedElementsAreArray(
                  {BareHex(digest_), BareHex(image_.config.digest), BareHex(others_[0])}));
  EXPECT_TRUE(VerifyModels(ctx(), none, digest_, std::vector<std::string>{}));

  // The selection's error ends the pull before any layer.
  store::Store refused = Release("refused");
  // The chooser's own error is returned unchanged, and the store stays empty, not even holding the
  // manifest.
  auto chooser_failed = PullPinnedSelect(ctx(), refused, repo, digest_, kToken,
                                         [](const auto&, const auto&) -> base::Result<Selection> {
                                           return base::Fail("no model fits");
                                         });
  EXPECT_EQ(ErrorOf(chooser_failed), "no model fits");
  EXPECT_TRUE(StoredBlobs(refused).empty());

  // Another token is refused by the registry.
  auto wrong = PullPinned(ctx(), Release("wrong"), repo, digest_, "not-the-token");
  EXPECT_EQ(ErrorOf(wrong), "fleet artifact download failed");
  // A well-formed digest the registry does not have gets a separate message from a refused login.
  auto unknown = InspectPinned(ctx(), repo, absent, kToken);
  EXPECT_EQ(ErrorOf(unknown), "artifact not found in the registry");
}

TEST_F(PinnedTest, ChangedBlobsAndCancellationFailTheCheck) {
  kelto::testing::DockerRegistry reg("fleet", kToken);
  ASSERT_TRUE(reg.ok());
  const std::string repo = PushTo(reg.Host());
  store::Store release = Release("release");
  ASSERT_TRUE(PullPinned(ctx(), release, repo, digest_, kToken));
  ASSERT_TRUE(VerifyModels(ctx(), release, digest_, std::nullopt));

  // Cancelled: the context's own error, before a byte is hashed.
  auto cancelled = ctx().WithCancel();
  cancelled->Cancel();
  auto stopped = VerifyModels(*cancelled, release, digest_, std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::Code::kCancelled));
  EXPECT_EQ(stopped.error().message(), "context canceled");

  const std::string path = LayerPath(release, *base::Digest::Parse(models_[2]));
  const std::string original = kelto::testing::ReadTestFile(path);
  struct Damage {
    const char* name;
    std::string content;
  };
  std::string flipped = original;
  // This flips the low bit of byte 5. For "GGUF weights of candidate 2", byte 5 is 'w' (0x77),
  // which becomes 'v' (0x76), so the length stays at 27 while the content changes.
  flipped[5] ^= 0x01;
  // The three damages are the same length, one byte shorter and one byte longer; each one must
  // fail the full check.
  for (const Damage& d : {Damage{"one byte flipped", flipped},
                          Damage{"truncated", original.substr(0, original.size() - 1)},
                          Damage{"longer", original + "x"}}) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(base::RemoveAll(path));
    kelto::testing::WriteTestFile(path, d.content);
    auto v = VerifyModels(ctx(), release, digest_, std::nullopt);
    EXPECT_EQ(ErrorOf(v), "artifact integrity check failed");
    // Left out of the selection, the damaged layer is not read.
    EXPECT_TRUE(VerifyModels(ctx(), release, digest_, std::vector{models_[0]}));
  }
}

// A source that cancels its context on its first read.
class CancellingSource : public base::Source {
 public:
  // Holds a reference to the context, so the context must outlive the source; reads counts every
  // call.
  explicit CancellingSource(base::Context& ctx) : ctx_(ctx) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    ctx_.Cancel();
    buf[0] = 'x';
    // Reports at most one byte, so the Read that cancels the context still delivers data.
    return std::min<size_t>(n, 1);
  }
  int reads = 0;

 private:
  base::Context& ctx_;
};

// The first Read returns the byte even though the source cancelled during it. The second Read
// fails with kCancelled and never reaches the source, as reads staying at 1 shows, so the context
// is checked before delegating.
TEST(ContextReaderTest, StopsAtTheNextReadOnceTheContextEnds) {
  auto ctx = base::Context::Background()->WithCancel();
  CancellingSource src(*ctx);
  ContextReader r(*ctx, src);
  char buf[8];
  ASSERT_EQ(*r.Read(buf, sizeof buf), 1u);
  auto second = r.Read(buf, sizeof buf);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::Code::kCancelled));
  EXPECT_EQ(src.reads, 1);
}

TEST_F(PinnedTest, DigestsAndRepositoriesAreCheckedBeforeAnyRequest) {
  // A registry with no login of its own; the TokenService in front of it requires the fleet login
  // and keeps a request log.
  kelto::testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  kelto::testing::TokenService svc(reg.Host(), "fleet", kToken, false);
  ASSERT_TRUE(svc.ok());
  const std::string repo = svc.Host() + "/fleet/agent";
  const std::string hex = BareHex(digest_);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rejected forms are a sha512 digest, uppercase hex, an uppercase algorithm name, bare hex,
  // a tag, a name:tag, 63 hex digits, an empty string and a trailing newline. Only "sha256:"
  // followed by exactly 64 lowercase hex digits gets through.
  for (const std::string& bad : std::vector<std::string>{
           "sha512:" + hex + hex, "sha256:" + upper, "SHA256:" + hex, hex, "latest",
           "fleet-agent:1.0", "sha256:" + hex.substr(1), "", "sha256:" + hex + "\n"}) {
    SCOPED_TRACE(bad);
    auto inspected = InspectPinned(ctx(), repo, bad, kToken);
    EXPECT_EQ(ErrorOf(inspected), "a valid SHA-256 artifact digest is required");
    auto pulled = PullPinned(ctx(), Release("r"), repo, bad, kToken);
    EXPECT_EQ(ErrorOf(pulled), "a valid SHA-256 artifact digest is required");
  }
  // The rejected repositories are one with no host part, one with an uppercase path and an empty
  // one.
  for (const std::string& bad :
       {std::string("no-registry"), std::string("host:5000/UPPER"), std::string("")}) {
    auto pulled = PullPinned(ctx(), Release("r"), bad, digest_, kToken);
    EXPECT_EQ(ErrorOf(pulled), "invalid fleet repository") << bad;
  }
  // The log is empty, so every rejection above happened before any request reached the service.
  EXPECT_EQ(svc.Log(), "");
}

TEST_F(PinnedTest, InterruptedPullResumesWithTheMissingBlobsOnly) {
  kelto::testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  kelto::testing::TokenService svc(reg.Host(), "fleet", kToken, false);
  ASSERT_TRUE(svc.ok());
  const std::string repo = PushTo(svc.Host());
  store::Store release = Release("release");

  // The service loses this model blob, so the pull fails partway through.
  svc.Drop(models_[1]);
  auto failed = PullPinned(ctx(), release, repo, digest_, kToken);
  EXPECT_EQ(ErrorOf(failed), "fleet artifact download failed");
  // Nothing resolves: the manifest comes last.
  auto layout = OpenUnitStore(release);
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->Resolve(digest_));
  EXPECT_FALSE(VerifyModels(ctx(), release, digest_, std::nullopt));
  std::set<std::string> held = StoredBlobs(release);
  EXPECT_FALSE(held.contains(BareHex(models_[1])));
  // Blobs fetched before the failure are kept, so a retry can skip them.
  EXPECT_TRUE(held.contains(BareHex(models_[0])));

  svc.Restore();
  // The log length at this point marks where the second pull's requests begin.
  const size_t before = svc.Log().size();
  ASSERT_TRUE(PullPinned(ctx(), release, repo, digest_, kToken));
  std::vector<std::string> missing;
  // The expected GETs are each layer not already held, plus the config. The manifest is fetched
  // from /manifests/ and is not counted as a blob GET.
  for (const Descriptor& l : image_.layers)
    if (!held.contains(BareHex(l.digest))) missing.push_back(l.digest);
  missing.insert(missing.begin(), image_.config.digest);  // read with the manifest, every time
  EXPECT_THAT(BlobGets(svc.Log().substr(before)), UnorderedElementsAreArray(missing));
  EXPECT_TRUE(OpenUnitStore(release)->Resolve(digest_));
  EXPECT_TRUE(VerifyModels(ctx(), release, digest_, std::nullopt));
}

TEST_F(PinnedTest, ARegistrySendingChangedBytesIsRefused) {
  kelto::testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  kelto::testing::TokenService svc(reg.Host(), "fleet", kToken, false);
  ASSERT_TRUE(svc.ok());
  const std::string repo = PushTo(svc.Host());
  // read_by_inspect marks the blobs InspectPinned fetches, which are the manifest and the config.
  // A tampered layer leaves inspection succeeding, and ErrorOf then reports "(no error)".
  struct Case {
    const char* name;
    std::string digest;
    bool read_by_inspect;
  };
  for (const Case& c :
       {Case{"manifest", digest_, true}, Case{"config", image_.config.digest, true},
        Case{"source layer", others_[0], false}, Case{"model layer", models_[0], false}}) {
    SCOPED_TRACE(c.name);
    svc.Tamper(c.digest);
    store::Store release = Release(std::string("release-") + c.name);
    auto pulled = PullPinned(ctx(), release, repo, digest_, kToken);
    EXPECT_EQ(ErrorOf(pulled), "fleet artifact download failed");
    // The tampered blob is never written to the store, and since the manifest comes last, the
    // digest does not resolve.
    EXPECT_FALSE(StoredBlobs(release).contains(BareHex(c.digest)));
    EXPECT_FALSE(OpenUnitStore(release)->Resolve(digest_));
    auto inspected = InspectPinned(ctx(), repo, digest_, kToken);
    EXPECT_EQ(ErrorOf(inspected),
              c.read_by_inspect ? "fleet artifact download failed" : "(no error)");
    // The blob is restored before the next case, so each case damages only one blob.
    svc.Restore();
  }

  // Changed on disk after the pull, the manifest and the config fail the
  // offline check like any layer.
  store::Store release = Release("release");
  ASSERT_TRUE(PullPinned(ctx(), release, repo, digest_, kToken));
  for (const std::string& digest : {digest_, image_.config.digest}) {
    SCOPED_TRACE(digest);
    const std::string path = LayerPath(release, *base::Digest::Parse(digest));
    const std::string original = kelto::testing::ReadTestFile(path);
    std::string changed = original;
    // Flipping the low bit of the last byte keeps the size but changes the content.
    changed.back() = static_cast<char>(changed.back() ^ 0x01);
    ASSERT_TRUE(base::RemoveAll(path));
    kelto::testing::WriteTestFile(path, changed);
    // Even an empty selection re-hashes the manifest and the config.
    EXPECT_EQ(ErrorOf(VerifyModels(ctx(), release, digest_, std::vector<std::string>{})),
              "artifact integrity check failed");
    ASSERT_TRUE(base::RemoveAll(path));
    kelto::testing::WriteTestFile(path, original);
  }
  EXPECT_TRUE(VerifyModels(ctx(), release, digest_, std::nullopt));
}

TEST_F(PinnedTest, ARegistryNamingAnotherDigestIsRefused) {
  kelto::testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  kelto::testing::TokenService svc(reg.Host(), "fleet", kToken, false);
  ASSERT_TRUE(svc.ok());
  const std::string repo = PushTo(svc.Host());
  // After Misname on this layer, the pull fails with a digest mismatch and leaves the store empty,
  // while inspection reports the artifact as not found.
  svc.Misname(others_[0]);
  store::Store release = Release("release");
  auto pulled = PullPinned(ctx(), release, repo, digest_, kToken);
  EXPECT_EQ(ErrorOf(pulled), "fleet artifact digest mismatch");
  EXPECT_TRUE(StoredBlobs(release).empty());
  auto inspected = InspectPinned(ctx(), repo, digest_, kToken);
  EXPECT_EQ(ErrorOf(inspected), "artifact not found in the registry");
}

TEST_F(PinnedTest, LayerAndConfigLimits) {
  kelto::testing::DockerRegistry reg("fleet", kToken);
  ASSERT_TRUE(reg.ok());
  // A direct registry client over plain HTTP with the fleet login, used to push hand-made
  // manifests that Build would not produce.
  registry::Repository remote({.registry = reg.Host(), .repository = "fleet/synthetic"},
                              {.plain_http = true, .credential = {"fleet", kToken}});
  auto layout = OpenUnitStore(home_);
  ASSERT_TRUE(layout);
  auto push_blob = [&](const Descriptor& d) {
    auto src = layout->OpenBlob(*d.Digest());
    ASSERT_TRUE(src);
    ASSERT_TRUE(remote.Push(ctx(), *d.Digest(), d.size, *src));
  };
  // Only the config and the first layer are uploaded, and every synthetic manifest below refers
  // only to these two blobs.
  push_blob(image_.config);
  push_blob(image_.layers[0]);
  // An artifact of `n` layers, all the source layer; gives its digest.
  auto artifact = [&](size_t n, const std::string& config_type) {
    ImageManifest m = image_;
    m.config.media_type = config_type;
    m.layers.assign(n, image_.layers[0]);
    std::string bytes = EncodeManifest(m);
    auto d = crypto::DigestOf(bytes);
    EXPECT_TRUE(remote.PushManifest(ctx(), d->str(), kImageManifestMediaType, bytes));
    return std::pair{d->str(), bytes};
  };
  const std::string repo = reg.Host() + "/fleet/synthetic";
  auto ok = artifact(128, std::string(kConfigMediaType));
  EXPECT_TRUE(PullPinned(ctx(), Release("ok"), repo, ok.first, kToken));
  EXPECT_TRUE(VerifyModels(ctx(), Release("ok"), ok.first, std::nullopt));
  for (const auto& [n, type] : {std::pair<size_t, std::string>{129, std::string(kConfigMediaType)},
                                {1, "application/vnd.oci.image.config.v1+json"}}) {
    auto bad = artifact(n, type);
    auto pulled = PullPinned(ctx(), Release("bad"), repo, bad.first, kToken);
    EXPECT_EQ(ErrorOf(pulled), "fleet artifact is not a unit");
    auto inspected = InspectPinned(ctx(), repo, bad.first, kToken);
    EXPECT_EQ(ErrorOf(inspected), "fleet artifact is not a unit");
  }

  // Offline, a stored manifest of 129 layers is refused before any is read.
  store::Store local = Release("local");
  auto bad = artifact(129, std::string(kConfigMediaType));
  auto l = OpenUnitStore(local);
  ASSERT_TRUE(l);
  // Only the manifest bytes are stored locally and listed in the index; none of its layers are
  // present, so the layer-count error shows the count is checked before any blob is read.
  auto d = l->PushBytes(kImageManifestMediaType, bad.second);
  ASSERT_TRUE(d);
  ASSERT_TRUE(l->AddManifest(*d));
  auto v = VerifyModels(ctx(), local, bad.first, std::nullopt);
  EXPECT_EQ(ErrorOf(v), "too many fleet artifact layers");
}

}  // namespace
}  // namespace kelto::unit
