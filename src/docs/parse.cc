#include "docs/parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "docs/pdf.h"
#include "docs/space.h"

namespace kelto::docs {
namespace {

constexpr int kParserVersion = 1;

PdfExtractor& Extractor() {
  static PdfExtractor extractor = ExtractPdf;
  return extractor;
}

// Offset of the first byte of `s` that does not start a well-formed UTF-8
// character, or npos when all of it is well formed.
size_t FirstInvalidUTF8(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t len = base::DecodeRune(s, i, &r);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Byte classes of the line splitter: 0 plain, 1 a line break, 2 a control
// character that StripControl removes.
constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\t'] = 0;
  t[0x7F] = 2;
  t['\n'] = 1;
  t['\r'] = 1;
  return t;
}
constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

// Makes the normalised lines of a text file the line table of `out`:
// without a byte order mark, every line break (CR LF, CR or LF) a line end,
// without one final line break, and with StripControl applied. A zero byte
// or invalid UTF-8 is refused. The lines are made in place in the file's
// own bytes, which never grow but for a last line feed.
base::Status NormalizeText(std::string_view display, std::string text, PackedUnits* out) {
  if (std::string_view(text).substr(0, 3) == "\xEF\xBB\xBF") text.erase(0, 3);
  if (std::memchr(text.data(), 0, text.size()) != nullptr) {
    return base::Unexpected(Errf(kBinaryContent, msg::kBinary, display));
  }
  if (size_t bad = FirstInvalidUTF8(text); bad != std::string_view::npos) {
    auto line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(bad), '\n');
    return base::Unexpected(Errf(kInvalidEncoding, msg::kNotUtf8, display, line));
  }
  // Every line then ends with a line break, which becomes one line feed;
  // a final line break ends the last line rather than starting another.
  if (text.empty() || (text.back() != '\n' && text.back() != '\r')) text.push_back('\n');
  char* const s = text.data();
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  const size_t n = text.size();
  size_t start = 0, i = 0, w = 0;
  bool control = false;
  while (i < n) {
    // Skip eight plain bytes at a time: no byte below 0x20 and none 0x7F.
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, u + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
      uint64_t del = v ^ (kOnes * 0x7F);
      uint64_t is_del = (del - kOnes) & ~del & kHigh;
      if ((below_space | is_del) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char cls = kClasses[u[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      control = true;
      ++i;
      continue;
    }
    // The line [start, i) moves to w, without its control characters.
    const size_t line_break = (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    if (control) {
      for (size_t k = start; k < i; ++k) {
        if (kClasses[u[k]] != 2) s[w++] = s[k];
      }
      control = false;
    } else {
      if (w != start) std::memmove(s + w, s + start, i - start);
      w += i - start;
    }
    s[w++] = '\n';
    i += line_break;
    start = i;
  }
  text.resize(w);
  out->TakeLines(std::move(text));
  return {};
}

// The "```" or "~~~" that opens or closes a fenced block on this line, after
// at most three spaces; empty when the line is no fence line.
std::string_view FenceMarker(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 4 && line[i] == ' ') ++i;
  if (i > 3) return {};
  std::string_view rest = line.substr(i, 3);
  if (rest == "```" || rest == "~~~") return rest;
  return {};
}

struct Heading {
  size_t level;
  std::string text;
};

// An ATX heading: at most three spaces, one to six "#", then a space, a tab
// or the end of the line. The text is trimmed and loses its trailing "#"s.
std::optional<Heading> AtxHeading(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 4 && line[i] == ' ') ++i;
  if (i > 3) return std::nullopt;
  size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  i += hashes;
  if (i < line.size() && line[i] != ' ' && line[i] != '\t') return std::nullopt;
  std::string_view text = TrimSpace(line.substr(i));
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = TrimSpace(text);
  return Heading{hashes, TruncRunes(text, 200)};
}

// Makes the sections of a Markdown file, whose lines are the line table of
// `p`, its units: each runs from a heading (or line 1) to the line before
// the next heading and carries the path of the headings above it. Headings
// inside fenced blocks do not count; blank sections are left out.
void MarkdownUnits(PackedUnits* p) {
  std::vector<std::string> stack;  // stack[L - 1] is the open level-L heading
  size_t start = 1;                // 1-based start of the open section
  char fence = 0;                  // '`' or '~' while a fenced block is open
  Locator locator;
  auto close = [&](size_t end) {
    if (end < start) return;
    bool blank = true;
    for (size_t k = start; k <= end && blank; ++k) blank = IsBlank(p->TableLine(k - 1));
    if (blank) return;
    locator.start_line = static_cast<int>(start);
    locator.end_line = static_cast<int>(end);
    locator.heading.clear();
    for (const auto& h : stack) {
      if (h.empty()) continue;
      if (!locator.heading.empty()) locator.heading += " › ";
      locator.heading += h;
    }
    p->AddUnit(locator, start - 1, end - start + 1);
  };
  const size_t count = p->line_count();
  for (size_t k = 1; k <= count; ++k) {
    const std::string_view line = p->TableLine(k - 1);
    if (std::string_view marker = FenceMarker(line); !marker.empty()) {
      if (fence == 0) {
        fence = marker[0];
      } else if (marker[0] == fence) {
        fence = 0;
      }
      continue;
    }
    if (fence != 0) continue;
    auto h = AtxHeading(line);
    if (!h) continue;
    close(k - 1);
    stack.resize(h->level);
    stack[h->level - 1] = std::move(h->text);
    start = k;
  }
  close(count);
}

}  // namespace

base::Result<Format> DetectFormat(std::string_view name, std::string_view head) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string ext = base::ToLower(base::ExtPath(slashed));
  bool pdf = head.size() >= 5 && head.substr(0, 5) == "%PDF-";
  if (ext == ".pdf") {
    if (pdf) return Format::kPdf;
    return base::Unexpected(Errf(kMalformed, msg::kPdfNameNotPdf, DisplayName(name)));
  }
  if (ext == ".txt" || ext == ".text" || ext == ".log") {
    if (!pdf) return Format::kText;
    return base::Unexpected(Errf(kMalformed, msg::kPdfWithTextName, DisplayName(name)));
  }
  if (ext == ".md" || ext == ".markdown") {
    if (!pdf) return Format::kMarkdown;
    return base::Unexpected(Errf(kMalformed, msg::kPdfWithMarkdownName, DisplayName(name)));
  }
  return base::Unexpected(Errf(kUnsupportedFormat, msg::kUnsupported, DisplayName(name)));
}

namespace {

// ParsePackedBytes of `data`, whose bytes `owned` holds when it is not
// null: a text file's lines are then made in place there.
base::Result<PackedDocument> ParseOwned(std::string_view name, std::string_view data,
                                        std::string* owned, const Limits& limits) {
  KELTO_TRY_ASSIGN(Format format, DetectFormat(name, data.substr(0, 8)));
  std::string display = DisplayName(name);
  auto size = static_cast<int64_t>(data.size());
  PackedUnits units;
  std::vector<std::string> warnings;
  // Each format's limit is checked before the bytes are decoded or hashed.
  if (format == Format::kPdf && size > limits.pdf_bytes) {
    return base::Unexpected(
        Errf(kTooLarge, msg::kLargerThanPdf, display, HumanBytes(limits.pdf_bytes)));
  }
  if (format != Format::kPdf && size > limits.text_bytes) {
    return base::Unexpected(
        Errf(kTooLarge, msg::kLargerThanText, display, HumanBytes(limits.text_bytes)));
  }
  // Hashed first: a text file's lines are made in its own bytes.
  KELTO_TRY_ASSIGN(base::Digest digest, crypto::DigestOf(data));
  if (format == Format::kPdf) {
    KELTO_TRY_ASSIGN(Extracted content, Extractor()(display, data, limits));
    units = PackedUnits(content.units);
    warnings = std::move(content.warnings);
  } else {
    KELTO_TRY(NormalizeText(display, owned ? std::move(*owned) : std::string(data), &units));
    if (format == Format::kMarkdown) {
      MarkdownUnits(&units);
    } else {
      const size_t n = units.line_count();
      units.AddUnit(Locator{.start_line = 1, .end_line = static_cast<int>(n)}, 0, n);
    }
  }
  if (units.Bytes() > limits.extracted_bytes) {
    return base::Unexpected(
        Errf(kLimitExceeded, msg::kTooMuchText, display, HumanBytes(limits.extracted_bytes)));
  }
  if (!units.HasText()) {
    if (format == Format::kPdf) {
      return base::Unexpected(Errf(kOcrRequired, msg::kNoTextLayer, display));
    }
    return base::Unexpected(Errf(kEmptyDocument, msg::kEmpty, display));
  }
  units.Shrink();
  return PackedDocument{Document{.name = std::move(display),
                                 .format = format,
                                 .digest = std::move(digest),
                                 .bytes = size,
                                 .parser_version = kParserVersion,
                                 .units = {},
                                 .warnings = std::move(warnings)},
                        std::move(units)};
}

}  // namespace

base::Result<PackedDocument> ParsePackedBytes(std::string_view name, std::string_view data,
                                              const Limits& limits) {
  return ParseOwned(name, data, nullptr, limits);
}

base::Result<Document> ParseBytes(std::string_view name, std::string_view data,
                                  const Limits& limits) {
  KELTO_TRY_ASSIGN(PackedDocument doc, ParsePackedBytes(name, data, limits));
  return doc.Unpacked();
}

base::Result<std::string> ReadBounded(base::Source& in, int64_t limit, std::string_view name) {
  std::string data;
  const uint64_t want = static_cast<uint64_t>(limit) + 1;
  // Read straight into the string's spare room, which is made once when the
  // source knows its size (a file) and grows by doubling otherwise (a pipe
  // gives at most 64 KiB a read).
  if (const auto* known = dynamic_cast<const base::RewindableSource*>(&in)) {
    if (auto size = known->Size()) {
      data.reserve(static_cast<size_t>(std::min<uint64_t>(*size + 1, want)));
    }
  }
  while (data.size() < want) {
    if (data.size() == data.capacity()) {
      data.reserve(static_cast<size_t>(
          std::min<uint64_t>(want, std::max<size_t>(size_t{1} << 16, 2 * data.capacity()))));
    }
    const size_t at = data.size();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(data.capacity() - at, want - at));
    base::Result<size_t> n = size_t{0};
    data.resize_and_overwrite(at + room, [&](char* p, size_t) {
      n = in.Read(p + at, room);
      return at + (n ? *n : 0);
    });
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) break;
  }
  if (static_cast<int64_t>(data.size()) > limit) {
    return base::Unexpected(
        Errf(kTooLarge, msg::kLargerThan, DisplayName(name), HumanBytes(limit)));
  }
  return data;
}

base::Result<Document> Parse(std::string_view name, base::Source& in, const Limits& limits) {
  KELTO_TRY_ASSIGN(std::string data,
                   ReadBounded(in, std::max(limits.text_bytes, limits.pdf_bytes), name));
  return ParseBytes(name, data, limits);
}

base::Result<PackedDocument> ParsePacked(std::string_view name, base::Source& in,
                                         const Limits& limits) {
  KELTO_TRY_ASSIGN(std::string data,
                   ReadBounded(in, std::max(limits.text_bytes, limits.pdf_bytes), name));
  const std::string_view bytes = data;
  return ParseOwned(name, bytes, &data, limits);
}

void SetPdfExtractor(PdfExtractor extractor) { Extractor() = std::move(extractor); }

}  // namespace kelto::docs
