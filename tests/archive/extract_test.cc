#include "archive/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "archive/tar.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "testing/hostile_tar.h"
#include "testing/testing.h"

namespace kelto::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct Item {
  std::string name;
  EntryType type = EntryType::kRegular;
  std::string content;
  std::string linkname;
  uint32_t mode = 0644;
  int64_t declared = -1;  // the size a folder or link claims, when set
};

std::string TarOf(const std::vector<Item>& items) {
  base::StringSink sink;
  TarWriter w(sink);
  for (const Item& i : items) {
    TarHeader h{.name = i.name, .type = i.type, .mode = i.mode, .linkname = i.linkname};
    bool content = i.type == EntryType::kRegular || i.type == EntryType::kOldRegular ||
                   i.type == EntryType::kContiguous;
    if (content) h.size = static_cast<int64_t>(i.content.size());
    if (i.declared >= 0) h.declared_size = i.declared;
    EXPECT_TRUE(w.WriteHeader(h)) << i.name;
    if (content) {
      EXPECT_TRUE(w.Write(i.content)) << i.name;
    }
  }
  EXPECT_TRUE(w.Close());
  return sink.data();
}

// Every path below `dir`, folders marked with a final "/", links with "->".
std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      rel += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  base::Status Run(const std::vector<Item>& items, const ExtractPolicy& policy = {}) {
    base::StringSource in(TarOf(items));
    return ExtractTo(ctx_, in, dest_, policy);
  }
  std::string Message(const std::vector<Item>& items, const ExtractPolicy& policy = {}) {
    auto st = Run(items, policy);
    return st ? std::string() : st.error().message();
  }

  base::ContextPtr ctx_ptr_ = base::Context::Background();
  const base::Context& ctx_ = *ctx_ptr_;
  kelto::testing::TempHome tmp_;
  std::string dest_ = tmp_.Join("dest");
};

TEST_F(ExtractTest, RefusesWhatThePolicyRefuses) {
  const Item file{.name = "a/f", .content = "x"};
  struct Case {
    std::string what;
    std::vector<Item> items;
    ExtractPolicy policy;
    std::string want;
  } cases[] = {
      {"absolute",
       {{.name = "/etc/x", .content = "x"}},
       {},
       "archive entry \"/etc/x\" has an unsafe path"},
      {"backslash",
       {{.name = "a\\b", .content = "x"}},
       {.refuse_backslash = true},
       "archive entry \"a\\\\b\" has an unsafe path"},
      {"climbs",
       {{.name = "a/../../x", .content = "x"}},
       {},
       "archive entry \"a/../../x\" leaves the archive"},
      {"the folder itself",
       {{.name = "./", .type = EntryType::kDirectory}},
       {},
       "archive entry \"./\" leaves the archive"},
      {"twice", {file, {.name = "a//f", .content = "y"}}, {}, "archive lists a/f twice"},
      {"too many",
       {file, {.name = "b"}, {.name = "c"}},
       {.max_entries = 2},
       "archive has too many entries"},
      {"files too large",
       {{.name = "a", .content = "12345"}, {.name = "b", .content = "123456"}},
       {.max_bytes = 10},
       "archive expands past its limit"},
      {"declared too large",
       {{.name = "d", .type = EntryType::kDirectory, .declared = 11}},
       {.max_bytes = 10, .count = ExtractPolicy::Count::kDeclared},
       "archive expands past its limit"},
      {"symbolic link",
       {{.name = "l", .type = EntryType::kSymlink, .linkname = "a"}},
       {},
       "archive entry \"l\" is a link or special file"},
      {"hard link",
       {file, {.name = "h", .type = EntryType::kHardLink, .linkname = "a/f"}},
       {.links = ExtractPolicy::Links::kInside},
       "archive entry \"h\" is a link or special file"},
      {"device",
       {{.name = "tty", .type = EntryType::kCharDevice}},
       {},
       "archive entry \"tty\" is a link or special file"},
      {"contiguous under ustar",
       {{.name = "c", .type = EntryType::kContiguous, .content = "x"}},
       {.regular = ExtractPolicy::Regular::kUstar},
       "archive entry \"c\" is a link or special file"},
      {"old regular under strict",
       {{.name = "o", .type = EntryType::kOldRegular, .content = "x"}},
       {.regular = ExtractPolicy::Regular::kStrict},
       "archive entry \"o\" is a link or special file"},
      {"link leaves",
       {{.name = "a/l", .type = EntryType::kSymlink, .linkname = "../../x"}},
       {.links = ExtractPolicy::Links::kInside},
       "archive link \"a/l\" leaves the archive"},
      {"a pax global header",
       {{.name = "pax_global_header", .type = static_cast<EntryType>('g')}, file},
       {.globals = ExtractPolicy::Globals::kSpecial},
       "archive entry \"pax_global_header\" is a link or special file"},
      {"link to an absolute path",
       {{.name = "l", .type = EntryType::kSymlink, .linkname = "/etc"}},
       {.links = ExtractPolicy::Links::kInside},
       "archive link \"l\" leaves the archive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(c.items, c.policy), c.want) << c.what;
    EXPECT_FALSE(base::Exists(tmp_.Join("x"))) << c.what;
    ASSERT_TRUE(base::RemoveAll(dest_));
  }
}

TEST_F(ExtractTest, GlobalHeadersArePassedOverUnlessAsked) {
  ASSERT_TRUE(Run({{.name = "pax_global_header", .type = static_cast<EntryType>('g')},
                   {.name = "f", .content = "x"}},
                  {.max_entries = 2}));
  EXPECT_THAT(TreeOf(dest_), ElementsAre("f"));
}

TEST_F(ExtractTest, ExtendedHeadersCountAsEntries) {
  // A chain of headers in front of one file is refused as too many entries
  // before the chain is read to its end, and goes through `describe`.
  ExtractPolicy policy{.max_entries = 100};
  std::vector<Refusal> seen;
  policy.describe = [&](const Problem& p) {
    seen.push_back(p.kind);
    return Describe(p);
  };
  base::StringSource in(kelto::testing::PaxChainTar(101, 100, "f", kelto::testing::Gzip::kNo));
  auto st = ExtractTo(ctx_, in, dest_, policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive has too many entries");
  EXPECT_THAT(seen, ElementsAre(Refusal::kTooManyEntries));
  EXPECT_THAT(TreeOf(dest_), ::testing::IsEmpty());
}

TEST_F(ExtractTest, AnEntryCutShortIsTruncated) {
  std::string tar =
      TarOf({{.name = "a", .content = "x"}, {.name = "big", .content = std::string(2000, 'b')}});
  base::StringSource in(tar.substr(0, 512 * 3 + 1000));
  auto st = ExtractTo(ctx_, in, dest_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive entry \"big\" is truncated");
}

TEST_F(ExtractTest, SkipsWhatThePolicySkips) {
  ExtractPolicy policy{.special = ExtractPolicy::Special::kSkip,
                       .root = ExtractPolicy::Root::kSkip};
  ASSERT_TRUE(Run({{.name = "./", .type = EntryType::kDirectory},
                   {.name = "d", .type = EntryType::kDirectory},
                   {.name = "d/sym", .type = EntryType::kSymlink, .linkname = "/etc/passwd"},
                   {.name = "hard", .type = EntryType::kHardLink, .linkname = "/etc/passwd"},
                   {.name = "pipe", .type = EntryType::kFifo},
                   {.name = "old/", .type = EntryType::kOldRegular},
                   {.name = "d/f", .content = "data"}},
                  policy));
  EXPECT_THAT(TreeOf(dest_), ElementsAre("d/", "d/f", "old/"));
}

TEST_F(ExtractTest, ModesFollowThePolicy) {
  std::vector<Item> items = {{.name = "x", .content = "#!", .mode = 0750},
                             {.name = "r", .content = "r", .mode = 0666},
                             {.name = "z", .content = "z", .mode = 0}};
  struct Case {
    ExtractPolicy::Modes modes;
    uint32_t x, r, z;
  } cases[] = {
      {ExtractPolicy::Modes::kArchived, 0750, 0644, 0},  // the umask takes 022
      {ExtractPolicy::Modes::kNoWrite, 0750, 0644, 0644},
      {ExtractPolicy::Modes::kExecutable, 0755, 0644, 0644},
  };
  mode_t old = ::umask(022);
  for (const Case& c : cases) {
    ASSERT_TRUE(Run(items, {.modes = c.modes}));
    EXPECT_EQ(base::Stat(dest_ + "/x")->mode & 0777, c.x);
    EXPECT_EQ(base::Stat(dest_ + "/r")->mode & 0777, c.r);
    EXPECT_EQ(base::Stat(dest_ + "/z")->mode & 0777, c.z);
    ASSERT_TRUE(base::RemoveAll(dest_));
  }
  ::umask(old);
}

TEST_F(ExtractTest, ReplacesEntriesListedAgainWhenAsked) {
  ExtractPolicy policy{.links = ExtractPolicy::Links::kInside,
                       .duplicates = ExtractPolicy::Duplicates::kReplace};
  ASSERT_TRUE(Run({{.name = "bin/tool", .content = "one"},
                   {.name = "bin/lib.so.1", .content = "lib"},
                   {.name = "bin/lib.so", .type = EntryType::kSymlink, .linkname = "lib.so.1"},
                   {.name = "bin/tool", .content = "two"},
                   {.name = "bin/lib.so", .type = EntryType::kSymlink, .linkname = "tool"}},
                  policy));
  EXPECT_EQ(kelto::testing::ReadTestFile(dest_ + "/bin/tool"), "two");
  EXPECT_THAT(TreeOf(dest_), ElementsAre("bin/", "bin/lib.so -> tool", "bin/lib.so.1", "bin/tool"));
  // Again over what is there: the same tree.
  ASSERT_TRUE(Run({{.name = "bin/tool", .content = "three"},
                   {.name = "bin/lib.so", .type = EntryType::kSymlink, .linkname = "lib.so.1"}},
                  policy));
  EXPECT_EQ(kelto::testing::ReadTestFile(dest_ + "/bin/lib.so"), "lib");
}

TEST_F(ExtractTest, NothingLandsOutsideThroughALinkAlreadyThere) {
  // A link planted in the folder beforehand, leading out of it.
  std::string outside = tmp_.Join("outside");
  ASSERT_TRUE(base::MakeDirs(outside, 0755));
  ASSERT_TRUE(base::MakeDirs(dest_, 0755));
  ASSERT_TRUE(base::Symlink(outside, dest_ + "/out"));
  for (auto links : {ExtractPolicy::Links::kSpecial, ExtractPolicy::Links::kInside}) {
    auto st = Run({{.name = "out/planted", .content = "x"}}, {.links = links});
    EXPECT_FALSE(st);
    st = Run({{.name = "out/sub", .type = EntryType::kDirectory}}, {.links = links});
    EXPECT_FALSE(st);
  }
  EXPECT_THAT(TreeOf(outside), ::testing::IsEmpty());

  // Links the archive makes are followed while they stay inside.
  ASSERT_TRUE(base::RemoveAll(dest_));
  auto st = Run({{.name = "a", .type = EntryType::kDirectory},
                 {.name = "a/up", .type = EntryType::kSymlink, .linkname = "."},
                 {.name = "a/up/f", .content = "inside"}},
                {.links = ExtractPolicy::Links::kInside});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(kelto::testing::ReadTestFile(dest_ + "/a/f"), "inside");
}

TEST_F(ExtractTest, HashesAndReportsEachFile) {
  std::vector<MadeFile> made;
  ExtractPolicy policy{.hash = ExtractPolicy::Hash::kYes};
  policy.on_file = [&](const MadeFile& f) -> base::Status {
    made.push_back(f);
    if (f.rel == "stop") return base::Fail("stopped here");
    return {};
  };
  EXPECT_EQ(Message({{.name = "./a", .content = "abc"},
                     {.name = "stop", .content = ""},
                     {.name = "never", .content = "x"}},
                    policy),
            "stopped here");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].rel, "a");
  EXPECT_EQ(made[0].size, 3);
  ASSERT_TRUE(made[0].digest);
  EXPECT_EQ(made[0].digest->hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(base::Exists(dest_ + "/never"));
}

TEST_F(ExtractTest, ReadErrorsGoThroughDescribe) {
  std::string tar = TarOf({{.name = "a", .content = std::string(600, 'a')}});
  ExtractPolicy policy;
  policy.describe = [](const Problem& p) {
    if (p.kind == Refusal::kRead) return base::Error("archive is corrupt: " + p.cause->message());
    return Describe(p);
  };
  base::StringSource cut(tar.substr(0, 100));
  auto st = ExtractTo(ctx_, cut, dest_, policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive is corrupt: unexpected EOF");
}

}  // namespace
}  // namespace kelto::archive
