#include "cmd/root.h"

#include <fmt/format.h>

#include "base/env.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "kelto/version.h"

namespace kelto::cmd {

const std::string& DeviceID() {
  static const std::string id = base::Getenv("KELTO_DEVICE_ID");
  return id;
}

std::unique_ptr<CLI::App> NewRootCmd() {
  Spec spec;
  spec.use = "kelto";
  spec.short_help = "Portable AI units \u2014 build once, run on any hardware";
  spec.long_help =
      "KeltoVan packages an AI agent \u2014 its models, tools, prompts, and config \u2014\n"
      "into a portable OCI artifact that runs on laptops, servers, and edge devices\n"
      "without containers, and picks the fastest accelerator available on each host.";
  auto root = NewRoot(spec, fmt::format("{} ({})", kVersion, kCommit));
  CLI::App* r = root.get();
  (void)r;
  // Children, in their fixed order: init, install, hub, docs, runtime,
  // bundle, build, run, compose, list, inspect, login, logout, whoami, fleet,
  // studio, push, pull, export, import, bench, eval, doctor, models, logs,
  // serve, secret, session, checkpoint, tools, __sandbox-exec,
  // docs-extract-pdf. Each joins when its handler exists.
  AddDoctorCmd(r);
  AddModelsCmd(r);
  AddLogsCmd(r);
  AddSecretCmd(r);
  AddSessionCmd(r);
  AddCheckpointCmd(r);
  return root;
}

}  // namespace kelto::cmd
