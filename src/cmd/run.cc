// The run command: one prompt answered by one unit on this host. A chat unit
// goes through the agent loop on the backend and device chosen for its model,
// streaming the answer and recording the run; a script unit runs its script.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/executors.h"
#include "attach/attach.h"
#include "automodel/automodel.h"
#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/handoff.h"
#include "cmd/prepare.h"
#include "cmd/root.h"
#include "engine/backend.h"
#include "engine/backends.h"
#include "engine/llamaserver.h"
#include "hardware/hardware.h"
#include "manifest/manifest.h"
#include "mcp/manager.h"
#include "platform/process.h"
#include "runner/runner.h"
#include "secrets/secrets.h"
#include "session/session.h"
#include "store/resolve.h"
#include "store/store.h"
#include "unit/local.h"

namespace kelto::cmd {

namespace {

constexpr char kCommandWord[] = "kelto";
// The largest prompt file: 1 MiB.
constexpr size_t kMaxPromptBytes = 1 << 20;
constexpr char kDefaultPrompt[] = "Hello!";

// The prompt file's text exactly as it is: at most 1 MiB of UTF-8.
base::Result<std::string> ReadPromptFile(const std::string& path) {
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(path));
  std::string text(kMaxPromptBytes + 1, '\0');
  KELTO_TRY_ASSIGN(size_t n, base::ReadFull(file, text.data(), text.size()));
  if (n > kMaxPromptBytes) return base::Errorf("{} is larger than {} bytes", path, kMaxPromptBytes);
  text.resize(n);
  if (!base::ValidUTF8(text)) return base::Errorf("{} is not UTF-8 text", path);
  return text;
}

// The script road: the unit's script answers the prompt, and the run ends.
base::Status RunScript(Invocation& inv, const store::Store& st, const LoadedUnit& unit,
                       const std::string& prompt, Cleanups& cleanups) {
  const manifest::Manifest& m = unit.manifest;
  if (unit.dir.empty())
    return base::Fail("script units must be run from a built unit or a directory");
  // The model file: unpacked weights, else the resolved source. A source
  // that cannot be resolved leaves the script without a model path.
  std::string model_path;
  if (!m.models.empty()) {
    const manifest::Model& model = m.models.front();
    if (auto it = unit.unpacked.find(model.id); it != unit.unpacked.end()) {
      model_path = it->second;
    } else if (auto resolved = store::ResolveContext(st, inv.ctx(), model.source, model.sha256)) {
      if (resolved->shared) KELTO_TRY(runner::CheckModelFile(resolved->path));
      model_path = resolved->path;
    }
  }
  KELTO_TRY_ASSIGN(auto injection, InjectFor(st, m, DeviceID()));
  auto inj = std::make_shared<secrets::Injection>(std::move(injection));
  cleanups.Add([inj] { inj->Close(); });
  if (!inj->missing.empty()) {
    inv.Log(fmt::format("optional secret(s) not stored, continuing without: {}",
                        base::Join(inj->missing, ", ")));
  }
  auto self = platform::SelfExecPath();
  runner::ScriptOptions opts{.dir = unit.dir,
                             .model_path = model_path,
                             .prompt = prompt,
                             .device = "",
                             .max_tokens = inv.Int("max-tokens"),
                             .no_sandbox = inv.Bool("no-sandbox"),
                             .home = base::HomeDir(),
                             .self_exe = self ? *self : std::string(),
                             .env = inj->env,
                             .files = inj->files};
  auto ran = runner::Run(inv.ctx(), m, opts);
  // The script's output is the answer, also when the script failed.
  if (!ran->output.empty()) KELTO_TRY(inv.Write(ran->output));
  return ran.status();
}

// The backends a unit may run on: tool-capable ones for a unit with tools
// or MCP servers, conversational ones for a session, all otherwise; then
// `--backend`, which may also force a llama.cpp server of its own. Lists
// that hold a llama.cpp server stop its children when the run ends.
base::Result<engine::Backends> BackendsFor(const Invocation& inv, bool tools, bool session,
                                           Cleanups& cleanups) {
  const std::string& backend_flag = inv.String("backend");
  engine::Backends backends;
  if (tools || session) {
    backends = tools ? engine::ToolCapable() : engine::Conversational();
    cleanups.Add([backends] { engine::ShutdownAll(backends); });
  } else {
    backends = engine::All();
  }
  if (backend_flag == "llama.cpp/server") {
    auto server = std::make_shared<engine::LlamaServer>();
    backends = {server};
    cleanups.Add([server] { server->Shutdown(); });
  }
  if (!backend_flag.empty()) {
    std::vector<std::string> names;
    for (const auto& b : backends) names.push_back(b->Name());
    std::erase_if(backends, [&](const engine::BackendPtr& b) { return b->Name() != backend_flag; });
    if (backends.empty()) {
      return base::Errorf("unknown backend {} for this unit; candidates: {}",
                          base::Quote(backend_flag), base::Join(names, ", "));
    }
  }
  return backends;
}

base::Status Run(Invocation& inv) {
  Cleanups cleanups;
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  LogFn logf = [&inv](std::string_view line) { inv.Log(line); };
  const bool json = inv.Json();

  // The prompt, with the --input file attached after it.
  std::string prompt = inv.String("prompt");
  const std::string& prompt_file = inv.String("prompt-file");
  if (!prompt_file.empty()) {
    if (!prompt.empty()) return base::Fail("give --prompt or --prompt-file, not both");
    KELTO_TRY_ASSIGN(prompt, ReadPromptFile(prompt_file));
  }
  std::optional<attach::Result> input;
  if (const std::string& input_path = inv.String("input"); !input_path.empty()) {
    base::FileSource stdin_source = base::FileSource::Borrow(0, "standard input");
    KELTO_TRY_ASSIGN(Attached attached, AttachInput(prompt, input_path, inv.Int("input-max-bytes"),
                                                    stdin_source, logf));
    prompt = std::move(attached.prompt);
    input = std::move(attached.input);
  }
  const std::string& arg = inv.arg(0);
  const attach::Result* attached = input ? &*input : nullptr;

  // A simple request goes to a running daemon first, before anything is
  // loaded; any failure there means this process runs it.
  if (!inv.Bool("no-daemon") && inv.String("backend").empty() && inv.String("session").empty() &&
      inv.String("restore").empty() && !UnitNeedsDirectRun(st, arg)) {
    if (auto answer = TryDaemon(inv.ctx(), st, arg, prompt.empty() ? kDefaultPrompt : prompt,
                                inv.Int("max-tokens"), inv.String("device"), std::nullopt)) {
      if (json) return inv.PrintJSON(RunJSON(base::EncodeJson(*answer), answer->text, attached));
      KELTO_TRY(inv.Write(answer->text + "\n"));
      KELTO_TRY(inv.Write(
          fmt::format("\n\u2014 {} tokens \u00b7 {:.1f} tok/s \u00b7 {} on {} (daemon, {})\n",
                      answer->tokens_out, answer->eval_tps, answer->backend,
                      base::ToUpper(answer->device), answer->warm ? "warm" : "cold load")));
      ReportCitations(attached, answer->text, logf);
      return {};
    }
  }

  // The unit.
  // A reference is unpacked into a "kelto-run-*" folder that goes when the
  // run ends, whichever way.
  KELTO_TRY_ASSIGN(LoadedUnit unit, LoadUnit(inv.ctx(), st, arg, "kelto-run-", cleanups));
  const manifest::Manifest& m = unit.manifest;
  if (m.Declares("documents")) {
    return base::Errorf(
        "{} answers from documents; ask it with: {} docs ask <collection> \"<question>\" --app {}",
        m.Ref(), kCommandWord, arg);
  }
  if (m.entrypoint.type == "script") return RunScript(inv, st, unit, prompt, cleanups);

  // The model and where it runs.
  if (m.models.empty()) return base::Errorf("unit {} declares no models", m.Ref());
  const manifest::Model& model = m.models.front();
  const std::string& device_flag = inv.String("device");
  const std::string& backend_flag = inv.String("backend");
  const std::string& session_name = inv.String("session");
  const std::string& restore = inv.String("restore");
  hardware::Report report = hardware::Detect();
  std::vector<std::string> prefer(m.hardware.prefer.begin(), m.hardware.prefer.end());
  if (!device_flag.empty()) prefer = {device_flag};
  // The model file: chosen among the entry's candidates by measurement, or
  // the entry's own source.
  std::string model_path;
  std::string model_source = model.source;
  int64_t model_context = model.context;
  if (model.Auto()) {
    base::Duration max_age{0};
    if (const std::string& ttl = inv.String("cache-ttl"); !ttl.empty()) {
      auto d = base::ParseDuration(ttl);
      if (!d) return base::Wrap(d.error(), "--cache-ttl");
      max_age = *d;
    }
    automodel::UnitChoice choice{
        .store = st,
        .manifest = m,
        .unit_dir = unit.dir,
        .unit_digest = unit.digest,
        .model = model,
        .prefer = prefer,
        .refresh = inv.Bool("refresh-bench"),
        .no_save = false,
        .max_age = max_age,
        .logf = logf,
    };
    KELTO_TRY_ASSIGN(automodel::Decision decision, automodel::SelectForUnit(inv.ctx(), choice));
    if (!json) inv.Log("\n" + decision.String());
    model_path = decision.path;
    model_source = decision.source;
    if (decision.context >= 1) model_context = decision.context;
  } else if (inv.Bool("auto-model")) {
    return base::Errorf(
        "--auto-model needs a model entry with candidates, but {} names {} directly \u2014 see "
        "docs/AUTOMODEL.md",
        m.Ref(), model.source);
  } else if (auto it = unit.unpacked.find(model.id); it != unit.unpacked.end()) {
    model_path = it->second;
  } else {
    KELTO_TRY_ASSIGN(store::ResolvedModel resolved,
                     store::ResolveContext(st, inv.ctx(), model.source, model.sha256));
    if (resolved.shared) inv.Log(fmt::format("using existing model at {}", resolved.path));
    model_path = resolved.path;
  }

  // Units with tools or MCP servers choose among the tool-capable backends,
  // and sessions among the conversational ones.
  const bool has_tools = !m.tools.empty() || !m.mcp_servers.empty();
  const bool wants_session = !session_name.empty() || !restore.empty();
  KELTO_TRY_ASSIGN(engine::Backends backends, BackendsFor(inv, has_tools, wants_session, cleanups));
  std::string model_ref = unit.unpacked.empty() && device_flag.empty() ? model_source : "";
  if (backend_flag == "ollama" && !device_flag.empty())
    return base::Fail("Ollama chooses its own device; omit --device to use --backend ollama");
  auto selected = engine::SelectForModel(backends, report, prefer, model_ref);
  if (!selected) {
    if (has_tools) {
      return base::Wrap(selected.error(),
                        fmt::format("{} declares {} tool(s) and {} MCP server(s), which needs a "
                                    "backend that can carry tool calls",
                                    m.Ref(), m.tools.size(), m.mcp_servers.size()));
    }
    if (wants_session) {
      return base::Wrap(selected.error(),
                        "a session is a multi-turn conversation, which needs a backend that can "
                        "carry one");
    }
    return base::Unexpected(selected.error());
  }
  const engine::Selection& chosen = *selected;
  const std::string backend_name = chosen.backend->Name();
  inv.Log(
      fmt::format("running {} on {} via {}", m.Ref(), base::ToUpper(chosen.device), backend_name));

  // Secrets and configuration reach everything the run starts; their files
  // go when it ends.
  KELTO_TRY_ASSIGN(auto injection, InjectFor(st, m, DeviceID()));
  auto inj = std::make_shared<secrets::Injection>(std::move(injection));
  cleanups.Add([inj] { inj->Close(); });

  // The unit's MCP servers (fetched when missing), closed first when the run
  // ends; its script tools and MCP tools are offered together once the
  // backend has said it carries tool calls.
  const std::string self_exe = platform::SelfExecPath().value_or("");
  mcp::StartOptions mcp_options;
  mcp_options.store = st;
  mcp_options.dir = unit.dir;
  mcp_options.env = inj->env;
  mcp_options.self_exe = self_exe;
  mcp_options.no_sandbox = inv.Bool("no-sandbox");
  mcp_options.home = base::HomeDir();
  mcp_options.auto_install = true;
  mcp_options.debug = inv.Bool("mcp-debug");
  mcp_options.logf = logf;
  KELTO_TRY_ASSIGN(std::shared_ptr<mcp::Manager> servers,
                   mcp::Manager::Start(inv.ctx(), m, std::move(mcp_options)));
  cleanups.Add([servers] { servers->Close(); });
  auto script_tools = std::make_shared<agent::ScriptTools>(
      m, agent::ScriptToolsOptions{.work_dir = unit.dir,
                                   .home_dir = base::HomeDir(),
                                   .self_exe = self_exe,
                                   .no_sandbox = inv.Bool("no-sandbox"),
                                   .env = inj->env,
                                   .timeout = base::Duration(0)});
  std::vector<chat::ToolDef> tools = agent::ToolDefs(m.tools);
  for (chat::ToolDef& def : agent::Defs(servers.get())) tools.push_back(std::move(def));
  if (!tools.empty()) {
    if (!chosen.backend->Probe().supports_tools) {
      return base::Errorf("backend {} cannot carry tool calls, and {} offers {}", backend_name,
                          m.Ref(), tools.size());
    }
    std::vector<std::string> names;
    for (const auto& def : tools) names.push_back(def.name);
    inv.Log(fmt::format("offering {} tool(s): {}", tools.size(), base::Join(names, ", ")));
  }

  // The conversation: a checkpoint, a named session or a fresh anonymous
  // one, trimmed by --trim, with the prompt last.
  if (prompt.empty()) prompt = kDefaultPrompt;
  double temperature = model.temperature.value_or(manifest::kDefaultTemperature);
  KELTO_TRY_ASSIGN(OpenedSession opened,
                   OpenSession(inv.ctx(), st, m, session_name, restore, model_source, logf));
  session::Session& sess = opened.session;
  sess.backend = backend_name;
  sess.device = chosen.device;
  sess.context = model_context;
  if (int64_t trim = inv.Int("trim"); trim >= 1) {
    if (int64_t dropped = sess.Trim(trim); dropped > 0) {
      inv.Log(fmt::format("trimmed {} message(s) from the start of the session to fit --trim {}",
                          dropped, trim));
    }
  }
  if (!sess.messages.empty()) {
    inv.Log(
        fmt::format("resuming {} with {} message(s) of history", sess.name, sess.messages.size()));
  }
  sess.AddUser(prompt);

  auto id = st.NewRunID(m.name);
  store::RunRecord record;
  record.id = id ? *id : store::PlainRunID(m.name, base::Time::Now());
  record.unit = m.Ref();
  record.started = base::Time::Now().Local();
  record.device = chosen.device;
  record.backend = backend_name;

  agent::AgentOptions options;
  options.backend = chosen.backend;
  options.request.model_path = model_path;
  options.request.max_tokens = inv.Int("max-tokens");
  options.request.temperature = temperature;
  options.request.context = model_context;
  options.request.device = chosen.device;
  options.request.model_ref = model_source;
  options.request.chat = true;
  options.request.messages = sess.Conversation(m.entrypoint.system_prompt);
  options.tools = std::move(tools);
  options.executors = {script_tools, std::make_shared<agent::MCPTools>(servers.get())};
  options.max_turns = static_cast<int>(inv.Int("max-turns"));
  if (!json) {
    options.stream = [&inv](std::string_view text) {
      // Nowhere better to report a failed write of the answer.
      (void)inv.out().Write(text);
    };
  }
  options.logf = logf;
  base::Outcome<agent::Result> outcome = agent::Run(inv.ctx(), options);
  const agent::Result& result = *outcome;

  // The session, the record and the answer text are kept also when the
  // loop failed.
  record.ended = base::Time::Now().Local();
  sess.messages.insert(sess.messages.end(), result.messages.begin(), result.messages.end());
  sess.turns += result.turns;
  sess.tokens_out += result.tokens_out;
  if (opened.named) {
    if (auto saved = sess.Save(st); !saved) {
      inv.Log(fmt::format("warning: could not save session {}: {}", sess.name,
                          saved.error().message()));
    }
  }
  record.tokens_out = result.tokens_out;
  record.tok_per_sec = result.eval_tps;
  if (!outcome.ok()) {
    record.error = outcome.error().message();
    record.exit_code = 1;
  }
  if (auto saved = st.SaveRun(record); !saved) {
    (void)inv.err().Write(
        fmt::format("warning: could not save run record: {}\n", saved.error().message()));
  }
  (void)base::WriteFile(st.LogPath(record.id), result.text, 0600);
  if (!outcome.ok()) return outcome.status();

  if (json) return inv.PrintJSON(RunJSON(agent::ToJson(result), result.text, attached));
  std::string footer =
      fmt::format("\n\n\u2014 {} tokens \u00b7 {:.1f} tok/s \u00b7 {} on {}", result.tokens_out,
                  result.eval_tps, result.backend, base::ToUpper(result.device));
  if (!result.steps.empty()) {
    footer +=
        fmt::format(" \u00b7 {} tool call(s) over {} turn(s)", result.steps.size(), result.turns);
  }
  if (opened.named) footer += fmt::format(" \u00b7 session {}", sess.name);
  footer += "\n";
  KELTO_TRY(inv.Write(footer));
  ReportCitations(attached, result.text, logf);
  return {};
}

constexpr Flag kRunFlags[] = {
    {"-p,--prompt", FlagKind::kString, "prompt to send"},
    {"--prompt-file", FlagKind::kString, "read the prompt from this UTF-8 text file instead"},
    {"--input", FlagKind::kString,
     "attach a local text file (or - for stdin) after the prompt, numbered and size-limited"},
    {"--input-max-bytes", FlagKind::kInt,
     "most bytes of --input to send; the end of the file is kept", "8192"},
    {"--device", FlagKind::kString, "force device: npu, gpu, or cpu"},
    {"--backend", FlagKind::kString,
     "force backend: llama.cpp, llama.cpp/server, ollama, onnxruntime"},
    {"-n,--max-tokens", FlagKind::kInt, "maximum tokens to generate", "256"},
    JsonFlag("emit JSON result"),
    {"--no-daemon", FlagKind::kBool, "ignore a running daemon and execute directly"},
    {"--no-sandbox", FlagKind::kBool, "run script units without confinement (trusted units only)"},
    {"--auto-model", FlagKind::kBool,
     "require the unit to select its model by measurement (units declaring candidates do this "
     "anyway)"},
    {"--refresh-bench", FlagKind::kBool,
     "re-measure candidates instead of trusting the benchmark cache"},
    {"--cache-ttl", FlagKind::kString, "how long a cached benchmark stays trusted", "168h0m0s"},
    {"-s,--session", FlagKind::kString,
     "continue a named conversation, remembering it across runs"},
    {"--restore", FlagKind::kString, "resume from a checkpoint file"},
    {"--max-turns", FlagKind::kInt, "stop after this many tool-calling turns", "8"},
    {"--trim", FlagKind::kInt,
     "before generating, keep only the most recent N messages of the session", "0"},
    {"--mcp-debug", FlagKind::kBool, "log every MCP frame in both directions"},
};

}  // namespace

extern const Command kRunCmd{
    .use = "run <ref|dir>",
    .short_help = "Run a unit on the best available hardware",
    .args = Args::Exact(1),
    .flags = kRunFlags,
    .run = Run,
    // An interrupt stops the run, and it still releases what it started:
    // servers, injected secret files, temporary folders.
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
