// hub install, hub update, hub run and hub test: a catalog release staged,
// proved on this computer by its acceptance tests and only then activated;
// an installed app run or tested by this program started again.

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/hub.h"
#include "cmd/install.h"
#include "cmd/output.h"
#include "hardware/hardware.h"
#include "hub/human.h"
#include "hub/installed.h"
#include "hub/lock.h"
#include "install/hub.h"
#include "manifest/manifest.h"
#include "platform/process.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// Installs and updates hub apps from the verified catalog, and runs or tests installed ones.
// HubInstallCmd and HubUpdateCmd load the catalog and both reach HubInstall. HubInstall checks the
// release, prints its summary and warns on low memory. It requires --yes for declared access and
// asks before any downloads. It then hands staging, testing and activation to
// install::InstallRelease, with callbacks that print progress. HubRunCmd and HubTestCmd instead
// read the installed record through HubInstalled, which refuses missing, outdated, changed or
// revoked installs; RunSelf then starts this program again with a run, docs ask or eval command
// line.
std::string Summary(const hub::App& app, const hub::Release& r) {
  // The model and source are dereferenced without a check; HubInstall rejects a release lacking
  // either before it calls Summary.
  const hub::Model& m = *r.model;
  std::string out = fmt::format("{} {}\n", app.name, r.version);
  out += fmt::format("  License:    {}; model {} ({})\n", app.license, m.name, m.license);
  // Ollama models show their ref and other models their source; ModelSize adds " (<size>)" only
  // for a positive byte count.
  out += fmt::format("  Model:      {} from {}{}\n", m.IsOllama() ? m.OllamaRef() : m.source,
                     m.Origin(), ModelSize(m.bytes));
  out += fmt::format("  Source:     {}, {}\n", hub::Human(r.source->bytes), r.source->digest);
  out += fmt::format("  Needs:      {}\n", Permissions(r));
  return out;
}

// Download progress on one terminal line, rewritten with "\r".
std::function<void(int64_t, int64_t)> BytePrinter(const Invocation& inv) {
  // The lambda keeps `inv` by reference, so the returned function is only usable while the
  // invocation lives, as it is inside HubInstall.
  return [&inv](int64_t done, int64_t total) {
    std::string line = fmt::format("\r  {} / {}", hub::Human(done), hub::Human(total));
    // The newline is added only when the last chunk arrives (done equals total), so the next log
    // line does not overwrite the finished progress line.
    if (done == total) line += "\n";
    (void)inv.err().Write(line);
  };
}

// HubUpdateCmd passes an empty `from`; `yes` comes from whichever command's --yes flag applies.
base::Status HubInstall(Invocation& inv, const HubCatalog& cat, const std::string& id,
                        const std::string& version, bool yes, const std::string& from) {
  KELTO_TRY_ASSIGN(const hub::App* app, cat.catalog.Find(id));
  KELTO_TRY_ASSIGN(const hub::Release* found, app->Release(version));
  const hub::Release& release = *found;
  // A release that cannot be installed is refused with its status, and with the publisher's
  // revocation reason when one is given.
  if (!release.Installable()) {
    std::string msg =
        fmt::format("{}@{} is {} and cannot be installed", id, release.version, release.status);
    if (!release.revoked_reason.empty()) msg += ": " + release.revoked_reason;
    return base::Fail(msg);
  }
  if (!release.source || !release.model) {
    return base::Errorf("{}@{} has no source or model in the catalog", id, release.version);
  }
  const hub::Model& model = *release.model;
  KELTO_TRY(inv.Write(Summary(*app, release)));

  hardware::Report host = hardware::Detect();
  // The check is skipped when either figure is unknown (0). Megabytes become bytes by multiplying
  // by 1048576: 8192 MB gives 8 GiB, which is then compared with the recommendation. A shortfall
  // only warns; installation goes on.
  if (host.total_ram_mb > 0 && release.recommended_ram_bytes > 0 &&
      host.total_ram_mb * 1048576 < release.recommended_ram_bytes) {
    inv.Log(fmt::format(
        "warning: this computer has {} of memory, less than the {} recommended; it "
        "may run slowly or fail to load the model",
        hub::Human(host.total_ram_mb * 1048576), hub::Human(release.recommended_ram_bytes)));
  }
  // Declared capabilities or secrets are never asked about interactively; without --yes the
  // install stops here with an error.
  if ((!release.capabilities.empty() || !release.secrets.empty()) && !yes) {
    return base::Errorf("{} asks for the access listed above; rerun with --yes to accept it", id);
  }

  // Engine readiness is read once and used both for the download question and for InstallRelease,
  // so the question matches what gets installed.
  const bool engine_ready = install::FindEngine(cat.root).ready;
  std::vector<std::string> downloads;
  if (!engine_ready)
    downloads.push_back("an inference engine (llama.cpp, into KeltoVan's own folder)");
  if (!hub::ModelPresent(cat.root, model)) {
    if (model.IsOllama()) {
      downloads.push_back(fmt::format("{} through {}", model.name, model.PullCommand()));
    } else {
      downloads.push_back(
          fmt::format("{} ({}) from {}", model.name, hub::Human(model.bytes), "Hugging Face"));
      // Free space is checked only for models downloaded directly, not Ollama pulls. A negative
      // result means unknown and skips the check. The room needed is model plus source archive: a
      // 4 GB model and a 10 MB archive against 3 GB free fails.
      int64_t free = hub::FreeBytes(cat.root);
      if (free >= 0 && free < model.bytes + release.source->bytes) {
        return base::Errorf("the model needs {} and {} is free in {}", hub::Human(model.bytes),
                            hub::Human(free), cat.root);
      }
    }
  }
  // One question covers every pending download, joined with " and "; --yes skips it.
  if (!downloads.empty() && !yes) {
    KELTO_TRY_ASSIGN(bool approved, Confirm(std::cin, std::cout,
                                            "Download " + base::Join(downloads, " and ") + "?"));
    if (!approved) {
      return base::Fail("the app needs these downloads; rerun and accept them, or pass --yes");
    }
  }

  // The store is opened only after every check and approval has passed, so a refusal touches
  // nothing on disk.
  KELTO_TRY_ASSIGN(store::Store st, store::OpenRoot(cat.root));
  // Progress keeps one percentage per stage. The tested callback prints only when tests ran; an
  // empty optional prints nothing.
  install::HubEvents events{
      .download = BytePrinter(inv),
      .log = [&inv](std::string_view line) { inv.Log(line); },
      .progress = StagePrinter(inv.err(), StageMemory::kPerStage),
      .pull_output = &inv.err(),
      .tested = [&inv](const std::optional<install::Tests>& t) -> base::Status {
        if (!t) return base::Ok();
        return inv.Write(fmt::format("Acceptance tests: {} passed, {} failed on {}/{}\n", t->passed,
                                     t->failed, t->backend, t->device));
      },
  };
  // The same engine_ready answer given to the download question goes in with the request, along
  // with the catalog's key id and location.
  KELTO_TRY_ASSIGN(install::HubOutcome done,
                   install::InstallRelease(inv.ctx(), st,
                                           {.app = app,
                                            .release = &release,
                                            .key_id = cat.catalog.key_id,
                                            .catalog = cat.catalog.location,
                                            .local_archive = from,
                                            .engine_ready = engine_ready},
                                           events));
  const hub::Installed& active = done.active;
  // When the release was already installed, nothing new is written and only the run hint is
  // printed.
  if (done.already) {
    return inv.Write(
        fmt::format("{}@{} is already installed.\nRun it:    kelto hub run {} -- --help\n", id,
                    active.version, id));
  }
  return inv.Write(fmt::format(
      "Installed {}@{} in {}\nRun it:    kelto hub run {} -- --help\nTest it:   kelto hub test "
      "{}\nBuild it:  kelto build {}\n",
      id, active.version, active.dir, id, id, active.dir));
}

// The installed record of the app a run or test names, checked: present,
// complete, unchanged, and not revoked in the catalog verified here before
// (never fetched; a catalog that cannot be read checks nothing).
base::Result<hub::Installed> HubInstalled(const std::string& ref) {
  // Uses the default store, not a catalog's root, since run and test load no catalog.
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Any version in the ref is ignored; the record is looked up by app id alone.
  std::string id = hub::SplitRef(ref).first;
  KELTO_TRY_ASSIGN(std::optional<hub::Installed> rec, hub::Get(st.root, id));
  if (!rec) return base::Errorf("{} is not installed; use `kelto hub install {}`", id, id);
  // A record that is not Current is refused before Verify runs.
  if (!rec->Current()) {
    return base::Errorf(
        "{} was installed by an older KeltoVan; install it again with `kelto hub install {}`", id,
        id);
  }
  KELTO_TRY(rec->Verify());
  // Offline with the catalog location saved in the record, so nothing is fetched; the background
  // context makes this load uncancellable.
  hub::Source cached{.home = st.root, .location = rec->catalog, .offline = true};
  // A catalog or app that cannot be found skips the revocation check instead of failing the run.
  if (auto loaded = cached.Load(*base::Context::Background())) {
    if (auto app = loaded->Find(id)) {
      for (const hub::Release& r : (*app)->releases) {
        // Only the installed version counts, and only when its status is exactly "revoked".
        if (r.version != rec->version || r.status != "revoked") continue;
        std::string msg = fmt::format("{}@{} has been revoked by its publisher", id, rec->version);
        if (!r.revoked_reason.empty()) msg += ": " + r.revoked_reason;
        return base::Errorf("{}; run `kelto hub update {}`", msg, id);
      }
    }
  }
  return *rec;
}

// Starts this program again with `args` and our standard streams, in our
// process group so that Ctrl+C reaches it too, and ends this process with
// the child's status when that is not 0.
base::Status RunSelf(const std::vector<std::string>& args) {
  // The child inherits all three standard streams and stays in our process group, so Ctrl+C
  // reaches both processes.
  KELTO_TRY_ASSIGN(std::string self, platform::SelfExecPath());
  platform::SpawnOptions opts{.in = platform::Stdio::kInherit,
                              .out = platform::Stdio::kInherit,
                              .err = platform::Stdio::kInherit,
                              .new_process_group = false};
  opts.argv.push_back(self);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Flushing first keeps our buffered output ahead of anything the child writes to the same
  // terminal.
  std::cout.flush();
  KELTO_TRY_ASSIGN(platform::Child child, platform::Spawn(opts));
  KELTO_TRY_ASSIGN(platform::ExitStatus status, child.Wait());
  if (status.Success()) return base::Ok();
  // A child ended by a signal exits us with -1; otherwise its own non-zero code is passed on.
  ExitWith(status.signal == 0 ? status.code : -1);
}

}  // namespace

base::Status HubInstallCmd(Invocation& inv) {
  KELTO_TRY_ASSIGN(HubCatalog cat, LoadHubCatalog(inv));
  auto [id, version] = hub::SplitRef(inv.arg(0));
  return HubInstall(inv, cat, id, version, inv.Get(kHubInstallYesFlag), inv.Get(kHubFromFlag));
}

base::Status HubUpdateCmd(Invocation& inv) {
  KELTO_TRY_ASSIGN(HubCatalog cat, LoadHubCatalog(inv));
  std::string id = hub::SplitRef(inv.arg(0)).first;
  // The installed record is read from the catalog's store root, and a missing one is refused
  // before the catalog is searched.
  KELTO_TRY_ASSIGN(std::optional<hub::Installed> rec, hub::Get(cat.root, id));
  if (!rec) return base::Errorf("{} is not installed; use `kelto hub install {}`", id, id);
  KELTO_TRY_ASSIGN(const hub::App* app, cat.catalog.Find(id));
  const hub::Release* latest = app->Latest();
  // Equal or older releases (CompareVersions at or below 0) count as no update. With 1.2.0
  // installed and 1.1.0 latest, the message names 1.2.0.
  if (latest == nullptr || hub::CompareVersions(latest->version, rec->version) <= 0) {
    return inv.Write(fmt::format("{}@{} is the newest published release.\n", id, rec->version));
  }
  KELTO_TRY(
      inv.Write(fmt::format("Updating {} from {} to {}\n", id, rec->version, latest->version)));
  // Updates never use a local archive, and the new release goes through the same checks and
  // approvals as a fresh install.
  return HubInstall(inv, cat, id, latest->version, inv.Get(kHubUpdateYesFlag), "");
}

base::Status HubRunCmd(Invocation& inv) {
  KELTO_TRY_ASSIGN(hub::Installed rec, HubInstalled(inv.arg(0)));
  // Everything after the app ref is forwarded unchanged to the child command.
  const std::vector<std::string> rest(inv.args().begin() + 1, inv.args().end());
  std::vector<std::string> args;
  // A manifest that cannot be loaded falls back to the plain run command line.
  auto m = manifest::Load(rec.dir);
  // An app declaring "documents" becomes "docs ask <rest> --app <dir>"; any other becomes "run
  // <dir> <rest>".
  if (m && m->Declares("documents")) {
    args = {"docs", "ask"};
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), {"--app", rec.dir});
  } else {
    args = {"run", rec.dir};
    args.insert(args.end(), rest.begin(), rest.end());
  }
  return RunSelf(args);
}

base::Status HubTestCmd(Invocation& inv) {
  KELTO_TRY_ASSIGN(hub::Installed rec, HubInstalled(inv.arg(0)));
  std::vector<std::string> args = {"eval", rec.dir};
  // Extra arguments follow the app directory, as in "eval <dir> <rest>".
  args.insert(args.end(), inv.args().begin() + 1, inv.args().end());
  return RunSelf(args);
}

}  // namespace kelto::cmd
