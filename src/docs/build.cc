/*
 * Parses every file before creating the collection, so a parse error leaves the store untouched.
 * Only an import failure after creation deletes the new collection; that deletion's own error is
 * ignored so the import's error is returned.
 */
#include "docs/build.h"

#include <utility>

#include "base/context.h"
#include "docs/parse.h"

namespace kelto::docs {

base::Result<Snapshot> BuildCollection(const Store& store, std::string_view name,
                                       const std::vector<SourceFile>& files) {
  std::vector<PackedDocument> parsed;
  parsed.reserve(files.size());
  for (const SourceFile& f : files) {
    auto doc = ParsePackedBytes(f.path, f.data, DefaultLimits());
    if (!doc) return base::Wrap(doc.error(), "documents: " + f.path);
    parsed.push_back(std::move(*doc));
  }
  KELTO_TRY_ASSIGN(Meta meta, store.Create(name));
  // Never cancelled: the collection is built whole or not at all.
  auto ctx = base::Context::Background();
  if (auto imported = store.Import(*ctx, meta.id, std::move(parsed)); !imported) {
    (void)store.Delete(meta.id);
    return base::Unexpected(imported.error());
  }
  return store.Snapshot(meta.id);
}

}  // namespace kelto::docs
