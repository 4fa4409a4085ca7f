/*
 * Builds the PDF fixture set once per test binary. PostScript programs held as string constants
 * are written to a temporary folder and turned into PDFs by Ghostscript. qpdf then derives rotated
 * and encrypted copies, and two damaged copies are cut from text.pdf's own bytes. Make does the
 * building and reports each failed step through ADD_FAILURE. PdfFixtureDir caches Make's result in
 * a function-local static, so every caller shares one folder, and ReadPdfFixture reads single
 * files from it. ChildRequest builds the one-line JSON request that precedes the PDF bytes on the
 * extraction child's input.
 */
#include "pdf_fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::docs::fixtures {
namespace {

// Each showpage ends a page, so the middle page is emitted with nothing drawn on it. This is the
// page the extraction tests expect to come back flagged empty.
constexpr char kThreePages[] = R"(%!PS
/Helvetica findfont 12 scalefont setfont
72 700 moveto (The first page has text.) show
showpage
showpage
/Times-Roman findfont 11 scalefont setfont
72 700 moveto (So does the third page.) show
showpage
)";

// StandardEncoding: \256 is the fi ligature, \257 the fl ligature.
constexpr char kText[] = R"(%!PS
/Helvetica-Bold findfont 18 scalefont setfont
72 720 moveto (Quarterly Report) show
/Times-Roman findfont 11 scalefont setfont
72 690 moveto (The committee met on Tuesday to review the budget.) show
72 676 moveto (Revenue grew by 12% while costs ) show
/Times-Bold findfont 11 scalefont setfont (fell) show
/Times-Roman findfont 11 scalefont setfont ( sharply in the third quarter.) show
/Courier findfont 10 scalefont setfont
72 650 moveto (Item) show 200 650 moveto (Qty) show 300 650 moveto (Price) show
72 636 moveto (Widget) show 200 636 moveto (40) show 300 636 moveto (3.50) show
72 622 moveto (Gadget) show 200 622 moveto (7) show 300 622 moveto (12.00) show
/Times-Roman findfont 11 scalefont setfont
72 600 moveto (The \256rst of\256ce \257oor plan) show
72 586 moveto (Water is H) show
0 -3 rmoveto /Times-Roman findfont 7 scalefont setfont (2) show
0 3 rmoveto /Times-Roman findfont 11 scalefont setfont (O and E = mc) show
0 4 rmoveto /Times-Roman findfont 7 scalefont setfont (2) show
/Times-Roman findfont 11 scalefont setfont
72 560 moveto 2 0 (Spaced   words with   extra gaps) ashow
showpage
/Helvetica findfont 10 scalefont setfont
72 720 moveto (Second page begins here.) show
72 706 moveto (Left) show 150 706 moveto (middle) show 260 706 moveto (right) show
/Helvetica findfont 8 scalefont setfont
72 680 moveto (A smaller note at the end.) show
showpage
)";

// Text drawn turned on an upright page: a label reading upwards, one
// reading downwards, and a line upside down, each a word of its own to find.
constexpr char kTurned[] = R"(%!PS
/Helvetica findfont 12 scalefont setfont
72 720 moveto (An upright heading line) show
72 700 moveto (Body text beside the labels.) show
gsave 520 300 translate 90 rotate 0 0 moveto (Upward label zebra) show grestore
gsave 40 600 translate -90 rotate 0 0 moveto (Downward label ocelot) show grestore
gsave 400 200 translate 180 rotate 0 0 moveto (Upside down walrus) show grestore
showpage
)";

// Two showpage calls with no drawing give two pages that carry no text at all.
constexpr char kBlank[] = "%!PS\nshowpage\nshowpage\n";

// The for loop runs its body for 1 through 501, drawing one word per page, and pop drops the
// counter that for pushes. 501 is one page above the 500-page limit that ChildRequest sends.
constexpr char kMany[] = R"(%!PS
/Helvetica findfont 12 scalefont setfont
1 1 501 { 72 700 moveto (page) show showpage pop } for
)";

// Runs one external tool with its output captured. A spawn failure or an unaccepted exit status
// becomes a test failure naming argv[0] and the tool's standard error, and the caller gets false
// so it can stop building. argv must not be empty, because argv[0] is read in both failure paths.
bool Tool(const std::vector<std::string>& argv) {
  platform::SpawnOptions opts;
  opts.argv = argv;
  auto r = kelto::testing::RunCaptured(opts);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message()
                  << " (scripts/test installs ghostscript, qpdf and poppler-utils)";
    return false;
  }
  // qpdf exits 3 for warnings it recovered from.
  if (!r->status.Success() && !(argv[0] == "qpdf" && r->status.code == 3)) {
    ADD_FAILURE() << argv[0] << " failed (" << r->status.Text() << "): " << r->err;
    return false;
  }
  return true;
}

// Writes and converts every fixture, stopping at the first failing step with std::nullopt, and
// returns the folder path on success. The order matters: the rotated, encrypted and damaged copies
// are made from text.pdf, turned.pdf and three.pdf, so the PostScript conversions must run first.
std::optional<std::string> Make() {
  // Removed when the test binary exits.
  static std::optional<base::TempDir> dir;
  auto made = base::TempDir::Make("kelto-pdf-fixtures-");
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return std::nullopt;
  }
  dir = std::move(*made);
  const std::string& d = dir->path();
  auto path = [&](const std::string& name) { return base::JoinPath(d, name); };
  // Writes name.ps and converts it to name.pdf with Ghostscript's pdfwrite device. -dBATCH and
  // -dNOPAUSE keep gs from waiting for input between pages.
  auto ps = [&](const std::string& name, const char* program) {
    kelto::testing::WriteTestFile(path(name + ".ps"), program);
    return Tool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                 "-sOutputFile=" + path(name + ".pdf"), path(name + ".ps")});
  };
  // The || chain short-circuits, so one failing conversion skips the rest and the whole set counts
  // as unmade.
  if (!ps("three", kThreePages) || !ps("text", kText) || !ps("turned", kTurned) ||
      !ps("blank", kBlank) || !ps("many", kMany))
    return std::nullopt;
  // Pages turned by /Rotate: the text reads as the page shows it.
  for (const char* turn : {"90", "180", "270"}) {
    // For each angle, text-N.pdf and turned-N.pdf are made by adding N degrees to the pages'
    // rotation. The content streams stay untouched, so only the page's turn changes.
    if (!Tool({"qpdf", std::string("--rotate=+") + turn, path("text.pdf"),
               path(std::string("text-") + turn + ".pdf")}) ||
        !Tool({"qpdf", std::string("--rotate=+") + turn, path("turned.pdf"),
               path(std::string("turned-") + turn + ".pdf")}))
      return std::nullopt;
  }
  // encrypted.pdf needs a user password to open. owner.pdf gets an empty user password, so it
  // opens without one and should read exactly like text.pdf. Both files use 256-bit keys.
  if (!Tool({"qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", path("three.pdf"),
             path("encrypted.pdf")}) ||
      !Tool({"qpdf", "--encrypt", "", "owner-secret", "256", "--", path("text.pdf"),
             path("owner.pdf")}))
    return std::nullopt;
  std::string text = kelto::testing::ReadTestFile(path("text.pdf"));
  // Keeps the first half of the bytes; for example, a 10000-byte file keeps bytes 0 to 4999. This
  // drops the trailer at the file's end.
  kelto::testing::WriteTestFile(path("truncated.pdf"), text.substr(0, text.size() / 2));
  // rfind finds the last startxref keyword, which is the one a reader follows from the end of the
  // file.
  size_t at = text.rfind("startxref");
  if (at == std::string::npos) {
    ADD_FAILURE() << "text.pdf has no startxref";
    return std::nullopt;
  }
  // Everything before that keyword is kept and a replacement trailer is appended. The page objects
  // stay intact and only the offset a reader starts from changes, so pdf_test expects this file to
  // still read as two pages.
  kelto::testing::WriteTestFile(path("damaged.pdf"), text.substr(0, at) + "startxref\n9\n%%EOF\n");
  return d;
}

}  // namespace

// The static is initialised once, so Make runs only on the first call. A failure is cached as the
// empty string and reported again through ADD_FAILURE on every later call, which makes each test
// using the fixtures fail.
const std::string& PdfFixtureDir() {
  static const std::string dir = Make().value_or("");
  if (dir.empty()) ADD_FAILURE() << "the PDF fixtures could not be made";
  return dir;
}

// Returns the empty string without reading anything when the folder could not be made.
std::string ReadPdfFixture(const std::string& name) {
  const std::string& dir = PdfFixtureDir();
  if (dir.empty()) return "";
  return kelto::testing::ReadTestFile(base::JoinPath(dir, name));
}

// The limits written here are fixed: 52428800 bytes is 50 MiB, 10485760 bytes is 10 MiB, and 500
// pages is the limit many.pdf exceeds by one. The trailing newline ends the request line so the
// PDF bytes can follow on the same stream.
std::string ChildRequest(const std::string& name) {
  return R"({"name":")" + name +
         R"(","limits":{"PDFBytes":52428800,"PDFPages":500,"TextBytes":10485760,"ExtractedBytes":10485760}})"
         "\n";
}

}  // namespace kelto::docs::fixtures
