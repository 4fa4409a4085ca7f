/*
 * Drives Source::Load against catalog files on disk and checks what the cache under the home
 * folder ends up holding. The files are signed with a fresh test key, and the trusted-keys
 * variable points at a trust file naming that key. In LoadTest, SetUp creates the key before the
 * trust file is named, Publish writes a sample catalog with its signature, and Load reads it back
 * online or offline. The tests cover the stored copy and its file modes, the rollback floor kept
 * by the sequence, refusal of anything unverified, read errors on local files, and how a cache
 * folder is named from a location.
 */
#include "hub/fetch.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "hub/sign.h"
#include "hub_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::NewKey;
using hubtest::SampleCatalog;
using hubtest::SigningKey;
using hubtest::Text;
using hubtest::WriteSigned;
using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Loads of catalog files: what is stored, and what is refused.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = NewKey(dir_.path(), "publisher");
    // The trust variable is held in a ScopedEnv behind a pointer, so it can be set only after the
    // key exists and goes away with the fixture.
    trust_ = std::make_unique<ScopedEnv>(kTrustedKeysEnv, hubtest::TrustFile(dir_.path(), {key_}));
    home_ = dir_.Join("home");
    file_ = dir_.Join("catalog.json");
  }

  // Writes the sample catalog of `sequence` (its text changed by `edit`)
  // signed by the publisher's key; gives its bytes.
  std::string Publish(int64_t sequence, const std::string& extra = "") {
    // The extra text is appended after serialising, so a test can change the bytes without
    // changing the sequence.
    std::string text = Text(SampleCatalog(sequence)) + extra;
    // The signature lands beside the file as file_ + ".sig", which later tests read and remove.
    WriteSigned(file_, text, {key_});
    return text;
  }

  base::Result<Loaded> Load(bool offline = false, std::string location = "") {
    // An empty location means the fixture's catalog file. The home folder decides where the cache
    // lives.
    Source s{.home = home_, .location = location.empty() ? file_ : location, .offline = offline};
    return s.Load(*base::Context::Background());
  }

  std::string Error(bool offline = false) {
    auto l = Load(offline);
    return l ? std::string() : l.error().message();
  }

  // The cache folder depends only on the home folder and the location, so it can be computed
  // without loading anything.
  std::string CacheDir() const { return Source{.home = home_}.CacheDir(file_); }
  std::string Cached(const char* name) const {
    return ReadTestFile(base::JoinPath(CacheDir(), name));
  }

  TempHome dir_;
  SigningKey key_;
  std::unique_ptr<ScopedEnv> trust_;
  std::string home_, file_;
};

TEST_F(LoadTest, NoTrustedKeyReadsNothing) {
  // An empty trusted-keys variable overrides the fixture's trust file for this test only.
  ScopedEnv none(kTrustedKeysEnv, "");
  Publish(1);
  auto l = Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(IsNoCatalogKey(l.error()));
  EXPECT_EQ(l.error().message(),
            "this build of KeltoVan has no catalog signing key configured, so it cannot verify a "
            "Hub catalog");
  // The refusal comes before anything is written, so not even the hub folder under home is
  // created.
  EXPECT_FALSE(base::Exists(base::JoinPath(home_, "hub")));
}

TEST_F(LoadTest, AVerifiedCatalogIsStored) {
  std::string text = Publish(3);
  auto l = Load();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->sequence, 3);
  EXPECT_EQ(l->key_id, key_.id);
  EXPECT_EQ(l->location, file_);
  EXPECT_FALSE(l->from_cache);
  EXPECT_FALSE(l->stale);
  // The cache holds exactly the bytes that verified, next to the signature that verified them.
  EXPECT_EQ(Cached("catalog.json"), text);
  EXPECT_EQ(Cached("catalog.json.sig"), ReadTestFile(file_ + ".sig"));
  auto meta = base::ParseJSON(Cached("meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["location"], file_);
  // A local file has no etag, so meta.json leaves that key out.
  EXPECT_FALSE(meta->contains("etag"));
  EXPECT_EQ((*meta)["sequence"], 3);
  EXPECT_EQ((*meta)["keyId"], key_.id);
  EXPECT_EQ((*meta)["fetched"], base::FormatRFC3339Nano(l->fetched));
  // The cache folder is open only to its owner (0700), and each cached file is readable and
  // writable only by its owner (0600).
  EXPECT_EQ(base::Stat(CacheDir())->mode, 0700u);
  for (const char* name : {"catalog.json", "catalog.json.sig", "meta.json"})
    EXPECT_EQ(base::Stat(base::JoinPath(CacheDir(), name))->mode, 0600u) << name;

  // Offline, the stored copy is read back with the fetch time it was saved with.
  auto offline = Load(true);
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_TRUE(offline->from_cache);
  EXPECT_EQ(offline->fetched, l->fetched);
  EXPECT_EQ(offline->sequence, 3);
}

TEST_F(LoadTest, OfflineWithoutAStoredCopy) {
  Publish(1);
  // The cause, a missing meta.json, is quoted inside the message.
  EXPECT_EQ(Error(true),
            "no verified catalog is stored on this computer (open " +
                base::JoinPath(CacheDir(), "meta.json") +
                ": no such file or directory); run the command once while online, or pass "
                "--catalog with a catalog file and its .sig");
}

TEST_F(LoadTest, RollbackIsRefused) {
  std::string five = Publish(5);
  ASSERT_TRUE(Load());
  Publish(4);
  EXPECT_EQ(Error(), "catalog " + file_ +
                         " has sequence 4, older than the 5 already verified on this computer; "
                         "refusing a rollback");
  Publish(5);
  EXPECT_EQ(Error(), "");  // the same bytes again
  // One appended space keeps sequence 5 but changes the bytes, so it is refused, and the stored
  // copy stays the first sequence-5 text.
  Publish(5, " ");
  EXPECT_EQ(Error(), "catalog " + file_ + " changed without a new sequence number; refusing it");
  EXPECT_EQ(Cached("catalog.json"), five);
  Publish(6);
  EXPECT_EQ(Error(), "");
  // Sequence 6 is accepted and becomes the copy that offline loads read.
  EXPECT_EQ(Load(true)->sequence, 6);
}

TEST_F(LoadTest, AnInterruptedWriteKeepsTheFloor) {
  Publish(5);
  ASSERT_TRUE(Load());
  // The signature of a newer catalog landed, its catalog did not.
  std::string newer = Text(SampleCatalog(7));
  // Only the signature file is swapped. The stored catalog no longer verifies, so offline it
  // counts as no copy at all.
  WriteTestFile(base::JoinPath(CacheDir(), "catalog.json.sig"),
                hubtest::SignatureFile(newer, {key_}));
  EXPECT_EQ(Error(true),
            "no verified catalog is stored on this computer (the catalog signature does not match "
            "its contents; it may have been altered); run the command once while online, or pass "
            "--catalog with a catalog file and its .sig");
  // The floor of 5 still holds although the stored catalog is unusable, so the floor does not
  // depend on that catalog verifying.
  Publish(3);
  EXPECT_EQ(Error(), "catalog " + file_ +
                         " has sequence 3, older than the 5 already verified on this computer; "
                         "refusing a rollback");
  Publish(7);
  EXPECT_EQ(Error(), "");
  // Sequence 7 is accepted and replaces the mismatched pair.
  EXPECT_EQ(Cached("catalog.json"), newer);
}

TEST_F(LoadTest, NothingUnverifiedIsStored) {
  std::string text = Publish(2);
  // Lowercasing one letter of "Meeting" keeps the JSON valid but breaks the signature.
  text[text.find("Meeting")] = 'm';
  WriteTestFile(file_, text);
  EXPECT_EQ(Error(), "catalog " + file_ +
                         ": the catalog signature does not match its contents; it may have been "
                         "altered");
  EXPECT_FALSE(base::Exists(CacheDir()));
  // A correctly signed catalog that fails validation is not stored either. Its first problem is
  // the empty app id.
  WriteSigned(file_, "{\"schemaVersion\": 4, \"sequence\": 1, \"apps\": [{}]}", {key_});
  EXPECT_TRUE(Error().starts_with("invalid catalog:\n  - : id \"\" must be publisher/slug"));
  EXPECT_FALSE(base::Exists(CacheDir()));
}

TEST_F(LoadTest, ReadFailuresOfLocalFiles) {
  Publish(1);
  ASSERT_TRUE(base::RemoveFile(file_ + ".sig"));
  EXPECT_EQ(Error(), "load catalog " + file_ + ": catalog signature: open " + file_ +
                         ".sig: no such file or directory");
  // The signature is still missing at this point, yet the size error is reported, so the size
  // limit is checked before the signature is read.
  WriteTestFile(file_, std::string(kMaxCatalogBytes + 1, ' '));
  EXPECT_EQ(Error(), "load catalog " + file_ + ": response is larger than 4194304 bytes");
  ASSERT_TRUE(base::RemoveFile(file_));
  EXPECT_EQ(Error(), "load catalog " + file_ + ": open " + file_ + ": no such file or directory");
}

TEST_F(LoadTest, AKeyNoLongerTrustedHidesItsCopy) {
  Publish(1);
  ASSERT_TRUE(Load());
  SigningKey other = NewKey(dir_.path(), "other");
  // With only another key trusted, the copy stored under the publisher's key is treated as absent
  // offline.
  ScopedEnv trust(kTrustedKeysEnv, hubtest::TrustFile(dir_.path(), {other}));
  EXPECT_EQ(Error(true),
            "no verified catalog is stored on this computer (the catalog is not signed by a key "
            "this build trusts); run the command once while online, or pass --catalog with a "
            "catalog file and its .sig");
}

TEST_F(LoadTest, CacheFolders) {
  Source s{.home = home_};
  // A relative path and its absolute form share one cache folder, and . and .. segments are
  // resolved before the folder is chosen.
  EXPECT_EQ(s.CacheDir("catalog.json"), s.CacheDir(base::AbsPath("catalog.json")));
  EXPECT_EQ(s.CacheDir(file_), s.CacheDir(base::DirPath(file_) + "/./x/../catalog.json"));
  EXPECT_NE(s.CacheDir("https://a.example/c.json"), s.CacheDir("https://b.example/c.json"));
  std::string dir = s.CacheDir("https://a.example/c.json");
  EXPECT_EQ(base::DirPath(dir), base::JoinPath(home_, "hub/catalogs"));
  // Each folder sits under home/hub/catalogs and has a 16-character name.
  EXPECT_EQ(base::BasePath(dir).size(), 16u);
  ScopedEnv env(kCatalogEnv, "https://c.example/x.json");
  EXPECT_EQ(s.ResolvedLocation(), "https://c.example/x.json");
  // An empty catalog variable counts as unset and falls back to the built-in default.
  ScopedEnv unset(kCatalogEnv, "");
  EXPECT_EQ(s.ResolvedLocation(), DefaultCatalogURL());
}

}  // namespace
}  // namespace kelto::hub
