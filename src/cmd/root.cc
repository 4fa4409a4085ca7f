#include "cmd/root.h"

#include <fmt/format.h>

#include <span>

#include "base/env.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "kelto/version.h"

namespace kelto::cmd {
namespace {

const Command kRootCmd{
    .use = "kelto",
    .short_help = "Portable AI units \u2014 build once, run on any hardware",
    .long_help =
        "KeltoVan packages an AI agent \u2014 its models, tools, prompts, and config \u2014\n"
        "into a portable OCI artifact that runs on laptops, servers, and edge devices\n"
        "without containers, and picks the fastest accelerator available on each host.",
};

// The root's children, in their fixed order: init, install, hub, docs,
// runtime, bundle, build, run, compose, list, inspect, login, logout, whoami,
// fleet, studio, push, pull, export, import, bench, eval, doctor, models,
// logs, serve, secret, session, checkpoint, tools, __sandbox-exec,
// docs-extract-pdf. Each joins when its handler exists.
const Command* const kCommands[] = {
    &kInitCmd,   &kInstallCmd, &kHubCmd,     &kDocsCmd,       &kRuntimeCmd, &kBundleCmd,      &kBuildCmd,
    &kRunCmd,    &kComposeCmd, &kListCmd,       &kInspectCmd, &kLoginCmd,       &kLogoutCmd,
    &kWhoamiCmd, &kFleetCmd,   &kStudioCmd, &kPushCmd,       &kPullCmd,    &kExportCmd,      &kImportCmd,
    &kBenchCmd,  &kEvalCmd,    &kDoctorCmd,     &kModelsCmd,  &kLogsCmd,        &kServeCmd,
    &kSecretCmd, &kSessionCmd, &kCheckpointCmd, &kToolsCmd,   &kSandboxExecCmd, &kDocsExtractPdfCmd,
};

// The child a command line is for: the first word that is not a flag.
// Building a command's flags is most of the start-up cost, so only that one
// is built; help and completion read the rows and need nothing built.
// `after` is set to the words after its name.
const Command* Wanted(const Tree& tree, const std::vector<std::string>& args,
                      std::span<const std::string>& after) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.starts_with("-")) continue;
    for (const Command* c : tree.children()) {
      if (c->Answers(w)) {
        after = std::span<const std::string>(args).subspan(i + 1);
        return c;
      }
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

const std::string& DeviceID() {
  static const std::string id = base::Getenv("KELTO_DEVICE_ID");
  return id;
}

std::unique_ptr<Tree> NewRootCmd(const std::vector<std::string>* args) {
  auto tree =
      std::make_unique<Tree>(kRootCmd, kCommands, fmt::format("{} ({})", kVersion, kCommit));
  if (args == nullptr) {
    tree->Build();
  } else {
    std::span<const std::string> after;
    if (const Command* only = Wanted(*tree, *args, after)) {
      // A prepare step's work starts before the command is built, on the
      // thread of the command's signal watch.
      if (only->prepare != nullptr) tree->WatchSignalsFor(*only, only->prepare(after));
      tree->Build(only, after);
    }
  }
  return tree;
}

}  // namespace kelto::cmd
