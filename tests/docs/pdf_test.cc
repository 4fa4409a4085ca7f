/*
 * Tests PDF text extraction in two layers. First come the pure helpers: the layout of text runs
 * into lines, line cleaning, error sorting and page lists. Then whole extraction runs over the
 * generated fixtures. Each fixture is read both in this process and through the isolated child
 * process, and the two outcomes must be equal. The last test compares extracted lines with the
 * output of pdftotext -layout word for word, so differences in spacing alone do not count. Outcome
 * and its PrintTo turn each result into one comparable value with a readable failure message.
 */
#include "docs/pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "docs/parse.h"
#include "docs/pdf_child.h"
#include "pdf_fixtures.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::docs {
namespace {

using LineList = std::vector<std::string>;
using fixtures::ChildRequest;
using fixtures::PdfFixtureDir;
using fixtures::ReadPdfFixture;

// Each case lists runs in drawing order alongside the lines LayoutPage should produce. A larger y
// lies further down the page.
TEST(LayoutPage, JoinsRunsIntoLines) {
  // Builds a TextRun from position, width, font size and text. Designated initialisers must follow
  // TextRun's declaration order.
  auto run = [](double x, double y, double w, double size, std::string text) {
    return TextRun{.size = size, .x = x, .y = y, .w = w, .text = std::move(text)};
  };
  // Worked thresholds at size 10: a space needs a gap above 1.2, and a new line needs a drop above
  // 5. ab spans 0 to 10, so cd at 11.3 leaves 1.3 and gets a space, while 11.1 leaves 1.1 and
  // joins. At size 0 the limits become 0.12 and 0.5: b at 1.13 leaves 0.13 and gets a space, and c
  // 0.6 lower starts a line. In H2O, the subscript sits 2 below a size-10 run and O sits 2 above a
  // size-6 run, both within half of the previous size.
  struct Case {
    const char* what;
    std::vector<TextRun> runs;
    LineList want;
  } cases[] = {
      {"a gap wider than 0.12 of the size is a space",
       {run(0, 100, 10, 10, "ab"), run(11.3, 100, 10, 10, "cd")},
       {"ab cd"}},
      {"a narrower gap joins directly",
       {run(0, 100, 10, 10, "ab"), run(11.1, 100, 10, 10, "cd")},
       {"abcd"}},
      {"more than half the previous size down starts a line",
       {run(0, 100, 10, 10, "one"), run(0, 105.1, 10, 10, "two")},
       {"one", "two"}},
      {"half the size or less stays on the line",
       {run(0, 100, 10, 10, "H"), run(10, 102, 5, 6, "2"), run(15, 100, 5, 10, "O")},
       {"H2O"}},
      {"font size 0 counts as 1 for both tests",
       {run(0, 100, 1, 0, "a"), run(1.13, 100, 1, 0, "b"), run(1.13, 100.6, 1, 0, "c")},
       {"a b", "c"}},
      {"a run that begins with a space gets no second one",
       {run(0, 100, 10, 10, "ab"), run(20, 100, 10, 10, " cd")},
       {"ab cd"}},
      {"a line that ends in a space gets no second one",
       {run(0, 100, 10, 10, "ab "), run(20, 100, 10, 10, "cd")},
       {"ab cd"}},
      {"empty runs change nothing",
       {run(0, 100, 10, 10, "ab"), run(50, 300, 0, 30, ""), run(10, 100, 10, 10, "cd")},
       {"abcd"}},
      {"lines are cleaned",
       {run(0, 100, 10, 10, "\xEF\xAC\x81nd\xC2\xA0it \t"), run(0, 90, 1, 10, "x\x01y")},
       {"find it", "xy"}},
      {"no runs, no lines", {}, {}},
  };
  // In the empty-run case, the run at y 300 with size 30 would start a new line if it counted. The
  // single expected line shows it is skipped entirely.
  for (const auto& c : cases) EXPECT_EQ(LayoutPage(c.runs), c.want) << c.what;
}

// Ligatures expand to their letters and a no-break space becomes a plain space. Trailing blanks
// are trimmed while tabs elsewhere stay, and control bytes are dropped. An invalid sequence
// becomes one replacement character, even when it is two bytes long.
TEST(NormalizePdfLine, LigaturesSpacesAndBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xAC\x80 \xEF\xAC\x81 \xEF\xAC\x82 \xEF\xAC\x83 \xEF\xAC\x84 \xEF\xAC\x85 \xEF\xAC\x86",
       "ff fi fl ffi ffl st st"},
      {"a\xC2\xA0"
       "b",
       "a b"},
      {"trailing \t \t", "trailing"},
      {"\ttab inside\tstays", "\ttab inside\tstays"},
      {"bell\x07 and del\x7F go", "bell and del go"},
      {"bad \xFF\xFE bytes \xC3", "bad \xEF\xBF\xBD bytes \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePdfLine(c.in), c.want) << base::Quote(c.in);
}

// The reader's message picks the code. Text naming encryption or a password, in any letter case,
// gives ENCRYPTED. A missing %%EOF or "not a PDF" gives MALFORMED with a truncation hint. Any
// other text, the empty string included, gives MALFORMED with a damaged-file hint.
TEST(ClassifyPdfError, SortsTheReadersWords) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {"Document is encrypted", "ENCRYPTED",
       "r.pdf is encrypted; save an unprotected copy and add that"},
      {"Incorrect PASSWORD", "ENCRYPTED",
       "r.pdf is encrypted; save an unprotected copy and add that"},
      {"PDF document is damaged: missing %%EOF", "MALFORMED",
       "r.pdf is not a complete PDF (it may be truncated)"},
      {"this is Not A PDF file", "MALFORMED", "r.pdf is not a complete PDF (it may be truncated)"},
      {"PDF document is damaged", "MALFORMED",
       "r.pdf could not be read as a PDF; it may be damaged"},
      {"", "MALFORMED", "r.pdf could not be read as a PDF; it may be damaged"},
  };
  for (const auto& c : cases) {
    base::Error e = ClassifyPdfError("r.pdf", c.text);
    EXPECT_EQ(CodeOf(e), c.code) << c.text;
    EXPECT_EQ(e.message(), c.message) << c.text;
  }
}

// Up to ten page numbers are listed. With twelve, the last two are summed up as "and 2 more".
TEST(PageList, ShowsTenPages) {
  EXPECT_EQ(PageList({2, 5}), "p. 2, 5");
  EXPECT_EQ(PageList({7}), "p. 7");
  EXPECT_EQ(PageList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
            "p. 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more");
}

// What one extraction gave: the units and warnings, or the error.
struct Outcome {
  std::vector<Unit> units;
  LineList warnings;
  // code and message stay empty on success, while units and warnings stay empty on error.
  std::string code, message;
  // Defaulted equality lets the in-process and child outcomes be compared in a single EXPECT_EQ.
  bool operator==(const Outcome&) const = default;
};

// Flattens a result so that success and failure compare alike.
Outcome OutcomeOf(const base::Result<Extracted>& r) {
  if (!r) return {{}, {}, CodeOf(r.error()), r.error().message()};
  return {r->units, r->warnings, "", ""};
}

// gtest finds this PrintTo by argument-dependent lookup when an Outcome comparison fails. It
// prints one line per page, with the flags comma-joined and the lines joined by " | ".
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "code=" << o.code << " message=" << o.message << " warnings=" << o.warnings.size();
  for (const auto& u : o.units)
    *os << "\n  p." << u.locator.page << " [" << base::Join(u.flags, ",") << "] "
        << base::Join(u.lines, " | ");
}

// Extraction runs in a separate process of the kelto binary, using the docs-extract-pdf
// subcommand.
Isolation KeltoChild() {
  Isolation iso{.exe = kelto::testing::KeltoBin(), .args = {"docs-extract-pdf"}};
  return iso;
}

// Builds an expected unit with only its page number, lines and flags set.
Unit Page(int n, LineList lines, LineList flags = {}) {
  Unit u;
  u.locator.page = n;
  u.lines = std::move(lines);
  u.flags = std::move(flags);
  return u;
}

// Every fixture gives the same outcome read in this process and through the
// confined child, and the child says nothing on standard error.
TEST(ExtractPdf, FixturesInProcessAndInTheChild) {
  // Without the fixture folder, every read below would return empty data, so the test stops here.
  ASSERT_NE(PdfFixtureDir(), "");
  // damaged.pdf still yields its two pages, so reading recovers from the bad start offset.
  // many.pdf is refused with TOO_LARGE and returns no units at all.
  struct Case {
    std::string file;
    std::string code, message;
    size_t pages = 0;
    LineList warnings;
  } cases[] = {
      {"three.pdf", "", "", 3, {"1 of 3 pages have no text layer and are not searchable (p. 2)"}},
      {"text.pdf", "", "", 2, {}},
      {"owner.pdf", "", "", 2, {}},
      {"damaged.pdf", "", "", 2, {}},
      {"blank.pdf", "", "", 2, {}},
      {"encrypted.pdf", "ENCRYPTED",
       "encrypted.pdf is encrypted; save an unprotected copy and add that"},
      {"truncated.pdf", "MALFORMED", "truncated.pdf is not a complete PDF (it may be truncated)"},
      {"many.pdf", "TOO_LARGE", "many.pdf has 501 pages; the limit is 500"},
  };
  Isolation child = KeltoChild();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string data = ReadPdfFixture(c.file);
    // Both paths get DefaultLimits, so their outcomes must match field for field, warnings
    // included.
    Outcome in_process = OutcomeOf(ExtractPdf(c.file, data, DefaultLimits()));
    EXPECT_EQ(in_process.code, c.code);
    EXPECT_EQ(in_process.message, c.message);
    EXPECT_EQ(in_process.units.size(), c.pages);
    EXPECT_EQ(in_process.warnings, c.warnings);
    EXPECT_EQ(OutcomeOf(child.Extract(c.file, data, DefaultLimits())), in_process);

    // Sends the request line followed by the raw PDF bytes on standard input. Exit status 0 and an
    // empty standard error are required even for the encrypted, truncated and oversized files, so
    // the child reports those errors through its reply rather than through its exit status.
    auto raw = kelto::testing::RunKelto({"docs-extract-pdf"}, {}, ChildRequest(c.file) + data);
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.err, "");
  }
  // The empty second page and the owner-protected file, in full.
  auto three = ExtractPdf("three.pdf", ReadPdfFixture("three.pdf"), DefaultLimits());
  ASSERT_TRUE(three) << three.error().message();
  // Page 2 comes back with no lines and the "empty" flag, and the pages keep their numbers, so the
  // gap stays visible.
  EXPECT_EQ(three->units,
            (std::vector<Unit>{Page(1, {"The first page has text."}), Page(2, {}, {"empty"}),
                               Page(3, {"So does the third page."})}));
  auto owner = ExtractPdf("owner.pdf", ReadPdfFixture("owner.pdf"), DefaultLimits());
  auto text = ExtractPdf("text.pdf", ReadPdfFixture("text.pdf"), DefaultLimits());
  ASSERT_TRUE(owner && text);
  // An owner password alone must not change what is read.
  EXPECT_EQ(owner->units, text->units);
}

// A page limit of 0 turns the check off, so all 501 pages come back. The last unit carries page
// number 501.
TEST(ExtractPdf, PageAndTextLimits) {
  ASSERT_NE(PdfFixtureDir(), "");
  Limits no_page_limit = DefaultLimits();
  no_page_limit.pdf_pages = 0;
  auto many = ExtractPdf("many.pdf", ReadPdfFixture("many.pdf"), no_page_limit);
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->units.size(), 501u);
  EXPECT_EQ(many->units[500], Page(501, {"page"}));

  Limits small = DefaultLimits();
  // 100 bytes is far less than the text on text.pdf's first page. Reaching the limit fails the
  // whole extraction with LIMIT_EXCEEDED instead of truncating the output.
  small.extracted_bytes = 100;
  auto text = ExtractPdf("text.pdf", ReadPdfFixture("text.pdf"), small);
  ASSERT_FALSE(text);
  EXPECT_EQ(CodeOf(text.error()), "LIMIT_EXCEEDED");
  EXPECT_EQ(text.error().message(),
            "text.pdf has more than 100 bytes of text; split it into smaller files");
}

// ExtractPdf itself returns blank.pdf's two pages without error. ParseBytes turns a PDF with no
// text on any page into OCR_REQUIRED, and its message uses the name passed in, not the fixture's
// name.
TEST(ExtractPdf, ScannedPdfNeedsOcr) {
  ASSERT_NE(PdfFixtureDir(), "");
  auto doc = ParseBytes("scan.pdf", ReadPdfFixture("blank.pdf"), DefaultLimits());
  ASSERT_FALSE(doc);
  EXPECT_EQ(CodeOf(doc.error()), "OCR_REQUIRED");
  EXPECT_EQ(doc.error().message(),
            "scan.pdf has no text layer (it looks scanned); Quillory reads PDFs that contain text");
}

// The words of a line, single-spaced.
std::string Words(std::string_view line) { return base::Join(base::Fields(line), " "); }

// Every page's lines match what poppler-utils' pdftotext prints for it with
// -layout, word for word.
TEST(ExtractPdf, LinesMatchPdftotextLayout) {
  ASSERT_NE(PdfFixtureDir(), "");
  // The rotated copies are included, so both the page rotation and the turned labels must come out
  // in the order pdftotext gives them.
  for (std::string file :
       {"text.pdf", "three.pdf", "owner.pdf", "damaged.pdf", "turned.pdf", "text-90.pdf",
        "text-180.pdf", "text-270.pdf", "turned-90.pdf", "turned-180.pdf", "turned-270.pdf"}) {
    SCOPED_TRACE(file);
    platform::SpawnOptions opts;
    opts.argv = {"pdftotext", "-layout", "-enc", "UTF-8", base::JoinPath(PdfFixtureDir(), file),
                 "-"};
    auto ref = kelto::testing::RunCaptured(opts);
    ASSERT_TRUE(ref) << ref.error().message() << " (scripts/test installs poppler-utils)";
    ASSERT_TRUE(ref->status.Success()) << ref->err;
    std::vector<LineList> want;
    // pdftotext separates pages with form feeds. Blank lines are dropped and each line is reduced
    // to single-spaced words, because -layout pads columns with runs of spaces.
    for (const auto& page : base::Split(ref->out, "\f")) {
      LineList lines;
      for (const auto& line : base::Split(page, "\n"))
        if (!Words(line).empty()) lines.push_back(Words(line));
      want.push_back(lines);
    }
    // pdftotext ends the last page with a form feed too.
    if (!want.empty() && want.back().empty()) want.pop_back();

    auto got = ExtractPdf(file, ReadPdfFixture(file), DefaultLimits());
    ASSERT_TRUE(got) << got.error().message();
    std::vector<LineList> have;
    for (const auto& unit : got->units) {
      LineList lines;
      // Extracted lines are reduced the same way but not filtered, so every extracted line needs
      // words to match one of pdftotext's nonblank lines.
      for (const auto& line : unit.lines) lines.push_back(Words(line));
      have.push_back(lines);
    }
    // Comparing the lists of pages also checks the page count. For example, three.pdf's empty
    // second page must appear on both sides as an empty list.
    EXPECT_EQ(have, want);
  }
}

}  // namespace
}  // namespace kelto::docs
