#include "cmd/root.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/env.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "kelto/version.h"

namespace kelto::cmd {
namespace {

// A child of the root: the words that name it and the function that adds it.
struct Child {
  std::initializer_list<const char*> names;
  void (*add)(CLI::App* root);
};

// Children, in their fixed order: init, install, hub, docs, runtime, bundle,
// build, run, compose, list, inspect, login, logout, whoami, fleet, studio,
// push, pull, export, import, bench, eval, doctor, models, logs, serve,
// secret, session, checkpoint, tools, __sandbox-exec, docs-extract-pdf. Each
// joins when its handler exists.
const Child kChildren[] = {
    {{"doctor"}, AddDoctorCmd}, {{"models"}, AddModelsCmd},   {{"logs"}, AddLogsCmd},
    {{"secret"}, AddSecretCmd}, {{"session"}, AddSessionCmd}, {{"checkpoint"}, AddCheckpointCmd},
};

bool Names(const Child& c, const std::string& word) {
  return std::any_of(c.names.begin(), c.names.end(), [&](const char* n) { return word == n; });
}

// The child a command line is for, when one child is enough to run it: the
// first word that is not a flag names it ("help" looks at the word after).
// Null means the whole tree is needed (help, or a word no child has); a line
// of flags alone (such as --version) needs no child at all.
const Child* Wanted(const std::vector<std::string>& args, bool* none) {
  *none = false;
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w == "-h" || w == "--help") help = true;
    if (w.starts_with("-")) continue;
    if (w == "help" && i == 0) {
      if (i + 1 == args.size()) return nullptr;
      continue;
    }
    for (const Child& c : kChildren)
      if (Names(c, w)) return &c;
    return nullptr;
  }
  *none = !help && !args.empty() && args[0] != "help";
  return nullptr;
}

}  // namespace

const std::string& DeviceID() {
  static const std::string id = base::Getenv("KELTO_DEVICE_ID");
  return id;
}

std::unique_ptr<CLI::App> NewRootCmd(const std::vector<std::string>* args) {
  Spec spec;
  spec.use = "kelto";
  spec.short_help = "Portable AI units \u2014 build once, run on any hardware";
  spec.long_help =
      "KeltoVan packages an AI agent \u2014 its models, tools, prompts, and config \u2014\n"
      "into a portable OCI artifact that runs on laptops, servers, and edge devices\n"
      "without containers, and picks the fastest accelerator available on each host.";
  auto root = NewRoot(spec, fmt::format("{} ({})", kVersion, kCommit));
  // Building a command's flags is most of the start-up cost, so a command
  // line that names one child gets only that child.
  bool none = false;
  const Child* only = args != nullptr ? Wanted(*args, &none) : nullptr;
  if (none) return root;
  for (const Child& c : kChildren)
    if (only == nullptr || only == &c) c.add(root.get());
  return root;
}

}  // namespace kelto::cmd
