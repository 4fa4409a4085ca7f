// fuzz-deps: kelto_docs kelto_crypto kelto_platform kelto_base
// Feeds arbitrary bytes to the text and Markdown parser; the first byte picks
// the format. A parsed document must hold what the parser promises: lines
// without breaks or control characters, sections in order inside the file,
// and no more text than the limit allows. Every refusal carries a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docs/document.h"
#include "docs/parse.h"

namespace docs = kelto::docs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* name = (data[0] & 1) != 0 ? "fuzz.md" : "fuzz.txt";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  docs::Limits limits = docs::DefaultLimits();
  limits.text_bytes = 1 << 16;
  limits.extracted_bytes = 1 << 15;
  auto doc = docs::ParseBytes(name, text, limits);
  if (!doc) {
    if (docs::CodeOf(doc.error()).empty()) abort();
    return 0;
  }
  if (doc->units.empty() || docs::UnitBytes(doc->units) > limits.extracted_bytes) abort();
  int last = 0;
  for (const auto& u : doc->units) {
    const auto& loc = u.locator;
    if (loc.page != 0 || loc.start_line <= last || loc.end_line < loc.start_line) abort();
    if (static_cast<size_t>(loc.end_line - loc.start_line + 1) != u.lines.size()) abort();
    last = loc.end_line;
    for (const auto& line : u.lines) {
      for (char c : line) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) abort();
      }
    }
    if (loc.String().empty()) abort();
  }
  return 0;
}
