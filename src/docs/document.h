#pragma once

// The document model shared by everything that reads, stores and cites
// documents: a parsed file is a Document of located Units (a PDF page, a
// whole text file or one Markdown section). Also the coded errors that name
// a file's content problems, the extraction limits and the small text helpers
// that messages and citations use.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::docs {

enum class Format { kPdf, kText, kMarkdown };

// "pdf", "text" or "markdown".
std::string_view FormatName(Format f);

// Extraction limits; every field is positive.
struct Limits {
  int64_t pdf_bytes = 0;        // largest PDF file
  int pdf_pages = 0;            // most pages of a PDF
  int64_t text_bytes = 0;       // largest text or Markdown file
  int64_t extracted_bytes = 0;  // most text per document, as the sum of (line bytes + 1)
};

// The only limits the program uses: 50 MiB PDFs of at most 500 pages, 10 MiB
// text files and 10 MiB of extracted text.
constexpr Limits DefaultLimits() { return Limits{52'428'800, 500, 10'485'760, 10'485'760}; }

// Where a unit or passage lies. Zero and empty fields are unset.
struct Locator {
  int page = 0;         // 1-based PDF page; 0 for text and Markdown
  int start_line = 0;   // first line, 1-based, in the normalised text; 0 for PDF pages
  int end_line = 0;     // last line, inclusive
  std::string heading;  // Markdown heading path, headings joined by " › "

  // "p. 3", "line 4" or "lines 4–9", then " · " and the heading when there
  // is one.
  std::string String() const;

  bool operator==(const Locator&) const = default;

  // JSON: every key left out when unset.
  template <typename V>
  void Fields(V& v) {
    v("page", page, base::kOmitEmpty);
    v("startLine", start_line, base::kOmitEmpty);
    v("endLine", end_line, base::kOmitEmpty);
    v("heading", heading, base::kOmitEmpty);
  }
};

// The flag of a PDF page without a text layer (its lines are empty).
inline constexpr std::string_view kFlagEmpty = "empty";

// One page or section.
struct Unit {
  Locator locator;
  std::vector<std::string> lines;  // without line terminators
  std::vector<std::string> flags;

  // The lines joined by "\n".
  std::string Text() const;

  bool operator==(const Unit&) const = default;

  // JSON: {"Locator": {...}, "Lines": [...], "Flags": [...]}, an empty list
  // written as null.
  template <typename V>
  void Fields(V& v) {
    v("Locator", locator);
    v("Lines", lines, base::kNullIfEmpty);
    v("Flags", flags, base::kNullIfEmpty);
  }
};

// One parsed file.
struct Document {
  std::string name;  // display name
  Format format = Format::kText;
  base::Digest digest;  // of the raw bytes
  int64_t bytes = 0;    // raw file size
  int parser_version = 1;
  std::vector<Unit> units;
  std::vector<std::string> warnings;
};

// The codes of content problems, stable across versions and processes.
inline constexpr std::string_view kTooLarge = "TOO_LARGE";
inline constexpr std::string_view kLimitExceeded = "LIMIT_EXCEEDED";
inline constexpr std::string_view kMalformed = "MALFORMED";
inline constexpr std::string_view kUnsupportedFormat = "UNSUPPORTED_FORMAT";
inline constexpr std::string_view kInvalidEncoding = "INVALID_ENCODING";
inline constexpr std::string_view kBinaryContent = "BINARY_CONTENT";
inline constexpr std::string_view kOcrRequired = "OCR_REQUIRED";
inline constexpr std::string_view kEmptyDocument = "EMPTY_DOCUMENT";
inline constexpr std::string_view kEncrypted = "ENCRYPTED";

// The messages that carry those codes. A file is named by its display name
// and sizes are written by HumanBytes.
namespace msg {
// TOO_LARGE
inline constexpr char kLargerThan[] = "{} is larger than the {} limit";
inline constexpr char kLargerThanPdf[] = "{} is larger than the {} limit for PDFs";
inline constexpr char kLargerThanText[] = "{} is larger than the {} limit for text files";
inline constexpr char kTooManyPages[] = "{} has {} pages; the limit is {}";
// LIMIT_EXCEEDED
inline constexpr char kTooMuchText[] = "{} has more than {} of text; split it into smaller files";
inline constexpr char kCollectionDocuments[] = "a collection holds at most {} documents";
inline constexpr char kCollectionText[] = "a collection holds at most {} of text; {} does not fit";
inline constexpr char kProducedTooMuch[] = "{} produced more text than allowed";
inline constexpr char kTookTooLong[] =
    "{} took longer than {} to read; it may be damaged or too complex";
inline constexpr char kNeedsMemory[] =
    "{} needs more than {} of memory to read; it may be damaged or too complex";
inline constexpr char kNeedsMoreMemory[] =
    "{} needs more memory to read than there is; it may be damaged or too complex";
// MALFORMED
inline constexpr char kPdfNameNotPdf[] = "{} has a .pdf name but is not a PDF";
inline constexpr char kPdfWithTextName[] = "{} is a PDF with a text file name; rename it to .pdf";
inline constexpr char kPdfWithMarkdownName[] =
    "{} is a PDF with a Markdown file name; rename it to .pdf";
inline constexpr char kNoPages[] = "{} has no pages";
inline constexpr char kTruncatedPdf[] = "{} is not a complete PDF (it may be truncated)";
inline constexpr char kUnreadablePdf[] = "{} could not be read as a PDF; it may be damaged";
inline constexpr char kReaderStopped[] = "{} could not be read as a PDF; the reader stopped ({})";
inline constexpr char kBadRequest[] = "bad request: {}";
// UNSUPPORTED_FORMAT
inline constexpr char kUnsupported[] = "{}: supported formats are PDF, TXT and Markdown";
// INVALID_ENCODING
inline constexpr char kNotUtf8[] =
    "{} is not valid UTF-8 (first problem on line {}); save it as UTF-8 and add it again";
// BINARY_CONTENT
inline constexpr char kBinary[] = "{} contains binary data, not text";
// OCR_REQUIRED
inline constexpr char kNoTextLayer[] =
    "{} has no text layer (it looks scanned); Quillory reads PDFs that contain text";
// EMPTY_DOCUMENT
inline constexpr char kEmpty[] = "{} is empty";
// ENCRYPTED
inline constexpr char kEncryptedPdf[] = "{} is encrypted; save an unprotected copy and add that";
}  // namespace msg

// A coded content error: the message alone is its text, the code its reason.
inline base::Error CodedError(std::string_view code, std::string message) {
  return base::Error(std::move(message), base::Code::kInvalid, std::string(code));
}

// Errf(kTooLarge, msg::kLargerThan, name, HumanBytes(limit)).
template <typename... Args>
base::Error Errf(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return CodedError(code, fmt::format(f, std::forward<Args>(args)...));
}

// The code of a coded error, also when it was wrapped with context; empty
// for any other error.
inline const std::string& CodeOf(const base::Error& e) { return e.reason(); }

// The name a file is shown by, and sizes in messages (base/path.h,
// base/strings.h).
using base::DisplayName;
using base::HumanBytes;

// The first `n` characters (code points) of `text` and "…" when it has more;
// otherwise the text unchanged.
std::string TruncRunes(std::string_view text, size_t n);

// The line without characters below U+0020 other than tab, and without
// U+007F. A line with none of them is given back as it is, without a copy.
std::string StripControl(std::string line);

// Σ over all lines of the units of (line bytes + 1).
int64_t UnitBytes(const std::vector<Unit>& units);

}  // namespace kelto::docs
