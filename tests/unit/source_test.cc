// The source layer: what it holds, in what order, with which facts, and
// that the same tree always gives the same bytes.

#include "unit/source.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"
#include "unit_testing.h"

namespace kelto::unit {
namespace {

using archive::EntryType;
using ::testing::HasSubstr;
using testing::MustRun;
using testing::ReadTarGz;

// Each case pairs a path with whether IsIgnored should leave it out. Matching is by whole path
// component, so "venv" and "a/node_modules" are dropped while "my-venv" and "node_modules2" stay.
// Backslashes count as separators. Any component ending in ".klv" is dropped, file or folder, but
// "notes.klv.txt" and a bare "klv" are kept, and so is the empty path.
TEST(IsIgnored, LeavesOutBulkyAndPrivateFolders) {
  const std::pair<const char*, bool> cases[] = {
      {".git", true},
      {".git/config", true},
      {"a/node_modules/x.js", true},
      {"a\\node_modules\\x.js", true},
      {"src/__pycache__/m.pyc", true},
      {"venv/bin/python", true},
      {".venv", true},
      {"docs/.DS_Store", true},
      {".keltovan/state", true},
      {"out.klv", true},
      {".klv", true},
      {"old.klv/guide.md", true},
      {"docs/guide.md", false},
      {"klv", false},
      {"notes.klv.txt", false},
      {"git/x", false},
      {"my-venv/x", false},
      {"node_modules2/x", false},
      {"", false},
  };
  // The path is streamed into the failure message so a failing case names itself.
  for (auto [path, want] : cases) EXPECT_EQ(IsIgnored(path), want) << path;
}

// Each test gets its own temporary home, and every path handed to the helpers is relative to it.
class SourceLayer : public ::testing::Test {
 protected:
  std::string Dir(const std::string& rel = "") const { return base::JoinPath(home_.path(), rel); }
  // The mode is set with chmod after writing, so the modes the archive is expected to record do
  // not depend on the process umask.
  void File(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    kelto::testing::WriteTestFile(Dir(rel), data);
    ASSERT_EQ(::chmod(Dir(rel).c_str(), mode), 0);
  }
  // Packs with a background context that is never cancelled. A failure is an EXPECT rather than an
  // ASSERT because this function returns a value, so the caller still gets whatever bytes were
  // written.
  std::string Pack(const std::string& dir) {
    base::StringSink out;
    auto st = WriteSourceLayer(*base::Context::Background(), dir, out);
    EXPECT_TRUE(st) << st.error().message();
    return out.data();
  }

  kelto::testing::TempHome home_;
};

TEST_F(SourceLayer, WalkOrderKindsAndFixedFacts) {
  // The name is 2 + 150 + 4 = 156 characters, past the 100-byte name field of a classic tar
  // header, so it only round-trips through the writer's long-name handling.
  std::string long_name = "d/" + std::string(150, 'x') + ".txt";
  File("u/kelto.yaml", "name: x\n");
  File("u/b/z.txt", "z");
  File("u/b/a.txt", "a", 0600);
  ASSERT_EQ(::chmod(Dir("u/b").c_str(), 0750), 0);
  // 04755 includes the setuid bit, and the expected entry keeps it.
  File("u/a.sh", "echo hi\n", 04755);
  File("u/new\nline.txt", "nl");
  File("u/keep.klv.txt", "k");
  File("u/" + long_name, "long");
  File("u/\xc3\x9c.md", "u");
  std::filesystem::create_directories(Dir("u/empty"));
  ASSERT_EQ(::chmod(Dir("u/empty").c_str(), 0755), 0);
  // The two links point to an absolute path and out of the tree. Both are expected as link entries
  // with mode 0777 and an empty link name, and nothing from the outside folder appears in the
  // layer.
  std::filesystem::create_symlink("/etc", Dir("u/link-etc"));
  File("outside/secret.txt", "secret");
  std::filesystem::create_symlink("../outside", Dir("u/link-up"));
  // A FIFO is packed as a kFifo entry that keeps its 0640 mode.
  ASSERT_EQ(::mkfifo(Dir("u/pipe").c_str(), 0640), 0);
  // Left out, with everything below them.
  File("u/.git/config", "[core]");
  File("u/node_modules/x/y.js", "js");
  File("u/sub/__pycache__/m.pyc", "pyc");
  File("u/venv/bin/python", "py");
  File("u/.venv/x", "x");
  File("u/.DS_Store", "ds");
  File("u/.keltovan/state", "s");
  File("u/export.klv", "klv");
  File("u/dir.klv/inner.txt", "in");
  // The sub and d folders were created implicitly by File; fixing their modes makes the expected
  // 0755 certain. sub itself stays in the layer even though its __pycache__ child is left out.
  ASSERT_EQ(::chmod(Dir("u/sub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Dir("u/d").c_str(), 0755), 0);

  std::string layer = Pack(Dir("u"));
  // gzip: no name, no comment, no extra field, no time, OS unknown.
  ASSERT_GE(layer.size(), 10u);
  EXPECT_EQ(layer.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  struct Want {
    std::string name;
    EntryType type;
    uint32_t mode;
    std::string content;
  };
  // Entries are in bytewise order of relative path, with each folder just before its contents. So
  // "d" precedes the long name under it, "new\nline.txt" follows "link-up", and the name whose
  // first byte is above 0x7f comes after "sub".
  const Want want[] = {
      {"a.sh", EntryType::kRegular, 04755, "echo hi\n"},
      {"b", EntryType::kDirectory, 0750, ""},
      {"b/a.txt", EntryType::kRegular, 0600, "a"},
      {"b/z.txt", EntryType::kRegular, 0644, "z"},
      {"d", EntryType::kDirectory, 0755, ""},
      {long_name, EntryType::kRegular, 0644, "long"},
      {"empty", EntryType::kDirectory, 0755, ""},
      {"keep.klv.txt", EntryType::kRegular, 0644, "k"},
      {"kelto.yaml", EntryType::kRegular, 0644, "name: x\n"},
      {"link-etc", EntryType::kSymlink, 0777, ""},
      {"link-up", EntryType::kSymlink, 0777, ""},
      {"new\nline.txt", EntryType::kRegular, 0644, "nl"},
      {"pipe", EntryType::kFifo, 0640, ""},
      {"sub", EntryType::kDirectory, 0755, ""},
      {"\xc3\x9c.md", EntryType::kRegular, 0644, "u"},
  };
  // Every entry must carry zero uid, gid and mtime and empty owner names, so the layer does not
  // record who made the tree or when.
  auto got = ReadTarGz(layer);
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    SCOPED_TRACE(base::Quote(want[i].name));
    EXPECT_EQ(g.name, want[i].name);
    EXPECT_EQ(g.type, want[i].type);
    EXPECT_EQ(g.mode, want[i].mode);
    EXPECT_EQ(g.content, want[i].content);
    // The size must equal the content length, so folders, links and the FIFO have size 0.
    EXPECT_EQ(g.size, static_cast<int64_t>(want[i].content.size()));
    EXPECT_EQ(g.linkname, "");
    EXPECT_EQ(g.uid, 0);
    EXPECT_EQ(g.gid, 0);
    EXPECT_EQ(g.uname, "");
    EXPECT_EQ(g.gname, "");
    EXPECT_EQ(g.mtime, 0);
  }
}

// Checks the stream as the system gzip decompresses it. That is 3 bytes of content padded to one
// block, plus its header, plus two zero blocks: 4 × 512 = 2048 bytes.
TEST_F(SourceLayer, EndsWithTwoZeroBlocksAndNothingMore) {
  File("u/a.txt", "abc");
  std::string layer = Pack(Dir("u"));
  std::string path = Dir("layer.gz");
  kelto::testing::WriteTestFile(path, layer);
  // One header, one content block, the end marker, read by gzip itself.
  std::string tar = MustRun({"gzip", "-dc", path});
  ASSERT_EQ(tar.size(), 4u * 512);
  // Everything from byte 1024 onward is the two-block end marker.
  EXPECT_EQ(tar.substr(2 * 512), std::string(2 * 512, '\0'));
}

TEST_F(SourceLayer, SameBytesWhateverTimesOwnersAndCreationOrder) {
  const std::pair<std::string, std::string> files[] = {
      {"kelto.yaml", "name: x\n"},     {"prompts/a.md", "A"}, {"prompts/b.md", "B"},
      {"tools/run.sh", "#!/bin/sh\n"}, {"z/y/x.txt", "deep"},
  };
  // Tree one is created in the listed order with default modes.
  for (const auto& [rel, data] : files) File("one/" + rel, data);
  // The second tree is made in the opposite order and then given other
  // times and, where we may, other owners.
  for (auto it = std::rbegin(files); it != std::rend(files); ++it)
    File("two/" + it->first, it->second);
  // touch -h changes the times of links themselves too, and "+" passes many paths to one touch
  // run.
  MustRun({"find", Dir("two"), "-exec", "touch", "-h", "-d", "2031-05-05 10:00", "{}", "+"});
  // Changing owners needs root, so elsewhere only the times and the creation order differ.
  if (::geteuid() == 0) MustRun({"chown", "-R", "1234:1234", Dir("two")});
  // And a copy that keeps everything of the first.
  MustRun({"cp", "-a", Dir("one"), Dir("three")});

  std::string one = Pack(Dir("one"));
  EXPECT_EQ(Pack(Dir("two")), one);
  EXPECT_EQ(Pack(Dir("three")), one);
  // Packing the same tree again must also give identical bytes.
  EXPECT_EQ(Pack(Dir("one")), one);
}

// Folders are created in reverse order and files in a scrambled order. f * 7 % 100 visits each of
// 0..99 once because 7 and 100 share no factor; for example, f = 15 gives 5.
TEST_F(SourceLayer, TenThousandFilesInWalkOrder) {
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      File(fmt::format("big/{:02}/{:03}.txt", 99 - d, f * 7 % 100), std::to_string(d * 100 + f));
    }
  }
  auto got = ReadTarGz(Pack(Dir("big")));
  // 100 folder entries plus 10,000 files give 100 × 101 = 10,100 entries.
  ASSERT_EQ(got.size(), 100u * 101);
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Folder "00" comes first, then its 100 files, so folder "01" is entry 1 + 100 = 101.
  EXPECT_EQ(names[0], "00");
  EXPECT_EQ(names[1], "00/000.txt");
  EXPECT_EQ(names[101], "01");
}

// Binds a Unix socket inside the tree; packing must fail and name the socket's full path.
TEST_F(SourceLayer, RefusesASocket) {
  File("u/kelto.yaml", "x");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = Dir("u/sock");
  // sun_path has a fixed size, and the path must leave room for the terminating zero, which the
  // zero-initialised addr already holds.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  base::StringSink out;
  auto st = WriteSourceLayer(*base::Context::Background(), Dir("u"), out);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), path + ": a socket cannot be packed");
}

// The context is cancelled before the call, so no walk happens and the error is the context's own.
TEST_F(SourceLayer, StopsWhenCancelled) {
  File("u/kelto.yaml", "x");
  auto ctx = base::Context::Background()->WithCancel();
  ctx->Cancel();
  base::StringSink out;
  auto st = WriteSourceLayer(*ctx, Dir("u"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

// HasSubstr is used because the message begins with the folder's full path, which ends in "nope".
TEST_F(SourceLayer, MissingFolder) {
  base::StringSink out;
  auto st = WriteSourceLayer(*base::Context::Background(), Dir("nope"), out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("nope: no such file or directory"));
}

}  // namespace
}  // namespace kelto::unit
