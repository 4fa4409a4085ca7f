/*
 * Finds the inference engine of a home and installs one Hub release in a fixed order of steps.
 * FindEngine takes the first usable backend, either from a caller's probe list or by probing.
 * RuntimeName turns that engine into the "tested on" label. InstallRelease stages the release,
 * then runs Apply on the staged folder, or on the installed folder for a retest, with models,
 * tests and, if no engine is ready, the runtime. It then checks the plan's checks and the test
 * gate, and activates only after both pass. The events fire between these steps, and an error from
 * any of them ends the install before activation.
 */
#include "install/hub.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "engine/backends.h"
#include "runtime/current.h"

namespace kelto::install {

Engine FindEngine(const std::string& home,
                  const std::function<std::vector<engine::Capability>()>& probe) {
  // A backend counts when it is available and takes a model path; unlike RuntimeCheck in plan.cc,
  // tool support is not asked here.
  auto usable = [](const engine::Capability& c) { return c.available && c.accepts_model_path; };
  std::optional<engine::Capability> found;
  if (probe) {
    // The first usable backend in the given order wins. Moving it out is fine because the returned
    // vector lives until the loop ends.
    for (engine::Capability& c : probe()) {
      if (usable(c)) {
        found = std::move(c);
        break;
      }
    }
  } else {
    found = engine::ProbeFirst(usable);
  }
  Engine out;
  // With no usable backend the result is the default: not ready, with empty name and version and
  // not managed.
  if (!found) return out;
  out.ready = true;
  out.name = found->backend;
  // The version installed here names only the engine installed here.
  if (auto current = runtime::ReadCurrent(home, "llama.cpp");
      current && !current->version.empty() && out.name == "llama.cpp") {
    out.managed = true;
    out.version = current->version;
  }
  return out;
}

std::string RuntimeName(const Engine& engine) {
  // A set name does not count while the engine is not ready.
  if (!engine.ready) return "";
  // Trimming drops the joining blank when no version is known, so "llama.cpp" with an empty
  // version gives "llama.cpp", not "llama.cpp ".
  return std::string(base::TrimSpace(engine.name + " " + engine.version));
}

base::Result<HubOutcome> InstallRelease(const base::Context& ctx, const store::Store& st,
                                        const HubRelease& r, const HubEvents& events) {
  const hub::App& app = *r.app;
  const hub::Release& release = *r.release;
  hub::Installer installer{.home = st.root, .progress = events.download, .log = events.log};
  // From here on the staged release holds the install lock; every way out
  // but activation discards it.
  KELTO_TRY_ASSIGN(hub::Staged staged,
                   installer.Begin(ctx, app, release, r.key_id, r.catalog, r.local_archive));
  if (events.verified) events.verified(staged);
  // When this exact version is already installed and a retest is not asked for, nothing is applied
  // or tested. The staging is dropped and the existing record comes back marked already.
  if (staged.same && !r.retest_installed) {
    HubOutcome out{.active = *staged.same, .already = true};
    staged.Discard();
    return out;
  }

  // A retest runs Apply on the installed version's own folder, because there is no new staged
  // copy.
  const std::string& dir = staged.same ? staged.same->dir : staged.dir;
  Request request{.models = true,
                  .runtime = !r.engine_ready,
                  .run_tests = true,
                  .progress = events.progress,
                  .pull_output = events.pull_output};
  KELTO_TRY_ASSIGN(Plan plan, Apply(ctx, st, dir, request));
  if (events.applied) KELTO_TRY(events.applied(plan));
  // Skipped checks, such as unset optional secrets, pass. The first check that still needs action
  // or is blocked ends the install with its summary and detail.
  for (const Check& c : plan.checks) {
    if (c.status == "action_required" || c.status == "blocked")
      return base::Errorf("{}: {}", c.summary, c.detail);
  }
  if (events.tested) KELTO_TRY(events.tested(plan.acceptance_tests));
  if (std::string reason = GateFailure(plan.acceptance_tests); !reason.empty()) {
    std::string tail = "Nothing was activated.";
    // Another version is named only when a record exists, reports Current() and differs from this
    // version. A failed retest of the active version therefore says "Nothing was activated."
    if (auto current = hub::Get(st.root, app.id);
        current && *current && (*current)->Current() && (*current)->version != release.version)
      tail = (*current)->version + " stays active.";
    return base::Errorf("{} {} did not pass its acceptance tests on this computer ({}). {}",
                        app.name, release.version, reason, tail);
  }
  // The engine is asked only after the gate passes, so a runtime that Apply just installed is the
  // one recorded.
  const Engine engine = r.engine ? r.engine() : FindEngine(st.root);
  hub::LocalEvaluation evaluation =
      HubEvaluation(*plan.acceptance_tests, release.model->digest, RuntimeName(engine));
  if (events.activating) events.activating(release.version);
  // Activation is the only step that keeps the staged release, and it takes the evaluation with
  // it.
  KELTO_TRY_ASSIGN(hub::Installed active, installer.Activate(staged, std::move(evaluation)));
  return HubOutcome{.active = std::move(active)};
}

}  // namespace kelto::install
