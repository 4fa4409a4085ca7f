#pragma once

// Turning one file's bytes into a Document: format detection, the size
// limits, text normalisation, Markdown sections, and the replaceable PDF
// text extractor.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "docs/document.h"
#include "docs/packed.h"

namespace kelto::docs {

// The format of a file from its name's extension (.pdf; .txt, .text, .log;
// .md, .markdown; any case) checked against its first bytes `head`: a PDF
// begins with "%PDF-". Fails with MALFORMED when name and content disagree
// and UNSUPPORTED_FORMAT for any other extension.
base::Result<Format> DetectFormat(std::string_view name, std::string_view head);

// Parses a file held in memory. `name` is its path or name as the caller
// knows it; the document and every error name it by DisplayName. Content
// problems fail with coded errors (CodeOf); an error of the PDF extractor
// that carries no code is passed on unchanged. Safe from any thread.
base::Result<Document> ParseBytes(std::string_view name, std::string_view data,
                                  const Limits& limits);

// ParseBytes with the units packed, as a collection holds them; the same
// checks and errors.
base::Result<PackedDocument> ParsePackedBytes(std::string_view name, std::string_view data,
                                              const Limits& limits);

// Reads `in` through ReadBounded with the larger of the text and PDF limits,
// then ParseBytes (or ParsePackedBytes).
base::Result<Document> Parse(std::string_view name, base::Source& in, const Limits& limits);
base::Result<PackedDocument> ParsePacked(std::string_view name, base::Source& in,
                                         const Limits& limits);

// Reads at most `limit` + 1 bytes of `in`: more than `limit` bytes fails with
// TOO_LARGE "<name> is larger than the <limit> limit"; exactly `limit` is
// fine. Read errors are passed on unchanged.
base::Result<std::string> ReadBounded(base::Source& in, int64_t limit, std::string_view name);

// What PDF text extraction gives: one unit per page, and warnings.
struct Extracted {
  std::vector<Unit> units;
  std::vector<std::string> warnings;
};

// Extracts the text of a PDF: (display name, file bytes, limits).
using PdfExtractor =
    std::function<base::Result<Extracted>(std::string_view, std::string_view, const Limits&)>;

// Replaces the PDF extractor. Call once at start-up, before any parse runs;
// it is only read afterwards. Until it is called, PDFs are read in this
// process by ExtractPdf (docs/pdf.h).
void SetPdfExtractor(PdfExtractor extractor);

}  // namespace kelto::docs
