/*
 * Tests the on-disk store: OpenRoot creates the home and its folders with fixed modes, Open picks
 * the home from KELTOVAN_HOME or the user's home, and the path helpers build every location under
 * the root. downloads.json maps source text to digests; it is rewritten in sorted, indented form
 * under a lock file so that concurrent processes lose no entry, and damaged files or entries read
 * as missing. Run records are JSON files whose identifiers NewRunID reserves per UTC second with
 * numeric suffixes, and Runs lists them newest first while skipping anything that is not a valid
 * record. Most tests open a fresh home under a TempHome; a few build a Store directly, so no
 * folders exist.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::store {
namespace {

using kelto::testing::At;
using kelto::testing::ReadTestFile;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 64 lowercase hex digits, a valid sha256 digest in bare form.
constexpr char kHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Accepts bare or prefixed hex; the result is dereferenced, so callers must pass valid text.
base::Digest D(std::string_view text) { return *base::Digest::ParsePin(text); }

// Masks with 07777 so that setuid, setgid and sticky bits would also make a comparison fail; if
// stat fails, the EXPECT records the failure and the mode reads as 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using kelto::testing::ScopedEnv;

// Intermediate folders a/b are created as well; the root gets 0700 and each listed folder 0755.
TEST(OpenRootTest, CreatesRootAndFoldersWithTheirModes) {
  TempHome tmp;
  std::string root = tmp.Join("a/b/home");
  auto st = OpenRoot(root);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->root, root);
  EXPECT_EQ(ModeOf(root), 0700u);
  for (const char* dir : {"blobs/sha256", "units", "logs", "evals"}) {
    EXPECT_EQ(ModeOf(base::JoinPath(root, dir)), 0755u) << dir;
  }
  // Only these are created.
  EXPECT_THAT(*base::ReadDirNames(root), ElementsAre("blobs", "evals", "logs", "units"));
}

// A root that already exists keeps its 0755 mode instead of being narrowed to 0700, and a folder
// deleted between opens is created again.
TEST(OpenRootTest, ReopenKeepsModesAndRestoresDeletedFolders) {
  TempHome tmp;
  std::string root = tmp.Join("home");
  ASSERT_TRUE(base::MakeDirs(root, 0755));
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(OpenRoot(root));
  ASSERT_TRUE(base::RemoveAll(base::JoinPath(root, "logs")));
  ASSERT_TRUE(OpenRoot(root));
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_TRUE(base::IsDir(base::JoinPath(root, "logs")));
}

TEST(OpenRootTest, FailsWhereAFolderCannotBeMade) {
  TempHome tmp;
  // A plain file where logs belongs makes the mkdir fail with "not a directory".
  WriteTestFile(tmp.Join("home/logs"), "not a folder");
  auto st = OpenRoot(tmp.Join("home"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + tmp.Join("home/logs") + ": not a directory");
}

TEST(OpenTest, UsesKeltovanHomeAndFallsBackToTheUsersHome) {
  TempHome tmp;
  {
    ScopedEnv home("KELTOVAN_HOME", tmp.Join("custom").c_str());
    auto st = Open();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->root, tmp.Join("custom"));
  }
  // Covers KELTOVAN_HOME set to empty and fully unset; both fall back to HOME/.keltovan and create
  // its folders.
  for (const char* value : std::vector<const char*>{"", nullptr}) {
    ScopedEnv user("HOME", tmp.path().c_str());
    ScopedEnv home("KELTOVAN_HOME", "");
    if (value == nullptr) ::unsetenv("KELTOVAN_HOME");
    auto st = Open();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->root, tmp.Join(".keltovan"));
    EXPECT_TRUE(base::IsDir(tmp.Join(".keltovan/logs")));
  }
}

TEST(OpenTest, RelativeRootStaysRelative) {
  TempHome tmp;
  std::string cwd = base::AbsPath(".");
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ScopedEnv home("KELTOVAN_HOME", "rel/home");
  auto st = Open();
  // The working directory is restored before the ASSERT below, so a failure cannot leave the
  // process in the temporary folder.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->root, "rel/home");
  // The relative root is kept as given and is not made absolute.
  EXPECT_EQ(st->LogPath("x"), "rel/home/logs/x.log");
  EXPECT_TRUE(base::IsDir(tmp.Join("rel/home/blobs/sha256")));
}

// BlobPath gives the same file for the bare and the prefixed form of one digest; the sessions,
// checkpoints, restored and cache paths are computed even though OpenRoot does not create those
// folders.
TEST(LayoutTest, PathsUnderTheRoot) {
  Store st{"/h"};
  std::vector<std::pair<std::string, std::string>> cases = {
      {st.BlobsDir(), "/h/blobs/sha256"},
      {st.UnitsDir(), "/h/units"},
      {st.LogsDir(), "/h/logs"},
      {st.EvalsDir(), "/h/evals"},
      {st.SessionsDir(), "/h/sessions"},
      {st.CheckpointsDir(), "/h/checkpoints"},
      {st.RestoredDir(), "/h/restored"},
      {st.DownloadsPath(), "/h/downloads.json"},
      {st.BenchmarkCachePath(), "/h/cache/benchmarks.json"},
      {st.LogPath("20260101T000000Z-x"), "/h/logs/20260101T000000Z-x.log"},
      {st.BlobPath(D(std::string("sha256:") + kHex)), std::string("/h/blobs/sha256/") + kHex},
      {st.BlobPath(D(kHex)), std::string("/h/blobs/sha256/") + kHex},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// A blob path is made only from a parsed digest, never from text.
static_assert(!std::is_invocable_v<decltype(&Store::BlobPath), const Store&, std::string>);
static_assert(!std::is_invocable_v<decltype(&Store::BlobPath), const Store&, const char*>);
static_assert(std::is_invocable_v<decltype(&Store::BlobPath), const Store&, base::Digest>);

TEST(DownloadsTest, RecordsSortedIndentedAndReadsBack) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  EXPECT_THAT(st.RecordedDownloads(), IsEmpty());
  std::string d1 = std::string("sha256:") + kHex;
  std::string d2 = "sha256:" + std::string(64, 'f');
  // The second record for the same URL overwrites the first; the written file is sorted by key,
  // indented by two spaces, and has no final newline.
  st.RecordDownload("https://x.test/b.gguf", D(d1));
  st.RecordDownload("hf:org/repo/a.gguf", D(d1));
  st.RecordDownload("https://x.test/b.gguf", D(d2));  // replaces the earlier entry
  EXPECT_EQ(ReadTestFile(st.DownloadsPath()), "{\n  \"hf:org/repo/a.gguf\": \"" + d1 +
                                                  "\",\n  \"https://x.test/b.gguf\": \"" + d2 +
                                                  "\"\n}");
  // downloads.json is 0644, unlike run records and blobs, which are 0600.
  EXPECT_EQ(ModeOf(st.DownloadsPath()), 0644u);
  auto table = st.RecordedDownloads();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("https://x.test/b.gguf").str(), d2);
  // No temporary file is left beside it; the lock file stays for the next
  // recorder.
  EXPECT_THAT(
      *base::ReadDirNames(st.root),
      ElementsAre("blobs", "downloads.json", "downloads.json.lock", "evals", "logs", "units"));
}

TEST(DownloadsTest, MalformedDigestsAndFilesReadAsMissing) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  std::string good = std::string("sha256:") + kHex;
  std::string upper = "sha256:" + base::ToUpper(kHex);
  // Only the lowercase prefixed digest survives; uppercase hex and bare hex entries are dropped.
  WriteTestFile(st.DownloadsPath(), "{\"good\": \"" + good + "\", \"upper\": \"" + upper +
                                        "\", \"bare\": \"" + kHex + "\"}");
  auto table = st.RecordedDownloads();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("good").str(), good);

  // Invalid JSON, a JSON array, and an object with a non-string value all read as an empty table.
  for (const char* bad : {"{not json", "[1,2]", "{\"a\": 5}"}) {
    WriteTestFile(st.DownloadsPath(), bad);
    EXPECT_THAT(st.RecordedDownloads(), IsEmpty()) << bad;
  }
  // A damaged file does not stop the next recording.
  st.RecordDownload("u", D(good));
  // A size of 1 shows the damaged content was discarded rather than merged when the file was
  // rewritten.
  EXPECT_EQ(st.RecordedDownloads().size(), 1u);
}

TEST(DownloadsTest, ABadEntrySpoilsOnlyItself) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  std::string good = std::string("sha256:") + kHex;
  // Null, a number, an array, an object, and a path-like digest are each dropped while their
  // neighbours a and z are kept.
  for (const char* bad : {"null", "5", "[]", "{}", "\"sha256:../../x\""}) {
    WriteTestFile(st.DownloadsPath(),
                  "{\"a\": \"" + good + "\", \"bad\": " + bad + ", \"z\": \"" + good + "\"}");
    auto table = st.RecordedDownloads();
    EXPECT_EQ(table.size(), 2u) << bad;
    EXPECT_TRUE(table.contains("a") && table.contains("z")) << bad;
  }
}

TEST(DownloadsTest, ADeviceOrPipeReadsAsMissing) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  // A symlink to /dev/zero must read as empty; reading it would otherwise never reach an end.
  ASSERT_EQ(::symlink("/dev/zero", st.DownloadsPath().c_str()), 0);
  EXPECT_THAT(st.RecordedDownloads(), IsEmpty());
}

TEST(DownloadsTest, FailedRecordingIsSilent) {
  // No root exists, so writing fails; RecordDownload returns nothing and the read afterwards finds
  // no file.
  Store st{"/nonexistent/kelto/home"};
  st.RecordDownload("u", D(std::string("sha256:") + kHex));  // must not throw or abort
  EXPECT_THAT(st.RecordedDownloads(), IsEmpty());
}

// Recorders in separate processes each add their entry; none is lost.
TEST(DownloadsTest, ConcurrentRecordersLoseNothing) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  // 24 children writing 4 entries each should leave 96 keys.
  constexpr int kWriters = 24;
  constexpr int kEach = 4;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = w * kEach; i < (w + 1) * kEach; ++i)
        st.RecordDownload("https://x.test/" + std::to_string(i) + ".gguf",
                          D(fmt::format("{:064x}", i)));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto table = st.RecordedDownloads();
  EXPECT_EQ(table.size(), static_cast<size_t>(kWriters * kEach));
  for (int i = 0; i < kWriters * kEach; ++i)
    EXPECT_EQ(table.at("https://x.test/" + std::to_string(i) + ".gguf").hex(),
              fmt::format("{:064x}", i));
}

TEST(RunRecordTest, MinimalRecordJson) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  RunRecord r;
  r.id = "20261208T002217Z-chat";
  r.unit = "chat:1.0.0";
  r.started = At("2026-12-08T01:22:17.25+01:00");
  r.device = "cpu";
  r.backend = "llama.cpp";
  ASSERT_TRUE(st.SaveRun(r));
  std::string path = st.RunRecordPath(r.id);
  // Fields appear in a fixed order; "ended" is the zero time, tokens, speed and error are omitted
  // when zero or empty, and the start keeps its .25 fraction and its +01:00 offset.
  EXPECT_EQ(ReadTestFile(path),
            "{\n"
            "  \"id\": \"20261208T002217Z-chat\",\n"
            "  \"unit\": \"chat:1.0.0\",\n"
            "  \"started\": \"2026-12-08T01:22:17.25+01:00\",\n"
            "  \"ended\": \"0001-01-01T00:00:00Z\",\n"
            "  \"device\": \"cpu\",\n"
            "  \"backend\": \"llama.cpp\",\n"
            "  \"exit_code\": 0\n"
            "}");
  // Run records are written with mode 0600.
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(RunRecordTest, FullRecordRoundTrips) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  RunRecord r{"20260101T000000Z-a",
              "a:1",
              At("2026-01-01T01:00:00+01:00"),
              At("2026-01-01T01:00:02.123456789+01:00"),
              "gpu",
              "ollama",
              1,
              42,
              12.5,
              "backend <x> & failed"};
  ASSERT_TRUE(st.SaveRun(r));
  std::string text = ReadTestFile(st.RunRecordPath(r.id));
  EXPECT_THAT(text, ::testing::HasSubstr("\"tokens_out\": 42,\n  \"tokens_per_sec\": 12.5,\n  "
                                         "\"error\": \"backend \\u003cx\\u003e \\u0026 failed\""));
  auto runs = st.Runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const RunRecord& got = (*runs)[0];
  EXPECT_EQ(got.id, r.id);
  EXPECT_EQ(got.unit, r.unit);
  // Times are read back with their original offset and all nine fraction digits.
  EXPECT_EQ(base::FormatRFC3339Nano(got.started), "2026-01-01T01:00:00+01:00");
  EXPECT_EQ(base::FormatRFC3339Nano(got.ended), "2026-01-01T01:00:02.123456789+01:00");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.tokens_out, 42);
  EXPECT_EQ(got.tok_per_sec, 12.5);
  EXPECT_EQ(got.error, r.error);
}

TEST(RunIDTest, FormAndCollisions) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  base::Time now = At("2026-12-08T01:22:17.9+01:00");
  // Both examples are consistent with only lowercase letters, digits and hyphens being kept:
  // "My_Unit-2.B" gives "ynit-2" and "Chat-Bot_1" gives "hat-ot1".
  EXPECT_EQ(RunIDName("My_Unit-2.B"), "ynit-2");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The +01:00 time becomes 00:22:17 in UTC with the .9 fraction dropped; repeated requests in
    // the same second get -2 and then -3.
    auto id = st.NewRunID("Chat-Bot_1", now);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  EXPECT_THAT(ids, ElementsAre("20261208T002217Z-hat-ot1", "20261208T002217Z-hat-ot1-2",
                               "20261208T002217Z-hat-ot1-3"));
  // Reserving an identifier already creates its record file, with mode 0600.
  for (const auto& id : ids) EXPECT_EQ(ModeOf(st.RunRecordPath(id)), 0600u) << id;
  // Two records of one unit in one second keep both.
  for (const auto& id : ids) {
    RunRecord r;
    r.id = id;
    r.unit = "Chat-Bot_1:1";
    ASSERT_TRUE(st.SaveRun(r));
  }
  EXPECT_EQ(st.Runs()->size(), 3u);
}

TEST(RunIDTest, GoesOnAfterItsOwnLastSuffix) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  base::Time now = At("2026-12-08T00:22:17Z");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*st.NewRunID("u", now));
  // A record removed meanwhile leaves its suffix unused: the next run of the
  // second still sorts after the ones made before it.
  ASSERT_EQ(::unlink(st.RunRecordPath(ids[1]).c_str()), 0);
  auto next = st.NewRunID("u", now);
  ASSERT_TRUE(next) << next.error().message();
  // With -2 removed, the next identifier is -4 and -2 is not reused.
  EXPECT_EQ(*next, "20261208T002217Z-u-4");
  // Another home starts from its own first identifier.
  Store other = *OpenRoot(tmp.Join("other"));
  // A second home in the same folder starts again with no suffix.
  EXPECT_EQ(*other.NewRunID("u", now), "20261208T002217Z-u");
}

TEST(RunIDTest, FailsWithoutLogsFolder) {
  TempHome tmp;
  // Built without OpenRoot, so the logs folder does not exist.
  Store st{tmp.Join("missing")};
  auto id = st.NewRunID("x");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), ::testing::StartsWith("open " + tmp.Join("missing/logs/")));
}

TEST(RunsTest, NewestFirstSkippingWhatIsNoRecord) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  for (const char* id : {"20260101T000000Z-b", "20260101T000000Z-a", "20260102T000000Z-a"}) {
    RunRecord r;
    r.id = id;
    r.unit = "u:1";
    ASSERT_TRUE(st.SaveRun(r));
    WriteTestFile(st.LogPath(id), "answer");
  }
  // Invalid JSON, a non-object, and a wrongly typed id are all skipped.
  WriteTestFile(st.RunRecordPath("20270101T000000Z-junk"), "not json");
  WriteTestFile(st.RunRecordPath("20270101T000001Z-list"), "[1]");
  WriteTestFile(st.RunRecordPath("20270101T000002Z-type"), "{\"id\": 5}");
  // Numbers that do not fit the record's fields are no record either, not
  // a wrapped-around value.
  WriteTestFile(st.RunRecordPath("20270101T000003Z-exit"),
                "{\"id\": \"20270101T000003Z-exit\", \"exit_code\": 99999999999}");
  WriteTestFile(st.RunRecordPath("20270101T000004Z-tokens"),
                "{\"id\": \"20270101T000004Z-tokens\", \"tokens_out\": 18446744073709551615}");
  // A pipe under a record's name is passed over, not waited on.
  ASSERT_EQ(::mkfifo(st.RunRecordPath("20270101T000005Z-pipe").c_str(), 0600), 0);
  // A log with no record, a directory named like a record, and a reserved identifier with no saved
  // record are all left out of the list.
  WriteTestFile(st.LogPath("20280101T000000Z-log-only"), "{\"id\": \"log\"}");
  ASSERT_TRUE(base::MakeDirs(st.RunRecordPath("20290101T000000Z-dir"), 0755));
  ASSERT_TRUE(st.NewRunID("pending"));  // reserved, not yet saved
  auto runs = st.Runs();
  ASSERT_TRUE(runs) << runs.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *runs) ids.push_back(r.id);
  // Newest first: the later day comes first, and within one second b comes before a.
  EXPECT_THAT(ids, ElementsAre("20260102T000000Z-a", "20260101T000000Z-b", "20260101T000000Z-a"));
}

TEST(RunsTest, RunsOfOneSecondListLatestFirst) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  base::Time now = At("2026-12-08T00:22:17Z");
  // Twelve runs of "a" in one second (suffixes up to two digits), one of a
  // unit whose own name ends in a number, and one of a unit whose name
  // sorts after "a".
  std::vector<std::string> made;
  auto save = [&](const std::string& name) {
    auto id = st.NewRunID(name, now);
    ASSERT_TRUE(id) << id.error().message();
    RunRecord r;
    r.id = *id;
    r.unit = name + ":1.0.0";
    ASSERT_TRUE(st.SaveRun(r));
    made.push_back(*id);
  };
  save("a-7");
  // Twelve runs of "a" take no suffix, then -2 to -6, skip -7 (already used by unit a-7), then -8
  // to -13.
  for (int i = 0; i < 12; ++i) save("a");
  save("a-b");
  auto runs = st.Runs();
  ASSERT_TRUE(runs) << runs.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *runs) ids.push_back(r.id);
  // Units in descending order of name ("a-b", "a-7", "a"), and the runs of
  // "a" latest first. "a-7" took its identifier first, so the runs of "a"
  // skip "-7" and end at "-13".
  const std::string t = "20261208T002217Z-";
  std::vector<std::string> want = {t + "a-b", t + "a-7"};
  // The expected order compares suffixes as numbers, so -13 comes before -2, the reverse of plain
  // text order.
  for (int n = 13; n >= 2; --n) {
    if (n != 7) want.push_back(t + "a-" + std::to_string(n));
  }
  want.push_back(t + "a");
  EXPECT_EQ(ids, want);
  // Every reserved identifier appears exactly once.
  EXPECT_EQ(made.size(), ids.size());
}

TEST(RunsTest, EmptyAndMissingLogs) {
  TempHome tmp;
  Store st = *OpenRoot(tmp.Join("home"));
  auto runs = st.Runs();
  ASSERT_TRUE(runs);
  // An empty logs folder gives an empty list, not an error.
  EXPECT_THAT(*runs, IsEmpty());
  ASSERT_TRUE(base::RemoveAll(st.LogsDir()));
  runs = st.Runs();
  ASSERT_FALSE(runs);
  // Once the logs folder is removed, Runs fails with the open error instead of returning an empty
  // list.
  EXPECT_EQ(runs.error().message(), "open " + st.LogsDir() + ": no such file or directory");
}

}  // namespace
}  // namespace kelto::store
