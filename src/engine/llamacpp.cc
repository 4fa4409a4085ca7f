#include "engine/llamacpp.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "layout/layout.h"
#include "platform/cpus.h"
#include "platform/owned_temp.h"
#include "platform/process.h"
#include "runtime/current.h"

namespace kelto::engine {

namespace {

// How much of the streamed text is held back, so that what llama.cpp writes
// after a reply (the end-of-text marker, or the prompt for the next line and
// the interrupt notice) never reaches the caller.
constexpr size_t kHoldBack = 29;
constexpr std::string_view kEndOfText = "[end of text]";
// What llama.cpp's interrupt handler writes on standard output when it ends
// a run that waits for its next line: a line end, then this notice.
constexpr std::string_view kInterrupted = "\nInterrupted by user\n";
// The prompt for the next line of a conversation.
constexpr std::string_view kNextLinePrompt = "\n> ";
// What llama.cpp writes when its input ends while it waits for a line,
// before the line ends it writes as it exits.
constexpr std::string_view kEndOfInput = "EOF by user";
// How often a run that lost its whole output is made, at most: under a
// loaded CPU llama.cpp can lose all of it now and then, twice in a row at
// times.
constexpr int kOneShotAttempts = 3;
// How much of the engine's log a run keeps: its end, where the statistics
// stand, and far more than a run logs.
constexpr size_t kMaxLogBytes = 8 << 20;

const RE2& DeviceLineRE() {
  static const RE2 re(R"(^\s{2,}(\S+):\s*(.+)$)");
  return re;
}
// The log's statistics and error lines are read by hand rather than with
// patterns: a run reads them once, right after the engine has ended, where
// compiling and first running a handful of patterns costs more than a
// millisecond of the time a user waits.

// White space, digits and the characters of a figure such as "6183.02", as
// the log lines below are written.
bool IsLogSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsFigure(char c) { return IsDigit(c) || c == '.'; }

// A read position in a log.
struct LogCursor {
  std::string_view text;
  size_t at = 0;

  bool Literal(std::string_view s) {
    if (!text.substr(at).starts_with(s)) return false;
    at += s.size();
    return true;
  }
  // The longest run of characters `in` takes, from here on.
  std::string_view Run(bool (*in)(char)) {
    size_t from = at;
    while (at < text.size() && in(text[at])) ++at;
    return text.substr(from, at - from);
  }
  void SkipSpace() { Run(IsLogSpace); }
};

// "<figure> ms /<space><count><unit>" after "... time =" and its space,
// then, further on the same line, "<figure> tokens per second". Gives the
// count and that last figure.
bool ReadTimedCount(LogCursor c, std::string_view unit, std::string_view* count,
                    std::string_view* per_second) {
  c.SkipSpace();
  if (c.Run(IsFigure).empty() || !c.Literal(" ms /")) return false;
  c.SkipSpace();
  *count = c.Run(IsDigit);
  if (count->empty() || !c.Literal(unit)) return false;
  std::string_view rest = c.text.substr(c.at);
  rest = rest.substr(0, rest.find('\n'));
  constexpr std::string_view kPerSecond = " tokens per second";
  for (size_t end = rest.find(kPerSecond); end != std::string_view::npos;
       end = rest.find(kPerSecond, end + 1)) {
    size_t from = end;
    while (from > 0 && IsFigure(rest[from - 1])) --from;
    if (from < end) {
      *per_second = rest.substr(from, end - from);
      return true;
    }
  }
  return false;
}

// The figure of the first "<what><space><figure> ms" in `log`.
std::optional<std::string_view> FirstTime(std::string_view log, std::string_view what) {
  for (size_t at = log.find(what); at != std::string_view::npos; at = log.find(what, at + 1)) {
    LogCursor c{log, at + what.size()};
    c.SkipSpace();
    std::string_view figure = c.Run(IsFigure);
    if (!figure.empty() && c.Literal(" ms")) return figure;
  }
  return std::nullopt;
}

// The timing summary's line prefixes, as llama.cpp's logging functions name
// them.
constexpr std::string_view kContextSummary = "llama_perf_context_print:";
constexpr std::string_view kSamplerSummary = "llama_perf_sampler_print:";
constexpr std::string_view kCommonSummary = "common_perf_print:";

// Calls `visit` with the position after each of `names` in `log` that
// starts a line or follows white space, in order, until it returns true;
// returns whether it did.
template <typename Visit>
bool ForEachSummaryName(std::string_view log, std::initializer_list<std::string_view> names,
                        Visit visit) {
  constexpr std::string_view kEnd = "_print:";
  for (size_t at = log.find(kEnd); at != std::string_view::npos; at = log.find(kEnd, at + 1)) {
    size_t end = at + kEnd.size();
    for (std::string_view name : names) {
      if (end < name.size() || log.substr(end - name.size(), name.size()) != name) continue;
      size_t start = end - name.size();
      if (start > 0 && !IsLogSpace(log[start - 1])) continue;
      if (visit(end)) return true;
    }
  }
  return false;
}

// How llama.cpp's one-shot program says a prompt does not fit its context:
// "prompt is too long (5270 tokens, max 4092)".
constexpr std::string_view kPromptTooLong = "prompt is too long (";

// Every option Generate passes, as llama.cpp's --help lists them.
constexpr std::string_view kOneShotOptions[] = {
    "-m", "-n",   "-ngl",    "-c", "--temp",      "--no-warmup",   "--no-display-prompt",
    "-f", "-sys", "-no-cnv", "-i", "--simple-io", "--json-schema", "-t"};

double ParseFloatOrZero(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

int64_t ParseIntOrZero(std::string_view s) { return base::ParseInt(s).value_or(0); }

// Any kind of file system entry.
bool EntryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
         std::filesystem::exists(path, ec);
}

std::string LookPathOrEmpty(std::string_view name) {
  auto p = platform::LookPath(name);
  return p ? *p : std::string();
}

std::string TrimRightWS(std::string_view s) { return std::string(base::TrimRight(s, " \t\r\n")); }

}  // namespace

std::string VersionFrom(std::string_view output) {
  for (const auto& line : base::Split(output, "\n")) {
    if (line.starts_with("version:")) {
      return std::string(base::TrimSpace(std::string_view(line).substr(8)));
    }
  }
  return "";
}

std::string StatError(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return base::SysError("stat", path, ec.value()).message();
  if (st.type() == std::filesystem::file_type::not_found) {
    return base::SysError("stat", path, ENOENT).message();
  }
  return "";
}

std::string ManagedRuntimeBinary(std::string_view kind) {
  auto root = layout::HomeRoot();
  if (!root) return "";
  auto current = runtime::ReadCurrent(*root, "llama.cpp");
  if (!current) return "";
  std::string path = kind == "server" ? current->server : current->cli;
  if (path.empty() || !EntryExists(path)) return "";
  return path;
}

std::vector<std::string> ManagedLibraries(const std::string& bin) {
  auto root = layout::HomeRoot();
  if (!root || bin.empty()) return {};
  auto current = runtime::ReadCurrent(*root, "llama.cpp");
  if (!current || !current->library_paths) return {};
  const std::string dir = base::DirPath(base::CleanPath(bin));
  for (const std::string* exe : {&current->cli, &current->server})
    if (!exe->empty() && base::DirPath(base::CleanPath(*exe)) == dir)
      return *current->library_paths;
  return {};
}

std::vector<std::string> LibraryEnv(const std::string& bin, const std::vector<std::string>& libs) {
  std::vector<std::string> parts{base::DirPath(bin)};
  parts.insert(parts.end(), libs.begin(), libs.end());
  if (std::string own = base::Getenv("LD_LIBRARY_PATH"); !own.empty()) parts.push_back(own);
  std::vector<std::string> env;
  for (auto& e : base::Environ()) {
    if (!e.starts_with("LD_LIBRARY_PATH=")) env.push_back(std::move(e));
  }
  env.push_back("LD_LIBRARY_PATH=" + base::Join(parts, ":"));
  return env;
}

std::vector<std::string> ThreadArgs(const std::vector<std::string>& env) {
  constexpr std::string_view kThreadsEnv = "LLAMA_ARG_THREADS=";
  for (const std::string& e : env)
    if (e.starts_with(kThreadsEnv) && e.size() > kThreadsEnv.size()) return {};
  return {"-t", std::to_string(platform::UsableCPUs())};
}

namespace {

// The environment of the one-shot executable `bin`: the caller's, with the
// library folders of the runtime package it comes from first on the
// loader's path.
std::vector<std::string> OneShotEnv(const std::string& bin) {
  std::vector<std::string> libs = ManagedLibraries(bin);
  return libs.empty() ? base::Environ() : LibraryEnv(bin, libs);
}

}  // namespace

std::string FindLlamaCLI() {
  if (std::string env = base::Getenv("KELTOVAN_LLAMA_CLI"); !env.empty()) return env;
  for (const char* name : {"llama-cli", "llama"}) {
    if (std::string p = LookPathOrEmpty(name); !p.empty()) return p;
  }
  if (std::string p = ManagedRuntimeBinary("cli"); !p.empty()) return p;
  std::vector<std::string> fixed;
  if (std::string home = base::HomeDir(); !home.empty()) {
    fixed.push_back(base::JoinPath(home, ".local/bin/llama-cli"));
  }
  fixed.push_back("/usr/local/bin/llama-cli");
  fixed.push_back("/opt/homebrew/bin/llama-cli");
  for (const auto& p : fixed) {
    if (EntryExists(p)) return p;
  }
  return "";
}

std::string OneShotBinary(const std::string& path) {
  if (path.empty()) return "";
  std::string base_name = base::BasePath(path);
  if (base_name == "llama-cli" || base_name == "llama-cli.exe") {
    std::string sibling = base::JoinPath(
        base::DirPath(path), base::ReplaceAll(base_name, "llama-cli", "llama-completion"));
    std::error_code ec;
    auto st = std::filesystem::status(sibling, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return sibling;
  }
  return path;
}

DeviceListing ParseDeviceListing(std::string_view output) {
  DeviceListing out;
  for (const auto& line : base::Split(output, "\n")) {
    if (base::Contains(line, "Available devices")) continue;
    if (base::TrimSpace(line).empty()) continue;
    std::string name, text;
    if (!RE2::PartialMatch(line, DeviceLineRE(), &name, &text)) continue;
    std::string device = base::ToLower(name + " " + text);
    for (const char* gpu : {"cuda", "rocm", "metal", "vulkan", "sycl"}) {
      if (base::Contains(device, gpu)) {
        ++out.gpus;
        break;
      }
    }
    out.devices.push_back(std::move(device));
  }
  return out;
}

std::string CleanGenerated(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (s.ends_with(kEndOfText)) {
    s.remove_suffix(kEndOfText.size());
    s = base::TrimSpace(s);
  }
  return std::string(s);
}

std::string Tail(std::string_view text, int n) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (line.size() >= kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (n < 0) n = 0;
  if (lines.size() > static_cast<size_t>(n)) {
    lines.erase(lines.begin(), lines.end() - n);
  }
  return base::Join(lines, "\n");
}

void ParseLlamaStats(std::string_view log, Result* r) {
  std::string_view count, per_second;
  constexpr std::string_view kPromptEval = "prompt eval time =";
  for (size_t at = log.find(kPromptEval); at != std::string_view::npos;
       at = log.find(kPromptEval, at + 1)) {
    if (ReadTimedCount({log, at + kPromptEval.size()}, " tokens", &count, &per_second)) {
      r->prompt_tps = ParseFloatOrZero(per_second);
      break;
    }
  }
  ForEachSummaryName(log, {kContextSummary, kCommonSummary}, [&](size_t end) {
    LogCursor c{log, end};
    if (c.Run(IsLogSpace).empty() || !c.Literal("eval time =")) return false;
    if (!ReadTimedCount(c, " runs", &count, &per_second)) return false;
    r->tokens_out = ParseIntOrZero(count);
    r->eval_tps = ParseFloatOrZero(per_second);
    return true;
  });
  if (auto ms = FirstTime(log, "load time =")) r->load_ms = ParseFloatOrZero(*ms);
  if (auto ms = FirstTime(log, "total time =")) r->total_ms = ParseFloatOrZero(*ms);
}

std::string OneShotProblem(const std::string& bin) {
  auto why = [&](std::string_view what) {
    return fmt::format(
        "{} cannot run a non-interactive completion ({}); install llama-completion (it ships "
        "with llama.cpp) beside it or set KELTOVAN_LLAMA_CLI to llama-completion",
        bin, what);
  };
  platform::SpawnOptions opts;
  opts.argv = {bin, "--help"};
  opts.env = OneShotEnv(bin);
  base::StringSink out, err;
  auto ran = platform::Run(*base::Context::Background(), opts, {.out = &out, .err = &err});
  if (!ran) return why("--help: " + ran.error().message());
  if (!ran->Success()) return why("--help: " + ran->Text());
  std::string help = out.data() + "\n" + err.data();
  for (std::string_view option : kOneShotOptions) {
    RE2 listed("(?m)(?:^|[\\s,])" + RE2::QuoteMeta(option) + "(?:[\\s,=]|$)");
    if (!RE2::PartialMatch(help, listed)) {
      return why(fmt::format("its --help lists no {}", option));
    }
  }
  return "";
}

std::string EngineErrorLine(std::string_view log) {
  // "<seconds>.<minutes>.<milliseconds>.<microseconds> E <text>"
  for (size_t start = 0; start <= log.size();) {
    size_t nl = log.find('\n', start);
    std::string_view line = log.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? log.size() + 1 : nl + 1;
    LogCursor c{line};
    bool stamped = true;
    for (int part = 0; part < 4 && stamped; ++part)
      stamped = (part == 0 || c.Literal(".")) && !c.Run(IsDigit).empty();
    if (!stamped || !c.Literal(" E ") || c.at == line.size()) continue;
    std::string_view text = line.substr(c.at);
    size_t end = text.size();
    while (end > 1 && IsLogSpace(text[end - 1])) --end;
    return std::string(text.substr(0, end));
  }
  return "";
}

std::optional<std::string_view> ReplyBeforeInterrupt(std::string_view out, bool conversation) {
  if (!out.ends_with(kInterrupted)) return std::nullopt;
  out.remove_suffix(kInterrupted.size());
  if (conversation && out.ends_with(kNextLinePrompt)) out.remove_suffix(kNextLinePrompt.size());
  return out;
}

std::optional<std::string_view> ReplyBeforeEndOfInput(std::string_view out, bool conversation) {
  out = base::TrimRight(out, "\n");
  if (!out.ends_with(kEndOfInput)) return std::nullopt;
  out.remove_suffix(kEndOfInput.size());
  if (conversation && out.ends_with(kNextLinePrompt)) out.remove_suffix(kNextLinePrompt.size());
  return out;
}

bool ReplyEnded(std::string_view reply, std::string_view log) {
  if (ForEachSummaryName(log, {kContextSummary, kSamplerSummary, kCommonSummary},
                         [](size_t) { return true; }))
    return true;
  return base::TrimRight(reply, " \t\r\n").ends_with(kEndOfText);
}

std::string LlamaCPP::Binary() {
  std::lock_guard<std::mutex> lock(mu_);
  if (bin_.empty()) bin_ = OneShotBinary(FindLlamaCLI());
  return bin_;
}

namespace {

// The facts that tie a check's answer to one program: the file replaced,
// rebuilt or touched, or an entry of its folder (the libraries that hold
// its options live beside it) added, removed or renamed, no longer matches.
nlohmann::json ProgramFacts(const base::FileInfo& info, const base::FileInfo& folder) {
  return nlohmann::json{{"size", info.size},
                        {"modified", info.modified.UnixNanos()},
                        {"device", info.device},
                        {"inode", info.inode},
                        {"folder_modified", folder.modified.UnixNanos()}};
}

// The record of programs that passed the check, by path; an empty object when
// there is none or it cannot be read.
nlohmann::json ReadPassedPrograms(const std::string& path) {
  auto text = base::ReadRegularFile(path, 1 << 20);
  if (!text) return nlohmann::json::object();
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

}  // namespace

std::string OneShotProblemRemembered(const std::string& bin) {
  auto root = layout::HomeRoot();
  auto info = base::Stat(bin);
  auto folder = base::Stat(base::DirPath(bin));
  if (!root || !info || !folder) return OneShotProblem(bin);
  std::string cache = layout::Home{*root}.OneShotChecksPath();
  nlohmann::json facts = ProgramFacts(*info, *folder);
  nlohmann::json passed = ReadPassedPrograms(cache);
  std::string key = base::AbsPath(bin);
  if (auto it = passed.find(key); it != passed.end() && *it == facts) return "";
  std::string problem = OneShotProblem(bin);
  if (!problem.empty()) return problem;
  // Kept only while the home directory already exists and only for a pass:
  // a failure is asked again, so a repaired install is seen at once.
  if (!base::IsDir(*root)) return "";
  passed[key] = std::move(facts);
  if (base::MakeDirs(layout::Home{*root}.CacheDir(), 0755)) {
    (void)base::WriteFileAtomic(cache, passed.dump(2), 0644);
  }
  return "";
}

std::string LlamaCPP::Problem(const std::string& bin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (checked_bin_ == bin) return problem_;
  }
  std::string problem = OneShotProblemRemembered(bin);
  std::lock_guard<std::mutex> lock(mu_);
  checked_bin_ = bin;
  problem_ = problem;
  return problem;
}

Capability LlamaCPP::Probe() { return ProbeParts(true, true); }

Capability LlamaCPP::ProbeToSelect(const hardware::Report& report) {
  return ProbeParts(false, NeedsDeviceListing(report));
}

Capability LlamaCPP::ProbeParts(bool version, bool devices) {
  Capability cap;
  cap.backend = "llama.cpp";
  std::string bin = Binary();
  if (bin.empty()) {
    cap.detail = "llama-cli not found in PATH (install llama.cpp or set KELTOVAN_LLAMA_CLI)";
    return cap;
  }
  if (std::string err = StatError(bin); !err.empty()) {
    cap.detail = fmt::format("llama-cli at {} is not usable: {}", bin, err);
    return cap;
  }
  if (std::string problem = Problem(bin); !problem.empty()) {
    cap.detail = problem;
    return cap;
  }
  cap.available = true;
  cap.accepts_model_path = true;
  cap.devices = {"cpu"};
  if (!version && !devices) return cap;
  platform::SpawnOptions opts;
  opts.env = OneShotEnv(bin);
  if (version) {
    opts.argv = {bin, "--version"};
    base::StringSink out, err;
    auto ran = platform::Run(*base::Context::Background(), opts, {.out = &out, .err = &err});
    if (ran && ran->Success()) cap.version = VersionFrom(out.data() + err.data());
  }
  if (!devices) return cap;
  opts.argv = {bin, "--list-devices"};
  base::StringSink out, err;
  auto ran = platform::Run(*base::Context::Background(), opts, {.out = &out, .err = &err});
  if (!ran || !ran->Success()) {
    cap.detail = "device list unavailable; assuming CPU-only";
    return cap;
  }
  if (ParseDeviceListing(out.data() + err.data()).gpus > 0) {
    cap.devices = {"gpu", "cpu"};
    cap.detail = "GPU offload available";
  } else {
    cap.detail = "CPU-only build (no GPU backend compiled in)";
  }
  return cap;
}

namespace {

// One simple turn: at most one system text before at most one user prompt.
bool SimpleTurn(const std::vector<Message>& conv, std::string* system, std::string* prompt) {
  bool have_user = false;
  std::string sys, user;
  for (const auto& m : conv) {
    if (m.role == "user" && !have_user) {
      user = m.content;
      have_user = true;
    } else if (m.role == "system" && sys.empty() && !have_user) {
      sys = m.content;
    } else {
      return false;
    }
  }
  *system = std::move(sys);
  *prompt = std::move(user);
  return true;
}

}  // namespace

base::Result<Result> LlamaCPP::Generate(const base::Context& ctx, const Request& req) {
  std::string bin = Binary();
  if (bin.empty()) return base::Fail("llama-cli not found");
  if (!req.tools.empty()) {
    return base::Fail(
        "this backend cannot carry tool calls: llama-cli has no chat-completions endpoint. "
        "Install llama-server (it ships beside llama-cli) or run the unit through Ollama");
  }
  std::string system, prompt;
  if (!SimpleTurn(req.Conversation(), &system, &prompt)) {
    return base::Fail(
        "llama-cli cannot continue a multi-turn conversation; install llama-server (it ships "
        "beside llama-cli) or run through Ollama");
  }

  if (std::string problem = Problem(bin); !problem.empty()) {
    // The check's own run may have been ended by the interrupt that ended
    // this one.
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    return base::Fail(problem);
  }

  std::string ngl = req.device == "gpu" ? "999" : "0";
  int64_t max_tokens = req.max_tokens > 0 ? req.max_tokens : 256;
  int64_t context = req.context > 0 ? req.context : kDefaultContext;
  std::string temp = fmt::format("{:.2f}", req.temperature);
  std::string text = !req.chat && !system.empty() ? system + "\n\n" + prompt : prompt;

  // The prompt goes to the engine as prompt.txt in a private folder of its
  // own, named after this process so that the next command removes it when
  // this one is killed (platform::OwnedTemp). The engine reads it while it
  // parses its arguments, before it writes any of its reply, so the folder
  // goes as the reply begins, while the engine still generates, rather than
  // after the engine has ended; a run made again gets a new one.
  std::optional<base::TempDir> prompt_dir;
  auto write_prompt = [&]() -> base::Result<std::string> {
    KELTO_TRY_ASSIGN(base::TempDir dir, platform::MakeOwnedTempDir(platform::OwnedTemp::kPrompt));
    std::string path = base::JoinPath(dir.path(), "prompt.txt");
    KELTO_TRY(base::WriteFile(path, text, 0600));
    prompt_dir = std::move(dir);
    return path;
  };
  KELTO_TRY_ASSIGN(std::string prompt_file, write_prompt());

  platform::SpawnOptions opts;
  // The token figures, engine errors and the end of a run are read from the
  // engine's log, so a verbosity setting that would hide them is not passed on.
  opts.env = OneShotEnv(bin);
  std::erase_if(*opts.env,
                [](const std::string& e) { return e.starts_with("LLAMA_ARG_LOG_VERBOSITY="); });
  opts.argv = {bin, "-m", req.model_path, "-n", std::to_string(max_tokens), "-ngl", ngl};
  for (std::string& arg : ThreadArgs(*opts.env)) opts.argv.push_back(std::move(arg));
  opts.argv.insert(opts.argv.end(),
                   {"-c", std::to_string(context), "--temp", temp, "--no-warmup",
                    "--no-display-prompt", "-f", prompt_file, "-i", "--simple-io"});
  if (!req.chat) {
    opts.argv.push_back("-no-cnv");
  } else if (!system.empty()) {
    opts.argv.push_back("-sys");
    opts.argv.push_back(system);
  }
  // Structured replies: llama.cpp constrains sampling to the schema.
  if (!req.json_schema.empty()) {
    opts.argv.push_back("--json-schema");
    opts.argv.push_back(req.json_schema);
  }
  opts.in = platform::Stdio::kPipe;
  opts.out = platform::Stdio::kPipe;
  opts.err = platform::Stdio::kPipe;

  // llama.cpp hands its reply and its log to one writer thread, which can
  // still be behind when the program exits by itself: any tail of the
  // output, timing summary first, is then lost. Only its interrupt handler
  // waits for that thread before it exits. So the program runs
  // interactively: once its turn is over it waits for a line, reads the
  // byte Run gives it, and gets SIGINT; its handler then writes the timing
  // summary and the notice, and everything reaches us (ReplyBeforeInterrupt).
  // A run that exits by itself (its context full, say) counts once its reply
  // is known to have ended (ReplyEnded), whatever of the summary arrived. A
  // run whose reply may be cut short is started again (kOneShotAttempts in
  // all) while none of it has reached the caller; otherwise it is a failure,
  // never a short answer.
  std::string full, pending;
  bool streamed = false;
  base::FunctionSink reply([&](std::string_view piece) -> base::Status {
    prompt_dir.reset();
    full.append(piece);
    if (!req.stream) return {};
    pending.append(piece);
    if (pending.size() > kHoldBack) {
      streamed = true;
      req.stream(std::string_view(pending).substr(0, pending.size() - kHoldBack));
      pending.erase(0, pending.size() - kHoldBack);
    }
    return {};
  });
  // The engine's log: its statistics and error lines, and the lines quoted
  // into a failure.
  std::string log;
  std::string_view answer;  // the reply within `full`
  std::chrono::steady_clock::duration wall{};
  const size_t prompt_arg =
      std::find(opts.argv.begin(), opts.argv.end(), prompt_file) - opts.argv.begin();
  for (int attempt = 1;; ++attempt) {
    if (!prompt_dir) {
      KELTO_TRY_ASSIGN(opts.argv[prompt_arg], write_prompt());
    }
    full.clear();
    pending.clear();
    base::TailSink log_tail(kMaxLogBytes);
    auto start = std::chrono::steady_clock::now();
    auto child = platform::Spawn(opts);
    if (!child) {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      return base::Unexpected(child.error());
    }
    if (req.started) req.started();
    auto done = platform::Run(ctx, std::move(*child),
                              {.out = &reply, .err = &log_tail, .signal_when_input_read = SIGINT});
    wall = std::chrono::steady_clock::now() - start;
    if (!done) {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      return base::Unexpected(done.error());
    }
    log = log_tail.Text();
    // Status 130 and the notice: the end of a turn, interrupted as planned.
    std::optional<std::string_view> interrupted;
    if (done->signal == 0 && done->code == 130) interrupted = ReplyBeforeInterrupt(full, req.chat);
    if (!done->Success() && !interrupted) {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      // A prompt longer than the context holds is refused before anything
      // is generated, in one line of the log.
      if (std::string line = EngineErrorLine(log); line.find(kPromptTooLong) != std::string::npos) {
        return base::Unexpected(
            base::Error(fmt::format("llama-cli failed: {}\n{}", line, Tail(log, 20)),
                        base::Code::kInvalid, std::string(kReasonContextExceeded)));
      }
      return base::Errorf("llama-cli failed: {}\n{}", done->Text(), Tail(log, 20));
    }
    // Some failures (a sampler that cannot start, for one) end with status 0
    // and only an error line in the log: they are failures all the same.
    if (std::string line = EngineErrorLine(log); !line.empty()) {
      return base::Errorf("llama-cli failed: {}\n{}", line, Tail(log, 20));
    }
    if (interrupted) {
      answer = *interrupted;
      break;
    }
    // The run ended by itself: at the end of its input (when that was
    // closed early), or with its context full, say.
    if (auto before = ReplyBeforeEndOfInput(full, req.chat)) {
      answer = *before;
      break;
    }
    if (ReplyEnded(full, log)) {
      answer = full;
      break;
    }
    if (streamed || attempt == kOneShotAttempts) {
      return base::Errorf("llama-cli failed: it exited before the end of its output\n{}",
                          Tail(log, 20));
    }
  }
  if (req.stream) {
    // What was held back, up to the end of the reply: the held-back part
    // is longer than anything that follows a reply.
    size_t sent = std::min(full.size() - pending.size(), answer.size());
    std::string last = TrimRightWS(answer.substr(sent));
    if (std::string_view(last).ends_with(kEndOfText)) {
      last.resize(last.size() - kEndOfText.size());
      last = TrimRightWS(last);
    }
    if (!last.empty()) req.stream(last);
  }

  Result r;
  r.text = CleanGenerated(answer);
  r.backend = "llama.cpp";
  r.device = req.device;
  r.wall_time = std::chrono::duration_cast<base::Duration>(wall);
  ParseLlamaStats(log, &r);
  return r;
}

}  // namespace kelto::engine
