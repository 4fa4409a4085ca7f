// fuzz-deps: kelto_docs kelto_crypto kelto_platform kelto_base
// Feeds arbitrary bytes to the decoder of stored collection generations,
// both as bytes in memory and as a generation folder's file, which is read
// in pieces on demand. A file either is refused or decodes into a snapshot
// whose every passage, document and index table can be read and searched
// without leaving the bytes given, and reads the same both ways. Terms are
// looked up in the file entry by entry, however small its tables, in steps
// and a short last window, as in a large collection.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/file.h"
#include "docs/snapshot.h"

namespace docs = kelto::docs;

namespace {

// Reads every part of a decoded snapshot and sums up what it read, so that
// the two ways of reading one file can be compared.
std::string Exercise(const kelto::base::Result<docs::Snapshot>& s) {
  if (!s) {
    if (s.error().message().empty()) abort();
    return "refused";
  }
  std::string seen;
  for (size_t i = 0; i < s->chunk_count(); ++i) {
    auto c = s->ChunkAt(i);
    // A damaged record is refused with a message; one read is of a document.
    if (!c) {
      if (c.error().message().empty()) abort();
      seen += "damaged\n";
      continue;
    }
    if (s->Doc(c->doc) == nullptr) abort();
    seen +=
        c->doc + "|" + c->chunk.id + "|" + c->chunk.locator.heading + "|" + c->chunk.text + "\n";
  }
  for (size_t i = 0; i < s->docs.size(); ++i) seen += s->Units(i) ? "u" : "-";
  for (size_t i = 0; i < s->index.terms().size(); ++i) {
    std::string term(s->index.terms().At(i));
    seen += term + ":";
    for (const auto& p : s->index.Postings(term)) (void)p, seen += ".";
    seen += s->index.HasStem(term) ? "s" : "-";
    seen += s->index.Postings(term + "~").empty() ? "" : "~";
  }
  for (const auto& hit : s->index.Search("router lockout code 4711 wi-fi the", 20)) {
    if (hit.chunk < 0 || static_cast<size_t>(hit.chunk) >= s->index.size()) abort();
    seen += std::to_string(hit.chunk) + "=" + std::to_string(hit.score) + ";";
  }
  for (const auto& u : s->index.Unmatched("router lockout code 4711 wi-fi zebra")) seen += u + ",";
  seen += s->NeedsReindex() ? "R" : "r";
  return seen;
}

// A generation folder of this process's own, made on first use and removed
// when the process ends.
const std::string& GenerationDir() {
  static const kelto::base::TempDir dir = [] {
    auto made = kelto::base::TempDir::Make("kelto-snapshot-fuzz-");
    if (!made) abort();
    return std::move(*made);
  }();
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  docs::TextTable::SetReadLimitsForTesting(0, 2);
  // A copy of exactly `size` bytes, so a read past the end is caught.
  auto owner = std::make_shared<std::unique_ptr<char[]>>(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(owner->get(), data, size);
  const std::string in_memory =
      Exercise(docs::Snapshot::Decode(owner, std::string_view(owner->get(), size)));

  const std::string path = GenerationDir() + "/" + std::string(docs::kSnapshotFileName);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();
  // Read from its file, a snapshot reads exactly as in memory.
  if (Exercise(docs::Snapshot::Open(GenerationDir())) != in_memory) abort();
  return 0;
}
