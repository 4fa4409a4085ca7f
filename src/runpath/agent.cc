/*
 * Builds and runs an agent over a loaded unit. OpenAgent fills a private State in order: an
 * evaluation suite's documents hook, the model weights, the backend, injected secrets and tool
 * servers, then an index of the unit's shipped documents. Each step that starts something records
 * its release in the `started` cleanups. Answer sends a question either to the shipped-documents
 * generator or through the agent loop with the unit's tools; Generate runs one request through the
 * tools when they are on; and Evaluate picks the answer source for a suite. Close runs the started
 * cleanups, drops what State holds, then runs the caller's owned cleanups, after which the checked
 * entry points refuse work.
 */
#include "runpath/agent.h"

#include <fmt/format.h>

#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "docs/build.h"
#include "docs/snapshot.h"
#include "engine/backends.h"
#include "platform/owned_temp.h"
#include "runpath/choice.h"
#include "runpath/evalgen.h"
#include "runpath/inject.h"
#include "runpath/request.h"
#include "runpath/toolset.h"
#include "secrets/secrets.h"
#include "store/resolve.h"
#include "unitdocs/sources.h"

namespace kelto::runpath {

namespace {

// The error text that Answer, Generate and Evaluate return once the agent is closed or moved from.
constexpr std::string_view kClosed = "the agent is closed";
// The collection a unit's shipped documents are indexed into.
constexpr std::string_view kShippedCollection = "shipped";

// Copies what the manifest entry declares (source and context) and what resolving found (path,
// digest, quantization, parameters and size). A missing digest becomes an empty string.
ModelFile FromResolved(const manifest::Model& entry, const store::ResolvedModel& r) {
  return {.source = entry.source,
          .path = r.path,
          .context = entry.context,
          .digest = r.digest ? r.digest->str() : std::string(),
          .quant = r.quant,
          .params = r.params,
          .size = r.size};
}

}  // namespace

// The agent's whole state, held behind a unique pointer so that moving an Agent only moves the
// pointer.
struct Agent::State {
  LoadedUnit unit;
  ModelFile model;
  double temperature = 0;       // of the agent loop's requests
  double docs_temperature = 0;  // of grounded answers
  engine::BackendPtr backend;
  std::string device;
  // Set from the spec alone, even when the unit declares no tools or MCP servers.
  bool tools_on = false;
  std::vector<chat::ToolDef> tools;
  std::vector<agent::ExecutorPtr> executors;
  // Answers from a documents unit's shipped documents, for Answer and
  // Evaluate, and the folder they are indexed in.
  eval::GenerateFn shipped;
  std::shared_ptr<base::TempDir> shipped_dir;
  // The hook of the suite a documents unit was opened to be evaluated on.
  const eval::Suite* suite = nullptr;
  eval::GenerateFn suite_hook;
  Cleanups started;  // what the agent started, released in reverse order
  Cleanups owned;    // what the caller handed over, released after
  // Set first by Close, so any call made after Close has begun is refused.
  bool closed = false;
};

// State is allocated on construction. Only a moved-from Agent has a null s_, which Close, Answer,
// Generate and Evaluate check.
Agent::Agent() : s_(std::make_unique<State>()) {}
// Destruction closes the agent and so runs its cleanups.
Agent::~Agent() { Close(); }
Agent::Agent(Agent&&) noexcept = default;
// Move-assignment first closes what this agent holds, then takes the other's state. That leaves
// the other's s_ null, so its later Close does nothing.
Agent& Agent::operator=(Agent&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::move(other.s_);
  }
  return *this;
}

const LoadedUnit& Agent::unit() const { return s_->unit; }
const ModelFile& Agent::model() const { return s_->model; }
const engine::BackendPtr& Agent::backend() const { return s_->backend; }
const std::string& Agent::device() const { return s_->device; }
const std::vector<chat::ToolDef>& Agent::tools() const { return s_->tools; }

void Agent::Own(std::function<void()> release) { s_->owned.Add(std::move(release)); }

// Releases in order: the cleanups of what the agent started (in reverse), then the executors,
// backend and shipped index held here, and last the caller's owned cleanups, after everything that
// could still use them.
void Agent::Close() {
  if (!s_) return;
  s_->closed = true;
  s_->started.Run();
  s_->executors.clear();
  s_->backend.reset();
  s_->shipped = nullptr;
  s_->shipped_dir.reset();
  s_->owned.Run();
}

// There are two paths. With a shipped-documents generator and at least one message, only the last
// message's content is answered from the documents, at docs_temperature and without tools.
// Otherwise the whole conversation goes to the agent loop with the unit's tools at the loop
// temperature.
base::Outcome<agent::Result> Agent::Answer(const base::Context& ctx, Question q) const {
  if (!s_ || s_->closed) return {agent::Result{}, base::Error(std::string(kClosed))};
  const State& s = *s_;
  if (!s.backend) return {agent::Result{}, base::Error("the agent was opened without a backend")};
  if (s.shipped && !q.messages.empty()) {
    engine::Request req{.model_path = s.model.path,
                        .prompt = q.messages.back().content,
                        .max_tokens = q.max_tokens,
                        .temperature = s.docs_temperature,
                        .context = s.model.context,
                        .device = s.device,
                        .model_ref = s.model.source,
                        .chat = true};
    auto r = s.shipped(ctx, *s.backend, req);
    if (!r) return {agent::Result{}, r.error()};
    // On the documents path the stream callback gets the whole answer once, not piece by piece.
    if (q.stream) q.stream(r->text);
    return agent::Result{.text = r->text,
                         .messages = {chat::Message{.role = "assistant", .content = r->text}},
                         .turns = 1,
                         .tokens_out = r->tokens_out,
                         .eval_tps = r->eval_tps,
                         .backend = r->backend,
                         .device = r->device,
                         .prompt_tokens = r->prompt_tokens,
                         .finish_reason = r->finish_reason};
  }
  agent::AgentOptions options{.backend = s.backend};
  engine::Request& req = options.request;
  req.model_path = s.model.path;
  req.max_tokens = q.max_tokens;
  req.temperature = s.temperature;
  req.context = s.model.context;
  req.device = s.device;
  req.model_ref = s.model.source;
  req.chat = true;
  // q is taken by value, so its messages, callbacks and schema are moved into the request rather
  // than copied.
  req.messages = std::move(q.messages);
  req.started = std::move(q.started);
  req.stop = std::move(q.stop);
  req.json_schema = std::move(q.json_schema);
  options.tools = s.tools;
  options.executors = s.executors;
  options.max_turns = q.max_turns;
  options.stream = std::move(q.stream);
  options.logf = std::move(q.logf);
  return agent::Run(ctx, options);
}

// Builds a single-prompt request from the unit's manifest and the agent's model and device through
// PromptRequest. It needs no backend and checks no state.
engine::Request Agent::Prompt(const std::string& prompt, int64_t max_tokens,
                              double temperature) const {
  return PromptRequest(s_->unit.manifest, s_->model.path, s_->model.source, prompt, max_tokens,
                       temperature, s_->device);
}

// With tools off, the request goes straight to the caller's backend. With them on, it runs through
// the agent loop; the aliasing constructor with an empty owner gives a pointer that owns nothing,
// so the loop never frees the caller's backend. Only the loop result's text, token count, speed,
// backend and device are kept.
base::Result<engine::Result> Agent::Generate(const base::Context& ctx, engine::Backend& backend,
                                             const engine::Request& request) const {
  if (!s_ || s_->closed) return base::Fail(std::string(kClosed));
  const State& s = *s_;
  if (!s.tools_on) return backend.Generate(ctx, request);
  // The loop holds its backend shared; this one is the caller's, borrowed
  // for the call.
  agent::AgentOptions options{.backend = engine::BackendPtr(engine::BackendPtr(), &backend),
                              .request = request};
  options.tools = s.tools;
  options.executors = s.executors;
  // ToResult turns the loop's Outcome into a plain Result, so a failed loop returns its error
  // without the partial answer.
  KELTO_TRY_ASSIGN(agent::Result r, agent::Run(ctx, options).ToResult());
  engine::Result out;
  out.text = r.text;
  out.tokens_out = r.tokens_out;
  out.eval_tps = r.eval_tps;
  out.backend = r.backend;
  out.device = r.device;
  return out;
}

base::Result<eval::Report> Agent::Evaluate(const base::Context& ctx, const eval::Suite& suite,
                                           const EvalSpec& spec) const {
  if (!s_ || s_->closed) return base::Fail(std::string(kClosed));
  const State& s = *s_;
  const manifest::Manifest& m = s.unit.manifest;
  // When given, spec.model names the weights the report scores, while the context length still
  // comes from the agent's own model.
  const ModelFile& scored = spec.model != nullptr ? *spec.model : s.model;

  // The answers: from documents, through the tools, or the backend's own.
  Cleanups done;
  eval::GenerateFn generate;
  // Documents units answer from documents, chosen in this order. First is the suite hook built at
  // open, when this same suite (compared by address) was given. Next is the shipped index, when
  // the suite brings no document files. Otherwise a generator is built here, and `done` cleans it
  // up when Evaluate returns.
  if (m.Declares("documents")) {
    if (s.suite_hook && s.suite == &suite) {
      generate = s.suite_hook;
    } else if (s.shipped && suite.DocumentFiles().empty()) {
      generate = s.shipped;
    } else {
      KELTO_TRY_ASSIGN(EvalHook hook, EvalGenerator(suite, m, s.unit.dir));
      generate = std::move(hook.generate);
      done.Add([cleanup = std::move(hook.cleanup)] { (void)cleanup(); });
    }
  } else if (s.tools_on) {
    generate = [this](const base::Context& c, engine::Backend& b, const engine::Request& r) {
      return Generate(c, b, r);
    };
  }
  engine::Backends backends = spec.backends;
  // Without backends in the spec, the agent's own backend is used when it has one; with neither,
  // the list stays empty.
  if (backends.empty() && s.backend) backends = {s.backend};

  eval::EvalOptions options{
      .suite = &suite,
      .suite_path = spec.suite_path,
      .unit = m.Ref(),
      .unit_digest = s.unit.digest,
      .model_path = scored.path,
      .model = scored.source,
      .model_digest = scored.digest,
      .model_quant = scored.quant,
      .model_params = scored.params,
      .model_size = scored.size,
      .model_override = scored.override,
      .system = m.entrypoint.system_prompt,
      .context = s.model.context,
      .chat = true,
      .repeats = spec.repeats,
      .devices = spec.devices,
      .all_targets = spec.all_targets,
      .prefer = spec.prefer,
      .backends = std::move(backends),
      .generate = std::move(generate),
      .logf = spec.logf,
  };
  auto report = eval::Run(ctx, options);
  // Cases cut short by an interrupt say nothing about the unit: such an
  // evaluation is no result at all, whatever it recorded.
  if (auto err = ctx.Err()) return base::Wrap(*err, "evaluation interrupted");
  return report;
}

// The Agent is built in place and returned only at the end. An early return from any step destroys
// it, and its destructor runs the cleanups already added to `started`.
base::Result<Agent> OpenAgent(const base::Context& ctx, const store::Store& st,
                              const LoadedUnit& unit, const AgentSpec& spec) {
  const manifest::Manifest& m = unit.manifest;
  // Fails when the manifest lists no model, before anything is started.
  KELTO_TRY_ASSIGN(manifest::Model entry, FirstModel(m));
  Agent a;
  Agent::State& s = *a.s_;
  s.unit = unit;
  s.tools_on = spec.tools == Tools::kOn;
  // Without a temperature in the manifest, the loop uses the default, while grounded answers use
  // 0.
  s.temperature = entry.temperature.value_or(manifest::kDefaultTemperature);
  s.docs_temperature = entry.temperature.value_or(0);
  const bool documents = m.Declares("documents");
  // The spec's preference list wins. Only an empty one is derived from the manifest and the
  // requested device.
  const std::vector<std::string> prefer =
      spec.prefer.empty() ? Preference(m, spec.device) : spec.prefer;

  // The documents an evaluation answers from, first: they decide whether
  // there is anything to evaluate.
  if (spec.documents == Documents::kSuite && documents && spec.suite != nullptr) {
    KELTO_TRY_ASSIGN(EvalHook hook, EvalGenerator(*spec.suite, m, unit.dir));
    s.suite = spec.suite;
    s.suite_hook = std::move(hook.generate);
    s.started.Add([cleanup = std::move(hook.cleanup)] { (void)cleanup(); });
  }

  // The weights.
  switch (spec.weights) {
    case WeightsChoice::kRun: {
      KELTO_TRY_ASSIGN(ModelChoice chosen, ChooseModel(ctx, st, unit, entry,
                                                       {.prefer = prefer,
                                                        .auto_model = spec.auto_model,
                                                        .refresh = spec.refresh,
                                                        .cache_ttl = spec.cache_ttl,
                                                        .logf = spec.logf,
                                                        .show_choice = spec.show_choice}));
      // The choice yields only source, path and context; digest, quantization, parameters and size
      // stay empty.
      s.model = {.source = chosen.source, .path = chosen.path, .context = chosen.context};
      break;
    }
    case WeightsChoice::kOwn: {
      // Resolves the weights that come with the unpacked unit and fills every field through
      // FromResolved.
      KELTO_TRY_ASSIGN(store::ResolvedModel r, Weights(ctx, st, unit.unpacked, entry));
      s.model = FromResolved(entry, r);
      break;
    }
    case WeightsChoice::kGiven:
      s.model = spec.model;
      break;
  }

  // The backend.
  switch (spec.backend_choice) {
    case BackendChoice::kRun: {
      // Units with tools or MCP servers choose among the tool-capable
      // backends, and conversations among the conversational ones.
      const BackendNeeds needs{.tools = s.tools_on && (!m.tools.empty() || !m.mcp_servers.empty()),
                               .session = spec.conversation,
                               .backend = spec.backend_name};
      engine::Backends backends = spec.backends;
      if (backends.empty()) {
        // Backends are searched for only when the spec gives none, and s.started is handed over
        // for whatever that search starts.
        KELTO_TRY_ASSIGN(backends, BackendsFor(needs, s.started));
      }
      // Backends that address models by name are offered the source only
      // when it names the weights the run loads.
      const std::string model_ref =
          unit.unpacked.empty() && spec.device.empty() ? s.model.source : "";
      auto chosen = ChooseBackend(m, backends, needs, spec.device, prefer, model_ref);
      if (!chosen) {
        // An interrupt that ends the run also reaches the programs that the
        // choice starts: the caller is told of the interrupt, not of the
        // failure it caused there.
        if (auto err = ctx.Err()) return base::Unexpected(*err);
        return base::Unexpected(chosen.error());
      }
      s.backend = std::move(chosen->backend);
      s.device = std::move(chosen->device);
      base::Log(spec.logf, fmt::format("running {} on {} via {}", m.Ref(), base::ToUpper(s.device),
                                       s.backend->Name()));
      break;
    }
    case BackendChoice::kDirect: {
      // The direct path chooses a device among all engines by the preference list alone.
      auto chosen = engine::ChooseDevice(engine::All(), prefer, "");
      if (!chosen) {
        if (auto err = ctx.Err()) return base::Unexpected(*err);
        return base::Unexpected(chosen.error());
      }
      s.backend = std::move(chosen->backend);
      s.device = std::move(chosen->device);
      break;
    }
    case BackendChoice::kGiven:
      s.backend = spec.backend;
      s.device = spec.device;
      // A given backend is still shut down when the agent closes, just like one chosen here.
      if (s.backend) s.started.Add([backend = s.backend] { engine::ShutdownAll({backend}); });
      break;
    // With no backend, Answer refuses later, while Generate and Evaluate can still use backends
    // passed to them.
    case BackendChoice::kNone:
      break;
  }

  // Secrets and configuration reach everything the agent starts; their
  // files go when it closes. The MCP servers close first.
  std::shared_ptr<secrets::Injection> injected;
  // Secrets are read from a store rooted at the secrets home. Without one, nothing is injected and
  // the tools start with an empty injection.
  if (!spec.secrets_home.empty()) {
    store::Store home;
    home.root = spec.secrets_home;
    KELTO_TRY_ASSIGN(injected, Inject(home, m, spec.device_id, s.started));
  }
  if (s.tools_on) {
    const secrets::Injection none;
    KELTO_TRY_ASSIGN(
        ToolSet tools,
        StartTools(ctx, st, unit, injected ? *injected : none,
                   {.no_sandbox = spec.no_sandbox, .mcp_debug = spec.mcp_debug, .logf = spec.logf},
                   s.started));
    if (!tools.defs.empty()) {
      // A backend chosen here says whether it carries tool calls; a given
      // one was chosen for them.
      if (spec.backend_choice == BackendChoice::kRun && !s.backend->Probe().supports_tools) {
        return base::Errorf("backend {} cannot carry tool calls, and {} offers {}",
                            s.backend->Name(), m.Ref(), tools.defs.size());
      }
      std::vector<std::string> names;
      for (const auto& def : tools.defs) names.push_back(def.name);
      base::Log(spec.logf,
                fmt::format("offering {} tool(s): {}", tools.defs.size(), base::Join(names, ", ")));
    }
    // Kept even when empty; Answer and Generate hand these lists to every loop run.
    s.tools = std::move(tools.defs);
    s.executors = std::move(tools.executors);
  }

  // The documents it ships, for its answers.
  if (spec.documents == Documents::kShipped && documents && m.documents &&
      !m.documents->sources.empty()) {
    // Built last, and only when asked for, when the unit declares documents and lists at least one
    // source. The sources are read from the unit folder, indexed into a fresh temporary folder
    // under the shipped collection, and answered from with the unit's system prompt.
    std::vector<std::string> entries(m.documents->sources.begin(), m.documents->sources.end());
    KELTO_TRY_ASSIGN(std::vector<unitdocs::SourceFile> files,
                     unitdocs::ReadSources(unit.dir, entries));
    KELTO_TRY_ASSIGN(base::TempDir made,
                     platform::MakeOwnedTempDir(platform::OwnedTemp::kAgentDocs));
    // Held in State, so the index folder lasts until Close or destruction drops the last
    // reference.
    s.shipped_dir = std::make_shared<base::TempDir>(std::move(made));
    KELTO_TRY_ASSIGN(
        docs::Snapshot snapshot,
        docs::BuildCollection(docs::Store(s.shipped_dir->path()), kShippedCollection, files));
    s.shipped = SnapshotGenerator(std::move(snapshot), m.entrypoint.system_prompt);
  }
  return a;
}

// Folds every system message into one message placed first: the given prompt, then each system
// message's content in order, joined by blank lines, with all other messages keeping their order.
// For example, prompt "P" with [system "S", user "U"] gives [system "P\n\nS", user "U"]. An empty
// prompt with no system messages adds nothing.
std::vector<chat::Message> WithSystemPrompt(std::string_view system_prompt,
                                            std::vector<chat::Message> messages) {
  std::string instructions(system_prompt);
  std::vector<chat::Message> out;
  for (chat::Message& m : messages) {
    if (m.role != "system") {
      out.push_back(std::move(m));
      continue;
    }
    // The separator goes in only when both sides are non-empty, so empty parts leave no leading or
    // doubled blank lines.
    if (!instructions.empty() && !m.content.empty()) instructions += "\n\n";
    instructions += m.content;
  }
  if (!instructions.empty())
    out.insert(out.begin(), chat::Message{.role = "system", .content = instructions});
  return out;
}

}  // namespace kelto::runpath
