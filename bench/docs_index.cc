// Helper of bench/docs. Two modes, over the Markdown files named after them:
//
//   build FILE...   parses the files (not timed), then cuts every document
//                   into passages and builds one index over them as a
//                   collection change does; prints "<bytes> <seconds>", the
//                   file bytes and the best wall time of three rounds.
//   search FILE...  imports the files into a collection in a temporary
//                   folder, then opens the collection and searches it 201
//                   times (a new Snapshot each time, as each question does);
//                   prints "<passages> <median milliseconds>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "docs/chunk.h"
#include "docs/collection.h"
#include "docs/index.h"
#include "docs/parse.h"

namespace docs = kelto::docs;
using Clock = std::chrono::steady_clock;

namespace {

int Fail(const kelto::base::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

int Build(const std::vector<docs::PackedDocument>& documents, size_t bytes) {
  double best = 0;
  size_t passages = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    docs::IndexBuilder builder;
    std::string text;
    passages = 0;
    for (const auto& d : documents) {
      std::string title = docs::DocTitle(d.units);
      auto chunks = docs::ChunkUnits(d.about.digest.str(), d.units, docs::kDefaultChunkTokens,
                                     docs::kDefaultOverlapTokens);
      if (!chunks) return Fail(chunks.error());
      for (const auto& c : *chunks) {
        docs::IndexedText(title, c, &text);
        builder.Add(text);
        ++passages;
      }
    }
    docs::Index index = builder.Finish();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (index.size() != passages) return 1;
    if (round == 0 || s < best) best = s;
  }
  std::printf("%zu %.6f\n", bytes, best);
  return 0;
}

int Search(std::vector<docs::PackedDocument> documents) {
  auto dir = kelto::base::TempDir::Make("kelto-bench-docs-");
  if (!dir) return Fail(dir.error());
  docs::Store store(kelto::base::JoinPath(dir->path(), "docs"));
  auto meta = store.Create("bench");
  if (!meta) return Fail(meta.error());
  auto ctx = kelto::base::Context::Background();
  auto imported = store.Import(*ctx, meta->id, std::move(documents));
  if (!imported) return Fail(imported.error());
  const char* questions[] = {
      "How do I make install with a PREFIX?",
      "what water did people find",
      "Section 120 number word",
  };
  std::vector<double> ms;
  size_t passages = 0;
  for (int i = 0; i < 201; ++i) {
    auto start = Clock::now();
    auto snap = store.Snapshot(meta->id);
    if (!snap) return Fail(snap.error());
    auto hits = snap->index.Search(questions[i % 3], 8);
    for (const auto& h : hits) (void)snap->ChunkAt(h.chunk);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    passages = snap->chunk_count();
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  std::printf("%zu %.3f\n", passages, ms[ms.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s build|search FILE...\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::vector<docs::PackedDocument> documents;
  size_t bytes = 0;
  for (int i = 2; i < argc; ++i) {
    auto data = kelto::base::ReadFileLimited(argv[i], UINT64_MAX);
    if (!data) return Fail(data.error());
    bytes += data->size();
    auto doc = docs::ParsePackedBytes(argv[i], *data, docs::DefaultLimits());
    if (!doc) return Fail(doc.error());
    documents.push_back(std::move(*doc));
  }
  if (mode == "build") return Build(documents, bytes);
  if (mode == "search") return Search(std::move(documents));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
