// The run command: one prompt answered by one unit on this host. A chat unit
// goes through the agent loop on the backend and device chosen for its model,
// streaming the answer and recording the run; a script unit runs its script.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "agent/agent.h"
#include "attach/attach.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "base/terminal.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/handoff.h"
#include "cmd/prepare.h"
#include "cmd/root.h"
#include "platform/owned_temp.h"
#include "runpath/answer.h"
#include "runpath/unit.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

constexpr StringFlag kRunPromptFlag{"-p,--prompt", "prompt to send"};
constexpr StringFlag kPromptFileFlag{"--prompt-file",
                                     "read the prompt from this UTF-8 text file instead"};
constexpr StringFlag kInputFlag{
    "--input",
    "attach a local text file (or - for stdin) after the prompt, numbered and size-limited"};
constexpr IntFlag kInputMaxBytesFlag{
    "--input-max-bytes", "most bytes of --input to send; the end of the file is kept", "8192"};
constexpr StringFlag kRunDeviceFlag{"--device", "force device: npu, gpu, or cpu"};
constexpr StringFlag kRunBackendFlag{
    "--backend", "force backend: llama.cpp, llama.cpp/server, ollama, onnxruntime"};
constexpr IntFlag kRunMaxTokensFlag{"-n,--max-tokens", "maximum tokens to generate", "256"};
constexpr BoolFlag kNoDaemonFlag{"--no-daemon", "ignore a running daemon and execute directly"};
constexpr BoolFlag kRunNoSandboxFlag{"--no-sandbox",
                                     "run script units without confinement (trusted units only)"};
constexpr BoolFlag kAutoModelFlag{
    "--auto-model",
    "require the unit to select its model by measurement (units declaring candidates do this "
    "anyway)"};
constexpr BoolFlag kRefreshBenchFlag{
    "--refresh-bench", "re-measure candidates instead of trusting the benchmark cache"};
constexpr StringFlag kCacheTtlFlag{"--cache-ttl", "how long a cached benchmark stays trusted",
                                   "168h0m0s"};
constexpr StringFlag kSessionFlag{"-s,--session",
                                  "continue a named conversation, remembering it across runs"};
constexpr StringFlag kRestoreFlag{"--restore", "resume from a checkpoint file"};
constexpr IntFlag kMaxTurnsFlag{"--max-turns", "stop after this many tool-calling turns", "8"};
constexpr IntFlag kTrimFlag{
    "--trim", "before generating, keep only the most recent N messages of the session", "0"};
constexpr BoolFlag kRunMcpDebugFlag{"--mcp-debug", "log every MCP frame in both directions"};

// The largest prompt file: 1 MiB.
constexpr size_t kMaxPromptBytes = 1 << 20;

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

base::Status Run(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  LogFn logf = [&inv](std::string_view line) { inv.Log(line); };
  const bool json = inv.Json();

  // The prompt, with the --input file attached after it.
  std::string prompt = inv.Get(kRunPromptFlag);
  const std::string& prompt_file = inv.Get(kPromptFileFlag);
  if (!prompt_file.empty()) {
    if (!prompt.empty()) return base::Fail("give --prompt or --prompt-file, not both");
    KELTO_TRY_ASSIGN(prompt, ReadPromptFile(prompt_file));
  }
  std::optional<attach::Result> input;
  if (const std::string& input_path = inv.Get(kInputFlag); !input_path.empty()) {
    base::FileSource stdin_source = base::FileSource::Borrow(0, "standard input");
    KELTO_TRY_ASSIGN(Attached attached, AttachInput(prompt, input_path, inv.Get(kInputMaxBytesFlag),
                                                    stdin_source, logf));
    prompt = std::move(attached.prompt);
    input = std::move(attached.input);
  }
  const std::string& arg = inv.arg(0);
  const attach::Result* attached = input ? &*input : nullptr;

  // A simple request goes to a running daemon first, before anything is
  // loaded; any failure there means this process runs it. Without a
  // daemon's token the unit is not read for it.
  std::optional<std::string> token;
  if (!inv.Get(kNoDaemonFlag) && inv.Get(kRunBackendFlag).empty() &&
      inv.Get(kSessionFlag).empty() && inv.Get(kRestoreFlag).empty() &&
      (token = BeginHandOff(st)) && !UnitNeedsDirectRun(st, arg)) {
    if (auto answer = HandOff(inv.ctx(), *token, arg,
                              prompt.empty() ? std::string(runpath::kDefaultPrompt) : prompt,
                              inv.Get(kRunMaxTokensFlag), inv.Get(kRunDeviceFlag), std::nullopt)) {
      if (json) return inv.PrintJSON(RunJSON(base::EncodeJson(*answer), answer->text, attached));
      KELTO_TRY(inv.Write(inv.Shown(answer->text) + "\n"));
      KELTO_TRY(inv.Write(
          fmt::format("\n\u2014 {} tokens \u00b7 {:.1f} tok/s \u00b7 {} on {} (daemon, {})\n",
                      answer->tokens_out, answer->eval_tps, answer->backend,
                      base::ToUpper(answer->device), answer->warm ? "warm" : "cold load")));
      ReportCitations(attached, answer->text, logf);
      return {};
    }
  }

  runpath::RunOptions options{
      .prompt = prompt,
      .max_tokens = inv.Get(kRunMaxTokensFlag),
      .device = inv.Get(kRunDeviceFlag),
      .backend = inv.Get(kRunBackendFlag),
      .session = inv.Get(kSessionFlag),
      .restore = inv.Get(kRestoreFlag),
      .trim = inv.Get(kTrimFlag),
      .max_turns = static_cast<int>(inv.Get(kMaxTurnsFlag)),
      .no_sandbox = inv.Get(kRunNoSandboxFlag),
      .mcp_debug = inv.Get(kRunMcpDebugFlag),
      .auto_model = inv.Get(kAutoModelFlag),
      .refresh = inv.Get(kRefreshBenchFlag),
      .cache_ttl = inv.Get(kCacheTtlFlag),
      .device_id = DeviceID(),
      .logf = logf,
  };
  // The model's answer as it streams in, shown on a terminal by the rule
  // for text kelto did not write.
  base::TerminalText answer_shown;
  if (!json) {
    options.show_choice = logf;
    options.stream = [&inv, &answer_shown](std::string_view text) {
      // Nowhere better to report a failed write of the answer.
      (void)inv.out().Write(inv.OutIsTerminal() ? answer_shown.Filter(text) : std::string(text));
    };
  }

  // A reference is unpacked into a "kelto-run-*" folder that goes when the
  // run ends, whichever way; so does everything the run starts.
  runpath::Cleanups cleanups;
  KELTO_TRY_ASSIGN(runpath::LoadedUnit unit,
                   runpath::LoadUnit(inv.ctx(), st, arg, platform::OwnedTemp::kRunUnit, cleanups));
  const manifest::Manifest& m = unit.manifest;
  if (m.Declares("documents")) return runpath::AnswersFromDocuments(m, arg);
  const bool runs_code =
      m.entrypoint.type == "script" || !m.tools.empty() || !m.mcp_servers.empty();
  if (runs_code && options.no_sandbox) inv.Log(kNoSandboxWarning);
  if (unit.manifest.entrypoint.type == "script") {
    // The script's output is the answer, printed as it comes, also when the
    // script fails or is interrupted; on a terminal by the rule for text
    // kelto did not write.
    if (!inv.OutIsTerminal())
      return runpath::RunScript(inv.ctx(), st, unit, options, inv.out(), cleanups).status();
    base::TerminalSink shown(inv.out());
    base::Status ran = runpath::RunScript(inv.ctx(), st, unit, options, shown, cleanups).status();
    base::Status finished = shown.Finish();
    KELTO_TRY(ran);
    return finished;
  }

  base::Outcome<runpath::ChatAnswer> outcome =
      runpath::RunChat(inv.ctx(), st, unit, options, cleanups);
  if (std::string rest = answer_shown.Finish(); !rest.empty()) (void)inv.out().Write(rest);
  if (!outcome.ok()) return outcome.status();
  const agent::Result& result = outcome->result;
  if (json) return inv.PrintJSON(RunJSON(agent::ToJson(result), result.text, attached));
  std::string footer =
      fmt::format("\n\n\u2014 {} tokens \u00b7 {:.1f} tok/s \u00b7 {} on {}", result.tokens_out,
                  result.eval_tps, result.backend, base::ToUpper(result.device));
  if (!result.steps.empty()) {
    footer +=
        fmt::format(" \u00b7 {} tool call(s) over {} turn(s)", result.steps.size(), result.turns);
  }
  if (!outcome->session.empty()) footer += fmt::format(" \u00b7 session {}", outcome->session);
  footer += "\n";
  KELTO_TRY(inv.Write(footer));
  ReportCitations(attached, result.text, logf);
  return {};
}

constexpr Flag kRunUnitFlags[] = {
    kRunPromptFlag, kPromptFileFlag,   kInputFlag,        kInputMaxBytesFlag,
    kRunDeviceFlag, kRunBackendFlag,   kRunMaxTokensFlag, JsonFlag("emit JSON result"),
    kNoDaemonFlag,  kRunNoSandboxFlag, kAutoModelFlag,    kRefreshBenchFlag,
    kCacheTtlFlag,  kSessionFlag,      kRestoreFlag,      kMaxTurnsFlag,
    kTrimFlag,      kRunMcpDebugFlag,
};

}  // namespace

extern const Command kRunCmd{
    .use = "run <ref|dir>",
    .short_help = "Run a unit on the best available hardware",
    .args = Args::Exact(1),
    .flags = kRunUnitFlags,
    .run = Run,
    // An interrupt stops the run, and it still releases what it started:
    // servers, injected secret files, temporary folders.
    .signals = Signals::kCancel,
    // A run that may be handed to a daemon starts loading the HTTP client
    // while its command line is parsed.
    .prepare = PrepareHandOff,
};

}  // namespace kelto::cmd
