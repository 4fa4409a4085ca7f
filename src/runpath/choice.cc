/*
 * Decides what a run uses: the order of device classes, the model file, and the backends with the
 * device they run on. ChooseModel either has automodel measure an entry's candidates or falls back
 * to Weights. Weights prefers files unpacked from a built unit over resolving the source.
 * BackendsFor builds the backend set a run needs, registers shutdowns with Cleanups, and narrows
 * the set to a forced name through OnlyNamed. ChooseBackend then picks a device among those
 * backends and explains a failure by what the unit required.
 */
#include "runpath/choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "automodel/automodel.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/llamaserver.h"

namespace kelto::runpath {

std::vector<std::string> Preference(const manifest::Manifest& m, std::string_view device) {
  // A forced device replaces the manifest's preference entirely, as a one-element list.
  if (!device.empty()) return {std::string(device)};
  return {m.hardware.prefer.begin(), m.hardware.prefer.end()};
}

base::Result<store::ResolvedModel> Weights(const base::Context& ctx, const store::Store& st,
                                           const unit::ModelMap& unpacked,
                                           const manifest::Model& model) {
  // Unpacked weights are keyed by model id and returned with only their path and source. Otherwise
  // the source is resolved against its sha256 pin under `ctx`.
  if (auto it = unpacked.find(model.id); it != unpacked.end()) {
    store::ResolvedModel r;
    r.path = it->second;
    r.source = model.source;
    return r;
  }
  return store::ResolveContext(st, ctx, model.source, model.sha256);
}

base::Result<ModelChoice> ChooseModel(const base::Context& ctx, const store::Store& st,
                                      const LoadedUnit& unit, const manifest::Model& model,
                                      const ModelOptions& options) {
  const manifest::Manifest& m = unit.manifest;
  // The entry's own source and context are the defaults, which the candidate path below may
  // overwrite.
  ModelChoice out{.source = model.source, .context = model.context};
  if (model.Auto()) {
    // An empty cache_ttl leaves max_age at zero. A value that cannot be parsed fails with the
    // error wrapped as "--cache-ttl".
    base::Duration max_age{0};
    if (!options.cache_ttl.empty()) {
      auto d = base::ParseDuration(options.cache_ttl);
      if (!d) return base::Wrap(d.error(), "--cache-ttl");
      max_age = *d;
    }
    automodel::UnitChoice choice{
        .store = st,
        .manifest = m,
        .unit_dir = unit.dir,
        .unit_digest = unit.digest,
        .model = model,
        .prefer = options.prefer,
        .refresh = options.refresh,
        .no_save = false,
        .max_age = max_age,
        .logf = options.logf,
    };
    KELTO_TRY_ASSIGN(automodel::Decision decision, automodel::SelectForUnit(ctx, choice));
    if (options.show_choice) options.show_choice("\n" + decision.String());
    out.path = decision.path;
    out.source = decision.source;
    // A decision context of 0 or less keeps the entry's own context.
    if (decision.context >= 1) out.context = decision.context;
    return out;
  }
  // --auto-model insists on candidates, so an entry that names its weights directly is refused
  // instead of silently resolved.
  if (options.auto_model) {
    return base::Errorf(
        "--auto-model needs a model entry with candidates, but {} names {} directly \u2014 see "
        "docs/AUTOMODEL.md",
        m.Ref(), model.source);
  }
  KELTO_TRY_ASSIGN(store::ResolvedModel weights, Weights(ctx, st, unit.unpacked, model));
  if (weights.shared)
    base::Log(options.logf, fmt::format("using existing model at {}", weights.path));
  out.path = weights.path;
  return out;
}

// Filters `backends` in place to those named `name`. It returns nothing when no name is given or
// when at least one backend matches. When none match, the list ends up empty and the names from
// before filtering are returned for the error message. For example, with [a, b] and name "c", the
// list is emptied and "a, b" is returned.
std::optional<std::string> OnlyNamed(engine::Backends& backends, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& b : backends) names.push_back(b->Name());
  std::erase_if(backends, [&](const engine::BackendPtr& b) { return b->Name() != name; });
  if (!backends.empty()) return std::nullopt;
  return base::Join(names, ", ");
}

base::Result<engine::Backends> BackendsFor(const BackendNeeds& needs, Cleanups& cleanups) {
  engine::Backends backends;
  // Only the tool-capable or conversational sets get a shutdown cleanup. The set from engine::All
  // keeps nothing running.
  if (needs.tools || needs.session) {
    backends = needs.tools ? engine::ToolCapable() : engine::Conversational();
    cleanups.Add([backends] { engine::ShutdownAll(backends); });
  } else {
    backends = engine::All();
  }
  // Asking for llama.cpp/server replaces the whole set with a fresh server, which gets its own
  // shutdown cleanup.
  if (needs.backend == "llama.cpp/server") {
    auto server = std::make_shared<engine::LlamaServer>();
    backends = {server};
    cleanups.Add([server] { server->Shutdown(); });
  }
  if (auto names = OnlyNamed(backends, needs.backend)) {
    return base::Errorf("unknown backend {} for this unit; candidates: {}",
                        base::Quote(needs.backend), *names);
  }
  return backends;
}

base::Result<engine::Selection> ChooseBackend(const manifest::Manifest& m,
                                              const engine::Backends& backends,
                                              const BackendNeeds& needs, std::string_view device,
                                              const std::vector<std::string>& prefer,
                                              std::string_view model_ref) {
  // A forced device is refused together with --backend ollama.
  if (needs.backend == "ollama" && !device.empty())
    return base::Fail("Ollama chooses its own device; omit --device to use --backend ollama");
  auto selected = engine::ChooseDevice(backends, prefer, model_ref);
  if (selected) return selected;
  // Tools are checked before a session, so a unit needing both gets the tool explanation. Without
  // either need, the selection error is returned unchanged.
  if (needs.tools) {
    return base::Wrap(selected.error(),
                      fmt::format("{} declares {} tool(s) and {} MCP server(s), which needs a "
                                  "backend that can carry tool calls",
                                  m.Ref(), m.tools.size(), m.mcp_servers.size()));
  }
  if (needs.session) {
    return base::Wrap(selected.error(),
                      "a session is a multi-turn conversation, which needs a backend that can "
                      "carry one");
  }
  return selected;
}

}  // namespace kelto::runpath
