/*
 * Writes and reads the JSON pointer that names an engine's active build. Both take the path from
 * the home layout. Writing goes through an atomic temporary file, so readers see whole files only.
 */
#include "runtime/current.h"

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "layout/layout.h"

namespace kelto::runtime {
namespace {

// current.json names a handful of paths; anything much larger is not one.
constexpr uint64_t kMaxCurrentBytes = 1 << 20;

}  // namespace

base::Status WriteCurrent(const std::string& home, std::string_view engine, const Current& current,
                          CurrentWriter writer) {
  std::string path = layout::Home{home}.RuntimePointer(engine);
  std::string dir = base::DirPath(path);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  base::Json doc = base::EncodeJson(current);
  bool activation = writer == CurrentWriter::kActivate;
  // Only an activation sorts keys; an install keeps the order declared in Current::Fields.
  if (activation) doc = base::SortKeys(doc);
  base::AtomicFile out = base::AtomicFile::InFolder(dir, ".current-", activation ? 0600 : 0644);
  KELTO_TRY(out.Write(base::ToJSON(doc, 2)));
  return out.CommitAs(path, base::Replace::kYes, activation ? base::Sync::kYes : base::Sync::kNo);
}

base::Result<Current> ReadCurrent(const std::string& home, std::string_view engine) {
  std::string path = layout::Home{home}.RuntimePointer(engine);
  // The read is capped at 1 MiB, so an oversized file fails here before any parsing.
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxCurrentBytes));
  auto j = base::ParseJSON(text);
  if (!j) return base::Wrap(j.error(), path);
  Current c;
  // Both parse and decode errors are prefixed with the file path.
  if (auto st = base::DecodeJson(*j, &c); !st) return base::Wrap(st.error(), path);
  return c;
}

}  // namespace kelto::runtime
