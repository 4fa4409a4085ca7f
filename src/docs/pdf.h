#pragma once

// PDF text extraction in this process: one unit per page, each page's text
// runs laid out into lines, pages without a text layer flagged "empty" and
// named in a warning, and the reader's failures sorted into coded errors.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docs/document.h"
#include "docs/parse.h"
#include "docs/pdf_reader.h"

namespace kelto::docs {

// Extracts the text of the PDF `data`, named `name` (a display name) in
// every message. Fails with ENCRYPTED or MALFORMED when the reader cannot
// open it, MALFORMED "<name> has no pages", TOO_LARGE "<name> has <n>
// pages; the limit is <m>" (a page limit below 1 means none) before any
// page is read, and LIMIT_EXCEEDED when the text passes
// limits.extracted_bytes; a reader that cannot be loaded gives its load
// error, uncoded. A document whose every page is empty gives units and no
// warning (ParseBytes then refuses it). Safe from any thread; extractions
// in one process run one at a time.
base::Result<Extracted> ExtractPdf(std::string_view name, std::string_view data,
                                   const Limits& limits);

// The lines of a page from its runs, in the reader's order: a vertical move
// of more than half the previous run's font size starts a line, a gap of
// more than 0.12 of the run's font size becomes one space (font sizes below
// 1 count as 1); every line is cleaned by NormalizePdfLine.
std::vector<std::string> LayoutPage(const std::vector<TextRun>& runs);

// The line with invalid UTF-8 replaced, ligatures spelt out (ﬀ ﬁ ﬂ ﬃ ﬄ ﬅ ﬆ),
// no-break spaces made plain, control characters removed and trailing
// spaces and tabs dropped.
std::string NormalizePdfLine(std::string_view line);

// Sorts a failure text of the reader: ENCRYPTED when it speaks of
// encryption or a password, MALFORMED "not a complete PDF" when of a missing
// end-of-file marker or not a PDF, otherwise MALFORMED "could not be read".
base::Error ClassifyPdfError(std::string_view name, std::string_view text);

// "p. 2, 5"; past ten pages the first ten and " and <n> more".
std::string PageList(const std::vector<int>& pages);

}  // namespace kelto::docs
