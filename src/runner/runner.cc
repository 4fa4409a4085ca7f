/*
 * Runs a unit's entrypoint script as a child process, and builds what that needs: the child's
 * merged environment, an interpreter command chosen from the script's extension, and, unless the
 * sandbox is off, the argument list and environment data that start the command through this
 * program's __sandbox-exec helper. Run checks the script path and picks its command. When
 * sandboxed, Confine rewrites the spawn options. Run then starts the child inside a containment,
 * feeds it the prompt on standard input, and tees its output to the caller's sink and a bounded
 * tail. The containment ends right after the child returns, and the exit status, process-limit
 * hits and output tail are folded into the returned Outcome.
 */
#include "runner/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "layout/layout.h"
#include "platform/containment.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace kelto::runner {
namespace {

// The script unit's environment (see the header).
std::vector<std::string> ScriptEnv(const manifest::Manifest& m, const ScriptOptions& o,
                                   bool sandboxed) {
  // The fixed entries come first, so MergeEnv lets the injected o.env entries, appended last,
  // replace any of them in place. For example, an injected HOME=/x overwrites the HOME slot
  // instead of adding a second HOME.
  std::vector<std::string> env = {
      "PATH=" + base::Getenv("PATH"),
      "HOME=" + o.dir,
      "KELTO_UNIT=" + m.Ref(),
      "KELTO_PROMPT=" + o.prompt,
      "KELTO_MODEL_PATH=" + o.model_path,
      "KELTO_DEVICE=" + o.device,
      "KELTO_MAX_TOKENS=" + std::to_string(o.max_tokens),
      std::string("KELTO_SANDBOXED=") + (sandboxed ? "true" : "false"),
  };
  // LANG is copied only when it is set here; an unset LANG adds no entry rather than an empty
  // "LANG=".
  if (const char* lang = std::getenv("LANG")) env.push_back(std::string("LANG=") + lang);
  env.insert(env.end(), o.env.begin(), o.env.end());
  return MergeEnv(env);
}

}  // namespace

// Keeps the first position of each name and its last value, with `at` mapping a name to its index
// in `out`. For example, {"A=1","B=2","A=3"} yields {"A=3","B=2"}. An entry without '=' uses the
// whole string as its name, because find returns npos and substr then takes everything.
std::vector<std::string> MergeEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  for (const auto& e : entries) {
    std::string name = e.substr(0, e.find('='));
    // emplace leaves an existing mapping untouched, so `fresh` is false for a repeated name and
    // it->second still points at that name's first slot.
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

std::vector<std::string> SandboxCommand(const std::string& self_exe,
                                        const platform::SandboxPolicy& grants,
                                        const std::vector<std::string>& command) {
  // The first eight arguments are always present. The boolean grants are spelled out as =true or
  // =false rather than left out.
  std::vector<std::string> argv = {self_exe,
                                   "__sandbox-exec",
                                   "--workdir",
                                   grants.workdir,
                                   "--home",
                                   grants.home,
                                   grants.network ? "--network=true" : "--network=false",
                                   grants.storage ? "--storage=true" : "--storage=false"};
  // The read-only workdir is a bare flag, added only when the grant sets it.
  if (grants.workdir_read_only) argv.push_back("--workdir-read-only");
  // Each path gets its own flag-and-value pair, so two read paths become "--read a --read b".
  // Empty lists add nothing.
  for (const auto& p : grants.read) {
    argv.push_back("--read");
    argv.push_back(p);
  }
  for (const auto& p : grants.write) {
    argv.push_back("--write");
    argv.push_back(p);
  }
  for (const auto& p : grants.keep_out) {
    argv.push_back("--keep-out");
    argv.push_back(p);
  }
  for (const auto& p : grants.fixed) {
    argv.push_back("--fixed");
    argv.push_back(p);
  }
  // kelto's own PATH and temporary folder decide the grants, never the
  // command's environment, which a unit's configuration can set.
  argv.push_back("--path=" + (grants.path.empty() ? base::Getenv("PATH") : grants.path));
  // Same rule as --path: the grant's own temporary root when set, else this process's.
  argv.push_back("--temp-root=" + (grants.temp_root.empty() ? base::TempRoot() : grants.temp_root));
  // The command's environment travels neither in argv nor in the helper's own environment. Confine
  // writes it as data on this descriptor, and the flag names that descriptor.
  argv.push_back("--env-fd=" + std::to_string(platform::kDataFd));
  // "--" ends the helper's own options, so a command word that begins with "-" is not read as one
  // of them.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Starts from this process's environment and drops each entry whose name (the text before the
// first '=') is a loader variable. Nothing is added.
std::vector<std::string> HelperEnvironment() {
  std::vector<std::string> env = base::Environ();
  std::erase_if(env, [](const std::string& e) {
    return platform::IsLoaderVariable(std::string_view(e).substr(0, e.find('=')));
  });
  return env;
}

base::Status Confine(platform::SpawnOptions& opts, const std::string& self_exe,
                     const platform::SandboxPolicy& grants) {
  // The command's environment is opts.env, or this process's when that is unset. It is checked
  // before opts changes, so a failure leaves opts untouched.
  const std::vector<std::string> env = opts.env ? *opts.env : base::Environ();
  KELTO_TRY(platform::CheckExecEnvironment(opts.argv.empty() ? "" : opts.argv[0], env));
  std::string data;
  // Entries are serialized as NUL-terminated strings. Appending c_str() stops at an entry's first
  // NUL byte, so an entry holding "A=x", NUL, "y" travels as "A=x".
  for (const std::string& e : env) {
    data.append(e.c_str());
    data.push_back('\0');
  }
  opts.data = std::move(data);
  // Order matters: data is built from the original environment first, then argv is wrapped, and
  // only then is env replaced with the helper's own.
  opts.argv = SandboxCommand(self_exe, grants, opts.argv);
  opts.env = HelperEnvironment();
  return {};
}

// Starts with the manifest file and adds only relative paths that resolve inside the cleaned unit
// folder. Empty paths, absolute paths and the folder itself are skipped.
std::vector<std::string> FixedFiles(const manifest::Manifest& m, const std::string& dir) {
  const std::string root = base::CleanPath(dir);
  std::vector<std::string> out = {base::JoinPath(root, manifest::kFileName)};
  auto add = [&](std::string_view rel) {
    if (rel.empty() || base::IsAbsPath(rel)) return;
    std::string path = base::JoinPath(root, rel);
    // path != root drops entries such as "." that join back to the folder itself.
    if (base::PathWithin(path, root) && path != root) out.push_back(std::move(path));
  };
  if (m.entrypoint.type == "script") add(m.entrypoint.script);
  for (const manifest::Tool& t : m.tools)
    if (!t.exec.command.empty()) add(t.exec.command.front());
  for (const auto& [name, server] : m.mcp_servers) {
    std::vector<std::string> command(server.command.begin(), server.command.end());
    // A server without an explicit command falls back to the whitespace-split words after the
    // five-character "exec:" prefix. For example, "exec:./srv --x" gives {"./srv","--x"}.
    if (command.empty() && server.source.starts_with("exec:"))
      command = base::Fields(std::string_view(server.source).substr(5));
    // Unlike a tool's first word, a server's program is considered only when written as "./" or
    // "../"; a bare name is never added.
    if (!command.empty() && (command[0].starts_with("./") || command[0].starts_with("../")))
      add(command[0]);
  }
  return out;
}

// Tries the names in order and returns the first LookPath hit, so the order of `names` is the
// preference. The error lists every name tried and carries kNotFound.
base::Result<std::string> LookAny(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto found = platform::LookPath(name)) return *found;
  }
  return base::Fail(fmt::format("none of {} found in PATH", base::Join(names, ", ")),
                    base::Code::kNotFound);
}

// Final line feeds are stripped first, so a trailing newline does not count as an empty last line.
// For example, "a\nb\nc\n" with n=2 gives "b\nc". A negative n keeps nothing, and an n at or above
// the line count keeps every line.
std::string TrimTail(std::string_view text, int n) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines = base::Split(text, "\n");
  size_t keep = n < 0 ? 0 : static_cast<size_t>(n);
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(keep));
  return base::Join(lines, "\n");
}

base::Result<std::vector<std::string>> InterpreterFor(const std::string& path) {
  // The extension comes from the base name and is lower-cased, so "RUN.PY" also selects python.
  std::string ext = base::ToLower(base::ExtPath(base::BasePath(path)));
  if (ext == ".js" || ext == ".mjs") {
    auto prog = LookAny({"node", "bun"});
    if (!prog) return base::Wrap(prog.error(), "node is required to run this unit");
    return std::vector<std::string>{*prog, path};
  }
  if (ext == ".py") {
    auto prog = LookAny({"python3", "python"});
    if (!prog) return base::Wrap(prog.error(), "python is required to run this unit");
    return std::vector<std::string>{*prog, path};
  }
  if (ext == ".sh") {
    // Unlike the node and python branches, a missing shell returns LookAny's error unwrapped.
    KELTO_TRY_ASSIGN(std::string prog, LookAny({"bash", "sh"}));
    return std::vector<std::string>{prog, path};
  }
  // With no known extension, the script runs as itself when any execute bit (owner, group or
  // other) is set. A stat failure is returned as it is.
  KELTO_TRY_ASSIGN(base::FileInfo info, base::Stat(path));
  if ((info.mode & 0111) != 0) return std::vector<std::string>{path};
  return base::Errorf("don't know how to run {}: unknown extension and not executable",
                      base::Quote(base::BasePath(path)));
}

// A name ending in .onnx (any case) is accepted on its name alone. Any other file must begin with
// the four bytes "GGUF"; a file shorter than four bytes fails like one with the wrong bytes.
base::Status CheckModelFile(const std::string& path) {
  KELTO_TRY_ASSIGN(base::FileInfo info, base::Stat(path));
  if (!info.IsRegular()) return base::Errorf("model {} is not a regular file", path);
  if (base::ToLower(base::ExtPath(path)) == ".onnx") return {};
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::OpenRegular(path));
  char magic[4];
  KELTO_TRY_ASSIGN(size_t n, base::ReadFull(file, magic, sizeof magic));
  if (n < sizeof magic || std::string_view(magic, n) != "GGUF")
    return base::Errorf("model {} is not a GGUF or ONNX file", path);
  return {};
}

base::Outcome<Result> Run(const base::Context& ctx, const manifest::Manifest& m,
                          const ScriptOptions& o) {
  Result result;
  // Every error path goes through fail, which returns the partly filled result with the error, so
  // the output and duration gathered so far still reach the caller.
  auto fail = [&](base::Error e) { return base::Outcome<Result>(std::move(result), std::move(e)); };
  const std::string& script = m.entrypoint.script;
  if (script.empty()) {
    return fail(base::Error(
        fmt::format("unit {} has entrypoint.type=script but no entrypoint.script", m.Ref())));
  }
  std::string path = base::JoinPath(o.dir, script);
  // Both sides are cleaned and "/" is appended to the folder. So a script resolving to the folder
  // itself, outside it, or into a sibling whose name merely starts with the folder's name is
  // refused.
  if (!base::CleanPath(path).starts_with(base::CleanPath(o.dir) + "/")) {
    return fail(base::Error(
        fmt::format("entrypoint.script {} escapes the unit directory", base::Quote(script))));
  }
  if (auto st = base::Stat(path); !st) {
    return fail(base::Wrapped(st.error(), "entrypoint script not found"));
  }
  // The command is chosen from the unconfined path, before any sandbox wrapping. For a script
  // without a known extension, this stats the file for its execute bits.
  auto command = InterpreterFor(path);
  if (!command) return fail(command.error());

  // Everything the script starts ends with the run.
  platform::Containment contained = platform::Containment::Open(
      platform::kUnitProcessLimit, platform::Containment::Use::kBest,
      o.kelto_home.empty() ? "" : layout::Home{o.kelto_home}.ContainmentsDir());
  platform::SpawnOptions opts;
  opts.argv = *command;
  // KELTO_SANDBOXED is computed from the same flag that decides below whether Confine runs.
  opts.env = ScriptEnv(m, o, !o.no_sandbox);
  if (!o.no_sandbox) {
    // The unit folder is the working folder. Network and storage are granted only when the
    // manifest declares them. The injected secret files are readable, and the manifest and its
    // programs are fixed.
    platform::SandboxPolicy grants{.workdir = o.dir,
                                   .home = o.home,
                                   .network = m.Declares("network"),
                                   .storage = m.Declares("storage"),
                                   .read = o.files,
                                   .keep_out = {},
                                   .fixed = FixedFiles(m, o.dir)};
    if (!o.kelto_home.empty()) grants.keep_out.push_back(o.kelto_home);
    // SandboxRefusal returns an empty string when the probed sandbox allows these grants. Any
    // other text is the reason, and the run stops instead of starting the script unconfined.
    if (std::string why = platform::SandboxRefusal(platform::ProbeSandbox(), grants);
        !why.empty()) {
      return fail(base::Error(fmt::format(
          "refusing to run script unit unsandboxed: {}\npass --no-sandbox to override, only for "
          "units you trust",
          why)));
    }
    if (o.self_exe.empty()) {
      return fail(base::Error("entrypoint: internal error: sandbox helper path not set"));
    }
    // Confine rewrites opts.argv and opts.env in place, so the command and environment set above
    // become the helper's command line and data.
    if (auto confined = Confine(opts, o.self_exe, grants); !confined) return fail(confined.error());
  }
  opts.dir = o.dir;
  opts.in = platform::Stdio::kPipe;
  opts.out = platform::Stdio::kPipe;
  opts.err_to_out = true;
  // Prepare is called last, after every other spawn option is set.
  contained.Prepare(opts);

  const auto start = std::chrono::steady_clock::now();
  // The output passes on as it comes, and its last kOutputTail bytes are
  // kept. A failed write of it stops the script and is the run's error.
  base::TailSink kept(kOutputTail);
  // Records the sink's failure so it can be told apart from an error of the run itself.
  std::optional<base::Error> write_error;
  base::FunctionSink pass([&](std::string_view piece) -> base::Status {
    if (o.output == nullptr) return {};
    auto written = o.output->Write(piece);
    if (!written) write_error = written.error();
    return written;
  });
  base::TeeSink out(kept, pass);
  // Once the script has ended, what it left running may hold its output
  // open only briefly: the run is over.
  platform::StopPolicy stop{.after_exit = kLeftoverOutput};
  auto ran = platform::Run(ctx, opts, {.input = o.prompt, .out = &out, .stop = stop});
  // End runs as soon as platform::Run returns, whatever its outcome, before duration and output
  // are recorded.
  contained.End();
  result.duration =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  result.output = kept.Text();
  // This is checked before `ran`, so a failed output write is the error returned even when the run
  // also failed.
  if (write_error) return fail(*write_error);
  if (!ran) return fail(ran.error());
  std::string limited;
  if (contained.LimitReached()) {
    limited =
        fmt::format("the unit's code reached kelto's limit of {} processes", contained.limit());
  }
  // A zero exit still fails when the process limit was reached, and the message is then the limit
  // line alone.
  if (ran->Success()) {
    if (limited.empty()) return result;
    return fail(base::Error(limited));
  }

  // A child ended by a signal has no exit status and reports -1. On success, exit_code stays 0.
  result.exit_code = ran->signal != 0 ? -1 : ran->code;
  // The message quotes the last 20 lines of the kept tail. When those are blank, the command line
  // is shown instead, so the error still says what ran.
  std::string tail = TrimTail(result.output, 20);
  if (base::TrimSpace(tail).empty()) {
    tail = "(no output) command: " + base::Join(*command, " ");
  }
  std::string message = fmt::format("script exited {}: {}", result.exit_code, tail);
  if (!limited.empty()) message += "\n" + limited;
  return fail(base::Error(message));
}

}  // namespace kelto::runner
