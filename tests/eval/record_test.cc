// Saved reports under evals/.

#include "eval/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "eval_testing.h"

namespace kelto::eval {
namespace {

using testing::CaseOf;
using testing::Target;

// Each test gets a fresh temporary home whose evals folder SetUp creates, since Save never creates
// a missing folder.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MakeDirs(store_.EvalsDir(), 0755)); }

  // Gives one CPU target with one passing case; only the ID and the unit vary between samples.
  static Report Sample(std::string id, std::string unit = "helper:1.0") {
    Report r;
    r.id = std::move(id);
    r.suite = "support";
    r.unit = std::move(unit);
    r.repeats = 1;
    r.targets.push_back(Target("llama.cpp", "cpu", {CaseOf("a", 1, 1)}, 2));
    return r;
  }

  // Returns the IDs in List's order. A List error is recorded as a test failure and yields an
  // empty vector.
  std::vector<std::string> ListedIDs() {
    auto all = List(store_);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> ids;
    if (all) {
      for (const Report& r : *all) ids.push_back(r.id);
    }
    return ids;
  }

  std::string File(std::string_view name) const { return base::JoinPath(store_.EvalsDir(), name); }

  ::kelto::testing::TempHome home_;
  // Declared after home_, so that home_ is built first and its path exists when the store is made.
  store::Store store_{home_.path()};
};

TEST_F(RecordTest, SavedFileForm) {
  Report r = Sample("20250102T030405Z-support");
  // Angle brackets and an ampersand check that the saved JSON escapes them.
  r.targets[0].cases[0].output = "<b>&</b>";
  // A time with a quarter second and a −5 hour offset; the file must keep the local offset and
  // trim the fraction to ".25".
  r.timestamp = base::Time{1735787045, 250000000, -5 * 3600};
  // The duration is stored as an integer count of nanoseconds under the key "took".
  r.took_ns = 2000000001;
  ASSERT_TRUE(Save(store_, &r));
  // An ID with no clash is kept unchanged.
  EXPECT_EQ(r.id, "20250102T030405Z-support");
  std::string path = File("20250102T030405Z-support.json");
  std::string text = ::kelto::testing::ReadTestFile(path);
  // The file is indented by two spaces, with "id" as its first key.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"20250102T030405Z-support\",\n  \"suite\": "))
      << text;
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  EXPECT_NE(text.find("\n      \"cases\": [\n        {\n          \"name\": \"a\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("output": "\u003cb\u003e\u0026\u003c/b\u003e")"), std::string::npos);
  EXPECT_NE(text.find(R"("timestamp": "2025-01-01T22:04:05.25-05:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("took": 2000000001)"), std::string::npos);
  auto info = base::Stat(path);
  ASSERT_TRUE(info);
  // Saved files get mode 0644.
  EXPECT_EQ(info->mode, 0644u);
  // Nothing else is left in the folder.
  EXPECT_EQ(*base::ReadDirNames(store_.EvalsDir()),
            std::vector<std::string>{"20250102T030405Z-support.json"});

  // The bare ID, with no ".json", also loads. The raw output and the offset come back as they
  // were.
  auto back = LoadRecord(store_, "20250102T030405Z-support");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->targets[0].cases[0].output, "<b>&</b>");
  EXPECT_EQ(back->timestamp.offset_seconds, -5 * 3600);
}

// Three saves with the same ID: the later ones get "-2" and "-3", and Save writes the new ID back
// through the pointer.
TEST_F(RecordTest, ReportsOfOneSecondGetTheirOwnFiles) {
  Report first = Sample("20250102T030405Z-support");
  Report second = Sample("20250102T030405Z-support", "other:2.0");
  Report third = Sample("20250102T030405Z-support", "third:3.0");
  ASSERT_TRUE(Save(store_, &first));
  ASSERT_TRUE(Save(store_, &second));
  ASSERT_TRUE(Save(store_, &third));
  EXPECT_EQ(second.id, "20250102T030405Z-support-2");
  EXPECT_EQ(third.id, "20250102T030405Z-support-3");
  // List runs from the highest ID down. The bare ID sorts last because it is a prefix of the
  // suffixed ones.
  EXPECT_EQ(ListedIDs(),
            (std::vector<std::string>{"20250102T030405Z-support-3", "20250102T030405Z-support-2",
                                      "20250102T030405Z-support"}));
  // A trailing ".json" on the ID passed to LoadRecord is accepted too.
  auto loaded = LoadRecord(store_, "20250102T030405Z-support-2.json");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->unit, "other:2.0");
  EXPECT_EQ(loaded->id, "20250102T030405Z-support-2");
}

// Each ID is refused before anything is written. Quoted IDs escape a backslash as "\\\\" and NUL
// as "\\x00".
TEST_F(RecordTest, SaveRefusesBadIDs) {
  struct {
    std::string id, want;
  } cases[] = {
      {"", "report has no ID"},
      {"../x", "invalid evaluation ID \"../x\""},
      {"a/b", "invalid evaluation ID \"a/b\""},
      {"a\\b", "invalid evaluation ID \"a\\\\b\""},
      {".hidden", "invalid evaluation ID \".hidden\""},
      {std::string("a\0b", 3), "invalid evaluation ID \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    Report r = Sample(c.id);
    auto saved = Save(store_, &r);
    ASSERT_FALSE(saved) << c.id;
    EXPECT_EQ(saved.error().message(), c.want);
  }
  // None of the refused saves left a file behind.
  EXPECT_TRUE(ListedIDs().empty());
  // A folder that is missing is not created.
  store::Store elsewhere{home_.Join("nowhere")};
  Report r = Sample("x");
  EXPECT_FALSE(Save(elsewhere, &r));
  // Saving into a store with no evals folder fails and does not create the folder.
  EXPECT_FALSE(base::Exists(elsewhere.EvalsDir()));
}

// x.json sits in the home, one level above evals, so "../x" would reach it if it were not refused.
TEST_F(RecordTest, LoadRecordErrors) {
  ::kelto::testing::WriteTestFile(File("junk.json"), "{not json");
  ::kelto::testing::WriteTestFile(File("list.json"), "[1, 2]");
  ::kelto::testing::WriteTestFile(home_.Join("x.json"), "{}");
  struct {
    std::string id, want_prefix;
  } cases[] = {
      {"../x", "invalid evaluation ID \"../x\""},
      {"..", "invalid evaluation ID \"..\""},
      {".json", "invalid evaluation ID \"\""},
      {"missing", "no saved evaluation \"missing\": open "},
      {"junk.json", "parse saved evaluation \"junk\": invalid JSON"},
      {"list", "parse saved evaluation \"list\": expected an object"},
  };
  // Errors are matched only by prefix, because the "missing" case ends with the system's own open
  // error.
  for (const auto& c : cases) {
    auto r = LoadRecord(store_, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }
  // Only one trailing ".json" is taken off.
  Report twice = Sample("twice.json");
  // The ID "twice.json" is saved as twice.json.json.
  ASSERT_TRUE(Save(store_, &twice));
  // Only one ".json" is removed, so this finds the report with ID "twice.json".
  auto loaded = LoadRecord(store_, "twice.json.json");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->id, "twice.json");
}

// Only the two well-formed reports may be listed. The files skipped are a non-.json file, invalid
// JSON, a numeric id, a temporary file, a directory and a FIFO, all named like reports.
TEST_F(RecordTest, ListSkipsWhatIsNotAReport) {
  Report good = Sample("20250101T000000Z-support");
  ASSERT_TRUE(Save(store_, &good));
  ::kelto::testing::WriteTestFile(File("notes.txt"), "{}");
  ::kelto::testing::WriteTestFile(File("broken.json"), "{\"id\": ");
  ::kelto::testing::WriteTestFile(File("typed.json"), "{\"id\": 5}");
  ::kelto::testing::WriteTestFile(File(".x.json.tmp-abc123"), "{\"id\": \"tmp\"}");
  ASSERT_TRUE(base::MakeDirs(File("folder.json"), 0755));
  ASSERT_EQ(::mkfifo(File("pipe.json").c_str(), 0644), 0);
  // An inner ID that differs from the file name is what orders the list.
  Report renamed = Sample("20990101T000000Z-zzz");
  ASSERT_TRUE(Save(store_, &renamed));
  // After the rename the file is aaa.json, but it still lists first because of its 2099 inner ID.
  ASSERT_EQ(std::rename(File("20990101T000000Z-zzz.json").c_str(), File("aaa.json").c_str()), 0);
  EXPECT_EQ(ListedIDs(),
            (std::vector<std::string>{"20990101T000000Z-zzz", "20250101T000000Z-support"}));
}

// A missing evals folder is not an error: List gives an empty vector and Latest gives success with
// no report.
TEST_F(RecordTest, ListWithoutFolder) {
  store::Store empty{home_.Join("no-home")};
  auto all = List(empty);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->empty());
  auto latest = Latest(empty, "");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
  // A plain file where the folder belongs is an error.
  ::kelto::testing::WriteTestFile(home_.Join("file-home/evals"), "x");
  // An evals path that is a plain file makes List fail instead of reading as empty.
  EXPECT_FALSE(List(store::Store{home_.Join("file-home")}));
}

// Reports are saved out of date order. Latest picks the highest ID among those whose unit matches
// exactly and with case kept, so "A:1" is not "a:1". An empty unit matches every report.
TEST_F(RecordTest, LatestByUnit) {
  for (auto [id, unit] : {std::pair{"20250101T000000Z-s", "a:1"},
                          {"20250103T000000Z-s", "b:1"},
                          {"20250102T000000Z-s", "a:1"},
                          {"20250104T000000Z-s", "A:1"}}) {
    Report r = Sample(id, unit);
    ASSERT_TRUE(Save(store_, &r));
  }
  struct {
    std::string unit;
    std::optional<std::string> want;
  } cases[] = {
      {"a:1", "20250102T000000Z-s"},
      {"b:1", "20250103T000000Z-s"},
      {"", "20250104T000000Z-s"},
      {"c:1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto latest = Latest(store_, c.unit);
    ASSERT_TRUE(latest) << latest.error().message();
    // Presence is checked first so the next line never dereferences an empty result.
    ASSERT_EQ(latest->has_value(), c.want.has_value()) << c.unit;
    if (c.want) {
      EXPECT_EQ((*latest)->id, *c.want);
    }
  }
}

}  // namespace
}  // namespace kelto::eval
