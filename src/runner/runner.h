#pragma once

// Script units: a unit whose entrypoint is a script runs it as a child
// process that gets the prompt and the model's location and prints the
// answer. Also the environment every piece of unit code started as a child
// gets, and the argument list of the confinement command that starts unit
// code confined.
//
// The child contract of a script unit: exactly this environment, in this
// order (a later entry of one name wins): PATH (ours), HOME (the unit
// folder), KELTO_UNIT (name:version), KELTO_PROMPT, KELTO_MODEL_PATH,
// KELTO_DEVICE, KELTO_MAX_TOKENS, KELTO_SANDBOXED ("true" or "false"), LANG
// (ours, only when set), then the injected entries. Working folder: the unit
// folder. Standard input: the prompt. Standard output and error: one stream,
// in the order written, passed on as it comes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/outcome.h"
#include "manifest/manifest.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace kelto::runner {

// What Run is given besides the context and the manifest.
struct ScriptOptions {
  std::string dir;         // the unit folder: the script's home and working folder
  std::string model_path;  // the unit's model file; may be empty
  std::string prompt;
  std::string device;  // handed to the script; may be empty
  int64_t max_tokens = 0;
  bool no_sandbox = false;         // run the script directly instead of confined
  std::string home;                // the user's real home, for the confined form
  std::string self_exe;            // this program's executable, for the confined form
  std::vector<std::string> env;    // injected "NAME=value" entries (configuration, secrets)
  std::vector<std::string> files;  // injected secret files, readable in the confined form
  // kelto's own home, which the storage grant leaves out, and where the
  // containment of the code is recorded (so the next command ends it
  // should this process be killed)
  std::string kelto_home;
  // Receives the script's output piece by piece as it arrives, also while
  // it is being stopped; a failed write stops the script and is Run's
  // error. None: only the end of the output is kept (Result::output).
  base::Sink* output = nullptr;
};

// How long the output of a script that has ended is still read while
// processes it left hold it open (they are then ended with the run).
inline constexpr std::chrono::milliseconds kLeftoverOutput{500};

// How much of the end of a script's output Result::output keeps.
inline constexpr size_t kOutputTail = 64 << 10;

// How a script run went.
struct Result {
  // The end of standard output and error, interleaved as written: at most
  // kOutputTail bytes (the rest went only to ScriptOptions::output).
  std::string output;
  int exit_code = 0;  // 0, the exit status, or -1 when it ended without one
  base::Duration duration{0};
};

// Runs the unit's entrypoint script to its end, in a containment of its
// own (platform/containment.h): whatever the script started ends with the
// run, on every way out. When `ctx` ends first, the script is killed; what
// it printed until then has been passed on and is kept. A script that
// reached the containment's process limit fails the run with "script
// exited N: ...", or "the unit's code reached kelto's limit of N processes"
// when it exited 0, followed by that line. The result comes back also with an error once the
// script ran (the context's error when it was stopped): "script exited
// N: <last 20 lines>" (or "script exited N: (no output) command: <command>").
// Before it runs: "unit <ref> has entrypoint.type=script but no
// entrypoint.script", "entrypoint.script \"...\" escapes the unit
// directory", "entrypoint script not found: <cause>", an interpreter's
// error, or "refusing to run script unit unsandboxed: <reason>\npass
// --no-sandbox to override, only for units you trust".
base::Outcome<Result> Run(const base::Context& ctx, const manifest::Manifest& m,
                          const ScriptOptions& options);

// Checks a model file a script unit is handed: "model <path> is not a
// regular file", or "model <path> is not a GGUF or ONNX file" unless its
// name ends in ".onnx" (any case) or it starts with "GGUF".
base::Status CheckModelFile(const std::string& path);

// The command that runs a script, by its extension: node or bun for .js and
// .mjs, python3 or python for .py, bash or sh for .sh; otherwise the script
// itself when it is executable.
base::Result<std::vector<std::string>> InterpreterFor(const std::string& path);

// The full path of the first of `names` found on PATH, or "none of a, b
// found in PATH".
base::Result<std::string> LookAny(const std::vector<std::string>& names);

// The last `n` lines of `text`, without its final line feeds.
std::string TrimTail(std::string_view text, int n);

// Entries in order, a later entry of one name replacing the value of an
// earlier one in its place.
std::vector<std::string> MergeEnv(const std::vector<std::string>& entries);

// The command line that starts `command` confined: `self_exe`,
// "__sandbox-exec", "--workdir" and the folder, "--home" and the home,
// "--network=true|false", "--storage=true|false", "--workdir-read-only" when
// the folder is granted for reading only, "--read" and a path for each
// readable path, "--write" and a path for each writable one, "--keep-out"
// and a path for each folder the storage grant leaves out, "--fixed" and a
// path for each fixed file, "--path=" and the PATH, "--temp-root=" and the
// temporary folder (the grants' own, else this process's: the command's
// environment is the unit's, so it never decides a grant), "--env-fd=3"
// (the command's environment comes as data, see Confine), "--", then the
// command.
std::vector<std::string> SandboxCommand(const std::string& self_exe,
                                        const platform::SandboxPolicy& grants,
                                        const std::vector<std::string>& command);

// The environment of the confinement command: this process's own, without
// the loader's variables (platform::IsLoaderVariable). Nothing of a unit's
// reaches it.
std::vector<std::string> HelperEnvironment();

// Makes `opts`, which starts a command (opts.argv in the environment
// opts.env, else ours), start it confined to `grants` through `self_exe`'s
// __sandbox-exec (SandboxCommand). That process, this program not yet
// confined, gets HelperEnvironment; the command's environment travels to it
// as data (SpawnOptions::data: entries each ended by a NUL byte, cut at a
// NUL byte of their own as an exec would) and is set only by the exec that
// starts the command, once confined, so nothing it names (a library to
// preload, say) runs in this program. Fails as Spawn would for an entry too
// long to hand on (platform::CheckExecEnvironment).
base::Status Confine(platform::SpawnOptions& opts, const std::string& self_exe,
                     const platform::SandboxPolicy& grants);

// The files of the unit folder `dir` that unit code may read but never
// change (SandboxPolicy::fixed): its manifest, and the programs of the
// manifest inside the folder whose "#!" line decides a grant (the entry
// script, each script tool's first command word, each exec MCP server's
// "./" program).
std::vector<std::string> FixedFiles(const manifest::Manifest& m, const std::string& dir);

}  // namespace kelto::runner
