/*
 * Computes the home directory's root and every path inside it by joining fixed names onto
 * Home::root with base::JoinPath, without touching the disk. HomeRoot picks the root; each Home
 * method then builds its path from root alone. Nested paths such as hub/lock or
 * cache/benchmarks.json are built from their parent folder's method, so they follow wherever that
 * folder points. Methods that take a name or id join it as given, with no check here.
 */
#include "layout/layout.h"

#include <string>

#include "base/env.h"
#include "base/path.h"

namespace kelto::layout {

// An empty KELTOVAN_HOME counts as unset, so KELTOVAN_HOME= falls through to the home folder; the
// value found is returned as written, not made absolute.
base::Result<std::string> HomeRoot() {
  std::string root = base::Getenv("KELTOVAN_HOME");
  if (!root.empty()) return root;
  std::string home = base::HomeDir();
  // There is no further fallback: without a home folder the caller gets a NotFound error rather
  // than a root relative to the working directory.
  if (home.empty()) return base::Fail("$HOME is not defined", base::Code::kNotFound);
  return base::JoinPath(home, ".keltovan");
}

// The only folder two levels below root; JoinPath takes the extra part as one more segment.
std::string Home::BlobsDir() const { return base::JoinPath(root, "blobs", "sha256"); }
std::string Home::UnitsDir() const { return base::JoinPath(root, "units"); }
std::string Home::LogsDir() const { return base::JoinPath(root, "logs"); }
std::string Home::EvalsDir() const { return base::JoinPath(root, "evals"); }
std::string Home::SessionsDir() const { return base::JoinPath(root, "sessions"); }
std::string Home::CheckpointsDir() const { return base::JoinPath(root, "checkpoints"); }
std::string Home::RestoredDir() const { return base::JoinPath(root, "restored"); }
std::string Home::RuntimesDir() const { return base::JoinPath(root, "runtimes"); }
std::string Home::MCPDir() const { return base::JoinPath(root, "mcp"); }
std::string Home::CacheDir() const { return base::JoinPath(root, "cache"); }
std::string Home::DocsDir() const { return base::JoinPath(root, "docs"); }
std::string Home::WorkflowsDir() const { return base::JoinPath(root, "workflows"); }
std::string Home::HubDir() const { return base::JoinPath(root, "hub"); }
std::string Home::FleetDir() const { return base::JoinPath(root, "fleet"); }
std::string Home::ContainmentsDir() const { return base::JoinPath(root, "containments"); }
// Built from HubDir rather than from root, so the lock stays inside whatever HubDir returns.
std::string Home::HubLockPath() const { return base::JoinPath(HubDir(), "lock"); }
std::string Home::HubAppsDir() const { return base::JoinPath(HubDir(), "apps"); }
// name is joined as one segment exactly as given; nothing here checks it.
std::string Home::HubCatalogDir(std::string_view name) const {
  return base::JoinPath(HubDir(), "catalogs", name);
}
// No split is done: the slash already inside app_id "publisher/slug" is what gives the two levels
// under hub/apps.
std::string Home::HubAppDir(std::string_view app_id) const {
  return base::JoinPath(HubAppsDir(), app_id);
}

std::string Home::DownloadsPath() const { return base::JoinPath(root, "downloads.json"); }
// The lock file sits beside the file it guards, with a .lock suffix; secrets.json follows the same
// pattern.
std::string Home::DownloadsLockPath() const { return base::JoinPath(root, "downloads.json.lock"); }
std::string Home::MasterKeyPath() const { return base::JoinPath(root, "master.key"); }
std::string Home::SecretsPath() const { return base::JoinPath(root, "secrets.json"); }
std::string Home::SecretsLockPath() const { return base::JoinPath(root, "secrets.json.lock"); }
std::string Home::AuditLogPath() const { return base::JoinPath(root, "audit.log"); }
// Only one previous generation of the audit log has a path here.
std::string Home::OlderAuditLogPath() const { return base::JoinPath(root, "audit.log.1"); }
std::string Home::CredentialsPath() const { return base::JoinPath(root, "credentials.json"); }
std::string Home::BenchmarkCachePath() const {
  return base::JoinPath(CacheDir(), "benchmarks.json");
}
std::string Home::OneShotChecksPath() const {
  return base::JoinPath(CacheDir(), "oneshot-checks.json");
}
std::string Home::DaemonTokenPath() const { return base::JoinPath(root, "daemon.token"); }
std::string Home::StudioSettingsPath() const { return base::JoinPath(root, "studio.json"); }
std::string Home::FleetEnrollmentPath() const {
  return base::JoinPath(FleetDir(), "enrollment.json");
}
std::string Home::FleetStatePath() const { return base::JoinPath(FleetDir(), "state.json"); }
std::string Home::FleetHostKeyPath() const { return base::JoinPath(FleetDir(), "host.key"); }
std::string Home::FleetAPIKeyPath() const { return base::JoinPath(FleetDir(), "api.key"); }

// engine is one folder level, e.g. "llama.cpp" gives runtimes/llama.cpp/current.json.
std::string Home::RuntimePointer(std::string_view engine) const {
  return base::JoinPath(RuntimesDir(), engine, "current.json");
}

std::string Home::LogPath(std::string_view id) const {
  return base::JoinPath(LogsDir(), std::string(id) + ".log");
}
std::string Home::RunRecordPath(std::string_view id) const {
  return base::JoinPath(LogsDir(), std::string(id) + ".json");
}
// release_id is joined as given under fleet/releases.
std::string Home::FleetReleaseHome(std::string_view release_id) const {
  return base::JoinPath(FleetDir(), "releases", release_id);
}

}  // namespace kelto::layout
