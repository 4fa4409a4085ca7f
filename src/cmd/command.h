#pragma once

// A thin layer over CLI11 that gives every command the same behaviour:
// argument-count checks with fixed messages, unknown flags and commands
// reported as errors (never with usage text), groups that print their help
// when run bare, and one help layout.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace kelto::cmd {

// How many positional arguments a command accepts.
struct Args {
  enum class Kind { kAny, kNone, kExact, kMax, kMin, kRange };
  Kind kind = Kind::kAny;
  int n = 0;
  int m = 0;

  static Args Any() { return {Kind::kAny}; }
  // Any word is "unknown command %q for %q".
  static Args None() { return {Kind::kNone}; }
  static Args Exact(int n) { return {Kind::kExact, n}; }
  static Args Max(int n) { return {Kind::kMax, n}; }
  static Args Min(int n) { return {Kind::kMin, n}; }
  static Args Range(int lo, int hi) { return {Kind::kRange, lo, hi}; }
};

struct Spec {
  std::string use;  // "inspect <ref>": the first word is the command's name
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  Args args = Args::Any();
  bool hidden = false;
};

// The handler gets the positional arguments; a returned error ends the
// process with "kelto: <error>" and status 1.
using Handler = std::function<base::Status(const std::vector<std::string>& args)>;

// Adds a child to `parent`. Without a handler the child is a group: run bare
// it prints its help; an unknown word fails with "unknown command %q for %q".
// Flags are added to the returned app with CLI11's own calls.
CLI::App* AddCommand(CLI::App* parent, const Spec& spec, Handler handler = nullptr);

// The root command: help and version only.
std::unique_ptr<CLI::App> NewRoot(const Spec& spec, const std::string& version);

// Parses and runs; prints the one error line; returns the exit status.
int Execute(CLI::App& root, const std::vector<std::string>& args);

// "kelto session list": the command's path of names.
std::string CommandPath(const CLI::App* app);

// The help text of a command, as `--help` prints it.
std::string HelpText(const CLI::App* app);

// Ends the process with `code` after flushing output: for commands whose
// status is a child's.
[[noreturn]] void ExitWith(int code);

}  // namespace kelto::cmd
