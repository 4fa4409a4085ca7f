#include "store/store.h"

#include <sys/stat.h>

#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "platform/fs.h"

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

std::string Store::BlobsDir() const { return base::JoinPath(root, "blobs", "sha256"); }
std::string Store::UnitsDir() const { return base::JoinPath(root, "units"); }
std::string Store::LogsDir() const { return base::JoinPath(root, "logs"); }
std::string Store::EvalsDir() const { return base::JoinPath(root, "evals"); }
std::string Store::SessionsDir() const { return base::JoinPath(root, "sessions"); }
std::string Store::CheckpointsDir() const { return base::JoinPath(root, "checkpoints"); }
std::string Store::RestoredDir() const { return base::JoinPath(root, "restored"); }
std::string Store::RuntimesDir() const { return base::JoinPath(root, "runtimes"); }
std::string Store::MCPDir() const { return base::JoinPath(root, "mcp"); }
std::string Store::CacheDir() const { return base::JoinPath(root, "cache"); }
std::string Store::DocsDir() const { return base::JoinPath(root, "docs"); }
std::string Store::WorkflowsDir() const { return base::JoinPath(root, "workflows"); }
std::string Store::HubDir() const { return base::JoinPath(root, "hub"); }
std::string Store::FleetDir() const { return base::JoinPath(root, "fleet"); }

std::string Store::DownloadsPath() const { return base::JoinPath(root, "downloads.json"); }
std::string Store::DownloadsLockPath() const { return base::JoinPath(root, "downloads.json.lock"); }
std::string Store::MasterKeyPath() const { return base::JoinPath(root, "master.key"); }
std::string Store::SecretsPath() const { return base::JoinPath(root, "secrets.json"); }
std::string Store::AuditLogPath() const { return base::JoinPath(root, "audit.log"); }
std::string Store::CredentialsPath() const { return base::JoinPath(root, "credentials.json"); }
std::string Store::BenchmarkCachePath() const {
  return base::JoinPath(root, "cache", "benchmarks.json");
}
std::string Store::DaemonTokenPath() const { return base::JoinPath(root, "daemon.token"); }
std::string Store::StudioSettingsPath() const { return base::JoinPath(root, "studio.json"); }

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

base::Result<std::string> HomeRoot() {
  std::string root = base::Getenv("KELTOVAN_HOME");
  if (!root.empty()) return root;
  std::string home = base::HomeDir();
  if (home.empty()) return base::Fail("$HOME is not defined", base::Code::kNotFound);
  return base::JoinPath(home, ".keltovan");
}

base::Result<Store> Open() {
  KELTO_TRY_ASSIGN(std::string root, HomeRoot());
  return OpenRoot(std::move(root));
}

base::Result<Store> OpenRoot(std::string root) {
  Store s{std::move(root)};
  KELTO_TRY(CreateDir(s.root, kRootMode));
  for (const std::string& dir : {s.BlobsDir(), s.UnitsDir(), s.LogsDir(), s.EvalsDir()}) {
    KELTO_TRY(CreateDir(dir, kDirMode));
  }
  return s;
}

}  // namespace kelto::store
