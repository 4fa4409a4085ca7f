#pragma once

// Where the home directory is, and the one place that spells every path
// inside it. Pure path arithmetic: nothing here looks at the disk, creates a
// folder or opens a file. Packages that keep state in the home directory
// (the store, the secret store, the engines' runtime pointer) take their
// paths from here.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::layout {

// The home directory's root: KELTOVAN_HOME when it is set and not empty,
// else ".keltovan" in the user's home folder. Fails with "$HOME is not
// defined" (NotFound) when neither is known. Nothing is created.
base::Result<std::string> HomeRoot();

// A home directory by its root, kept exactly as given (a relative root stays
// relative).
struct Home {
  std::string root;

  // Folders.
  std::string BlobsDir() const;        // blobs/sha256
  std::string UnitsDir() const;        // units (the OCI image layout)
  std::string LogsDir() const;         // logs
  std::string EvalsDir() const;        // evals
  std::string SessionsDir() const;     // sessions
  std::string CheckpointsDir() const;  // checkpoints
  std::string RestoredDir() const;     // restored
  std::string RuntimesDir() const;     // runtimes
  std::string MCPDir() const;          // mcp
  std::string CacheDir() const;        // cache
  std::string DocsDir() const;         // docs
  std::string WorkflowsDir() const;    // workflows
  std::string HubDir() const;          // hub
  std::string FleetDir() const;        // fleet
  std::string HubLockPath() const;     // hub/lock
  std::string HubAppsDir() const;      // hub/apps
  // hub/catalogs/<name>: the cache of one catalog location.
  std::string HubCatalogDir(std::string_view name) const;
  // hub/apps/<publisher>/<slug> for the app id "publisher/slug" (which the
  // caller has checked: one "/", no "." or ".." part).
  std::string HubAppDir(std::string_view app_id) const;
  // containments: what the unit code of running kelto processes occupies
  // (a cgroup, or sessions), one record per containment, so that the next
  // command ends what a kelto killed outright left running.
  std::string ContainmentsDir() const;

  // Files.
  std::string DownloadsPath() const;        // downloads.json
  std::string DownloadsLockPath() const;    // downloads.json.lock
  std::string MasterKeyPath() const;        // master.key
  std::string SecretsPath() const;          // secrets.json
  std::string SecretsLockPath() const;      // secrets.json.lock
  std::string AuditLogPath() const;         // audit.log
  std::string OlderAuditLogPath() const;    // audit.log.1, the log before the last rotation
  std::string CredentialsPath() const;      // credentials.json
  std::string BenchmarkCachePath() const;   // cache/benchmarks.json
  std::string OneShotChecksPath() const;    // cache/oneshot-checks.json
  std::string DaemonTokenPath() const;      // daemon.token
  std::string StudioSettingsPath() const;   // studio.json
  std::string FleetEnrollmentPath() const;  // fleet/enrollment.json
  std::string FleetStatePath() const;       // fleet/state.json
  std::string FleetHostKeyPath() const;     // fleet/host.key
  std::string FleetAPIKeyPath() const;      // fleet/api.key

  // runtimes/<engine>/current.json: the active runtime package of an engine
  // ("llama.cpp").
  std::string RuntimePointer(std::string_view engine) const;
  // logs/<id>.log: the answer text of a run.
  std::string LogPath(std::string_view id) const;
  // logs/<id>.json: the run record itself.
  std::string RunRecordPath(std::string_view id) const;
  // fleet/releases/<id>: a fleet release's own store root.
  std::string FleetReleaseHome(std::string_view release_id) const;
};

}  // namespace kelto::layout
