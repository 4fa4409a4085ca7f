// Where checkpoints are written: a file the user names, or a fresh name in
// the home directory.

#include <string>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/time.h"
#include "checkpoint/checkpoint.h"

namespace kelto::checkpoint {

namespace {

// The size of what was written, or 0 when it cannot be looked up.
int64_t SizeOnDisk(const std::string& path) {
  auto info = base::Stat(path);
  return info ? static_cast<int64_t>(info->size) : 0;
}

}  // namespace

base::Result<Saved> SaveToStore(const base::Context& ctx, const store::Store& store,
                                std::string_view name, const session::Session& s,
                                const SaveOptions& opts) {
  std::string dir = Dir(store);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  std::string stem =
      std::string(name) + "-" + base::FormatTime(base::Time::Now().UTC(), "%Y%m%dT%H%M%SZ");
  // Hidden, and without the suffix, so `List` never shows a partial file.
  auto file = base::AtomicFile::InFolder(dir, "." + stem + ".tmp-", 0600);
  Saved out;
  KELTO_TRY_ASSIGN(out.manifest, Save(ctx, file, s, opts));
  for (int i = 1;; ++i) {
    out.path = base::JoinPath(dir, stem + (i == 1 ? "" : "-" + std::to_string(i)) + kSuffix);
    auto linked = file.CommitAs(out.path, base::Replace::kNo);
    if (linked) break;
    if (!linked.error().Is(base::Code::kExists)) return base::Unexpected(linked.error());
  }
  out.size = SizeOnDisk(out.path);
  return out;
}

base::Result<Saved> SaveToPath(const base::Context& ctx, const std::string& path,
                               const session::Session& s, const SaveOptions& opts) {
  Saved out;
  out.path = path;
  KELTO_TRY_ASSIGN(base::OutputFile file, base::OutputFile::Open(path, 0600));
  KELTO_TRY_ASSIGN(out.manifest, Save(ctx, file, s, opts));
  KELTO_TRY(file.Commit());
  out.size = static_cast<int64_t>(file.written());
  return out;
}

}  // namespace kelto::checkpoint
