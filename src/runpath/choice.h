#pragma once

// Which weights a run loads and which backend and device class run them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/backend.h"
#include "engine/backends.h"
#include "manifest/manifest.h"
#include "runpath/unit.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::runpath {

// The device classes a run prefers: `device` alone when one is given, else
// the unit's hardware.prefer in order.
std::vector<std::string> Preference(const manifest::Manifest& m, std::string_view device);

// The weights of `model`: the file unpacked from a built unit that carried
// them (only path and source set), else its source resolved with its pin by
// store::ResolveContext, which may download under `ctx`. Resolution errors
// come back unchanged.
base::Result<store::ResolvedModel> Weights(const base::Context& ctx, const store::Store& st,
                                           const unit::ModelMap& unpacked,
                                           const manifest::Model& model);

// How a run chooses its model file.
struct ModelOptions {
  std::vector<std::string> prefer;  // device classes, as Preference gives them
  bool auto_model = false;          // the caller requires a choice among candidates
  bool refresh = false;             // measure candidates again despite the cache
  std::string cache_ttl;            // how long measurements are trusted, as --cache-ttl has it
  base::LogFn logf;                 // progress lines
  base::LogFn show_choice;          // the choice among candidates, as one text; none: not shown
};

// The model file a run loads, its source and its context length.
struct ModelChoice {
  std::string path;
  std::string source;
  int64_t context = 0;
};

// The model file of `model`, the unit's first entry: among the entry's
// candidates, the one automodel::SelectForUnit measures best (its context
// length when it names one); else the entry's own weights (Weights; "using
// existing model at <path>" logged for a file that is not the store's).
// Fails with "--cache-ttl: <cause>" for a duration that does not parse and,
// for an entry without candidates under `auto_model`, with "--auto-model
// needs a model entry with candidates, but <name:version> names <source>
// directly — see docs/AUTOMODEL.md".
base::Result<ModelChoice> ChooseModel(const base::Context& ctx, const store::Store& st,
                                      const LoadedUnit& unit, const manifest::Model& model,
                                      const ModelOptions& options);

// What a run needs of its backends.
struct BackendNeeds {
  bool tools = false;    // the unit has script tools or MCP servers
  bool session = false;  // the run continues a conversation
  std::string backend;   // a backend forced by name; empty: any
};

// Keeps of `backends` only those named `name`; all of them when it is
// empty. When none is left, gives the names the list held, joined by ", ",
// for the caller's refusal.
std::optional<std::string> OnlyNamed(engine::Backends& backends, std::string_view name);

// The backends a run may use: tool-capable ones for a unit with tools,
// conversational ones for a session, all otherwise; then only the one named
// by `needs.backend` (which may also be a llama.cpp server of the run's
// own). Fails with "unknown backend %q for this unit; candidates: <names>".
// Lists that hold a llama.cpp server stop its children through `cleanups`.
base::Result<engine::Backends> BackendsFor(const BackendNeeds& needs, Cleanups& cleanups);

// The backend and device class for the run of `m`'s model among
// `backends`, by preference (engine::ChooseDevice, with `model_ref` for
// backends that address models by name).
// Refuses Ollama with a device given
// ("Ollama chooses its own device; omit --device to use --backend ollama");
// a failed choice is explained for a unit with tools ("<unit> declares N
// tool(s) and M MCP server(s), which needs a backend that can carry tool
// calls: <cause>") and for a session ("a session is a multi-turn
// conversation, which needs a backend that can carry one: <cause>").
base::Result<engine::Selection> ChooseBackend(const manifest::Manifest& m,
                                              const engine::Backends& backends,
                                              const BackendNeeds& needs, std::string_view device,
                                              const std::vector<std::string>& prefer,
                                              std::string_view model_ref);

}  // namespace kelto::runpath
