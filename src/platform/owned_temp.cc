/*
 * Names, creates and sweeps temporary folders that carry their maker's process mark. The kKinds
 * table pairs each kind with its prefix. MakeOwnedTempDir joins the prefix, this process's mark
 * and a dash. SweepOwnedTemp reads names back through OwnerOf and removes those whose maker is no
 * longer alive.
 */
#include "platform/owned_temp.h"

#include <dirent.h>

#include <array>
#include <optional>
#include <vector>

#include "base/path.h"
#include "platform/process_mark.h"

namespace kelto::platform {
namespace {

struct Kind {
  OwnedTemp kind;
  std::string_view prefix;
};

constexpr std::array kKinds = {
    Kind{OwnedTemp::kSecrets, "kelto-secrets-"},
    Kind{OwnedTemp::kPrompt, "kelto-prompt-"},
    Kind{OwnedTemp::kMCPScratch, "kelto-mcp-"},
    Kind{OwnedTemp::kStudioRun, "studio-run-"},
    Kind{OwnedTemp::kStudioTest, "studio-test-"},
    Kind{OwnedTemp::kStudioDocs, "studio-docs-"},
    Kind{OwnedTemp::kStudioUpload, "studio-upload-"},
    Kind{OwnedTemp::kStudioApp, "studio-app-"},
    Kind{OwnedTemp::kFleetAgent, "kelto-fleet-agent-"},
    Kind{OwnedTemp::kRunUnit, "kelto-run-"},
    Kind{OwnedTemp::kBenchUnit, "kelto-bench-"},
    Kind{OwnedTemp::kEvalUnit, "kelto-eval-"},
    Kind{OwnedTemp::kInstallUnit, "kelto-install-"},
    Kind{OwnedTemp::kToolsUnit, "kelto-tools-"},
    Kind{OwnedTemp::kAgentDocs, "kelto-agent-docs-"},
    Kind{OwnedTemp::kDocsEval, "kelto-docs-eval-"},
    Kind{OwnedTemp::kBundle, "kelto-bundle-"},
    Kind{OwnedTemp::kExport, "kelto-export-"},
    Kind{OwnedTemp::kOfflineCheck, "kelto-offline-check-"},
};

// The maker of an owned folder named `name`: the mark between a known
// prefix and the last "-"; nullopt for any other name.
std::optional<ProcessMark> OwnerOf(std::string_view name) {
  for (const Kind& k : kKinds) {
    if (!name.starts_with(k.prefix)) continue;
    std::string_view rest = name.substr(k.prefix.size());
    // The mark is everything between the prefix and the last dash: "kelto-run-A-B-xyz" yields
    // "A-B".
    size_t dash = rest.rfind('-');
    // A name that starts with a known prefix but has no dash is rejected at once; later rows are
    // not tried.
    if (dash == std::string_view::npos) return std::nullopt;
    return ProcessMark::Parse(rest.substr(0, dash));
  }
  return std::nullopt;
}

}  // namespace

std::string_view OwnedTempPrefix(OwnedTemp kind) {
  for (const Kind& k : kKinds)
    if (k.kind == kind) return k.prefix;
  // Reached only by a kind missing from kKinds.
  return "kelto-";
}

base::Result<base::TempDir> MakeOwnedTempDir(OwnedTemp kind, const std::string& temp_root) {
  // TempDir::Make adds the random tail after the final dash, which OwnerOf later strips with
  // rfind.
  std::string prefix = std::string(OwnedTempPrefix(kind)) + SelfMark().Text() + "-";
  return base::TempDir::Make(prefix, temp_root);
}

void SweepOwnedTemp(const std::string& temp_root) {
  std::string root = temp_root.empty() ? base::TempRoot() : temp_root;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  // Names are gathered first and removed only after closedir, so the listing is not changed while
  // it is read.
  std::vector<std::string> orphans;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto owner = OwnerOf(name);
    // A folder is removed only when its name parses to a mark and that mark is not alive.
    if (owner && !MarkAlive(*owner)) orphans.emplace_back(name);
  }
  ::closedir(d);
  // Removal errors are dropped, so one folder that cannot be removed does not stop the rest.
  for (const std::string& name : orphans) (void)base::RemoveAll(base::JoinPath(root, name));
}

}  // namespace kelto::platform
