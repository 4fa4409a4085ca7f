/*
 * Tests the document parser, from file name and bytes to units of lines with locators.
 * DetectFormat picks a format from the extension and checks PDF magic bytes. ParseBytes decodes
 * and cleans text, splits Markdown at headings, enforces size limits and hands PDFs to a
 * replaceable extractor. Parse and ReadBounded read a source before parsing. Refusals carry a code
 * that CodeOf reads back through wrapping, and a message for the user. Helpers for names, sizes
 * and truncation are also checked.
 */
#include "docs/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "docs/document.h"
#include "docs/pdf.h"

namespace kelto::docs {
namespace {

// An int suffices for 1 MiB; the tests multiply it up to 60 MiB, which still fits.
constexpr int64_t kMiB = 1024 * 1024;

using LineList = std::vector<std::string>;

// The lines of every unit, in order.
LineList AllLines(const Document& d) {
  // Joins the lines of all units, so checks ignore how the text was split into units.
  LineList out;
  for (const auto& u : d.units) out.insert(out.end(), u.lines.begin(), u.lines.end());
  return out;
}

Locator Loc(int page, int start, int end, std::string heading = "") {
  Locator l;
  l.page = page;
  l.start_line = start;
  l.end_line = end;
  l.heading = std::move(heading);
  return l;
}

// Flags default to empty, as for units with text.
Unit MakeUnit(Locator loc, LineList lines, LineList flags = {}) {
  Unit u;
  u.locator = std::move(loc);
  u.lines = std::move(lines);
  u.flags = std::move(flags);
  return u;
}

// Puts back the extractor a test replaced.
struct ExtractorGuard {
  // Reinstalls ExtractPdf even when an ASSERT leaves the test early, so later tests get the
  // in-process extractor.
  ~ExtractorGuard() { SetPdfExtractor(ExtractPdf); }
};

// The extension is matched case-insensitively. "%PDF" alone is not enough to count as a PDF, so a
// .pdf file with only that is malformed, while a .txt file with it stays text. Messages name only
// the last path part, split at "/" or "\". A dot in a directory name ("v1.2/notes") gives no
// extension.
TEST(DetectFormat, ExtensionAndMagic) {
  struct Case {
    std::string name, head;
    std::optional<Format> want;
    std::string code, message;
  } cases[] = {
      {"Report.PDF", "%PDF-1.7", Format::kPdf, "", ""},
      {"x.pdf", "%PDF", std::nullopt, "MALFORMED", "x.pdf has a .pdf name but is not a PDF"},
      {"x.pdf", "hello", std::nullopt, "MALFORMED", "x.pdf has a .pdf name but is not a PDF"},
      {"notes.txt", "hello", Format::kText, "", ""},
      {"run.log", "", Format::kText, "", ""},
      {"a.TEXT", "x", Format::kText, "", ""},
      {"scan.txt", "%PDF-1.4\n", std::nullopt, "MALFORMED",
       "scan.txt is a PDF with a text file name; rename it to .pdf"},
      {"short.txt", "%PDF", Format::kText, "", ""},
      {"README.md", "# x", Format::kMarkdown, "", ""},
      {"guide.Markdown", "", Format::kMarkdown, "", ""},
      {"dir\\guide.md", "%PDF-1.4", std::nullopt, "MALFORMED",
       "guide.md is a PDF with a Markdown file name; rename it to .pdf"},
      {"a.docx", "PK", std::nullopt, "UNSUPPORTED_FORMAT",
       "a.docx: supported formats are PDF, TXT and Markdown"},
      {"Makefile", "all:", std::nullopt, "UNSUPPORTED_FORMAT",
       "Makefile: supported formats are PDF, TXT and Markdown"},
      {"v1.2/notes", "x", std::nullopt, "UNSUPPORTED_FORMAT",
       "notes: supported formats are PDF, TXT and Markdown"},
      {"v1.2\\notes", "x", std::nullopt, "UNSUPPORTED_FORMAT",
       "notes: supported formats are PDF, TXT and Markdown"},
  };
  // Rows with no format must fail with both the given code and the given message.
  for (const auto& c : cases) {
    auto got = DetectFormat(c.name, c.head);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
  }
}

TEST(ParseBytes, Document) {
  std::string data = "hello\nworld\n";
  auto d = ParseBytes("C:\\docs\\notes.txt", data, DefaultLimits());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->name, "notes.txt");
  EXPECT_EQ(d->format, Format::kText);
  EXPECT_EQ(FormatName(d->format), "text");
  // sha256 of "hello\nworld\n"
  EXPECT_EQ(d->digest.str(),
            "sha256:4a1e67f2fe1d1cc7b31d0ca2ec441da4778203a036a77da10344c85e24ff0f92");
  EXPECT_EQ(d->bytes, 12);
  EXPECT_EQ(d->parser_version, 1);
  ASSERT_EQ(d->units.size(), 1u);
  EXPECT_EQ(d->units[0].locator, Loc(0, 1, 2));
  EXPECT_EQ(d->units[0].lines, (LineList{"hello", "world"}));
  EXPECT_TRUE(d->units[0].flags.empty());
  EXPECT_TRUE(d->warnings.empty());
}

// Each row parses `data` as `name`; either the lines of the result or the
// code and message of the refusal are checked.
TEST(ParseBytes, Content) {
  // "exact" is 10 MiB ending in a newline and is accepted; "over" adds one byte and is refused.
  const Limits lim = DefaultLimits();
  std::string exact(10 * kMiB, 'a');
  exact.back() = '\n';
  std::string over = exact + "\n";
  struct Case {
    std::string label, name, data;
    LineList lines;
    std::string code, message;
  } cases[] = {
      {"LF", "a.txt", "one\ntwo\nthree", {"one", "two", "three"}, "", ""},
      {"CRLF", "a.txt", "one\r\ntwo\r\nthree\r\n", {"one", "two", "three"}, "", ""},
      {"CR", "a.txt", "one\rtwo\rthree\r", {"one", "two", "three"}, "", ""},
      {"mixed breaks", "a.txt", "a\r\r\nb\n\rc", {"a", "", "b", "", "c"}, "", ""},
      {"two final breaks keep one empty line", "a.txt", "a\n\n", {"a", ""}, "", ""},
      {"byte order mark", "a.txt", "\xEF\xBB\xBFhi\n", {"hi"}, "", ""},
      {"tab stays, form feed and other controls go",
       "a.txt",
       "a\tb\fc\x01\x1b[0m\x7f"
       "d\n",
       {"a\tbc[0md"},
       "",
       ""},
      {"long lines",
       "a.txt",
       "0123456789abcdef\x7f"
       "0123456789\f\nsecond line of text\rthird line!",
       {"0123456789abcdef0123456789", "second line of text", "third line!"},
       "",
       ""},
      {"C1 controls and U+FFFD stay",
       "a.txt",
       "x\xC2\x85y\xEF\xBF\xBDz",
       {"x\xC2\x85y\xEF\xBF\xBDz"},
       "",
       ""},
      {"exactly the text limit", "big.txt", exact, {}, "", ""},
      {"one byte over the text limit",
       "big.txt",
       over,
       {},
       "TOO_LARGE",
       "big.txt is larger than the 10 MiB limit for text files"},
      {"zero byte before invalid UTF-8",
       "bin.txt",
       std::string("ok\n\xff\x00", 5),
       {},
       "BINARY_CONTENT",
       "bin.txt contains binary data, not text"},
      {"invalid UTF-8 on line 3",
       "enc.md",
       "one\ntwo\nth\xC3\x28ree\n",
       {},
       "INVALID_ENCODING",
       "enc.md is not valid UTF-8 (first problem on line 3); save it as UTF-8 and add it again"},
      {"line count follows LF only",
       "enc.txt",
       "a\rb\r\xff",
       {},
       "INVALID_ENCODING",
       "enc.txt is not valid UTF-8 (first problem on line 1); save it as UTF-8 and add it again"},
      {"encoded surrogate",
       "enc.txt",
       "a\n\xED\xA0\x80",
       {},
       "INVALID_ENCODING",
       "enc.txt is not valid UTF-8 (first problem on line 2); save it as UTF-8 and add it again"},
      {"empty file", "empty.txt", "", {}, "EMPTY_DOCUMENT", "empty.txt is empty"},
      {"blank lines only",
       "blank.txt",
       " \n\t\n\xC2\xA0\n\xE3\x80\x80",
       {},
       "EMPTY_DOCUMENT",
       "blank.txt is empty"},
      {"Markdown of blank lines",
       "blank.md",
       "\n\n  \n",
       {},
       "EMPTY_DOCUMENT",
       "blank.md is empty"},
      {"controls only", "ctl.txt", "\f\x01\n", {}, "EMPTY_DOCUMENT", "ctl.txt is empty"},
  };
  // An empty list of lines skips the line check, which the limit row relies on.
  for (const auto& c : cases) {
    auto d = ParseBytes(c.name, c.data, lim);
    if (c.code.empty()) {
      ASSERT_TRUE(d) << c.label << ": " << d.error().message();
      if (!c.lines.empty()) {
        EXPECT_EQ(AllLines(*d), c.lines) << c.label;
      }
    } else {
      ASSERT_FALSE(d) << c.label;
      EXPECT_EQ(CodeOf(d.error()), c.code) << c.label;
      EXPECT_EQ(d.error().message(), c.message) << c.label;
    }
  }
}

// Each line counts its bytes plus one, so four 1-byte lines make 8 and pass, while five make 10
// and fail.
TEST(ParseBytes, ExtractedTextLimit) {
  Limits lim = DefaultLimits();
  lim.extracted_bytes = 8;
  // Three lines of 1 byte count 2 bytes each; four count 8.
  EXPECT_TRUE(ParseBytes("a.txt", "a\nb\nc\nd\n", lim));
  auto d = ParseBytes("a.txt", "a\nb\nc\nd\ne\n", lim);
  ASSERT_FALSE(d);
  EXPECT_EQ(CodeOf(d.error()), "LIMIT_EXCEEDED");
  EXPECT_EQ(d.error().message(),
            "a.txt has more than 8 bytes of text; split it into smaller files");
}

// The extractor gets the display name and all the bytes. When it returns only units flagged empty,
// the document is refused as scanned. When it fails, its error passes through unchanged, with no
// code.
TEST(ParseBytes, PdfGoesToTheExtractor) {
  ExtractorGuard restore;
  // Until another is installed, PDFs are read in this process.
  auto none = ParseBytes("a.pdf", "%PDF-1.7\n", DefaultLimits());
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "MALFORMED");
  EXPECT_EQ(none.error().message(), "a.pdf is not a complete PDF (it may be truncated)");

  std::string seen_name;
  size_t seen_bytes = 0;
  SetPdfExtractor([&](std::string_view name, std::string_view data,
                      const Limits&) -> base::Result<Extracted> {
    seen_name = std::string(name);
    seen_bytes = data.size();
    // Two pages that both carry only the empty flag.
    if (data.find("scanned") != std::string_view::npos) {
      Unit blank = MakeUnit(Loc(1, 0, 0), {}, {std::string(kFlagEmpty)});
      return Extracted{{blank, blank}, {}};
    }
    if (data.find("broken") != std::string_view::npos) return base::Fail("pipe closed");
    return Extracted{{MakeUnit(Loc(1, 0, 0), {"page one"}), MakeUnit(Loc(2, 0, 0), {"page two"})},
                     {"page 3 was skipped"}};
  });
  auto d = ParseBytes("dir/Report.PDF", "%PDF-1.7 text", DefaultLimits());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(seen_name, "Report.PDF");
  EXPECT_EQ(seen_bytes, 13u);
  EXPECT_EQ(d->format, Format::kPdf);
  ASSERT_EQ(d->units.size(), 2u);
  EXPECT_EQ(d->units[1].locator.String(), "p. 2");
  EXPECT_EQ(d->warnings, (LineList{"page 3 was skipped"}));

  auto scanned = ParseBytes("scan.pdf", "%PDF-1.7 scanned", DefaultLimits());
  ASSERT_FALSE(scanned);
  EXPECT_EQ(CodeOf(scanned.error()), "OCR_REQUIRED");
  EXPECT_EQ(scanned.error().message(),
            "scan.pdf has no text layer (it looks scanned); Quillory reads PDFs that contain text");

  auto broken = ParseBytes("b.pdf", "%PDF-1.7 broken", DefaultLimits());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "pipe closed");
  EXPECT_EQ(CodeOf(broken.error()), "");

  // The PDF limit is checked before the extractor sees the bytes.
  Limits lim = DefaultLimits();
  lim.pdf_bytes = 16;
  // Reset, so that a later zero shows the extractor was not called.
  seen_bytes = 0;
  // "%PDF-" plus 11 bytes is exactly 16 bytes and passes; one more byte is refused.
  EXPECT_TRUE(ParseBytes("a.pdf", std::string("%PDF-") + std::string(11, 'x'), lim));
  EXPECT_EQ(seen_bytes, 16u);
  seen_bytes = 0;
  auto big = ParseBytes("a.pdf", std::string("%PDF-") + std::string(12, 'x'), lim);
  ASSERT_FALSE(big);
  EXPECT_EQ(seen_bytes, 0u);
  EXPECT_EQ(CodeOf(big.error()), "TOO_LARGE");
  EXPECT_EQ(big.error().message(), "a.pdf is larger than the 16 bytes limit for PDFs");
  // Five bytes over 50 MiB against the default PDF limit.
  auto huge = ParseBytes("a.pdf", "%PDF-" + std::string(50 * kMiB, 'x'), DefaultLimits());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "a.pdf is larger than the 50 MiB limit for PDFs");
}

// The start line, end line and heading path of one unit, the three parts the Markdown rows
// compare.
struct Section {
  int start, end;
  std::string heading;
};

// A parse failure is recorded by the EXPECT and gives an empty list, so the row's comparison fails
// too.
std::vector<Section> Sections(const std::string& markdown) {
  auto d = ParseBytes("guide.md", markdown, DefaultLimits());
  EXPECT_TRUE(d) << d.error().message();
  std::vector<Section> out;
  if (!d) return out;
  for (const auto& u : d->units)
    out.push_back({u.locator.start_line, u.locator.end_line, u.locator.heading});
  return out;
}

// Lets EXPECT_EQ compare vectors of sections and print them when they differ.
bool operator==(const Section& a, const Section& b) {
  return a.start == b.start && a.end == b.end && a.heading == b.heading;
}
std::ostream& operator<<(std::ostream& os, const Section& s) {
  return os << s.start << "-" << s.end << " [" << s.heading << "]";
}

// Each heading starts a section, and its path joins parent headings with " › ". Fences of ``` or
// ~~~, indented by up to three spaces, hide headings until a fence of the same character that is
// at least as long, so ~~~~ closes ~~~. An unclosed fence runs to the end. A heading needs one to
// six hashes followed by a space or tab, and closing hashes are trimmed only after a space, so
// "C#" keeps its hash.
TEST(Markdown, Sections) {
  struct Case {
    std::string label, text;
    std::vector<Section> want;
  } cases[] = {
      {"two levels", "# A\ntext\n## B\nmore\n", {{1, 2, "A"}, {3, 4, "A › B"}}},
      {"text before the first heading", "intro\n\n# A\nbody", {{1, 2, ""}, {3, 4, "A"}}},
      {"blank lead-in is dropped", "\n  \n# A\nbody", {{3, 4, "A"}}},
      {"skipped level", "# A\n### C\nx\n", {{1, 1, "A"}, {2, 3, "A › C"}}},
      {"a new level-1 heading cuts the path",
       "# A\n## B\nx\n# D\ny",
       {{1, 1, "A"}, {2, 3, "A › B"}, {4, 5, "D"}}},
      {"sibling replaces sibling",
       "# A\n## B\nx\n## C\ny",
       {{1, 1, "A"}, {2, 3, "A › B"}, {4, 5, "A › C"}}},
      {"heading inside a fence",
       "# A\n```sh\n# not a heading\n```\n## B\nx",
       {{1, 4, "A"}, {5, 6, "A › B"}}},
      {"tilde does not close a backquote fence",
       "# A\n```\n~~~\n# no\n```\n# B\n",
       {{1, 5, "A"}, {6, 6, "B"}}},
      {"indented fence", "# A\n   ~~~\n# no\n   ~~~~\n# B", {{1, 4, "A"}, {5, 5, "B"}}},
      {"four spaces open no fence", "# A\n    ```\n# B", {{1, 2, "A"}, {3, 3, "B"}}},
      {"unclosed fence runs to the end", "# A\n```\n# no\n", {{1, 3, "A"}}},
      {"heading forms",
       "   ### Three spaces ##\nx\n#\ty #\nz",
       {{1, 2, "Three spaces"}, {3, 4, "y"}}},
      {"not headings", "#hashtag\n    # code\n####### seven\nx", {{1, 4, ""}}},
      {"empty heading adds nothing to the path", "# A\n##\nx", {{1, 1, "A"}, {2, 3, "A"}}},
      {"closing hashes go", "## C# ##\nx\n# Close ###\ny", {{1, 2, "C#"}, {3, 4, "Close"}}},
      {"headings alone are sections", "# A\n# B\n", {{1, 1, "A"}, {2, 2, "B"}}},
      {"CRLF", "# A\r\ntext\r\n## B\r\nmore\r\n", {{1, 2, "A"}, {3, 4, "A › B"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sections(c.text), c.want) << c.label;
}

TEST(Markdown, UnitLinesAndLongHeadings) {
  std::string title(250, 'h');
  auto d = ParseBytes("g.md", "# " + title + "\nbody\n## Setup\n### Wi-Fi\nstep 1\nstep 2\n",
                      DefaultLimits());
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->units.size(), 3u);
  EXPECT_EQ(d->units[0].locator.heading, std::string(200, 'h') + "…");
  EXPECT_EQ(d->units[2].lines, (LineList{"### Wi-Fi", "step 1", "step 2"}));
  EXPECT_EQ(d->units[2].Text(), "### Wi-Fi\nstep 1\nstep 2");
  EXPECT_EQ(d->units[2].locator.String(),
            "lines 4–6 · " + std::string(200, 'h') + "… › Setup › Wi-Fi");
}

// Page locators print "p. N", and line locators print "line N" or "lines N–M". A heading follows
// after " · ".
TEST(Locator, String) {
  struct Case {
    Locator loc;
    std::string want;
  } cases[] = {
      {Loc(3, 0, 0), "p. 3"},
      {Loc(2, 0, 0, "Intro"), "p. 2 · Intro"},
      {Loc(0, 4, 4), "line 4"},
      {Loc(0, 4, 9, "Setup › Wi-Fi"), "lines 4–9 · Setup › Wi-Fi"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.loc.String(), c.want);
}

// Zero locator fields are left out, empty lists encode as null and "<" is escaped. Decoding gives
// back an equal unit, so null reads back as empty.
TEST(Unit, Json) {
  Unit page = MakeUnit(Loc(2, 0, 0), {}, {"empty"});
  EXPECT_EQ(base::ToJSON(base::EncodeJson(page), -1),
            R"({"Locator":{"page":2},"Lines":null,"Flags":["empty"]})");
  Unit section = MakeUnit(Loc(0, 4, 9, "A › B"), {"x", "<y>"});
  EXPECT_EQ(
      base::ToJSON(base::EncodeJson(section), -1),
      R"({"Locator":{"startLine":4,"endLine":9,"heading":"A › B"},"Lines":["x","\u003cy\u003e"],"Flags":null})");
  for (const auto& u : {page, section}) {
    Unit back;
    auto st = base::DecodeJson(base::EncodeJson(u), &back);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(back, u);
  }
}

// The last path part is kept and a trailing separator is ignored. Control characters, C1
// characters, invalid bytes and U+FFFD are dropped before the length check, so 120 "n" plus "\x01"
// gets no "…". If nothing is left, the name is "document"; over 120 characters, it is cut to 120
// plus "…".
TEST(DisplayName, Cases) {
  std::string long_name = std::string(126, 'n') + ".pdf";  // 130 characters
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\docs\\report.pdf", "report.pdf"},
      {"/home/me/notes/", "notes"},
      {"a/b\\c.md", "c.md"},
      {"", "document"},
      {".", "document"},
      {"/", "document"},
      {"\\\\", "document"},
      {"\x01\x1f\x7f", "document"},
      {long_name, std::string(120, 'n') + "…"},
      {std::string(120, 'n'), std::string(120, 'n')},
      {std::string(120, 'n') + "\x01", std::string(120, 'n')},
      {"re\tpo\x1brt\xC2\x85\xC2\x9F.md", "report.md"},
      {"caf\xC3\xA9 \xE2\x80\x94 guide.txt", "caf\xC3\xA9 \xE2\x80\x94 guide.txt"},
      {"bad\xFF\xEF\xBF\xBDname.txt", "badname.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.in), c.want) << c.in;
}

// A whole number of MiB or KiB uses that unit; otherwise the size is in bytes. 1536 is 1.5 KiB, so
// it shows as "1536 bytes", and 1 MiB + 1 KiB is 1025 KiB.
TEST(HumanBytes, Cases) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{52428800, "50 MiB"}, {10485760, "10 MiB"},         {2048, "2 KiB"},
               {1536, "1536 bytes"}, {1048576 + 1024, "1025 KiB"}, {1, "1 bytes"},
               {0, "0 bytes"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

// Counts UTF-8 characters, and each invalid byte counts as one. "…" is added only when something
// is cut, so "x" with 0 gives "…" alone.
TEST(TruncRunes, Cases) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell…"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9…"},
      {"\xFF\xFE"
       "ab",
       2, "\xFF\xFE…"},
      {"", 0, ""},
      {"x", 0, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncRunes(c.in, c.n), c.want) << c.in;
}

// Tab and U+0085 stay, while NUL, CR and DEL go.
TEST(StripControl, Cases) {
  EXPECT_EQ(StripControl("plain\ttext \xC2\x85"), "plain\ttext \xC2\x85");
  EXPECT_EQ(StripControl(std::string("a\0b\rc\x7f"
                                     "d",
                                     7)),
            "abcd");
  // "ab" counts 3, "" counts 1 and "c" counts 2, making 6.
  EXPECT_EQ(UnitBytes({MakeUnit(Loc(0, 1, 2), {"ab", ""}), MakeUnit(Loc(0, 3, 3), {"c"})}), 6);
}

// The code set by Errf survives two layers of wrapping; an error made without a code gives "".
TEST(CodeOf, FollowsWrapping) {
  base::Error coded = Errf(kTooLarge, msg::kLargerThan, "a.txt", HumanBytes(10 * kMiB));
  EXPECT_EQ(coded.message(), "a.txt is larger than the 10 MiB limit");
  EXPECT_EQ(CodeOf(base::Wrapped(base::Wrapped(coded, "docs add"), "kelto")), "TOO_LARGE");
  EXPECT_EQ(CodeOf(base::Error("plain failure")), "");
}

// A stream that fails after giving some bytes.
class FailingSource : public base::Source {
 public:
  // The first read gives one byte 'x' and every later read fails. This shows that ReadBounded
  // returns the read error with its code, not partial data.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (given_) return base::Fail("read disk: input/output error", base::Code::kIO);
    given_ = true;
    buf[0] = 'x';
    return std::min<size_t>(n, 1);
  }

 private:
  bool given_ = false;
};

// A stream of `size` bytes 'a' that holds none of them.
class RepeatSource : public base::Source {
 public:
  explicit RepeatSource(size_t size) : left_(size) {}
  // Counts down left_, so a test can tell how many bytes were asked for.
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, left_);
    std::memset(buf, 'a', n);
    left_ -= n;
    return n;
  }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

// 4096 bytes against a 4096 limit pass and 4097 fail. The message names only "a.txt" and shows the
// limit as "4 KiB".
TEST(ReadBounded, Limit) {
  base::StringSource exact(std::string(4096, 'a'));
  auto ok = ReadBounded(exact, 4096, "a.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4096u);

  base::StringSource over(std::string(4097, 'a'));
  auto big = ReadBounded(over, 4096, "dir\\a.txt");
  ASSERT_FALSE(big);
  EXPECT_EQ(CodeOf(big.error()), "TOO_LARGE");
  EXPECT_EQ(big.error().message(), "a.txt is larger than the 4 KiB limit");

  FailingSource failing;
  auto err = ReadBounded(failing, 4096, "a.txt");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "read disk: input/output error");
  EXPECT_EQ(err.error().code(), base::Code::kIO);
}

TEST(Parse, ReadsThenParses) {
  base::StringSource in("# Title\nbody\n");
  auto d = Parse("notes/guide.md", in, DefaultLimits());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->name, "guide.md");
  ASSERT_EQ(d->units.size(), 1u);
  EXPECT_EQ(d->units[0].locator.String(), "lines 1–2 · Title");

  // The read stops one byte past the larger limit, whatever the format.
  RepeatSource huge(60 * kMiB);
  auto big = Parse("huge.txt", huge, DefaultLimits());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "huge.txt is larger than the 50 MiB limit");
  // 60 MiB minus the 50 MiB + 1 bytes read leaves 10 MiB − 1.
  EXPECT_EQ(huge.left(), static_cast<size_t>(10 * kMiB - 1));
}

}  // namespace
}  // namespace kelto::docs
