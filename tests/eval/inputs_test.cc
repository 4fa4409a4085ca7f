/*
 * Tests how an eval suite is found, loaded and given the files its cases and documents name.
 * Discover picks one suite file from a unit's evals/ folder. Load reads and parses a suite file,
 * then resolves its inputs against the file's folder. ResolveInputs works on an already parsed
 * suite and a folder: it attaches each case input to that case's prompt, reads the listed
 * documents and returns the files this call read. Each test builds its files under a fresh
 * TempHome, so the expected error texts are put together from that folder's paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attach/attach.h"
#include "base/file.h"
#include "eval/suite.h"
#include "testing/testing.h"

namespace kelto::eval {
namespace {

using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Every suite in these tests starts with this header, and the rest of the YAML is appended to it.
constexpr const char* kHead = R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: files
)";

// A suite of one case that attaches `input`.
std::string OneInput(const std::string& input) {
  // The case is always named c, so the expected errors below all begin with "case c:".
  return std::string(kHead) + "cases:\n  - name: c\n    input: " + input +
         "\n    expect: {contains: [x]}\n";
}

// The file is made sparse, so large sizes cost no disk.
void MakeSized(const std::string& path, uint64_t size) {
  // The empty file has to exist before resize_file can grow it to the wanted size.
  WriteTestFile(path, "");
  std::filesystem::resize_file(path, size);
}

TEST(Discover, FindsTheUnitsSuite) {
  TempHome home;
  const std::string unit = home.Join("unit");
  const std::string evals = unit + "/evals";
  std::filesystem::create_directories(unit);

  // With no evals/ folder at all, the error names the unit folder itself.
  auto found = Discover(unit);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no suite given and no evals/ directory in " + unit);

  // A folder named like a suite and files of other kinds are not suites.
  std::filesystem::create_directories(evals + "/x.yaml");
  WriteTestFile(evals + "/notes.txt", "");
  found = Discover(unit);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no suite files in " + evals);

  // The extension is matched without regard to case, so b.YML is found, and as the only candidate
  // it is chosen.
  WriteTestFile(evals + "/b.YML", "");
  found = Discover(unit);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, evals + "/b.YML");

  // With two candidates and no suite.yaml, Discover refuses to choose and lists them all, sorted,
  // one per indented line.
  WriteTestFile(evals + "/a.yaml", "");
  found = Discover(unit);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), evals + " holds 2 suites; pick one with --suite:\n  " + evals +
                                         "/a.yaml\n  " + evals + "/b.YML");

  // Only the exact name wins.
  WriteTestFile(evals + "/Suite.yaml", "");
  found = Discover(unit);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), evals + " holds 3 suites; pick one with --suite:\n  " + evals +
                                         "/Suite.yaml\n  " + evals + "/a.yaml\n  " + evals +
                                         "/b.YML");

  // Once suite.yaml exists it wins over the three other candidates.
  WriteTestFile(evals + "/suite.yaml", "");
  found = Discover(unit);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, evals + "/suite.yaml");
}

TEST(Load, AttachesInputsAndReadsDocuments) {
  TempHome home;
  const std::string dir = home.Join("evals");
  // Inputs and documents are named relative to the suite file's folder, dir.
  WriteTestFile(dir + "/logs/app.log", "started\nfailed: disk full\n");
  WriteTestFile(dir + "/notes.txt", "remember the milk\n");
  WriteTestFile(dir + "/docs/guide.md", "# Guide\n");
  WriteTestFile(dir + "/faq.txt", "Q: why?\n");
  WriteTestFile(dir + "/suite.yaml", std::string(kHead) + R"(documents: [faq.txt, docs/guide.md]
cases:
  - name: why
    prompt: "  Why did it fail?  "
    input: logs/app.log
    expect: {cites_input: true}
  - name: plain
    prompt: Hello
    expect: {contains: [hi]}
  - name: notes only
    input: notes.txt
    expect: {contains: [milk]}
)");
  auto suite = Load(dir + "/suite.yaml");
  ASSERT_TRUE(suite) << suite.error().message();

  const Case& why = suite->cases[0];
  ASSERT_TRUE(why.input_resolved);
  auto formatted = attach::Format("app.log", "started\nfailed: disk full\n", 0);
  ASSERT_TRUE(formatted);
  EXPECT_EQ(why.prompt, attach::Compose("  Why did it fail?  ", *formatted));
  EXPECT_EQ(why.attachment.total_lines, 2);
  // The attachment is kept for the line check of the answer.
  auto cited = why.attachment.CheckCitations("2: failed: disk full");
  EXPECT_EQ(cited.checked, 1);
  EXPECT_TRUE(cited.failed.empty());

  // A case without an input keeps its prompt exactly as written.
  EXPECT_FALSE(suite->cases[1].input_resolved);
  EXPECT_EQ(suite->cases[1].prompt, "Hello");
  // A case with only an input and no prompt is still resolved.
  EXPECT_TRUE(suite->cases[2].input_resolved);

  EXPECT_TRUE(suite->DocumentsResolved());
  // Documents come back in the order they are listed, not sorted by name.
  EXPECT_EQ(suite->DocumentFiles(),
            (std::vector<InputFile>{{"faq.txt", "Q: why?\n"}, {"docs/guide.md", "# Guide\n"}}));
}

TEST(ResolveInputs, GivesWhatThisCallReadInOrderOnce) {
  TempHome home;
  const std::string dir = home.path();
  WriteTestFile(dir + "/b.txt", "bee\n");
  WriteTestFile(dir + "/a.txt", "ay\n");
  WriteTestFile(dir + "/d.txt", "dee\n");
  auto suite = Parse(std::string(kHead) + R"(documents: [d.txt]
cases:
  - {name: second, input: b.txt, expect: {contains: [x]}}
  - {name: first, input: a.txt, expect: {contains: [x]}}
)");
  ASSERT_TRUE(suite) << suite.error().message();
  // Parse alone reads no files; documents only appear after ResolveInputs.
  EXPECT_TRUE(suite->DocumentFiles().empty());

  auto read = suite->ResolveInputs(dir);
  ASSERT_TRUE(read) << read.error().message();
  // The result lists case inputs in case order, then the documents: b.txt comes first because its
  // case is listed first.
  EXPECT_EQ(*read,
            (std::vector<InputFile>{{"b.txt", "bee\n"}, {"a.txt", "ay\n"}, {"d.txt", "dee\n"}}));
  std::string prompt = suite->cases[0].prompt;

  // Nothing is read twice, and an input is not attached twice.
  auto again = suite->ResolveInputs(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(suite->cases[0].prompt, prompt);
  EXPECT_EQ(suite->DocumentFiles().size(), 1u);
}

TEST(ResolveInputs, DocumentsUpToFiftyMebibytes) {
  TempHome home;
  const std::string dir = home.path();
  // The limit is inclusive: exactly 52428800 bytes is accepted and one byte more is refused.
  MakeSized(dir + "/exact.bin", kMaxDocumentBytes);
  MakeSized(dir + "/over.bin", kMaxDocumentBytes + 1);

  auto exact = Parse(std::string(kHead) + "documents: [exact.bin]\n" +
                     "cases: [{name: c, prompt: p, expect: {contains: [x]}}]\n");
  ASSERT_TRUE(exact) << exact.error().message();
  auto read = exact->ResolveInputs(dir);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(exact->DocumentFiles().at(0).data.size(), kMaxDocumentBytes);

  auto over = Parse(std::string(kHead) + "documents: [over.bin]\n" +
                    "cases: [{name: c, prompt: p, expect: {contains: [x]}}]\n");
  ASSERT_TRUE(over) << over.error().message();
  // A refused document leaves the documents unresolved and keeps none of them.
  read = over->ResolveInputs(dir);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "documents: over.bin is larger than 52428800 bytes");
  EXPECT_FALSE(over->DocumentsResolved());
  EXPECT_TRUE(over->DocumentFiles().empty());
}

// Inputs that cannot be attached, each with the error the caller sees.
TEST(ResolveInputs, RefusedInputs) {
  TempHome home;
  const std::string dir = home.Join("suite");
  const std::string outside = home.Join("outside.txt");
  WriteTestFile(outside, "secret\n");
  WriteTestFile(dir + "/empty.txt", "");
  WriteTestFile(dir + "/binary.dat", std::string("\x7f"
                                                 "ELF\x01\x02\x00\x00\x00\x00",
                                                 10));
  // This file is one byte over attach::kInputCap, which the error text gives as 64 MiB.
  MakeSized(dir + "/huge.txt", attach::kInputCap + 1);
  std::filesystem::create_directories(dir + "/folder");
  // Two links leave the folder, one through an absolute path and one through a relative path.
  std::filesystem::create_symlink(outside, dir + "/escape.txt");
  std::filesystem::create_symlink("../outside.txt", dir + "/relative-escape.txt");
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);

  // Errors from opening or reading the file say "input: open" or "input: read", while checks on
  // the content say "input <name>:".
  const struct {
    std::string input;
    std::string error;
  } rows[] = {
      {"missing.txt", "case c: input: open missing.txt: no such file or directory"},
      {"escape.txt", "case c: input: open escape.txt: path leads outside the folder"},
      {"relative-escape.txt",
       "case c: input: open relative-escape.txt: path leads outside the folder"},
      {"folder", "case c: input: read folder: not a regular file"},
      {"pipe", "case c: input: read pipe: not a regular file"},
      {"empty.txt", "case c: input empty.txt: input is empty; there is nothing to send"},
      {"binary.dat", "case c: input binary.dat: input looks like a binary file, not text"},
      {"huge.txt",
       "case c: input huge.txt: input is larger than 64 MiB; pass a shorter excerpt, for "
       "example the output of tail -n 2000"},
  };
  // Each row parses its own suite, so a failure in one row leaves no state behind for the next.
  for (const auto& row : rows) {
    auto suite = Parse(OneInput(row.input));
    ASSERT_TRUE(suite) << suite.error().message();
    auto read = suite->ResolveInputs(dir);
    ASSERT_FALSE(read) << row.input;
    EXPECT_EQ(read.error().message(), row.error);
    // A refused input leaves its case unresolved.
    EXPECT_FALSE(suite->cases[0].input_resolved);
  }

  // Documents go through the same folder check but carry the "documents:" prefix.
  auto doc = Parse(std::string(kHead) + "documents: [escape.txt]\n" +
                   "cases: [{name: c, prompt: p, expect: {contains: [x]}}]\n");
  ASSERT_TRUE(doc);
  auto read = doc->ResolveInputs(dir);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "documents: open escape.txt: path leads outside the folder");
}

TEST(ResolveInputs, FollowsLinksThatStayInTheFolder) {
  TempHome home;
  const std::string dir = home.Join("suite");
  WriteTestFile(dir + "/shared/log.txt", "one line\n");
  std::filesystem::create_directories(dir + "/case");
  // The link is relative to case/ and resolves to shared/log.txt, which is still inside dir, so it
  // is accepted and reported under the link's name.
  std::filesystem::create_symlink("../shared/log.txt", dir + "/case/log.txt");
  auto suite = Parse(OneInput("case/log.txt"));
  ASSERT_TRUE(suite) << suite.error().message();
  auto read = suite->ResolveInputs(dir);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<InputFile>{{"case/log.txt", "one line\n"}}));
}

TEST(Load, NamesTheSuiteFileInItsErrors) {
  TempHome home;
  const std::string path = home.Join("suite.yaml");

  // Errors about the suite file itself give its full path.
  auto missing = Load(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");

  WriteTestFile(path, std::string(kHead) + "cases: []\n");
  auto invalid = Load(path);
  ASSERT_FALSE(invalid);
  // Validation errors follow the path, each on its own indented line.
  EXPECT_EQ(invalid.error().message(),
            path + ": invalid eval suite:\n  - at least one case is required");

  // An input error found while loading is prefixed with the suite path, while the input keeps its
  // relative name.
  WriteTestFile(path, OneInput("absent.txt"));
  auto unread = Load(path);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(),
            path + ": case c: input: open absent.txt: no such file or directory");
}

}  // namespace
}  // namespace kelto::eval
