#pragma once

// Folders in the system's temporary folder that hold what must not outlive
// the process that made them: plaintext secrets, a prompt, the scratch space
// of a server. Each is named "<prefix><owner mark>-XXXXXX" after its maker
// (ProcessMark), so that whatever a process killed before its clean-up left
// behind is recognised by its name alone, and removed by the next command
// that opens the home directory (SweepOwnedTemp).
//
// The kinds are one closed list, so every owned folder is one the sweep
// knows: a new kind is a new enumerator and a new row of the prefix table.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace kelto::platform {

enum class OwnedTemp {
  kSecrets,     // "kelto-secrets-": mounted secrets of one run
  kPrompt,      // "kelto-prompt-": the prompt file of a one-shot generation
  kMCPScratch,  // "kelto-mcp-": the writable home of one MCP server
  // The studio's folders of one request: a run's input, a model test's
  // unit, a document command's working folder, an upload, an app run's
  // prompt.
  kStudioRun,     // "studio-run-"
  kStudioTest,    // "studio-test-"
  kStudioDocs,    // "studio-docs-"
  kStudioUpload,  // "studio-upload-"
  kStudioApp,     // "studio-app-"
  kFleetAgent,    // "kelto-fleet-agent-": a fleet release's unpacked unit and
                  // its engine's logs
  // A unit given by reference, unpacked for one command.
  kRunUnit,       // "kelto-run-"
  kBenchUnit,     // "kelto-bench-"
  kEvalUnit,      // "kelto-eval-"
  kInstallUnit,   // "kelto-install-"
  kToolsUnit,     // "kelto-tools-"
  kAgentDocs,     // "kelto-agent-docs-": the document index of one agent run
  kDocsEval,      // "kelto-docs-eval-": the collection of one evaluation
  kBundle,        // "kelto-bundle-": a bundle being packed
  kExport,        // "kelto-export-": a unit's layout being exported
  kOfflineCheck,  // "kelto-offline-check-": a unit unpacked to check it
};

// The name prefix of a kind, e.g. "kelto-secrets-".
std::string_view OwnedTempPrefix(OwnedTemp kind);

// Makes "<temp root>/<prefix><this process's mark>-XXXXXX" with mode 0700,
// removed when the guard goes. `temp_root` empty: the system's temporary
// folder (TMPDIR, else /tmp). Fails with the system's error, naming the
// path.
base::Result<base::TempDir> MakeOwnedTempDir(OwnedTemp kind, const std::string& temp_root = "");

// Removes every owned folder in `temp_root` (the system's temporary folder
// when empty) whose maker no longer runs: one listing of the folder, and a
// look at /proc only for the names that carry a known prefix and a mark.
// Folders of running processes, names without a mark, and every other name
// stay. Failures (another user's folder, say) are ignored.
void SweepOwnedTemp(const std::string& temp_root = "");

}  // namespace kelto::platform
