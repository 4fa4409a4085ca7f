#pragma once

// Single model calls on a unit's first model: the plain prompt that the
// warm-model pool and the direct runs send, and the model call of a
// documents app.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "docs/ground.h"
#include "engine/backend.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace kelto::runpath {

// One plain prompt for a unit's first model entry, as the pool and the
// direct runs send it: the entry's context length, the unit's system
// prompt, a chat turn exactly when the entrypoint type is "chat"; no tools,
// messages or streaming.
engine::Request PromptRequest(const manifest::Manifest& m, const std::string& model_path,
                              const std::string& model_ref, const std::string& prompt,
                              int64_t max_tokens, double temperature, const std::string& device);

// One direct generation: a workflow agent's, a pipe stage's.
struct DirectRequest {
  std::string unit;                 // a unit directory or a stored unit's reference
  std::string model;                // a model source replacing the unit's own; empty: the unit's
  std::vector<std::string> prefer;  // device classes in order; empty: the unit's
  int64_t max_tokens = 0;
  std::string prompt;
};

// One plain prompt (PromptRequest, at the first model entry's temperature,
// else the default) answered by the unit opened on a backend that keeps
// nothing running (OpenAgent with BackendChoice::kDirect): no tools,
// sessions, secrets or run record. The weights are `request.model`
// without a pin, else the first entry's source with its pin, resolved under
// a context that is never cancelled. Refuses a unit without models ("unit
// %s declares no models") and, without a model override, a unit whose
// first model entry chooses among candidates ("unit <name:version> selects
// its model from candidates; give the agent an explicit `model:` in the
// workflow, or run it with `kelto run <unit> --auto-model`"); resolution,
// selection and generation errors come back unchanged, or the context's
// error when it ended while they ran.
base::Result<engine::Result> RunDirect(const base::Context& ctx, const store::Store& st,
                                       const DirectRequest& request);

// A documents app ready to answer: the call of its first model, that
// model's context length (the engine's own when the entry names none) and
// the app's own prompt.
struct AppModel {
  docs::GenerateFunc generate;
  int64_t context = 0;
  std::string guidance;
};

// The model call of the documents app `app` (a unit directory or a
// reference of the local unit store; nothing is unpacked): its first model
// on the backend and device class this host offers for the app's hardware
// preference (OpenAgent on a backend that keeps nothing running), each call a chat request with the
// system and user text, token limit and JSON schema it is given, at the entry's temperature (0 when
// it sets none). Fails with "<name:version> is not a documents app: it must be a chat unit that
// declares the documents capability" and "<name:version> must name one model" (no model, or
// candidates); errors of reading the unit, resolving its model and choosing
// a backend come back unchanged.
base::Result<AppModel> OpenDocumentsApp(const base::Context& ctx, const store::Store& st,
                                        const std::string& app);

}  // namespace kelto::runpath
