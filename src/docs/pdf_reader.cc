#include "docs/pdf_reader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/dynlib.h"

namespace kelto::docs {
namespace {

// The library and the few parts of its C interface that are used, declared
// here so that building needs none of its headers.
constexpr const char* kLibrary = "libpoppler-glib.so.8";

struct GErrorRec {
  uint32_t domain;
  int code;
  char* message;
};
struct GListRec {
  void* data;
  GListRec* next;
  GListRec* prev;
};
struct RectangleRec {
  double x1, y1, x2, y2;
};
struct TextAttributesRec {
  char* font_name;
  double font_size;
  int is_underlined;
  uint16_t red, green, blue;
  int start_index;
  int end_index;
};
using LogFunc = void (*)(const char*, int, const char*, void*);

struct Api {
  void* (*document_new_from_data)(char*, int, const char*, GErrorRec**);
  int (*document_get_n_pages)(void*);
  void* (*document_get_page)(void*, int);
  char* (*page_get_text)(void*);
  int (*page_get_text_layout)(void*, RectangleRec**, unsigned*);
  GListRec* (*page_get_text_attributes)(void*);
  void (*page_free_text_attributes)(GListRec*);
  void (*object_unref)(void*);
  void (*free)(void*);
  void (*error_free)(GErrorRec*);
  LogFunc (*log_set_default_handler)(LogFunc, void*);
};

void DropLog(const char*, int, const char*, void*) {}

base::Result<const Api*> Load() {
  static Api api;
  static std::string why;
  static std::once_flag once;
  std::call_once(once, [] {
    auto lib = platform::SharedLibrary::Open({kLibrary});
    if (!lib) {
      why = lib.error().message();
      return;
    }
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib->Symbol(name));
      if (fn == nullptr && why.empty())
        why = std::string("load ") + kLibrary + ": no symbol " + name;
    };
    bind(api.document_new_from_data, "poppler_document_new_from_data");
    bind(api.document_get_n_pages, "poppler_document_get_n_pages");
    bind(api.document_get_page, "poppler_document_get_page");
    bind(api.page_get_text, "poppler_page_get_text");
    bind(api.page_get_text_layout, "poppler_page_get_text_layout");
    bind(api.page_get_text_attributes, "poppler_page_get_text_attributes");
    bind(api.page_free_text_attributes, "poppler_page_free_text_attributes");
    bind(api.object_unref, "g_object_unref");
    bind(api.free, "g_free");
    bind(api.error_free, "g_error_free");
    bind(api.log_set_default_handler, "g_log_set_default_handler");
    // The reader's warnings about damaged files are not for people: the
    // file's outcome is reported instead.
    if (why.empty()) api.log_set_default_handler(DropLog, nullptr);
  });
  if (!why.empty()) return base::Fail(why, base::Code::kNotFound);
  return &api;
}

// Whether the end-of-file marker is among the last bytes, where a complete
// file has it.
bool HasEofMarker(std::string_view data) {
  constexpr size_t kTail = 1024;
  std::string_view tail = data.size() > kTail ? data.substr(data.size() - kTail) : data;
  return tail.find("%%EOF") != std::string_view::npos;
}

bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == 0xA0; }

// A character of the page's text with its box and its attribute range.
struct PageChar {
  std::string_view text;
  bool space = false;
  RectangleRec box;
  const TextAttributesRec* attr = nullptr;
};

// A box seen in the frame of text turned by `rot` quarter turns clockwise,
// where that text reads left to right with its lines going down: the
// start and end along the reading direction, and the bottom edge.
struct FrameBox {
  double x = 0, x2 = 0, y = 0;
};

FrameBox InFrame(const RectangleRec& r, int rot) {
  const double x1 = std::min(r.x1, r.x2), x2 = std::max(r.x1, r.x2);
  const double y1 = std::min(r.y1, r.y2), y2 = std::max(r.y1, r.y2);
  switch (rot) {
    case 1:  // reads downwards, its tops to the right
      return {y1, y2, -x1};
    case 2:  // upside down
      return {-x2, -x1, -y1};
    case 3:  // reads upwards, its tops to the left
      return {-y2, -y1, x2};
    default:
      return {x1, x2, y2};
  }
}

// A stretch [begin, end) of a page's characters or runs.
struct Span {
  size_t begin = 0, end = 0;
};

// The quarter turns of a line of text, from the way its characters advance;
// nullopt when it has fewer than two characters apart to tell by.
std::optional<int> LineRotation(const PageChar* line, size_t n) {
  const PageChar* first = nullptr;
  const PageChar* last = nullptr;
  for (const PageChar* c = line; c != line + n; ++c) {
    if (c->space) continue;
    if (first == nullptr) first = c;
    last = c;
  }
  if (first == last) return std::nullopt;
  auto cx = [](const RectangleRec& r) { return (r.x1 + r.x2) / 2; };
  auto cy = [](const RectangleRec& r) { return (r.y1 + r.y2) / 2; };
  const double dx = cx(last->box) - cx(first->box);
  const double dy = cy(last->box) - cy(first->box);
  if (std::fabs(dx) < 1e-6 && std::fabs(dy) < 1e-6) return std::nullopt;
  if (std::fabs(dx) >= std::fabs(dy)) return dx >= 0 ? 0 : 2;
  return dy > 0 ? 1 : 3;
}

// A page's text as runs, and the reader's lines as spans of them.
struct PageLines {
  std::vector<TextRun> runs;
  std::vector<Span> lines;
};

// The reader's lines of a page, each as its runs, from the page's text, one
// rectangle per character of it, and the attribute ranges (character
// indices, ends included). A run is one word, or the white space between
// two, in one font and size.
//
// The reader gives each line in its reading order, whichever way its text
// is turned: by the page's /Rotate, or by the page's own drawing. Positions
// are put in the frame of the way most of the page's text reads (its
// primary turn), so that its lines read left to right and go down the page;
// a line turned otherwise keeps its own reading order and is placed, as
// one line, where it begins.
PageLines Lines(std::string_view text, const RectangleRec* rects, unsigned n_rects,
                const GListRec* attrs) {
  std::vector<PageChar> chars;
  chars.reserve(n_rects);
  std::vector<Span> char_lines;
  auto end_line = [&] {
    size_t begin = char_lines.empty() ? 0 : char_lines.back().end;
    if (chars.size() > begin) char_lines.push_back({begin, chars.size()});
  };
  const GListRec* a = attrs;
  size_t k = 0;  // character index
  for (size_t i = 0; i < text.size() && k < n_rects; ++k) {
    char32_t r;
    size_t n = base::DecodeRune(text, i, &r);
    if (n == 0) n = 1, r = 0xFFFD;
    std::string_view ch = text.substr(i, n);
    i += n;
    if (r == '\n') {
      end_line();
      continue;
    }
    while (a != nullptr &&
           static_cast<const TextAttributesRec*>(a->data)->end_index < static_cast<int>(k))
      a = a->next;
    const TextAttributesRec* attr = nullptr;
    if (a != nullptr) {
      auto* t = static_cast<const TextAttributesRec*>(a->data);
      if (t->start_index <= static_cast<int>(k)) attr = t;
    }
    chars.push_back({ch, IsSpace(r), rects[k], attr});
  }
  end_line();

  // The primary turn: that of most characters.
  std::vector<std::optional<int>> turns;
  turns.reserve(char_lines.size());
  size_t counts[4] = {0, 0, 0, 0};
  for (const Span& line : char_lines) {
    turns.push_back(LineRotation(chars.data() + line.begin, line.end - line.begin));
    if (turns.back()) counts[*turns.back()] += line.end - line.begin;
  }
  const int primary = static_cast<int>(std::max_element(counts, counts + 4) - counts);

  PageLines out;
  out.lines.reserve(char_lines.size());
  for (size_t l = 0; l < char_lines.size(); ++l) {
    const Span line = char_lines[l];
    const int rot = turns[l].value_or(primary);
    // Where the line begins, in its own frame and in the page's.
    const FrameBox own = InFrame(chars[line.begin].box, rot);
    const FrameBox page = InFrame(chars[line.begin].box, primary);
    const size_t first_run = out.runs.size();
    TextRun* cur = nullptr;
    bool cur_space = false;
    const TextAttributesRec* cur_attr = nullptr;
    for (size_t j = line.begin; j < line.end; ++j) {
      const PageChar& c = chars[j];
      const FrameBox box = InFrame(c.box, rot);
      if (cur != nullptr &&
          (c.space != cur_space || c.attr != cur_attr || std::fabs(box.y - cur->y) > 0.01))
        cur = nullptr;
      if (cur == nullptr) {
        cur = &out.runs.emplace_back();
        cur_space = c.space;
        cur_attr = c.attr;
        if (c.attr != nullptr) cur->size = c.attr->font_size;
        cur->x = box.x;
        cur->y = box.y;
      }
      cur->w = box.x2 - cur->x;
      cur->text.append(c.text);
    }
    // The line is placed where it begins on the page.
    for (size_t j = first_run; j < out.runs.size(); ++j) {
      out.runs[j].x += page.x - own.x;
      out.runs[j].y += page.y - own.y;
    }
    out.lines.push_back({first_run, out.runs.size()});
  }
  return out;
}

// The runs of the reader's lines in page order: rows from the top of the
// page down, and within a row the lines from left to right. The reader gives
// its lines grouped into blocks, so the cells of a table come column by
// column; in rows they read as the page shows them, as `pdftotext -layout`
// prints them. Lines share a row when their first runs lie less than half a
// font size apart vertically.
std::vector<TextRun> PageOrder(PageLines page) {
  std::vector<Span>& lines = page.lines;
  const std::vector<TextRun>& runs = page.runs;
  auto first = [&](const Span& s) -> const TextRun& { return runs[s.begin]; };
  std::stable_sort(lines.begin(), lines.end(),
                   [&](const Span& a, const Span& b) { return first(a).y < first(b).y; });
  std::vector<TextRun> ordered;
  ordered.reserve(runs.size());
  for (size_t i = 0; i < lines.size();) {
    double y = first(lines[i]).y;
    double tolerance = 0.5 * std::max(first(lines[i]).size, 1.0);
    size_t end = i + 1;
    while (end < lines.size() && first(lines[end]).y - y <= tolerance) ++end;
    std::stable_sort(lines.begin() + static_cast<ptrdiff_t>(i),
                     lines.begin() + static_cast<ptrdiff_t>(end),
                     [&](const Span& a, const Span& b) { return first(a).x < first(b).x; });
    for (; i < end; ++i)
      for (size_t j = lines[i].begin; j < lines[i].end; ++j)
        ordered.push_back(std::move(page.runs[j]));
  }
  return ordered;
}

// Without positions (the reader gave a different number of rectangles than
// characters) each line of the text is a run of its own.
std::vector<TextRun> LineRuns(std::string_view text) {
  std::vector<TextRun> runs;
  double y = 0;
  for (const auto& line : base::Split(text, "\n")) {
    y += 100;
    if (!line.empty()) runs.push_back(TextRun{.y = y, .text = line});
  }
  return runs;
}

}  // namespace

base::Status LoadPdfReader() {
  KELTO_TRY(Load());
  return {};
}

std::vector<std::string> PdfReaderDataDirs() { return {"/usr/share/poppler"}; }

base::Result<PdfFile> PdfFile::Open(std::string_view data) {
  KELTO_TRY_ASSIGN(const Api* api, Load());
  if (data.size() > static_cast<size_t>(INT_MAX)) return base::Fail("file too large");
  GErrorRec* err = nullptr;
  void* doc = api->document_new_from_data(const_cast<char*>(data.data()),
                                          static_cast<int>(data.size()), nullptr, &err);
  if (doc == nullptr) {
    std::string why = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    if (err != nullptr) api->error_free(err);
    if (!HasEofMarker(data)) why += ": missing %%EOF";
    return base::Fail(why);
  }
  return PdfFile(doc);
}

PdfFile::PdfFile(PdfFile&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}

PdfFile& PdfFile::operator=(PdfFile&& o) noexcept {
  if (this != &o) std::swap(doc_, o.doc_);
  return *this;
}

PdfFile::~PdfFile() {
  if (doc_ != nullptr) (*Load())->object_unref(doc_);
}

int PdfFile::Pages() const { return (*Load())->document_get_n_pages(doc_); }

std::optional<std::vector<TextRun>> PdfFile::PageRuns(int i) const {
  const Api* api = *Load();
  void* page = api->document_get_page(doc_, i - 1);
  if (page == nullptr) return std::nullopt;
  char* text = api->page_get_text(page);
  RectangleRec* rects = nullptr;
  unsigned n_rects = 0;
  api->page_get_text_layout(page, &rects, &n_rects);
  GListRec* attrs = api->page_get_text_attributes(page);
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view();
  size_t chars = 0;
  for (size_t j = 0; j < t.size(); ++j)
    if ((static_cast<unsigned char>(t[j]) & 0xC0) != 0x80) ++chars;
  std::vector<TextRun> runs =
      chars == n_rects ? PageOrder(Lines(t, rects, n_rects, attrs)) : LineRuns(t);
  if (attrs != nullptr) api->page_free_text_attributes(attrs);
  api->free(rects);
  api->free(text);
  api->object_unref(page);
  return runs;
}

}  // namespace kelto::docs
