/*
 * Answers one prompt with one unit on this host, either as a chat through an agent or as a script.
 * RunChat opens the agent with the run's choices of weights and backend and with tools on, and
 * hands the agent's Close to the caller's Cleanups. It then opens and trims the conversation, adds
 * the prompt, and answers through the agent. The session and the run record are kept even when the
 * loop fails. RunScript resolves the first model's file, injects the unit's secrets and passes
 * both to the script runner. In both paths, what is started is released only when the caller runs
 * its Cleanups.
 */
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
#include "runpath/agent.h"
#include "runpath/choice.h"
#include "runpath/inject.h"
#include "runpath/record.h"
#include "runpath/session.h"
#include "store/resolve.h"

namespace kelto::runpath {

base::Outcome<ChatAnswer> RunChat(const base::Context& ctx, const store::Store& st,
                                  const LoadedUnit& unit, const RunOptions& options,
                                  Cleanups& cleanups) {
  const manifest::Manifest& m = unit.manifest;
  // Either a named session or a checkpoint means a conversation is being continued. This is passed
  // on as AgentSpec::conversation so that the backend choice takes it into account.
  const bool conversation = !options.session.empty() || !options.restore.empty();
  auto opened = OpenAgent(ctx, st, unit,
                          {.weights = WeightsChoice::kRun,
                           .backend_choice = BackendChoice::kRun,
                           .device = options.device,
                           .backend_name = options.backend,
                           .conversation = conversation,
                           .auto_model = options.auto_model,
                           .refresh = options.refresh,
                           .cache_ttl = options.cache_ttl,
                           .show_choice = options.show_choice,
                           .tools = Tools::kOn,
                           .no_sandbox = options.no_sandbox,
                           .mcp_debug = options.mcp_debug,
                           .secrets_home = st.root,
                           .device_id = options.device_id,
                           .logf = options.logf});
  // Errors before the loop come with an empty ChatAnswer, as the header promises.
  if (!opened) return {ChatAnswer{}, opened.error()};
  // What the agent started goes when the caller returns, after it has
  // shown the answer.
  auto agent = std::make_shared<Agent>(std::move(*opened));
  cleanups.Add([agent] { agent->Close(); });
  const ModelFile& weights = agent->model();

  // The conversation: a checkpoint, a named session or a fresh anonymous
  // one, trimmed, with the prompt last.
  auto opened_session =
      OpenSession(ctx, st, m, options.session, options.restore, weights.source, options.logf);
  if (!opened_session) return {ChatAnswer{}, opened_session.error()};
  OpenedSession& conv = *opened_session;
  session::Session& sess = conv.session;
  // The name is copied once because both the session and the run record are labelled with it.
  const std::string backend_name = agent->backend()->Name();
  sess.backend = backend_name;
  sess.device = agent->device();
  sess.context = weights.context;
  // A trim below 1 keeps the whole history. For example, ten stored messages with --trim 4 drop
  // six from the start, and that count is logged.
  if (options.trim >= 1) {
    if (int64_t dropped = sess.Trim(options.trim); dropped > 0) {
      base::Log(options.logf,
                fmt::format("trimmed {} message(s) from the start of the session to fit --trim {}",
                            dropped, options.trim));
    }
  }
  // This is checked before the prompt is added, so the logged count covers only the resumed
  // history.
  if (!sess.messages.empty()) {
    base::Log(options.logf, fmt::format("resuming {} with {} message(s) of history", sess.name,
                                        sess.messages.size()));
  }
  sess.AddUser(options.prompt.empty() ? std::string(kDefaultPrompt) : options.prompt);

  // The run's record is started as the engine is, so that reserving its
  // identifier overlaps the engine's start instead of delaying it; with a
  // backend that starts no program, once the loop is over. Either way it
  // tells when the run began.
  const base::Time began = base::Time::Now();
  std::optional<RunRecorder> started;
  auto start_record = [&] {
    if (!started) started.emplace(st, m, backend_name, agent->device(), began);
  };
  base::Outcome<agent::Result> outcome =
      agent->Answer(ctx, {.messages = sess.Conversation(m.entrypoint.system_prompt),
                          .max_tokens = options.max_tokens,
                          .max_turns = options.max_turns,
                          .stream = options.stream,
                          .started = start_record,
                          .logf = options.logf});
  // This guarantees the recorder exists, so dereferencing `started` below is valid even when the
  // backend started no program.
  start_record();
  RunRecorder& recorder = *started;
  // The Outcome carries a value even when the loop failed, so the tokens, speed and text can be
  // read in both cases.
  const agent::Result& result = *outcome;

  // The conversation, the record and the answer text are kept also when
  // the loop failed.
  KeepSession(st, conv, result, options.logf);
  // The loop's error is recorded only when it failed. A record that cannot be saved is only warned
  // about, so the answer still reaches the caller.
  if (auto saved = recorder.Finish(result.tokens_out, result.eval_tps,
                                   outcome.ok() ? nullptr : &outcome.error());
      !saved) {
    base::Log(options.logf,
              fmt::format("warning: could not save run record: {}", saved.error().message()));
  }
  recorder.KeepLog(result.text);

  ChatAnswer answer{.result = std::move(outcome.value())};
  // An anonymous session is not reported, so the returned name stays empty.
  if (conv.named) answer.session = conv.session.name;
  if (!outcome.ok()) return {std::move(answer), outcome.error()};
  return answer;
}

base::Outcome<runner::Result> RunScript(const base::Context& ctx, const store::Store& st,
                                        const LoadedUnit& unit, const RunOptions& options,
                                        base::Sink& output, Cleanups& cleanups) {
  const manifest::Manifest& m = unit.manifest;
  // A script needs a directory to run from, so a unit without one is refused before anything is
  // resolved or injected.
  if (unit.dir.empty())
    return {{}, base::Error("script units must be run from a built unit or a directory")};
  // The model file: unpacked weights, else the resolved source. A source
  // that cannot be resolved leaves the script without a model path.
  std::string model_path;
  if (!m.models.empty()) {
    if (auto weights = Weights(ctx, st, unit.unpacked, m.models.front())) {
      // Only weights marked as shared are checked as model files, and a failed check stops the
      // run. Unpacked weights come from the unit itself and skip the check.
      if (weights->shared) {
        if (auto checked = runner::CheckModelFile(weights->path); !checked)
          return {{}, checked.error()};
      }
      model_path = weights->path;
    }
  }
  // Inject registers the release of its injection with `cleanups`, and the secrets are released
  // with the caller's other cleanups.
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
                               .kelto_home = st.root,
                               .output = &output};
  return runner::Run(ctx, m, script);
}

}  // namespace kelto::runpath
