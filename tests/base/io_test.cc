/*
 * Tests for the base I/O layer: digest parsing, copying between sources and sinks under a context,
 * sinks that tee, cap or keep a tail, file sources that skip and rewind, atomic and output files
 * that land only once committed, stat helpers, and bounded whole-file reads. Tests that write
 * files do so under a testing::TempHome, so a directory listing can show that no temporary file is
 * left behind. Pipes made with ::pipe serve as inputs and outputs that have no size and cannot
 * seek. Failures are checked by their exact message and, where given, by their Code.
 */
#include "base/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sixty-four lower-case hex digits, the length of a sha256 hex form; the tests cut, extend or
// upper-case it to build near misses.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Digest, ParseAcceptsOnlyTheFullLowerCaseForm) {
  // The full form round-trips through str(); hex() drops the "sha256:" prefix, and Short() is the
  // first 12 hex digits.
  auto d = Digest::Parse("sha256:" + kHex);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->str(), "sha256:" + kHex);
  EXPECT_EQ(d->hex(), kHex);
  EXPECT_EQ(d->Short(), "0123456789ab");

  // Two upper-case digits in otherwise valid hex must make the whole digest invalid.
  std::string upper = kHex;
  upper[0] = 'A';
  upper[10] = 'B';
  // Each input breaks one rule: path text after the prefix, upper case, 63 or 65 digits, another
  // algorithm, an upper-case prefix, no prefix, no digits, nothing at all, or a slash as the last
  // digit.
  for (const std::string& bad : std::vector<std::string>{
           "sha256:../x",
           "sha256:../../../../etc/passwd" + std::string(38, 'a'),
           "sha256:" + upper,
           "sha256:" + kHex.substr(1),
           "sha256:" + kHex + "0",
           "sha512:" + kHex,
           "SHA256:" + kHex,
           kHex,
           "sha256:",
           "",
           "sha256:" + kHex.substr(0, 63) + "/",
       }) {
    auto r = Digest::Parse(bad);
    ASSERT_FALSE(r) << bad;
    // The rejection quotes the input with Quote and carries Code::kInvalid, and Valid must agree
    // with Parse on every input.
    EXPECT_EQ(r.error().message(), "invalid digest " + Quote(bad));
    EXPECT_TRUE(r.error().Is(Code::kInvalid));
    EXPECT_FALSE(Digest::Valid(bad)) << bad;
  }
}

TEST(Digest, PinsMayLeaveOutThePrefix) {
  // A pin may be bare hex and then parses to the same digest as the prefixed form, but path text
  // and a doubled prefix are still refused.
  EXPECT_EQ(*Digest::ParsePin(kHex), *Digest::Parse("sha256:" + kHex));
  EXPECT_EQ(*Digest::ParsePin("sha256:" + kHex), *Digest::Parse("sha256:" + kHex));
  EXPECT_FALSE(Digest::ParsePin("../" + kHex.substr(3)));
  EXPECT_FALSE(Digest::ParsePin("sha256:sha256:" + kHex));
}

TEST(Io, CopyStopsOnceTheContextIsDone) {
  // Three MiB of input; Copy returns the number of bytes it moved.
  StringSource in(std::string(3 << 20, 'x'));
  StringSink out;
  Context ctx;
  EXPECT_EQ(*Copy(ctx, in, out), 3u << 20);
  // Rewinding gives the second copy something to read, so the empty sink shows that the cancelled
  // context stopped it before the first byte.
  ASSERT_TRUE(in.Rewind());
  ctx.Cancel();
  StringSink none;
  auto r = Copy(ctx, in, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_THAT(none.data(), IsEmpty());
}

TEST(Io, TeeWritesBothInOrder) {
  StringSink a, b;
  // Each write goes to both sinks, and Close is passed on to them.
  TeeSink tee(a, b);
  ASSERT_TRUE(tee.Write("one "));
  ASSERT_TRUE(tee.Write("two"));
  ASSERT_TRUE(tee.Close());
  EXPECT_EQ(a.data(), "one two");
  EXPECT_EQ(b.data(), "one two");
}

// Writes in pieces against a limit of 5: what passes on, what is dropped or
// refused, and the first write that fails.
TEST(Io, LimitedSinkDropsOrRefusesPastItsLimit) {
  // One row per scenario: the writes in order, whether the limit refuses or silently drops, what
  // reaches the sink, how many bytes were dropped, and which write failed first.
  struct Case {
    std::vector<std::string> writes;
    bool refuse;
    std::string passed;
    uint64_t dropped;
    int first_failure;  // index of the first failing write, -1 for none
  };
  // Trace of the second row: "abc" passes (3 of 5), "def" has room for "de" while "f" is dropped
  // and the write fails, and "g" is dropped too, giving 2 dropped and a first failure at index 1.
  // In drop mode the same bytes pass but no write fails. An empty write costs nothing.
  const Case cases[] = {
      {{"abc", "de"}, true, "abcde", 0, -1},       {{"abc", "def", "g"}, true, "abcde", 2, 1},
      {{"abcdefgh"}, true, "abcde", 3, 0},         {{"abc", "def", "g"}, false, "abcde", 2, -1},
      {{"", "abcde", "x"}, false, "abcde", 1, -1},
  };
  for (const Case& c : cases) {
    StringSink out;
    // optional so that either constructor can be chosen at run time with emplace.
    std::optional<LimitedSink> limited;
    if (c.refuse) {
      limited.emplace(out, 5, Error("too much", Code::kInvalid));
    } else {
      limited.emplace(out, 5, LimitedSink::PastLimit::kDrop);
    }
    int first_failure = -1;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      Status st = limited->Write(c.writes[i]);
      if (!st && first_failure < 0) {
        first_failure = static_cast<int>(i);
        EXPECT_EQ(st.error().message(), "too much");
        EXPECT_TRUE(st.error().Is(Code::kInvalid));
      }
    }
    // Label for failure output, such as "abc|def|g refused".
    const std::string name = Join(c.writes, "|") + (c.refuse ? " refused" : " dropped");
    EXPECT_EQ(out.data(), c.passed) << name;
    EXPECT_EQ(limited->written(), c.passed.size()) << name;
    EXPECT_EQ(limited->dropped(), c.dropped) << name;
    // over() is expected to be true exactly when at least one byte was dropped.
    EXPECT_EQ(limited->over(), c.dropped > 0) << name;
    EXPECT_EQ(first_failure, c.first_failure) << name;
  }
}

TEST(Io, TailSinkKeepsTheLastBytes) {
  struct Case {
    size_t keep;
    std::vector<std::string> writes;
    std::string tail;
  };
  // For keep 4 and writes "abc", "defgh", "ij", the stream is "abcdefghij" and the tail is "ghij";
  // with keep 0 nothing is kept, yet total() still counts every byte.
  const Case cases[] = {
      {4, {}, ""},
      {4, {"ab"}, "ab"},
      {4, {"ab", "cd"}, "abcd"},
      {4, {"ab", "cd", "e"}, "bcde"},
      {4, {"abc", "defgh", "ij"}, "ghij"},
      {4, {"abcdefghij"}, "ghij"},
      {4, {"a", "b", "c", "d", "e", "f", "g"}, "defg"},
      {0, {"abc"}, ""},
  };
  for (const Case& c : cases) {
    TailSink tail(c.keep);
    uint64_t total = 0;
    for (const auto& w : c.writes) {
      ASSERT_TRUE(tail.Write(w));
      total += w.size();
    }
    EXPECT_EQ(tail.Text(), c.tail) << Join(c.writes, "|") << " keep " << c.keep;
    // total() counts all bytes written, including those the tail no longer holds.
    EXPECT_EQ(tail.total(), total);
  }
}

TEST(Io, FileSourceSkipsAndRewinds) {
  testing::TempHome home;
  std::string path = home.Join("f");
  testing::WriteTestFile(path, "0123456789");
  auto in = FileSource::Open(path);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Size(), 10u);
  // Skip returns what it actually skipped: after skipping 4 and reading 3 the position is 7, so
  // Skip(100) gets only 3, and a read at the end returns 0.
  EXPECT_EQ(*in->Skip(4), 4u);
  char buf[4];
  ASSERT_EQ(*ReadFull(*in, buf, 3), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "456");
  EXPECT_EQ(*in->Skip(100), 3u);  // only what is left
  EXPECT_EQ(*in->Read(buf, sizeof buf), 0u);
  ASSERT_TRUE(in->Rewind());
  ASSERT_EQ(*ReadFull(*in, buf, 2), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "01");

  // A pipe has no size; skipping reads, rewinding fails with the cause.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  ::close(fds[1]);
  // The name given here shows up in error messages; the test closes this descriptor itself, unlike
  // the Adopt case further down.
  FileSource pipe = FileSource::Borrow(fds[0], "the pipe");
  EXPECT_FALSE(pipe.Size());
  // A pipe reports no size, yet Skip still moves past two bytes by reading them.
  EXPECT_EQ(*pipe.Skip(2), 2u);
  ASSERT_EQ(*ReadFull(pipe, buf, 4), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "cdef");
  auto rewound = pipe.Rewind();
  ASSERT_FALSE(rewound);
  // The message has the form "seek <name>: <system error text>".
  EXPECT_EQ(rewound.error().message(), "seek the pipe: illegal seek");
  ::close(fds[0]);
}

TEST(Io, AtomicFileLandsOnlyWhenCommitted) {
  testing::TempHome home;
  std::string path = home.Join("out.json");
  {
    // Writes go to a temporary file beside the target path, and the target does not exist until a
    // commit.
    AtomicFile f(path, 0640);
    ASSERT_TRUE(f.Write("half"));
    EXPECT_TRUE(Exists(f.temp_path()));
    EXPECT_FALSE(Exists(path));
  }
  // The writer was dropped without a commit, and its temporary file went with it.
  EXPECT_THAT(*ReadDirNames(home.path()), IsEmpty()) << "the temporary goes with the writer";

  AtomicFile f(path, 0640);
  ASSERT_TRUE(f.Write("whole"));
  // The target gets the mode that was asked for, and after the commit no further write is
  // accepted.
  ASSERT_TRUE(f.Close());  // closing a Sink commits it
  EXPECT_EQ(testing::ReadTestFile(path), "whole");
  EXPECT_EQ(Stat(path)->mode, 0640u);
  EXPECT_FALSE(f.Write("more")) << "nothing is written after the commit";
  EXPECT_THAT(*ReadDirNames(home.path()), ElementsAre("out.json"));
}

TEST(Io, AtomicFileCommitAsNamesAtTheEnd) {
  testing::TempHome home;
  // Made with a folder and a name prefix but no final path, so a plain Commit fails until CommitAs
  // names one.
  auto f = AtomicFile::InFolder(home.path(), ".part-", 0600);
  ASSERT_TRUE(f.Write("data"));
  EXPECT_TRUE(BasePath(f.temp_path()).starts_with(".part-"));
  EXPECT_FALSE(f.Commit()) << "no final name was given";
  testing::WriteTestFile(home.Join("taken"), "old");

  // Replace::kNo never overwrites: the writer may try the next name.
  auto taken = f.CommitAs(home.Join("taken"), Replace::kNo);
  // The refusal carries kExists and leaves the old file as it was, and the same writer can still
  // commit to a free name.
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(Code::kExists));
  EXPECT_EQ(testing::ReadTestFile(home.Join("taken")), "old");
  ASSERT_TRUE(f.CommitAs(home.Join("free"), Replace::kNo));
  EXPECT_EQ(testing::ReadTestFile(home.Join("free")), "data");
  EXPECT_THAT(*ReadDirNames(home.path()), ElementsAre("free", "taken"));
}

TEST(Io, AtomicFileWrittenBehindReadsWhole) {
  testing::TempHome home;
  // More than one stretch that starts going to disk while the rest is
  // written, moved once it has been.
  std::string want;
  // Over 20 MiB of numbered lines, written in 1 MiB pieces, so any lost or reordered piece changes
  // the content.
  for (int i = 0; want.size() < (size_t{20} << 20); ++i) want += std::to_string(i) + '\n';
  AtomicFile f(home.Join("big"), 0600);
  // Write-behind is turned on before the move, so the moved-to writer must carry that state.
  f.WriteBehind();
  AtomicFile moved(std::move(f));
  for (size_t at = 0; at < want.size(); at += 1 << 20) {
    ASSERT_TRUE(moved.Write(std::string_view(want).substr(at, 1 << 20)));
  }
  ASSERT_TRUE(moved.Commit(Sync::kYes));
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print both 20 MiB strings.
  EXPECT_TRUE(testing::ReadTestFile(home.Join("big")) == want);
}

TEST(Io, AtomicFileCopiesTheRestOfAFileOrAPipe) {
  testing::TempHome home;
  std::string big(3 << 20, 'w');
  // Every 4099th byte is set from its index, so a copy from a wrong offset shows up in the
  // compare.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  testing::WriteTestFile(home.Join("weights"), big);

  // A file, from where it was read up to.
  auto in = FileSource::OpenRegular(home.Join("weights"));
  ASSERT_TRUE(in);
  ASSERT_EQ(*in->Skip(5), 5u);
  AtomicFile out(home.Join("copy"), 0644);
  ASSERT_TRUE(out.Write("head:"));
  // CopyFrom starts at the source's current offset: 5 bytes were skipped, so it returns the size
  // minus 5, appended after "head:".
  auto n = out.CopyFrom(*Context::Background(), *in);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, big.size() - 5);
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(testing::ReadTestFile(home.Join("copy")), "head:" + big.substr(5));

  // A pipe, which the kernel cannot copy from, goes through a buffer.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  // Adopt takes a UniqueFd, so this source owns the descriptor and the test never closes it.
  FileSource pipe = FileSource::Adopt(UniqueFd(fds[0]), "pipe");
  AtomicFile piped(home.Join("piped"), 0644);
  EXPECT_EQ(*piped.CopyFrom(*Context::Background(), pipe), 5u);
  ASSERT_TRUE(piped.Commit());
  EXPECT_EQ(testing::ReadTestFile(home.Join("piped")), "piped");
}

TEST(Io, OutputFileReplacesOnlyPlainFilesAndWritesThroughLinks) {
  testing::TempHome home;
  // Open, write and commit in one step; the OutputFile is returned so that written() can be
  // checked.
  auto write = [](const std::string& path, std::string_view data) -> Result<OutputFile> {
    KELTO_TRY_ASSIGN(OutputFile out, OutputFile::Open(path, 0640));
    KELTO_TRY(out.Write(data));
    KELTO_TRY(out.Commit());
    return out;
  };

  // A plain file is replaced only by a whole new one.
  testing::WriteTestFile(home.Join("plain"), "old");
  {
    auto out = OutputFile::Open(home.Join("plain"), 0640);
    ASSERT_TRUE(out) << out.error().message();
    // A plain file is not streamed: writes go aside, and the old content stays until the commit.
    EXPECT_FALSE(out->streamed());
    ASSERT_TRUE(out->Write("half"));
    EXPECT_EQ(testing::ReadTestFile(home.Join("plain")), "old");
  }
  EXPECT_THAT(*ReadDirNames(home.path()), ElementsAre("plain")) << "an abandoned write leaves "
                                                                   "nothing";
  ASSERT_TRUE(write(home.Join("plain"), "new"));
  EXPECT_EQ(testing::ReadTestFile(home.Join("plain")), "new");
  EXPECT_EQ(Stat(home.Join("plain"))->mode, 0640u);

  // Links, a chain of them and one that leads nowhere yet, are written
  // through to the file they lead to, which gets the output beside it.
  ASSERT_TRUE(MakeDirs(home.Join("sub"), 0755));
  testing::WriteTestFile(home.Join("file"), "old");
  ASSERT_EQ(::symlink("../file", home.Join("sub/second").c_str()), 0);
  ASSERT_EQ(::symlink("sub/second", home.Join("first").c_str()), 0);
  ASSERT_EQ(::symlink("made", home.Join("dangling").c_str()), 0);
  auto chained = write(home.Join("first"), "through two links");
  ASSERT_TRUE(chained) << chained.error().message();
  // Seventeen is the length of "through two links".
  EXPECT_EQ(chained->written(), 17u);
  EXPECT_EQ(testing::ReadTestFile(home.Join("file")), "through two links");
  ASSERT_TRUE(write(home.Join("dangling"), "made"));
  EXPECT_EQ(testing::ReadTestFile(home.Join("made")), "made");
  // Each link is still a link, so the write went to the target and never replaced the link.
  for (const char* link : {"first", "sub/second", "dangling"})
    EXPECT_EQ(Lstat(home.Join(link))->kind, FileKind::kSymlink) << link;
  // The listing shows that no temporary file was left beside any target.
  EXPECT_THAT(*ReadDirNames(home.path()),
              ElementsAre("dangling", "file", "first", "made", "plain", "sub"));

  // A folder, or a link to one, is refused.
  ASSERT_EQ(::symlink("sub", home.Join("to-sub").c_str()), 0);
  // A folder and a link to a folder are both refused with "<path>: is a directory".
  for (const std::string& folder : {home.Join("sub"), home.Join("to-sub")}) {
    auto refused = OutputFile::Open(folder, 0640);
    ASSERT_FALSE(refused) << folder;
    EXPECT_EQ(refused.error().message(), folder + ": is a directory");
  }

  // A pipe, named as /dev/stdout names one: through /proc, or /dev/fd.
  for (std::string prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write end of the pipe, named by number; it has to be taken as streamed, with bytes
    // written straight through.
    auto out = OutputFile::Open(prefix + std::to_string(fds[1]), 0640);
    ASSERT_TRUE(out) << prefix << ": " << out.error().message();
    EXPECT_TRUE(out->streamed());
    ASSERT_TRUE(out->Write("piped"));
    ASSERT_TRUE(out->Commit());
    ::close(fds[1]);
    char buf[16];
    // The five bytes can be read once the test closes the write end.
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5) << prefix;
    EXPECT_EQ(std::string_view(buf, 5), "piped");
    ::close(fds[0]);
  }
}

TEST(Io, FileSinkWritesInPlace) {
  testing::TempHome home;
  std::string path = home.Join("log");
  // Written first without append and then with it, so the file holds the line twice.
  for (auto append : {FileSink::Append::kNo, FileSink::Append::kYes}) {
    auto out = FileSink::Open(path, 0600, append);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Write("line\n"));
    ASSERT_TRUE(out->Close());
    EXPECT_FALSE(out->Write("late")) << "a closed file takes nothing";
  }
  EXPECT_EQ(testing::ReadTestFile(path), "line\nline\n");
  // Opening /dev/full succeeds; only the write fails, and its error names the path.
  auto full = FileSink::Open("/dev/full", 0600);
  ASSERT_TRUE(full);
  auto w = full->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write /dev/full: no space left on device");
}

TEST(Io, StatTellsKinds) {
  testing::TempHome home;
  testing::WriteTestFile(home.Join("f"), "abc");
  ASSERT_EQ(::symlink("f", home.Join("l").c_str()), 0);
  // Stat follows the link to the file it names, while Lstat reports the link itself.
  EXPECT_EQ(Stat(home.Join("f"))->kind, FileKind::kRegular);
  EXPECT_EQ(Stat(home.Join("f"))->size, 3u);
  EXPECT_EQ(Stat(home.Join("l"))->kind, FileKind::kRegular);
  EXPECT_EQ(Lstat(home.Join("l"))->kind, FileKind::kSymlink);
  EXPECT_EQ(Stat(home.path())->kind, FileKind::kDirectory);
  EXPECT_EQ(Stat("/dev/null")->kind, FileKind::kCharDevice);
  auto missing = Stat(home.Join("nope"));
  ASSERT_FALSE(missing);
  // A missing path gives kNotFound and a message of the form "stat <path>: <system error text>".
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));
  EXPECT_EQ(missing.error().message(), "stat " + home.Join("nope") + ": no such file or directory");
}

// Opening without following a final link, and telling whether the file
// opened is the one looked at before.
TEST(Io, OpenNoFollowAndSameFile) {
  testing::TempHome home;
  testing::WriteTestFile(home.Join("f"), "abc");
  testing::WriteTestFile(home.Join("g"), "abc");
  ASSERT_EQ(::symlink("f", home.Join("l").c_str()), 0);
  auto opened = FileSource::OpenNoFollow(home.Join("f"));
  ASSERT_TRUE(opened);
  auto info = opened->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  // Both files have the same content, so SameFile has to compare identity rather than bytes.
  EXPECT_TRUE(info->SameFile(*Lstat(home.Join("f"))));
  EXPECT_FALSE(info->SameFile(*Lstat(home.Join("g"))));
  auto link = FileSource::OpenNoFollow(home.Join("l"));
  // The final link is not followed, and the open fails with the system's error for too many links.
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "open " + home.Join("l") + ": too many levels of symbolic links");
}

// The one reader of stored input: plain files only, bounded, at once.
TEST(ReadRegularFile, RefusesWhatIsNotAPlainFileOrTooLarge) {
  testing::TempHome home;
  std::string link = home.Join("kelto.yaml");
  // A link to /dev/zero must be refused by kind after the link is followed, instead of being read
  // without end.
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  auto zero = ReadRegularFile(link, 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "read " + link + ": not a regular file");

  std::string big = home.Join("big");
  testing::WriteTestFile(big, "");
  // Eight GiB, sparse; the size check refuses it before any byte is read, and the message gives
  // the limit, 1 << 20, as 1048576.
  ASSERT_EQ(::truncate(big.c_str(), 8ll << 30), 0);  // sparse: nothing is read
  auto r = ReadRegularFile(big, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), big + ": file is larger than 1048576 bytes");
  // A file the size of the limit is fine.
  testing::WriteTestFile(big, std::string(100, 'x'));
  // The limit is inclusive: a 100-byte file passes a limit of 100.
  EXPECT_EQ(ReadRegularFile(big, 100)->size(), 100u);

  // Larger than a read block, from a plain file and from a pipe, byte for byte.
  std::string text;
  // Over 200000 bytes of comma-joined numbers.
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + ",";
  testing::WriteTestFile(big, text);
  EXPECT_EQ(*ReadRegularFile(big, 1 << 20), text);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < text.size();) {
      // The writer sends at most 3000 bytes per write, so the reader sees many short reads.
      ssize_t n = ::write(fds[1], text.data() + at, std::min<size_t>(text.size() - at, 3000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  // ReadFileLimited accepts a pipe named through /proc, where ReadRegularFile would refuse it.
  auto piped = ReadFileLimited("/proc/self/fd/" + std::to_string(fds[0]), 1 << 20);
  ::close(fds[0]);  // a writer left blocked by a failed read then stops
  writer.join();
  ASSERT_TRUE(piped) << piped.error().message();
  EXPECT_EQ(*piped, text);
  // Files the kernel reports as empty still read whole.
  EXPECT_FALSE(ReadRegularFile("/proc/self/status", 1 << 20)->empty());
  // A command-line file may be a pipe, but is bounded all the same.
  auto limited = ReadFileLimited("/dev/zero", 4096);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "/dev/zero: file is larger than 4096 bytes");
}

}  // namespace
}  // namespace kelto::base
