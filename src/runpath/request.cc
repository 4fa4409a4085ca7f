#include "runpath/request.h"

#include <utility>
#include <vector>

#include "runpath/agent.h"
#include "runpath/choice.h"
#include "runpath/unit.h"

namespace kelto::runpath {

engine::Request PromptRequest(const manifest::Manifest& m, const std::string& model_path,
                              const std::string& model_ref, const std::string& prompt,
                              int64_t max_tokens, double temperature, const std::string& device) {
  engine::Request gen;
  gen.model_path = model_path;
  gen.prompt = prompt;
  gen.system = m.entrypoint.system_prompt;
  gen.max_tokens = max_tokens;
  gen.temperature = temperature;
  gen.context = m.models.empty() ? 0 : m.models.front().context;
  gen.device = device;
  gen.model_ref = model_ref;
  gen.chat = m.entrypoint.type == "chat";
  return gen;
}

namespace {

// `m` opened with the weights of its first model entry (resolved with its
// pin under a context that is never cancelled, so that a download is not
// left half way) on a backend that keeps nothing running, chosen for
// `prefer` (the unit's own when empty). An error is the context's when it
// ended meanwhile.
base::Result<Agent> OpenDirect(const base::Context& ctx, const store::Store& st,
                               manifest::Manifest m, std::vector<std::string> prefer) {
  auto opened = OpenAgent(*base::Context::Background(), st, {.manifest = std::move(m)},
                          {.weights = WeightsChoice::kOwn,
                           .backend_choice = BackendChoice::kDirect,
                           .prefer = std::move(prefer)});
  if (!opened) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
  }
  return opened;
}

}  // namespace

base::Result<engine::Result> RunDirect(const base::Context& ctx, const store::Store& st,
                                       const DirectRequest& request) {
  KELTO_TRY_ASSIGN(manifest::Manifest m,
                   ReadManifest(*base::Context::Background(), st, request.unit));
  KELTO_TRY_ASSIGN(manifest::Model model, FirstModel(m));
  if (!request.model.empty()) {
    // The model given stands in for the entry's own, without its pin.
    manifest::Model& entry = m.models.front();
    entry.source = request.model;
    entry.sha256.clear();
    entry.candidates.clear();
  } else if (model.Auto()) {
    return base::Errorf(
        "unit {} selects its model from candidates; give the agent an explicit `model:` in the "
        "workflow, or run it with `{} run {} --auto-model`",
        m.Ref(), "kelto", request.unit);
  }
  KELTO_TRY_ASSIGN(Agent agent, OpenDirect(ctx, st, std::move(m), request.prefer));
  return agent.Generate(ctx, *agent.backend(),
                        agent.Prompt(request.prompt, request.max_tokens,
                                     model.temperature.value_or(manifest::kDefaultTemperature)));
}

base::Result<AppModel> OpenDocumentsApp(const base::Context& ctx, const store::Store& st,
                                        const std::string& app) {
  KELTO_TRY_ASSIGN(manifest::Manifest m, ReadManifest(ctx, st, app));
  if (m.entrypoint.type != "chat" || !m.Declares("documents")) {
    return base::Errorf(
        "{} is not a documents app: it must be a chat unit that declares the documents "
        "capability",
        m.Ref());
  }
  if (m.models.empty() || m.models[0].Auto())
    return base::Errorf("{} must name one model", m.Ref());
  const manifest::Model model = m.models[0];
  AppModel out{.context = model.context, .guidance = m.entrypoint.system_prompt};
  KELTO_TRY_ASSIGN(Agent agent, OpenDirect(ctx, st, std::move(m), {}));
  // A model entry without a context length runs at the engine's own, which
  // the excerpts must fit as well.
  if (out.context <= 0) out.context = engine::DefaultContext(agent.backend()->Name());
  out.generate = [agent = std::make_shared<const Agent>(std::move(agent)),
                  temperature = model.temperature.value_or(0)](
                     const base::Context& ctx, const std::string& system, const std::string& user,
                     int max_tokens, const std::string& schema) -> base::Result<std::string> {
    engine::Request req = agent->Prompt(user, max_tokens, temperature);
    req.system = system;
    req.json_schema = schema;
    KELTO_TRY_ASSIGN(engine::Result r, agent->Generate(ctx, *agent->backend(), req));
    return std::move(r.text);
  };
  return out;
}

}  // namespace kelto::runpath
