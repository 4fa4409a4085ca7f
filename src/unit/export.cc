#include "unit/export.h"

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "unit/build.h"
#include "unit/extract.h"
#include "unit/graph.h"
#include "unit/tree.h"

namespace kelto::unit {
namespace {

constexpr size_t kMaxTagLength = 255;

bool TagChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (first) return false;
  return c == '.' || c == '_' || c == '/' || c == ':' || c == '@' || c == '+' || c == '-';
}

}  // namespace

bool ValidImportTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagLength) return false;
  for (size_t i = 0; i < tag.size(); ++i)
    if (!TagChar(tag[i], i == 0)) return false;
  return true;
}

base::Status TarDirTo(const base::Context& ctx, const std::string& dir, base::Sink& out) {
  archive::TarWriter tar(out);
  KELTO_TRY(WriteTree(ctx, dir, tar, {.owners_and_times = true}));
  return tar.Close();
}

base::Status ExportFile(const base::Context& ctx, const store::Store& store, std::string_view ref,
                        const std::string& path) {
  KELTO_TRY_ASSIGN(base::TempDir tmp, base::TempDir::Make("kelto-export-"));
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(Layout portable, Layout::Open(tmp.path()));
  LayoutStorage from(local), to(portable);
  KELTO_TRY(CopyGraph(ctx, from, ref, to, ref));
  // Written beside `path` and renamed into place only when whole.
  base::AtomicFile file(path, 0644);
  KELTO_TRY(TarDirTo(ctx, tmp.path(), file));
  return file.Commit();
}

base::Result<std::vector<std::string>> ImportFile(const base::Context& ctx,
                                                  const store::Store& store,
                                                  const std::string& path) {
  KELTO_TRY_ASSIGN(base::TempDir tmp, base::TempDir::Make("kelto-import-"));
  {
    KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::Open(path));
    KELTO_TRY(Untar(ctx, in, tmp.path()));
  }
  KELTO_TRY_ASSIGN(Layout portable, Layout::Open(tmp.path()));
  std::vector<std::string> tags = portable.Tags();
  for (const std::string& tag : tags)
    if (!ValidImportTag(tag))
      return base::Errorf(base::Code::kInvalid, "refusing to import {}: not a valid unit reference",
                          base::Quote(tag));
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  LayoutStorage from(portable), to(local);
  for (const std::string& tag : tags) KELTO_TRY(CopyGraph(ctx, from, tag, to, tag));
  return tags;
}

}  // namespace kelto::unit
