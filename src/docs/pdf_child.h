#pragma once

// PDF extraction in a confined child process. The parent runs an executable
// (the program itself with its hidden extraction command) with one request
// line and the PDF's bytes on standard input, under a time limit, bounded
// output and a memory limit passed in KELTO_DOCS_MEM, its only environment
// variable; the child confines itself, extracts in-process and answers with
// one JSON line:
//
//   request: {"name":"<display name>","limits":{"PDFBytes":..,"PDFPages":..,
//             "TextBytes":..,"ExtractedBytes":..}} "\n" <PDF bytes>
//   reply:   {"units":[...],"warnings":[...]} or {"code":"..","message":".."}

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "docs/parse.h"

namespace kelto::docs {

// Defaults of an Isolation that names none. A PDF at the file limit of 50
// MiB with 10 MiB of text is read in well under 256 MiB; the address space
// is capped at twice that, so that a file built to make the reader grow
// (a content stream of tens of megabytes that draws its text in one place)
// is stopped within seconds of passing what any real file needs, rather
// than held at gigabytes until its time is up.
inline constexpr base::Duration kChildTimeout = std::chrono::seconds(120);
inline constexpr uint64_t kChildMemBytes = 512ULL << 20;
// The environment variable that carries the child's memory limit in bytes.
inline constexpr char kDocsMemEnv[] = "KELTO_DOCS_MEM";

// How the child is run.
struct Isolation {
  std::string exe;                // the executable
  std::vector<std::string> args;  // its arguments ("docs-extract-pdf")
  base::Duration timeout{};       // wall-clock limit of one extraction; 120 s when not positive
  uint64_t mem_bytes = 0;         // memory limit handed to the child; 512 MiB when 0
  // Told once, at the first extraction, when this host cannot confine the
  // child beyond its limits (no Linux Landlock), with the reason.
  std::function<void(std::string_view)> notice;

  // Extracts one PDF in a child: (display name, bytes, limits), with the
  // result and coded errors the child reports. The child is killed when
  // its output passes limits.extracted_bytes × 6 + 1 MiB ("<name> produced
  // more text than allowed"), its error output 64 KiB, or when `timeout`
  // passes ("<name> took longer than 2m0s to read; ..."), and a child that
  // ran out of its memory gives "<name> needs more than 512 MiB of memory
  // to read; it may be damaged or too complex", all LIMIT_EXCEEDED; a
  // reply that does not decode is MALFORMED "<name> could not be read as a
  // PDF; the reader stopped (<why>)". Runs on the caller's thread; the
  // caller cannot cancel it.
  base::Result<Extracted> Extract(std::string_view name, std::string_view data,
                                  const Limits& limits) const;
};

// Gives `iso` the defaults (timeout 120 s when not positive, memory 512
// MiB when 0) and makes its Extract a PDF extractor (see SetPdfExtractor).
PdfExtractor IsolatedExtractor(Isolation iso);

// The child's side: confines this process, reads one request from `in` and
// writes one reply line to `out`. Every failure of the request or the
// extraction is a reply; the only error is that of writing the reply.
base::Status ServeChild(base::Source& in, base::Sink& out);

// The child's confinement, before it reads anything: address space limited
// to KELTO_DOCS_MEM bytes (512 MiB when unset, unparsable or 0), no core
// dumps, no file writes, few open files, no new privileges, no sockets of
// any family (where the kernel filters system calls), and, where Linux
// Landlock is available, read access to the reader's data folders only.
// Loads the PDF reader first, while its libraries can still be read.
base::Status ConfineChild();

// The text up to its first newline, cut to 160 bytes.
std::string FirstLine(std::string_view text);

// Reads a request line from a stream, then serves the rest of it.
class LineReader : public base::Source {
 public:
  LineReader(base::Source& in, size_t max) : in_(in), max_(max) {}
  // The first line without its newline. Fails with "request line too long"
  // past `max` bytes without a newline, "missing request line" when the
  // stream ends first, or the stream's own error.
  base::Result<std::string> Line();
  // Buffered bytes first, then the stream.
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Source& in_;
  size_t max_;
  std::string buf_;
};

}  // namespace kelto::docs
