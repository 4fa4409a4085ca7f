#pragma once

// Installing one Hub release, the flow that `hub install`, `hub update` and
// the studio's install jobs share: the release staged under the home's
// install lock with its source proved against the signed catalog
// (hub::Installer::Begin), its engine and model fetched and its acceptance
// tests run on this computer (Apply), and the version activated only when
// the tests meet the release's gate, with the local evaluation kept beside
// it. A failed, refused or interrupted install leaves any earlier version
// active; what Apply fetched stays for the next attempt. The front ends
// check the release, ask their questions beforehand and show the events;
// nothing here prints.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/backend.h"
#include "hub/catalog.h"
#include "hub/installed.h"
#include "hub/stage.h"
#include "install/install.h"
#include "store/store.h"

namespace kelto::install {

// The inference engine Hub apps run on here: the first backend, in probe
// order, that is available and takes a model file.
struct Engine {
  bool ready = false;
  std::string name;  // its backend name
  // The version recorded when the program installed the engine into its
  // own folder (runtimes/llama.cpp/current.json); empty without that record
  // or without a ready engine.
  std::string version;
  bool managed = false;  // that record names a version
};

// The engine of `home`. `probe` gives the backends to look through, in
// order; empty, the real ones are probed up to the first usable one.
Engine FindEngine(const std::string& home,
                  const std::function<std::vector<engine::Capability>()>& probe = {});

// The engine an installed app's local evaluation says its tests ran on
// ("tested on"): its name and version joined by a blank, without
// surrounding blanks; empty when no engine is ready.
std::string RuntimeName(const Engine& engine);

// What a Hub install tells its front end as it goes, in this order; each
// may be empty, and all are called on the caller's thread.
struct HubEvents {
  // The source download's bytes so far and in all (Installer::progress).
  std::function<void(int64_t done, int64_t total)> download;
  // The installer's status lines (Installer::log).
  std::function<void(std::string_view line)> log;
  // The source matches the signed catalog and is staged, or (`staged.same`)
  // exactly this version is installed and intact.
  std::function<void(const hub::Staged& staged)> verified;
  // Apply's progress: "runtime", "model" and "tests".
  ProgressFn progress;
  // What `ollama pull` prints (Request::pull_output).
  base::Sink* pull_output = nullptr;
  // Apply's plan as it came back; an error ends the install.
  std::function<base::Status(const Plan& plan)> applied;
  // No check still needs anything: the tests as they ran, before the
  // release's gate judges them. An error ends the install.
  std::function<base::Status(const std::optional<Tests>& tests)> tested;
  // The gate passed: `version` becomes the active one.
  std::function<void(std::string_view version)> activating;
};

// One release to install.
struct HubRelease {
  const hub::App* app = nullptr;
  const hub::Release* release = nullptr;
  std::string key_id;         // the key that verified the catalog
  std::string catalog;        // where that catalog came from
  std::string local_archive;  // the source on this computer; empty: download it
  // Whether an engine is ready; when none is, Apply installs the built-in
  // one.
  bool engine_ready = false;
  // The engine the tests ran on, asked once they passed (empty: FindEngine
  // of the store's root).
  std::function<Engine()> engine;
  // When exactly this version is installed and intact: test it again and
  // keep the result with it (true), or end at once (false).
  bool retest_installed = false;
};

struct HubOutcome {
  hub::Installed active;  // the record of the version now active
  // Exactly this version was installed and intact, and was left as it was.
  bool already = false;
};

// Installs `r` into the store's home. Fails with Begin's errors (the
// install lock's, the source's), Apply's, those the events give,
// "<summary>: <detail>" of the first check that still needs something,
// "<app name> <version> did not pass its acceptance tests on this computer
// (<reason>). <tail>" where the tail is "<version> stays active." for
// another complete version installed, else "Nothing was activated.", and
// Activate's. Nothing is activated on any failure.
base::Result<HubOutcome> InstallRelease(const base::Context& ctx, const store::Store& st,
                                        const HubRelease& r, const HubEvents& events);

}  // namespace kelto::install
