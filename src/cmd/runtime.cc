// The runtime commands: import runtime packages into the home directory,
// list, show and verify them, verify an unpacked package folder, and select
// one for ordinary runs; and the deployment bundle that carries a unit with
// a runtime package to a machine without network.

#include "runtime/runtime.h"

#include <fmt/format.h>

#include <string>

#include "base/json_fields.h"
#include "bundle/bundle.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "platform/host.h"
#include "platform/process.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// Only the import command lists this flag, so only an import can activate a runtime in the same
// step.
constexpr BoolFlag kActivateFlag{"--activate", "select this compatible runtime for ordinary runs"};
constexpr StringFlag kBundleTargetFlag{"--target", "target os/arch", {}, false, true};
constexpr StringFlag kBundleRuntimeFlag{"--runtime", "exact managed runtime id", {}, false, true};
constexpr StringFlag kBundleOutputFlag{"-o,--output", "output .tar.gz", {}, false, true};
constexpr StringFlag kKeltoFlag{
    "--kelto", "target KeltoVan executable (defaults to this executable for the host target)"};

// The package file named by the single argument is imported into the home store first, and
// activation by the new package's id runs only after that succeeds.
base::Status ImportRuntime(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  KELTO_TRY_ASSIGN(runtime::Installed pkg, runtime::Import(inv.ctx(), home.root, inv.arg(0)));
  // The package stays installed when it cannot be activated.
  if (inv.Get(kActivateFlag)) KELTO_TRY(runtime::Activate(home.root, pkg.id));
  return inv.Write(fmt::format("Imported {}\n", pkg.id));
}

// Writes one tab-separated line per installed package, id then path, all built into one string
// before a single write; an empty list writes an empty string.
base::Status ListRuntimes(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  std::string out;
  for (const runtime::Installed& pkg : runtime::List(home.root))
    out += fmt::format("{}\t{}\n", pkg.id, pkg.path);
  return inv.Write(out);
}

// The argument is resolved against the home store, and only the package's metadata is printed,
// encoded as JSON.
base::Status InspectRuntime(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  KELTO_TRY_ASSIGN(runtime::Resolved pkg, runtime::Resolve(home.root, inv.arg(0)));
  return inv.PrintJSON(base::EncodeJson(pkg.metadata));
}

base::Status VerifyRuntime(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  // Passes the context so a long verification can be cancelled; this is why the command row asks
  // for Signals::kCancel.
  KELTO_TRY(runtime::Verify(inv.ctx(), home.root, inv.arg(0)));
  // Echoes the argument exactly as it was typed, not a resolved id.
  return inv.Write(fmt::format("Verified {}\n", inv.arg(0)));
}

// Never opens the home store, so a folder can be checked on a machine with no home directory; the
// success line names the id read from the folder's metadata, not the folder path.
base::Status VerifyDir(Invocation& inv) {
  KELTO_TRY_ASSIGN(runtime::Metadata m, runtime::VerifyDirectory(inv.ctx(), inv.arg(0)));
  return inv.Write(fmt::format("Verified {}\n", m.ID()));
}

base::Status Activate(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  KELTO_TRY(runtime::Activate(home.root, inv.arg(0)));
  return inv.Write(fmt::format("Activated {}\n", inv.arg(0)));
}

// Chooses the executable to ship before exporting: --kelto when given, otherwise this program, but
// only when --target equals the host string built as os + "/" + arch. For example, a target that
// differs from that string with no --kelto fails before anything is written.
base::Status Bundle(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  // Held by value, not by reference like target and output, because it may be replaced with this
  // executable's path.
  std::string kelto = inv.Get(kKeltoFlag);
  const std::string& target = inv.Get(kBundleTargetFlag);
  if (kelto.empty()) {
    if (target != platform::HostOS() + "/" + platform::HostArch())
      return base::Fail("--kelto is required when bundling for a different target");
    KELTO_TRY_ASSIGN(kelto, platform::ExecutablePath());
  }
  const std::string& output = inv.Get(kBundleOutputFlag);
  // Export takes the unit ref from the argument, the exact runtime id, the chosen executable and
  // the output path; its manifest supplies the unit name, target and both digests printed below.
  KELTO_TRY_ASSIGN(bundle::Manifest m, bundle::Export(inv.ctx(), home, inv.arg(0), target,
                                                      inv.Get(kBundleRuntimeFlag), kelto, output));
  return inv.Write(fmt::format("Bundled {} for {} \u2192 {}\n  unit: {}\n  runtime: {}\n", m.unit,
                               m.target, output, m.unit_digest, m.runtime_digest));
}

constexpr Flag kImportFlags[] = {kActivateFlag};

// Import, verify and verify-dir pass the invocation's context and ask for Signals::kCancel; list,
// inspect and activate do neither.
constexpr Command kRuntimeCommands[] = {
    {.use = "import <runtime.tar.gz>",
     .short_help = "Import and verify a local runtime package",
     .args = Args::Exact(1),
     .flags = kImportFlags,
     .run = ImportRuntime,
     .signals = Signals::kCancel},
    {.use = "list",
     .short_help = "List managed runtimes",
     .args = Args::None(),
     .run = ListRuntimes},
    {.use = "inspect <runtime-id>",
     .short_help = "Show runtime metadata",
     .args = Args::Exact(1),
     .run = InspectRuntime},
    {.use = "verify <runtime-id>",
     .short_help = "Verify every runtime file",
     .args = Args::Exact(1),
     .run = VerifyRuntime,
     .signals = Signals::kCancel},
    {.use = "verify-dir <directory>",
     .short_help = "Verify an unpacked runtime directory",
     .args = Args::Exact(1),
     .run = VerifyDir,
     .signals = Signals::kCancel},
    {.use = "activate <runtime-id>",
     .short_help = "Select a managed runtime for ordinary runs",
     .args = Args::Exact(1),
     .run = Activate},
};

constexpr Flag kBundleFlags[] = {
    kBundleTargetFlag,
    kBundleRuntimeFlag,
    kBundleOutputFlag,
    kKeltoFlag,
};

}  // namespace

// A group with children and no run function, so it only dispatches to the rows above.
extern const Command kRuntimeCmd{
    .use = "runtime",
    .short_help = "Manage pinned local inference runtimes",
    .children = kRuntimeCommands,
};

// Registered on its own as a top-level command, outside the runtime group.
extern const Command kBundleCmd{
    .use = "bundle <ref>",
    .short_help = "Export a complete target-specific offline deployment",
    .args = Args::Exact(1),
    .flags = kBundleFlags,
    .run = Bundle,
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
