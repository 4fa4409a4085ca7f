#pragma once

// PDF files made at test time with Debian tools (Ghostscript's pdfwrite,
// qpdf), once per test binary, in a temporary folder removed at exit:
//
//   three.pdf      three pages, the second without text
//   text.pdf       two pages of text: a title, mixed fonts, a small table,
//                  ligature glyphs, sub- and superscripts, wide gaps
//   blank.pdf      two pages, neither with text
//   encrypted.pdf  three.pdf behind a user password
//   owner.pdf      text.pdf with an owner password only (opens without one)
//   truncated.pdf  the first half of text.pdf
//   damaged.pdf    text.pdf whose cross-reference offset points nowhere
//   many.pdf       501 pages of one word each
//
// A missing tool fails the calling test.

#include <string>

namespace kelto::docs::fixtures {

// The folder holding the fixtures, or "" (after ADD_FAILURE) when they
// could not be made.
const std::string& PdfFixtureDir();

// The bytes of one fixture ("" after ADD_FAILURE when it is missing).
std::string ReadPdfFixture(const std::string& name);

// The one-line request of the extraction child for `name` under the default
// limits, with its newline.
std::string ChildRequest(const std::string& name);

}  // namespace kelto::docs::fixtures
