#include "runpath/answer.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/backend.h"
#include "platform/process.h"
#include "runpath/choice.h"
#include "runpath/inject.h"
#include "runpath/record.h"
#include "runpath/session.h"
#include "runpath/toolset.h"
#include "store/resolve.h"

namespace kelto::runpath {

namespace {

// Everything a chat run sets up before its agent loop: the chosen backend,
// the request it starts from, its tools and its conversation.
struct Prepared {
  engine::Selection chosen;
  agent::AgentOptions agent;
  OpenedSession opened;
};

base::Result<Prepared> PrepareChat(const base::Context& ctx, const store::Store& st,
                                   const LoadedUnit& unit, const RunOptions& options,
                                   Cleanups& cleanups) {
  const manifest::Manifest& m = unit.manifest;
  KELTO_TRY_ASSIGN(manifest::Model model, FirstModel(m));
  const std::vector<std::string> prefer = Preference(m, options.device);

  // The model file: chosen among the entry's candidates by measurement, or
  // the entry's own weights.
  KELTO_TRY_ASSIGN(ModelChoice weights, ChooseModel(ctx, st, unit, model,
                                                    {.prefer = prefer,
                                                     .auto_model = options.auto_model,
                                                     .refresh = options.refresh,
                                                     .cache_ttl = options.cache_ttl,
                                                     .logf = options.logf,
                                                     .show_choice = options.show_choice}));

  // Units with tools or MCP servers choose among the tool-capable backends,
  // and sessions among the conversational ones.
  const BackendNeeds needs{.tools = !m.tools.empty() || !m.mcp_servers.empty(),
                           .session = !options.session.empty() || !options.restore.empty(),
                           .backend = options.backend};
  KELTO_TRY_ASSIGN(engine::Backends backends, BackendsFor(needs, cleanups));
  // Backends that address models by name are offered the source only when
  // it names the weights the run would load.
  const std::string model_ref =
      unit.unpacked.empty() && options.device.empty() ? weights.source : "";
  Prepared out;
  auto chosen = ChooseBackend(m, backends, needs, options.device, prefer, model_ref);
  if (!chosen) {
    // An interrupt that ends the run also reaches the programs that the
    // choice starts: the caller is told of the interrupt, not of the
    // failure it caused there.
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    return base::Unexpected(chosen.error());
  }
  out.chosen = std::move(*chosen);
  const std::string backend_name = out.chosen.backend->Name();
  base::Log(options.logf, fmt::format("running {} on {} via {}", m.Ref(),
                                      base::ToUpper(out.chosen.device), backend_name));

  // Secrets and configuration reach everything the run starts; their files
  // go when it ends. The MCP servers close first.
  KELTO_TRY_ASSIGN(std::shared_ptr<secrets::Injection> injected,
                   Inject(st, m, options.device_id, cleanups));
  KELTO_TRY_ASSIGN(Tools tools, StartTools(ctx, st, unit, *injected,
                                           {.no_sandbox = options.no_sandbox,
                                            .mcp_debug = options.mcp_debug,
                                            .logf = options.logf},
                                           cleanups));
  if (!tools.defs.empty()) {
    if (!out.chosen.backend->Probe().supports_tools) {
      return base::Errorf("backend {} cannot carry tool calls, and {} offers {}", backend_name,
                          m.Ref(), tools.defs.size());
    }
    std::vector<std::string> names;
    for (const auto& def : tools.defs) names.push_back(def.name);
    base::Log(options.logf,
              fmt::format("offering {} tool(s): {}", tools.defs.size(), base::Join(names, ", ")));
  }

  // The conversation: a checkpoint, a named session or a fresh anonymous
  // one, trimmed, with the prompt last.
  KELTO_TRY_ASSIGN(out.opened, OpenSession(ctx, st, m, options.session, options.restore,
                                           weights.source, options.logf));
  session::Session& sess = out.opened.session;
  sess.backend = backend_name;
  sess.device = out.chosen.device;
  sess.context = weights.context;
  if (options.trim >= 1) {
    if (int64_t dropped = sess.Trim(options.trim); dropped > 0) {
      base::Log(options.logf,
                fmt::format("trimmed {} message(s) from the start of the session to fit --trim {}",
                            dropped, options.trim));
    }
  }
  if (!sess.messages.empty()) {
    base::Log(options.logf, fmt::format("resuming {} with {} message(s) of history", sess.name,
                                        sess.messages.size()));
  }
  sess.AddUser(options.prompt.empty() ? std::string(kDefaultPrompt) : options.prompt);

  agent::AgentOptions& agent = out.agent;
  agent.backend = out.chosen.backend;
  agent.request.model_path = weights.path;
  agent.request.max_tokens = options.max_tokens;
  agent.request.temperature = model.temperature.value_or(manifest::kDefaultTemperature);
  agent.request.context = weights.context;
  agent.request.device = out.chosen.device;
  agent.request.model_ref = weights.source;
  agent.request.chat = true;
  agent.request.messages = sess.Conversation(m.entrypoint.system_prompt);
  agent.tools = std::move(tools.defs);
  agent.executors = std::move(tools.executors);
  agent.max_turns = options.max_turns;
  agent.stream = options.stream;
  agent.logf = options.logf;
  return out;
}

}  // namespace

base::Outcome<ChatAnswer> RunChat(const base::Context& ctx, const store::Store& st,
                                  const LoadedUnit& unit, const RunOptions& options,
                                  Cleanups& cleanups) {
  auto prepared = PrepareChat(ctx, st, unit, options, cleanups);
  if (!prepared) return {ChatAnswer{}, prepared.error()};
  Prepared& p = *prepared;

  // The run's record is started as the engine is, so that reserving its
  // identifier overlaps the engine's start instead of delaying it; with a
  // backend that starts no program, once the loop is over. Either way it
  // tells when the run began.
  const base::Time began = base::Time::Now();
  std::optional<RunRecorder> started;
  auto start_record = [&] {
    if (!started)
      started.emplace(st, unit.manifest, p.chosen.backend->Name(), p.chosen.device, began);
  };
  p.agent.request.started = start_record;
  base::Outcome<agent::Result> outcome = agent::Run(ctx, p.agent);
  start_record();
  RunRecorder& recorder = *started;
  const agent::Result& result = *outcome;

  // The conversation, the record and the answer text are kept also when
  // the loop failed.
  KeepSession(st, p.opened, result, options.logf);
  if (auto saved = recorder.Finish(result.tokens_out, result.eval_tps,
                                   outcome.ok() ? nullptr : &outcome.error());
      !saved) {
    base::Log(options.logf,
              fmt::format("warning: could not save run record: {}", saved.error().message()));
  }
  recorder.KeepLog(result.text);

  ChatAnswer answer{.result = std::move(outcome.value())};
  if (p.opened.named) answer.session = p.opened.session.name;
  if (!outcome.ok()) return {std::move(answer), outcome.error()};
  return answer;
}

base::Outcome<runner::Result> RunScript(const base::Context& ctx, const store::Store& st,
                                        const LoadedUnit& unit, const RunOptions& options,
                                        base::Sink& output, Cleanups& cleanups) {
  const manifest::Manifest& m = unit.manifest;
  if (unit.dir.empty())
    return {{}, base::Error("script units must be run from a built unit or a directory")};
  // The model file: unpacked weights, else the resolved source. A source
  // that cannot be resolved leaves the script without a model path.
  std::string model_path;
  if (!m.models.empty()) {
    if (auto weights = Weights(ctx, st, unit.unpacked, m.models.front())) {
      if (weights->shared) {
        if (auto checked = runner::CheckModelFile(weights->path); !checked)
          return {{}, checked.error()};
      }
      model_path = weights->path;
    }
  }
  auto injected = Inject(st, m, options.device_id, cleanups);
  if (!injected) return {{}, injected.error()};
  const secrets::Injection& inj = **injected;
  if (!inj.missing.empty()) {
    base::Log(options.logf, fmt::format("optional secret(s) not stored, continuing without: {}",
                                        base::Join(inj.missing, ", ")));
  }
  runner::ScriptOptions script{.dir = unit.dir,
                               .model_path = model_path,
                               .prompt = options.prompt,
                               .device = "",
                               .max_tokens = options.max_tokens,
                               .no_sandbox = options.no_sandbox,
                               .home = base::HomeDir(),
                               .self_exe = platform::SelfExecPath().value_or(""),
                               .env = inj.env,
                               .files = inj.files,
                               .output = &output};
  return runner::Run(ctx, m, script);
}

}  // namespace kelto::runpath
