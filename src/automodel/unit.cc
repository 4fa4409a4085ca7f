/*
 * Links the run and bench commands to Select. It finds and loads the unit's eval suite, builds the
 * evaluation backends, and chooses with them. A guard shuts the backends down however Select
 * returns.
 */
#include <memory>
#include <optional>

#include "automodel/automodel.h"
#include "base/path.h"
#include "engine/backends.h"
#include "engine/llamacpp.h"
#include "engine/llamaserver.h"
#include "engine/ollama.h"

namespace kelto::automodel {

engine::Backends EvalBackends() {
  auto server = std::make_shared<engine::LlamaServer>();
  engine::BackendPtr first = server;
  // The server backend is kept only when its Probe reports it available; otherwise the one-shot
  // backend takes first place.
  if (!server->Probe().available) first = std::make_shared<engine::LlamaCPP>();
  return {first, std::make_shared<engine::Ollama>(), std::make_shared<engine::ONNXRuntime>()};
}

base::Result<Decision> SelectForUnit(const base::Context& ctx, const UnitChoice& choice) {
  std::optional<eval::Suite> suite;
  std::string suite_path;
  if (!choice.unit_dir.empty()) {
    // A kNotFound result means the unit has no suite, and selection goes on with throughput only.
    // Any other error stops it.
    auto found = eval::Discover(choice.unit_dir);
    if (found) {
      auto loaded = eval::Load(*found);
      if (!loaded) {
        return base::Wrap(loaded.error(),
                          "the unit's eval suite could not be loaded, so its model cannot be "
                          "selected on quality");
      }
      suite = std::move(*loaded);
      suite_path = eval::SuitePath(*found, choice.unit_dir);
    } else if (found.error().code() != base::Code::kNotFound) {
      return base::Wrap(found.error(),
                        "the unit's eval suite could not be loaded, so its model cannot be "
                        "selected on quality");
    }
  }
  engine::Backends backends = EvalBackends();
  // The guard is declared before Select runs, so its destructor stops the backends after Select
  // returns, including on failure.
  engine::ShutdownGuard guard(backends);
  SelectOptions o{
      .store = choice.store,
      .manifest = choice.manifest,
      .model = choice.model,
      .suite = suite ? &*suite : nullptr,
      .suite_path = suite_path,
      .unit_digest = choice.unit_digest,
      .backends = backends,
      .prefer = choice.prefer,
      .max_age = choice.max_age,
      .refresh = choice.refresh,
      .no_save = choice.no_save,
      .logf = choice.logf,
  };
  return Select(ctx, o);
}

}  // namespace kelto::automodel
