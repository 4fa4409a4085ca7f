// The unit commands: scaffold a unit directory, pack it into the local unit
// store, and carry stored units to and from portable files.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "unit/build.h"
#include "unit/export.h"
#include "unit/offline.h"
#include "unit/remote.h"
#include "unit/scaffold.h"

namespace kelto::cmd {
namespace {

// Handed to ScaffoldModelSource before it goes into the scaffolded manifest.
constexpr StringFlag kInitModelFlag{"--model", "model source to scaffold with", "llama3.1:8b"};
constexpr BoolFlag kOfflineFlag{"--offline",
                                "require a complete air-gapped package before writing the export"};
constexpr StringFlag kExportTargetFlag{"--target", "declared offline target: os/arch[/device]"};
constexpr BoolFlag kBuildSealFlag{"--seal", "embed model weights for offline/air-gapped use"};
// One flag with a short and a long name.
constexpr StringFlag kBuildOutputFlag{"-o,--output", "also write a portable .klv file"};

// The folder is created first, then the manifest is written only if nothing is already at its
// path.
base::Status InitUnit(Invocation& inv) {
  std::string dir = inv.args().empty() ? "." : inv.arg(0);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  // The unit name is the folder's last path component, lower-cased. For example "./MyAgent" gives
  // "myagent", and "." gives the current folder's name.
  std::string name = base::ToLower(base::BasePath(base::AbsPath(dir)));
  std::string path = base::JoinPath(dir, manifest::kFileName);
  // Anything at the path, even a dangling link, is left alone.
  if (base::Lstat(path)) return base::Errorf(base::Code::kExists, "{} already exists", path);
  std::string text =
      unit::ScaffoldManifest(name, unit::ScaffoldModelSource(inv.Get(kInitModelFlag)));
  // A second check: a file that appears after the Lstat test is reported with the same kExists
  // message. Any other write error is returned as it is.
  if (auto st = base::WriteFileExclusive(path, text, 0644); !st) {
    if (st.error().Is(base::Code::kExists))
      return base::Errorf(base::Code::kExists, "{} already exists", path);
    return st;
  }
  return inv.Write(
      fmt::format("Created {}\n\nNext:\n  kelto build {}\n  kelto run {}:0.1.0 -p \"hello\"\n",
                  path, dir, name));
}

// Build progress goes to LogLine, while the summary goes to the command's output.
base::Status BuildUnit(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  unit::BuildOptions options{.seal = inv.Get(kBuildSealFlag),
                             .output = inv.Get(kBuildOutputFlag),
                             .log = [](std::string_view line) { LogLine(line); }};
  std::string dir = inv.args().empty() ? "." : inv.arg(0);
  // The folder defaults to ".", as it does for init.
  KELTO_TRY_ASSIGN(unit::Built built, unit::Build(inv.ctx(), st, dir, options));
  return inv.Write(fmt::format("\nBuilt {}\n  digest: {}\n  layers: {}\n  sealed: {}\n", built.ref,
                               built.digest, built.layer_count, built.sealed));
}

// --target is read only together with --offline. Without --offline the export proceeds
// unvalidated.
base::Status ExportUnit(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  const std::string& ref = inv.arg(0);
  const std::string& path = inv.arg(1);
  // An air-gapped package is proved complete before anything is written.
  if (inv.Get(kOfflineFlag))
    KELTO_TRY(unit::ValidateOffline(inv.ctx(), st, ref, inv.Get(kExportTargetFlag)));
  // The byte count is cast to int64_t for HumanSize.
  KELTO_TRY_ASSIGN(uint64_t size, unit::ExportFile(inv.ctx(), st, ref, path));
  return inv.Write(fmt::format("Exported {} \u2192 {} ({})\n", ref, path,
                               base::HumanSize(static_cast<int64_t>(size))));
}

base::Status ImportUnit(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // One file can carry several tags, and each is reported on its own line. An empty list writes
  // nothing.
  KELTO_TRY_ASSIGN(std::vector<std::string> tags, unit::ImportFile(inv.ctx(), st, inv.arg(0)));
  std::string out;
  for (const std::string& tag : tags) out += fmt::format("Imported {}\n", tag);
  return inv.Write(out);
}

base::Status PushUnit(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  LogLine(fmt::format("pushing {} \u2192 {}", inv.arg(0), inv.arg(1)));
  // The digest printed is whatever Push returns for the registry reference.
  KELTO_TRY_ASSIGN(std::string digest, unit::Push(inv.ctx(), st, inv.arg(0), inv.arg(1)));
  return inv.Write(fmt::format("Pushed {}\n  digest: {}\n", inv.arg(1), digest));
}

base::Status PullUnit(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  LogLine(fmt::format("pulling {}", inv.arg(0)));
  // Pull returns the local tag, which the run hint then reuses.
  KELTO_TRY_ASSIGN(std::string tag, unit::Pull(inv.ctx(), st, inv.arg(0)));
  return inv.Write(fmt::format("Pulled {}\n  run it: kelto run {} -p \"hello\"\n", tag, tag));
}

constexpr Flag kInitFlags[] = {
    kInitModelFlag,
};

constexpr Flag kExportUnitFlags[] = {
    kOfflineFlag,
    kExportTargetFlag,
};

constexpr Flag kBuildUnitFlags[] = {
    kBuildSealFlag,
    kBuildOutputFlag,
};

}  // namespace

// Takes at most one folder and has no signal handling, unlike the transfer commands below.
extern const Command kInitCmd{
    .use = "init [dir]",
    .short_help = "Scaffold a new unit",
    .args = Args::Max(1),
    .flags = kInitFlags,
    .run = InitUnit,
};

extern const Command kBuildCmd{
    .use = "build [dir]",
    .short_help = "Package a unit directory into an OCI artifact",
    .long_help =
        "Build packages a unit into an OCI artifact in the local store.\n\n"
        "By default models are linked by source, keeping artifacts tiny (kilobytes).\n"
        "Use --seal to embed model weights for offline transfer. Running the artifact\n"
        "also requires an inference engine. Use bundle to include KeltoVan and a pinned\n"
        "runtime for a supported target.",
    .args = Args::Max(1),
    .flags = kBuildUnitFlags,
    .run = BuildUnit,
    // Sealing copies gigabytes: an interrupt stops it and its temporary
    // files go.
    .signals = Signals::kCancel,
};

extern const Command kExportCmd{
    .use = "export <ref> <file.klv>",
    .short_help = "Export a unit to a portable file (sneakernet / air-gap)",
    .args = Args::Exact(2),
    .flags = kExportUnitFlags,
    .run = ExportUnit,
    // Weights make exports large: an interrupt stops the copy, and the
    // temporary layout and file go.
    .signals = Signals::kCancel,
};

extern const Command kImportCmd{
    .use = "import <file.klv>",
    .short_help = "Import a unit from a portable file",
    .args = Args::Exact(1),
    .run = ImportUnit,
    .signals = Signals::kCancel,
};

// Registry transfers: an interrupt stops them and drops what is half
// written.
extern const Command kPushCmd{
    .use = "push <ref> <registry-ref>",
    .short_help = "Push a unit to any OCI registry",
    .long_help =
        "Push a unit to an OCI registry such as the GitHub container registry (ghcr.io),\n"
        "Docker Hub, ECR or Harbor.\n\n"
        "Credentials come from KELTOVAN_REGISTRY_USER / KELTOVAN_REGISTRY_PASSWORD\n"
        "(GITHUB_TOKEN also works for ghcr.io) or from a login made with 'kelto login'.\n\n"
        "Example:\n"
        "  kelto push my-agent:0.1.0 ghcr.io/you/my-agent:0.1.0",
    .args = Args::Exact(2),
    .run = PushUnit,
    .signals = Signals::kCancel,
};

// Takes only the registry reference. The local tag comes back from Pull.
extern const Command kPullCmd{
    .use = "pull <registry-ref>",
    .short_help = "Pull a unit from an OCI registry",
    .args = Args::Exact(1),
    .run = PullUnit,
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
