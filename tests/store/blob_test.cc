/*
 * Tests BlobFile and the checks built on digests. BlobFile streams bytes into a temporary file
 * while hashing them, reports progress, enforces a byte limit, and then commits the file under a
 * final name; if it is dropped without a commit, it leaves nothing behind. BlobCheck hashes what
 * was read, optionally keeps the bytes, and compares them against an expected digest and size.
 * ExpectBlob turns a mismatch into an error message naming what differs.
 */
#include "store/blob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testing/testing.h"

namespace kelto::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The digest these tests expect for the three bytes "abc".
constexpr char kAbcDigest[] =
    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<std::string> Names(const std::string& dir) { return *base::ReadDirNames(dir); }

TEST(BlobFileTest, CommitsUnderItsDigestAndReportsProgress) {
  kelto::testing::TempHome dir;
  std::vector<std::pair<int64_t, int64_t>> progress;
  BlobFile f({.dir = dir.path(),
              .prefix = ".download-",
              .suffix = ".part",
              .mode = 0600,
              .progress = [&](int64_t n, int64_t total) { progress.emplace_back(n, total); }});
  // Open is given the expected total, so each write reports the running count against it: (2,3)
  // and then (3,3).
  ASSERT_TRUE(f.Open(3));
  EXPECT_TRUE(base::BasePath(f.temp_path()).starts_with(".download-"));
  EXPECT_TRUE(f.temp_path().ends_with(".part"));
  ASSERT_TRUE(f.Write("ab"));
  ASSERT_TRUE(f.Write("c"));
  auto d = f.Digest();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->str(), kAbcDigest);
  // Once Digest has been taken, further writes are refused and the byte count stays at 3.
  EXPECT_FALSE(f.Write("more"));
  EXPECT_EQ(f.bytes(), 3u);
  EXPECT_THAT(progress,
              ElementsAre(std::pair<int64_t, int64_t>{2, 3}, std::pair<int64_t, int64_t>{3, 3}));
  std::string blob = base::JoinPath(dir.path(), d->hex());
  ASSERT_TRUE(f.CommitAs(blob));
  EXPECT_EQ(kelto::testing::ReadTestFile(blob), "abc");
  // The committed file keeps mode 0600, and the temporary name is gone, leaving only the
  // digest-named file.
  EXPECT_EQ(base::Stat(blob)->mode & 0777, 0600u);
  EXPECT_THAT(Names(dir.path()), ElementsAre(d->hex()));
}

TEST(BlobFileTest, StopsOneBytePastItsLimitAndLeavesNothing) {
  kelto::testing::TempHome dir;
  {
    // With a limit of 4, writing "efgh" after "abcd" stores just one byte past the limit ("abcde",
    // 5 bytes), enough to detect the excess. The write then returns the configured too_large text.
    // When f goes out of scope, its temporary file is removed, so the directory ends empty.
    BlobFile f({.dir = dir.path(), .prefix = "t-", .max_bytes = 4, .too_large = "too big"});
    ASSERT_TRUE(f.Write("abcd"));
    EXPECT_FALSE(f.over_limit());
    auto st = f.Write("efgh");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "too big");
    EXPECT_TRUE(f.over_limit());
    EXPECT_EQ(f.bytes(), 5u);
    ASSERT_TRUE(f.CloseTemporary());
    EXPECT_EQ(kelto::testing::ReadTestFile(f.temp_path()), "abcde");
  }
  EXPECT_THAT(Names(dir.path()), IsEmpty());
}

TEST(BlobFileTest, CopiesAFileAndHashesWhatItStored) {
  kelto::testing::TempHome dir;
  std::string from = dir.Join("from");
  kelto::testing::WriteTestFile(from, "abc");
  auto in = base::FileSource::OpenRegular(from);
  ASSERT_TRUE(in);
  BlobFile f({.dir = dir.path(), .prefix = "t-"});
  ASSERT_TRUE(f.CopyFrom(*base::Context::Background(), *in));
  EXPECT_EQ(f.Digest()->str(), kAbcDigest);
  // Committing with Replace::kNo to a new name succeeds and leaves the source file in place.
  ASSERT_TRUE(f.CommitAs(dir.Join("to"), base::Replace::kNo));
  EXPECT_THAT(Names(dir.path()), ElementsAre("from", "to"));
}

TEST(BlobCheckTest, SaysWhetherWhatWasReadIsTheBlobExpected) {
  const base::Digest abc = *base::Digest::Parse(kAbcDigest);
  const base::Digest other = *base::Digest::Parse("sha256:" + std::string(64, 'a'));
  struct Case {
    const char* name;
    const base::Digest& want;
    int64_t size;
    bool matches;
  };
  // A size of -1 accepts any size. A match needs both the digest and the given size to agree.
  for (const Case& c :
       {Case{"digest and size", abc, 3, true}, Case{"any size", abc, -1, true},
        Case{"another digest", other, 3, false}, Case{"another size", abc, 4, false}}) {
    SCOPED_TRACE(c.name);
    // kBytes keeps what was written so Take returns it; kNothing only hashes, so Take returns an
    // empty string.
    BlobCheck kept(BlobCheck::Keep::kBytes);
    ASSERT_TRUE(kept.Write("ab"));
    ASSERT_TRUE(kept.Write("c"));
    EXPECT_EQ(*kept.Matches(c.want, c.size), c.matches);
    EXPECT_FALSE(kept.Write("d"));  // finished once asked
    EXPECT_EQ(kept.Take(), "abc");

    BlobCheck hashed(BlobCheck::Keep::kNothing);
    ASSERT_TRUE(hashed.Write("abc"));
    EXPECT_EQ(*hashed.Matches(c.want, c.size), c.matches);
    EXPECT_EQ(hashed.bytes(), 3u);
    EXPECT_EQ(hashed.Take(), "");
  }
}

TEST(BlobCheckTest, ExpectBlobNamesWhatDiffers) {
  const base::Digest abc = *base::Digest::Parse(kAbcDigest);
  const std::string other = "sha256:" + std::string(64, 'a');
  // The arguments are the actual digest and size, then the expected digest and size; an empty
  // digest or a size of -1 skips that check. When no digest is expected, a size error names the
  // actual digest.
  EXPECT_TRUE(ExpectBlob(abc, 3, kAbcDigest, 3));
  EXPECT_TRUE(ExpectBlob(abc, 3, "", -1));
  auto wrong = ExpectBlob(abc, 3, other, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "blob " + other + ": content does not match its digest");
  EXPECT_TRUE(wrong.error().Is(base::Code::kInvalid));
  auto shorter = ExpectBlob(abc, 3, "", 5);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(),
            std::string("blob ") + kAbcDigest + ": wrote 3 bytes, expected 5");
}

}  // namespace
}  // namespace kelto::store
