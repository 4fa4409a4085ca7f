#pragma once

// The PDF reader: poppler's C interface, loaded on first use so that only
// the process that reads a PDF pays for loading it. Gives a document's pages
// as text runs (font, size, position, width and text) in page order: rows
// from the top of the page down, each row from left to right.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelto::docs {

// One piece of text on a page: glyphs of one font and size within one word,
// or the white space between words. Positions are in the page's units.
struct TextRun {
  double size = 0;  // font size
  double x = 0;     // left edge
  double y = 0;     // bottom edge, growing down the page
  double w = 0;     // width
  std::string text;
};

// Loads the reader now. The confined extraction child calls it before it
// gives up access to the system's libraries. Fails with "load <library>:
// <why>"; later calls give the same answer.
base::Status LoadPdfReader();

// The folders the reader reads data from while it works (character maps
// and encodings); a confined reader keeps read access to them.
std::vector<std::string> PdfReaderDataDirs();

// An open PDF. Not thread-safe; reads the bytes it was opened on, which
// must outlive it.
class PdfFile {
 public:
  // Opens a PDF held in memory, without a password. Fails with the
  // reader's own words ("Document is encrypted", "PDF document is damaged",
  // and "missing %%EOF" added when the bytes lack the end-of-file marker),
  // or with the load error of LoadPdfReader.
  static base::Result<PdfFile> Open(std::string_view data);

  PdfFile(PdfFile&&) noexcept;
  PdfFile& operator=(PdfFile&&) noexcept;
  ~PdfFile();

  int Pages() const;
  // The text runs of page `i` (1-based) in page order; nullopt when the
  // page cannot be had.
  std::optional<std::vector<TextRun>> PageRuns(int i) const;

 private:
  explicit PdfFile(void* doc) : doc_(doc) {}
  void* doc_ = nullptr;
};

}  // namespace kelto::docs
