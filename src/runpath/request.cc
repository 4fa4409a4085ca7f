#include "runpath/request.h"

#include <utility>
#include <vector>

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
  KELTO_TRY_ASSIGN(DirectModel direct,
                   OpenDirect(st, model.source, model.sha256, Preference(m, "")));
  AppModel out{.context = model.context, .guidance = m.entrypoint.system_prompt};
  out.generate = [backend = direct.chosen.backend, device = direct.chosen.device,
                  path = direct.weights.path, model](
                     const base::Context& ctx, const std::string& system, const std::string& user,
                     int max_tokens, const std::string& schema) -> base::Result<std::string> {
    engine::Request req;
    req.model_path = path;
    req.model_ref = model.source;
    req.system = system;
    req.prompt = user;
    req.max_tokens = max_tokens;
    req.temperature = model.temperature.value_or(0);
    req.context = model.context;
    req.device = device;
    req.chat = true;
    req.json_schema = schema;
    KELTO_TRY_ASSIGN(engine::Result r, backend->Generate(ctx, req));
    return std::move(r.text);
  };
  return out;
}

}  // namespace kelto::runpath
