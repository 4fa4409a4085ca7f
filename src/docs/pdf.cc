/*
 * Extracts the text of a PDF in this process, one unit per page. ExtractPdf runs one extraction at
 * a time under a mutex and turns thrown exceptions into coded errors. Extract opens the file,
 * checks the page count, and lays out each page's text runs with LayoutPage, which cleans every
 * line through NormalizePdfLine. Along the way it flags pages that have no text and keeps a
 * running byte total against limits.extracted_bytes. PageList names the empty pages in the
 * warning, and ClassifyPdfError sorts the reader's failure texts into codes.
 */
#include "docs/pdf.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "base/strings.h"
#include "platform/limits.h"

namespace kelto::docs {
namespace {

// Filled with the count of empty pages, the total page count and PageList of the empty pages.
constexpr char kEmptyPagesWarning[] =
    "{} of {} pages have no text layer and are not searchable ({})";

// The ligatures and the no-break space, with what they become.
constexpr std::pair<std::string_view, std::string_view> kLigatures[] = {
    {"\uFB00", "ff"},  {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"},
    {"\uFB04", "ffl"}, {"\uFB05", "st"}, {"\uFB06", "st"}, {"\u00A0", " "},
};

base::Result<Extracted> Extract(std::string_view name, std::string_view data,
                                const Limits& limits) {
  // A kNotFound error passes through uncoded, while every other open failure is sorted by its
  // message.
  auto file = PdfFile::Open(data);
  if (!file) {
    // A reader that is missing is no fault of the file.
    if (file.error().Is(base::Code::kNotFound)) return base::Unexpected(file.error());
    return base::Unexpected(ClassifyPdfError(name, file.error().message()));
  }
  int pages = file->Pages();
  if (pages < 1) return base::Unexpected(Errf(kMalformed, msg::kNoPages, name));
  // A page limit below 1 means no limit; the check runs before any page is read.
  if (limits.pdf_pages >= 1 && pages > limits.pdf_pages)
    return base::Unexpected(Errf(kTooLarge, msg::kTooManyPages, name, pages, limits.pdf_pages));
  Extracted out;
  std::vector<int> empty;
  int64_t total = 0;
  for (int i = 1; i <= pages; ++i) {
    Unit unit;
    unit.locator.page = i;
    // When the runs of a page cannot be had, the unit keeps no lines and is then flagged as empty.
    if (auto runs = file->PageRuns(i)) unit.lines = LayoutPage(*runs);
    // Lines of only whitespace are cleared too, so an empty-flagged unit never carries text.
    if (base::TrimSpace(unit.Text()).empty()) {
      unit.flags.emplace_back(kFlagEmpty);
      unit.lines.clear();
      empty.push_back(i);
    }
    // Each line counts its bytes plus one for its line break: lines "ab" and "c" add 3 + 2 = 5. An
    // extracted_bytes of zero or less disables this check.
    for (const auto& line : unit.lines) total += static_cast<int64_t>(line.size()) + 1;
    if (limits.extracted_bytes > 0 && total > limits.extracted_bytes) {
      return base::Unexpected(
          Errf(kLimitExceeded, msg::kTooMuchText, name, HumanBytes(limits.extracted_bytes)));
    }
    out.units.push_back(std::move(unit));
  }
  // Warns only when some pages are empty but not all; a document whose every page is empty is left
  // for the caller to refuse.
  if (!empty.empty() && static_cast<int>(empty.size()) < pages)
    out.warnings.push_back(fmt::format(kEmptyPagesWarning, empty.size(), pages, PageList(empty)));
  return out;
}

}  // namespace

base::Result<Extracted> ExtractPdf(std::string_view name, std::string_view data,
                                   const Limits& limits) {
  // Shared by every caller in the process, so concurrent extractions queue here.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  try {
    return Extract(name, data, limits);
  } catch (const std::bad_alloc&) {
    // The memory the process may have has run out (a limit the extraction
    // child holds itself to, or the machine's): not the file's damage.
    auto limit = platform::GetLimit(platform::Resource::kAddressSpace);
    // With no address-space limit, or an unlimited one, the message gives no figure.
    if (limit && *limit != UINT64_MAX) {
      return base::Unexpected(
          Errf(kLimitExceeded, msg::kNeedsMemory, name, HumanBytes(static_cast<int64_t>(*limit))));
    }
    return base::Unexpected(Errf(kLimitExceeded, msg::kNeedsMoreMemory, name));
  } catch (const std::exception& e) {
    // Any other exception is sorted by its text, the same way open failures are.
    return base::Unexpected(ClassifyPdfError(name, e.what()));
  }
}

// Example with the previous run at y 100, size 10: a run at y 106 moves 6 > 5 and starts a new
// line. On the same line, a run of size 10 beginning 1.5 past the last end_x adds a space, because
// 1.5 > 1.2, unless a space is already there. Empty runs are skipped and do not move end_x.
std::vector<std::string> LayoutPage(const std::vector<TextRun>& runs) {
  std::vector<std::string> lines;
  std::string line;
  double end_x = 0, prev_y = 0, prev_size = 0;
  bool first = true;
  for (const TextRun& run : runs) {
    if (run.text.empty()) continue;
    if (!first) {
      double size = std::max(run.size, 1.0);
      if (std::fabs(run.y - prev_y) > 0.5 * std::max(prev_size, 1.0)) {
        lines.push_back(std::move(line));
        line.clear();
      } else if (run.x - end_x > 0.12 * size && !line.empty() && line.back() != ' ' &&
                 run.text.front() != ' ') {
        line += ' ';
      }
    }
    first = false;
    line += run.text;
    end_x = run.x + run.w;
    prev_y = run.y;
    prev_size = run.size;
  }
  // Any line already pushed holds at least one non-empty run, so only this last one needs the
  // emptiness check.
  if (!line.empty()) lines.push_back(std::move(line));
  for (auto& l : lines) l = NormalizePdfLine(l);
  return lines;
}

// Invalid UTF-8 is replaced first, so the ligature search sees valid text. Trimming comes after
// StripControl: "ab \x01" becomes "ab " and then "ab".
std::string NormalizePdfLine(std::string_view line) {
  std::string s = base::ToValidUTF8(line);
  for (const auto& [from, to] : kLigatures) {
    if (s.find(from) != std::string::npos) s = base::ReplaceAll(s, from, to);
  }
  s = StripControl(std::move(s));
  size_t end = s.find_last_not_of(" \t");
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

// The text is lower-cased and encryption is tested first, so "password ... not a PDF" is reported
// as ENCRYPTED.
base::Error ClassifyPdfError(std::string_view name, std::string_view text) {
  std::string t = base::ToLower(text);
  if (base::Contains(t, "encrypt") || base::Contains(t, "password"))
    return Errf(kEncrypted, msg::kEncryptedPdf, name);
  if (base::Contains(t, "not a pdf") || base::Contains(t, "%%eof"))
    return Errf(kMalformed, msg::kTruncatedPdf, name);
  return Errf(kMalformed, msg::kUnreadablePdf, name);
}

// Twelve pages 1 to 12 give "p. 1, 2, …, 10 and 2 more"; an empty list gives "p. " alone.
std::string PageList(const std::vector<int>& pages) {
  std::string out = "p. ";
  size_t shown = std::min<size_t>(pages.size(), 10);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pages[i]);
  }
  if (pages.size() > shown) out += fmt::format(" and {} more", pages.size() - shown);
  return out;
}

}  // namespace kelto::docs
