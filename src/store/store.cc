#include "store/store.h"

#include <sys/stat.h>

#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "platform/containment.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"

namespace kelto::store {

namespace {

constexpr mode_t kRootMode = 0700;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kDownloadsMode = 0644;

// downloads.json is small; anything much larger is not ours.
constexpr uint64_t kMaxDownloadsBytes = 16 << 20;

// Creates `path` (and missing parents) when it does not exist and gives the
// new folder exactly `mode`; an existing folder is left as it is.
base::Status CreateDir(const std::string& path, mode_t mode) {
  if (base::IsDir(path)) return base::Ok();
  return base::EnsureDir(path, mode);
}

}  // namespace

std::string Store::BlobPath(const base::Digest& digest) const {
  return base::JoinPath(BlobsDir(), digest.hex());
}

std::map<std::string, base::Digest> Store::LoadDownloads() const {
  std::map<std::string, base::Digest> out;
  auto text = base::ReadRegularFile(DownloadsPath(), kMaxDownloadsBytes);
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [source, value] : doc->items()) {
    if (!value.is_string()) continue;
    if (auto digest = base::Digest::Parse(value.get_ref<const std::string&>()))
      out.insert_or_assign(source, std::move(*digest));
  }
  return out;
}

std::map<std::string, base::Digest> Store::RecordedDownloads() const { return LoadDownloads(); }

void Store::RecordDownload(std::string_view source, const base::Digest& digest) const {
  // The lock makes read, change and rewrite one step across processes; each
  // writer still has a temporary file of its own. Without the lock (a
  // read-only home, say) nothing is recorded, which costs only a download.
  auto lock = platform::FileLock::Acquire(DownloadsLockPath(), platform::FileLock::Wait::kYes);
  if (!lock) return;
  auto table = LoadDownloads();
  table.insert_or_assign(std::string(source), digest);
  base::Json doc = base::Json::object();
  for (const auto& [k, v] : table) doc[k] = v.str();
  // A failure leaves the old file in place and is not reported.
  (void)base::WriteFileAtomic(DownloadsPath(), base::ToJSON(doc, 2), kDownloadsMode);
}

base::Result<Store> Open() {
  KELTO_TRY_ASSIGN(std::string root, layout::HomeRoot());
  return OpenRoot(std::move(root));
}

base::Result<Store> OpenRoot(std::string root) {
  Store s{std::move(root)};
  // What the unit code of a kelto killed outright left running ends with
  // the next command; then what processes killed before their clean-up
  // left in the temporary folder (plaintext secrets, prompts) goes too.
  platform::Containment::EndLeftovers(s.ContainmentsDir());
  platform::SweepOwnedTemp();
  KELTO_TRY(CreateDir(s.root, kRootMode));
  for (const std::string& dir : {s.BlobsDir(), s.UnitsDir(), s.LogsDir(), s.EvalsDir()}) {
    KELTO_TRY(CreateDir(dir, kDirMode));
  }
  return s;
}

}  // namespace kelto::store
