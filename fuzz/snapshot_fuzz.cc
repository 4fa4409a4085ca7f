// fuzz-deps: kelto_docs kelto_crypto kelto_platform kelto_base
// Feeds arbitrary bytes to the decoder of stored collection generations. A
// file either is refused or decodes into a snapshot whose every passage,
// document and index table can be read and searched without leaving the
// bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "docs/snapshot.h"

namespace docs = kelto::docs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the end is caught.
  auto owner = std::make_shared<std::unique_ptr<char[]>>(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(owner->get(), data, size);
  std::string_view bytes(owner->get(), size);
  auto s = docs::Snapshot::Decode(owner, bytes);
  if (!s) {
    if (s.error().message().empty()) abort();
    return 0;
  }
  for (size_t i = 0; i < s->chunk_count(); ++i) {
    docs::StoredChunk c = s->ChunkAt(i);
    // A damaged record reads as an empty passage of no document.
    if (!c.doc.empty() && s->Doc(c.doc) == nullptr) abort();
  }
  for (size_t i = 0; i < s->docs.size(); ++i) (void)s->Units(i);
  for (size_t i = 0; i < s->index.terms().size(); ++i) {
    std::string term(s->index.terms().At(i));
    for (const auto& p : s->index.Postings(term)) (void)p;
  }
  for (const auto& hit : s->index.Search("router lockout code 4711 wi-fi the", 20)) {
    if (hit.chunk < 0 || static_cast<size_t>(hit.chunk) >= s->index.size()) abort();
  }
  (void)s->index.Unmatched("router lockout code 4711 wi-fi zebra");
  (void)s->NeedsReindex();
  return 0;
}
