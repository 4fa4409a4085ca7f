// The files a form reads, on folders the tests make: nothing outside the
// app folder is ever read.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "appui/appui.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::appui {
namespace {

using testing::TempHome;
using testing::WriteTestFile;

// A form with a 100-byte question bound to the prompt and a log file input that accepts .log.
// Either may be left empty, since oneOfRequired names both. The tests add samples to it through
// FormWithSample.
constexpr const char* kForm = R"(schemaVersion: 1
kind: application-ui
layout: form
title: Log doctor
inputs:
  - id: question
    type: textarea
    label: Question
    bind: prompt
    maxBytes: 100
  - id: log
    type: file
    label: Log
    bind: input
    accept: [.log]
validation:
  oneOfRequired: [question, log]
submit: {label: Ask, action: run}
outputs:
  - {id: answer, type: text, label: Answer}
)";

// Appends a one-sample list labelled Crash to kForm. The file path goes in single quotes, so a
// name such as s/../../x.txt reaches the descriptor as written and only validation judges it.
std::string FormWithSample(const std::string& input, const std::string& file) {
  return std::string(kForm) + "samples:\n  - {label: Crash, input: " + input + ", file: '" + file +
         "'}\n";
}

// ASSERT_EQ inside a void helper returns only from this helper, so a failed link fails the test
// but lets the caller go on.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// With no app-ui.yaml, Load succeeds with an empty optional rather than an error, so an app
// without a descriptor is not a failure.
TEST(Load, NoDescriptorIsNoForm) {
  TempHome app;
  auto d = Load(app.path());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->has_value());
}

TEST(Load, SizeCap) {
  TempHome app;
  std::string text = kForm;
  // The padding makes the file exactly 65536 bytes: kForm, one '#', 65536 - size - 2 x's and a
  // newline. A YAML comment leaves the form itself unchanged.
  text += "#" + std::string(65536 - text.size() - 2, 'x') + "\n";
  ASSERT_EQ(text.size(), 65536u);
  WriteTestFile(app.Join("app-ui.yaml"), text);
  auto d = Load(app.path());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->has_value());

  // One more byte, 65537 in all, crosses the cap, and the whole load fails rather than reading a
  // prefix.
  WriteTestFile(app.Join("app-ui.yaml"), text + "#");
  d = Load(app.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "app-ui.yaml is larger than 65536 bytes");
}

TEST(Load, DescriptorThatIsALinkIsRefused) {
  TempHome app, elsewhere;
  WriteTestFile(elsewhere.Join("app-ui.yaml"), kForm);
  // The descriptor is a link to a real form elsewhere, and Load refuses the link itself instead of
  // following it.
  Symlink(elsewhere.Join("app-ui.yaml"), app.Join("app-ui.yaml"));
  auto d = Load(app.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "open app-ui.yaml: path passes through a symbolic link");
}

TEST(Load, SamplesMustBeReadable) {
  TempHome outside;
  WriteTestFile(outside.Join("crash.txt"), "outside text");
  // Each row lets make lay out files in a fresh app and names the exact Load error. An empty want
  // means the sample must load and read back.
  struct Case {
    const char* name;
    std::string input, file;
    std::function<void(const TempHome&)> make;
    std::string want;  // empty: loads
  } cases[] = {
      {"plain file at the prompt limit", "question", "s/crash.txt",
       [](const TempHome& app) { WriteTestFile(app.Join("s/crash.txt"), std::string(100, 'x')); },
       ""},
      {"over the prompt input's limit", "question", "s/crash.txt",
       [](const TempHome& app) { WriteTestFile(app.Join("s/crash.txt"), std::string(101, 'x')); },
       R"(sample "Crash" must be a regular file of at most 100 bytes)"},
      {"file input: 262144 bytes", "log", "s/crash.txt",
       [](const TempHome& app) {
         // The log input sets no maxBytes, yet its sample is held to 262144 bytes, far above the
         // question's 100.
         WriteTestFile(app.Join("s/crash.txt"), std::string(262144, 'x'));
       },
       ""},
      {"file input: one byte more", "log", "s/crash.txt",
       [](const TempHome& app) {
         WriteTestFile(app.Join("s/crash.txt"), std::string(262145, 'x'));
       },
       R"(sample "Crash" must be a regular file of at most 262144 bytes)"},
      {"a link inside the app", "log", "s/link.txt",
       [](const TempHome& app) {
         WriteTestFile(app.Join("s/crash.txt"), "x");
         // The target is relative, so the link stays inside s/ and points at a real file. It is
         // refused anyway, since lstat sees the link and not a regular file.
         Symlink("crash.txt", app.Join("s/link.txt"));
       },
       R"(sample "Crash" must be a regular file of at most 262144 bytes)"},
      {"behind a linked folder", "log", "s/crash.txt",
       [&](const TempHome& app) { Symlink(outside.path(), app.Join("s")); },
       R"(sample "Crash": lstat s/crash.txt: path passes through a symbolic link)"},
      {"a folder", "log", "s", [](const TempHome& app) { ::mkdir(app.Join("s").c_str(), 0755); },
       R"(sample "Crash" must be a regular file of at most 262144 bytes)"},
      {"missing", "log", "s/crash.txt", [](const TempHome&) {},
       R"(sample "Crash": lstat s/crash.txt: no such file or directory)"},
      {"not UTF-8", "log", "s/crash.txt",
       [](const TempHome& app) { WriteTestFile(app.Join("s/crash.txt"), "caf\xe9"); },
       R"(sample "Crash" is not UTF-8 text)"},
      {"a path that climbs out", "log", "s/../../x.txt", [](const TempHome&) {},
       "invalid app-ui.yaml:\n  - samples[0]: file must be a clean path inside the app"},
  };
  // A new TempHome per row, so files from one row never reach the next.
  for (const auto& c : cases) {
    TempHome app;
    WriteTestFile(app.Join("app-ui.yaml"), FormWithSample(c.input, c.file));
    // make runs after the descriptor is written and before Load, so Load's checks see the final
    // layout. For the climbing path make does nothing, since validation fails before any file is
    // looked at.
    c.make(app);
    auto d = Load(app.path());
    if (c.want.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().message();
      ASSERT_TRUE(d->has_value()) << c.name;
      // A sample that loads must also read through ReadSample, so the size limit holds at both
      // steps.
      EXPECT_TRUE((*d)->ReadSample(app.path(), "Crash")) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), c.want) << c.name;
    }
  }
}

TEST(ReadSample, ByLabel) {
  TempHome app;
  WriteTestFile(app.Join("app-ui.yaml"), FormWithSample("question", "crash.txt"));
  WriteTestFile(app.Join("crash.txt"), "segfault at 0x0\n");
  auto d = Load(app.path());
  ASSERT_TRUE(d && d->has_value());
  // ReadSample returns the file bytes unchanged, trailing newline included.
  EXPECT_EQ((*d)->ReadSample(app.path(), "Crash").value_or(""), "segfault at 0x0\n");
  // Labels match exactly: lowercase crash does not find Crash.
  auto missing = (*d)->ReadSample(app.path(), "crash");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(no sample "crash")");
}

// A form whose collection input names manuals as its sample documents folder, with the answer
// output a collection form requires.
constexpr const char* kDocsForm = R"(schemaVersion: 1
kind: application-ui
layout: form
title: Manuals
inputs:
  - {id: docs, type: collection, label: Manuals, bind: collection, sampleDocuments: manuals}
  - {id: question, type: textarea, label: Question, bind: prompt}
submit: {label: Ask, action: run}
outputs:
  - {id: answer, type: answer, label: Answer}
)";

// truncate sets the size without writing content, so 16 MiB files cost next to nothing. A failed
// truncate stops only this helper.
void MakeSized(const std::string& path, off_t size) {
  WriteTestFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(SampleDocumentFiles, KeepsDocumentsOnly) {
  TempHome app;
  WriteTestFile(app.Join("app-ui.yaml"), kDocsForm);
  WriteTestFile(app.Join("manuals/b.pdf"), "%PDF");
  WriteTestFile(app.Join("manuals/a.md"), "# A");
  WriteTestFile(app.Join("manuals/C.TXT"), "c");
  WriteTestFile(app.Join("manuals/d.docx"), "d");
  WriteTestFile(app.Join("manuals/e.markdown"), "e");
  WriteTestFile(app.Join("manuals/sub/f.md"), "f");
  Symlink("a.md", app.Join("manuals/link.md"));
  // big.pdf at 16777217 bytes is one over the cap, while max.pdf at 16777216 is kept, so the limit
  // includes its last byte.
  MakeSized(app.Join("manuals/big.pdf"), 16777217);
  MakeSized(app.Join("manuals/max.pdf"), 16777216);
  auto d = Load(app.path());
  ASSERT_TRUE(d && d->has_value());
  auto files = (*d)->SampleDocumentFiles(app.path());
  ASSERT_TRUE(files) << files.error().message();
  // The list is sorted by byte value, so C.TXT comes before a.md, and upper-case extensions still
  // count. The .docx, the file in sub/, the link and the oversized file are dropped, and each path
  // keeps its folder prefix.
  EXPECT_EQ(*files, (std::vector<std::string>{"manuals/C.TXT", "manuals/a.md", "manuals/b.pdf",
                                              "manuals/e.markdown", "manuals/max.pdf"}));
}

TEST(SampleDocumentFiles, StopsAtTwenty) {
  TempHome app;
  WriteTestFile(app.Join("app-ui.yaml"), kDocsForm);
  // {:02} pads to two digits so that name order matches number order, 00 to 24.
  for (int i = 0; i < 25; ++i) WriteTestFile(app.Join(fmt::format("manuals/{:02}.txt", i)), "x");
  auto d = Load(app.path());
  ASSERT_TRUE(d && d->has_value());
  auto files = (*d)->SampleDocumentFiles(app.path());
  ASSERT_TRUE(files) << files.error().message();
  // 25 candidates yield 20, sorted and starting from the smallest name.
  ASSERT_EQ(files->size(), 20u);
  EXPECT_EQ(files->front(), "manuals/00.txt");
  EXPECT_TRUE(std::is_sorted(files->begin(), files->end()));
}

TEST(SampleDocumentFiles, Failures) {
  TempHome outside;
  WriteTestFile(outside.Join("a.md"), "outside");
  // Every row loads fine; the error comes only from SampleDocumentFiles, once make has shaped the
  // app folder.
  struct Case {
    const char* name;
    std::string form;
    std::function<void(const TempHome&)> make;
    std::string want;
  } cases[] = {
      {"no collection", kForm, [](const TempHome&) {}, "this app has no sample documents"},
      {"no folder named", base::ReplaceAll(kDocsForm, ", sampleDocuments: manuals", ""),
       [](const TempHome&) {}, "this app has no sample documents"},
      {"folder missing", kDocsForm, [](const TempHome&) {},
       "sample documents: open manuals: no such file or directory"},
      {"folder is a link", kDocsForm,
       [&](const TempHome& app) { Symlink(outside.path(), app.Join("manuals")); },
       "sample documents: open manuals: path passes through a symbolic link"},
      {"nothing usable", kDocsForm,
       [](const TempHome& app) { WriteTestFile(app.Join("manuals/notes.docx"), "x"); },
       "the app's sample documents folder has no documents"},
  };
  for (const auto& c : cases) {
    TempHome app;
    WriteTestFile(app.Join("app-ui.yaml"), c.form);
    c.make(app);
    auto d = Load(app.path());
    // Asserting the load first keeps a descriptor error apart from the sample documents error
    // under test.
    ASSERT_TRUE(d && d->has_value()) << c.name;
    auto files = (*d)->SampleDocumentFiles(app.path());
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelto::appui
