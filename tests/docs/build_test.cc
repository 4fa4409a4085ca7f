// Collections built whole from files held in memory.

#include "docs/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/collection.h"
#include "docs/document.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

using ::testing::StartsWith;

// A single Markdown file used as the base file in these tests.
const std::vector<SourceFile> kGuide = {
    {"guide.md", "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n"},
};

// Each call builds into a store under tmp/docs. If the build fails, the test is marked failed and
// an empty Snapshot is returned.
Snapshot Build(const ::kelto::testing::TempHome& tmp, const std::vector<SourceFile>& files) {
  Store store(tmp.Join("docs"));
  auto snap = BuildCollection(store, "evaluation", files);
  EXPECT_TRUE(snap) << snap.error().message();
  return snap ? std::move(*snap) : Snapshot();
}

TEST(BuildCollection, ImportsEqualFilesOnceAndRefusesWhatDoesNotParse) {
  ::kelto::testing::TempHome tmp;
  // There are three files but only two documents, because copy.md has the same bytes as guide.md
  // and is imported once.
  Snapshot snap = Build(tmp, {kGuide[0], {"copy.md", kGuide[0].data}, {"notes.txt", "Pumps.\n"}});
  EXPECT_EQ(snap.meta.name, "evaluation");
  EXPECT_EQ(snap.meta.documents, 2);

  // A shipped file over the text limit fails before any collection is made.
  Store store(tmp.Join("other"));
  auto big =
      BuildCollection(store, "evaluation", {kGuide[0], {"big.txt", std::string(20 << 20, 'a')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(CodeOf(big.error()), "TOO_LARGE");
  EXPECT_THAT(big.error().message(), StartsWith("documents: big.txt: "));
  // The one-element fallback makes a failing List fail this check instead of passing as an empty
  // list.
  EXPECT_TRUE(store.List().value_or(std::vector<Meta>{{}}).empty());
}

}  // namespace
}  // namespace kelto::docs
