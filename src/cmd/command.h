#pragma once

// The command tree. Every command is a row of a table: its use line, help
// texts, argument rule, flags, handler and whether it turns interrupt and
// terminate signals into cancelling its work. A `Tree` built from the rows
// parses a command line with CLI11 and gives every command the same
// behaviour: argument-count checks with fixed messages, unknown flags and
// commands reported as errors (never with usage text), groups that print
// their help when run bare, and one help layout.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_fwd.h"

namespace CLI {
class App;
}
namespace kelto::platform {
class CancelOnSignals;
}

namespace kelto::cmd {

// How many positional arguments a command accepts.
struct Args {
  enum class Kind { kAny, kNone, kExact, kMax, kMin, kRange };
  Kind kind = Kind::kAny;
  int n = 0;
  int m = 0;

  static constexpr Args Any() { return {Kind::kAny}; }
  // Any word is "unknown command %q for %q".
  static constexpr Args None() { return {Kind::kNone}; }
  static constexpr Args Exact(int n) { return {Kind::kExact, n}; }
  static constexpr Args Max(int n) { return {Kind::kMax, n}; }
  static constexpr Args Min(int n) { return {Kind::kMin, n}; }
  static constexpr Args Range(int lo, int hi) { return {Kind::kRange, lo, hi}; }
};

enum class FlagKind {
  kBool,     // --json, --json=false
  kString,   // --device NAME
  kInt,      // --limit 20
  kStrings,  // --dir A --dir B: every value, in order
  kPercent,  // --fail-under 79.5: a number from 0 to 100
  kBare,     // --compare (takes `value`) or --compare=ID; empty when absent
};

// One row of a command's flag table, as help, completion and the parser read
// it. Handlers read values through the typed flags below, which rows are
// made from.
struct Flag {
  std::string_view names;  // "--json", "-o,--output"
  FlagKind kind;
  std::string_view help;
  // The value before parsing, for kString, kInt and kPercent; the value of
  // the bare flag for kBare.
  std::string_view value = {};
  bool hidden = false;  // accepted, but left out of the help
  // Refused when not given: "required flag(s) \"a\", \"b\" not set", after
  // the argument count is checked and before the handler runs.
  bool required = false;
};

// The type a handler reads for each kind of flag.
template <FlagKind K>
struct FlagValue;
template <>
struct FlagValue<FlagKind::kBool> {
  using Type = bool;
};
template <>
struct FlagValue<FlagKind::kString> {
  using Type = std::string;
};
template <>
struct FlagValue<FlagKind::kInt> {
  using Type = int64_t;
};
template <>
struct FlagValue<FlagKind::kStrings> {
  using Type = std::vector<std::string>;
};
template <>
struct FlagValue<FlagKind::kPercent> {
  using Type = double;
};
template <>
struct FlagValue<FlagKind::kBare> {
  using Type = std::string;
};

// A flag whose type is part of its declaration: one constant is both a row
// of the command's table and the handle its handler reads the value with
// (Invocation::Get), so a flag cannot be read as another type than it was
// declared with.
//
//   constexpr IntFlag kLimitFlag{"--limit", "show at most this many", "50"};
//   constexpr Flag kListFlags[] = {kLimitFlag, JsonFlag()};
//   int64_t limit = inv.Get(kLimitFlag);
template <FlagKind K>
struct TypedFlag {
  using Value = typename FlagValue<K>::Type;

  // The fields of Flag but its kind.
  std::string_view names;
  std::string_view help;
  std::string_view value = {};
  bool hidden = false;
  bool required = false;

  constexpr operator Flag() const { return {names, K, help, value, hidden, required}; }
};
using BoolFlag = TypedFlag<FlagKind::kBool>;
using StringFlag = TypedFlag<FlagKind::kString>;
using IntFlag = TypedFlag<FlagKind::kInt>;
using StringsFlag = TypedFlag<FlagKind::kStrings>;
using PercentFlag = TypedFlag<FlagKind::kPercent>;
using BareFlag = TypedFlag<FlagKind::kBare>;

// The flag of every command that can print JSON; read with Invocation::Json.
inline constexpr BoolFlag JsonFlag(std::string_view help = "emit JSON") { return {"--json", help}; }
// The flags of a command whose only flag is --json.
inline constexpr Flag kJsonOnlyFlags[] = {JsonFlag()};

// The program's name, as its messages and help spell it.
inline constexpr std::string_view kCommandWord = "kelto";

class Invocation;
// A returned error ends the process with "kelto: <error>" and status 1.
using Handler = base::Status (*)(Invocation& inv);

enum class Signals {
  kDefault,  // the process's own handling: an interrupt ends it at once
  kCancel,   // interrupt and terminate cancel the invocation's context; the
             // handler cleans up and returns, and the command exits 1. A
             // second signal, or a terminate signal the handler outlasts by
             // the grace, ends the process at once: status 1, temporary
             // files and folders removed (platform::CancelOnSignals)
  kStop,     // as kCancel, but a signal is how the command is meant to end:
             // it exits with its handler's own status, and the grace follows
             // an interrupt too
};

struct Command {
  std::string_view use;      // "inspect <ref>": the first word is the name
  std::string_view aliases;  // "ls", or several separated by spaces
  std::string_view short_help;
  std::string_view long_help;
  std::string_view example;  // shown under "Examples:" in the help, as written
  Args args = Args::Any();
  std::span<const Flag> flags = {};
  // Flags the command declares for itself and every command below it: each
  // is accepted on any of them, before or after the child's name, and holds
  // one value for the whole command line. Help lists them under "Flags:"
  // here and under "Global Flags:" below.
  std::span<const Flag> persistent_flags = {};
  Handler run = nullptr;  // none: a group, whose bare run prints its help
  std::span<const Command> children = {};
  Signals signals = Signals::kDefault;
  bool hidden = false;
  // Called as soon as a command line is known to be for this command,
  // before its flags are parsed, with the words after its name. It gives
  // work that the handler will likely need and that may overlap the
  // parsing (loading a library), or none; the work runs on the thread of
  // the command's signal watch before it watches. It prints, fails and
  // changes nothing; the handler decides again on the parsed flags.
  std::function<void()> (*prepare)(std::span<const std::string> words) = nullptr;

  std::string_view Name() const { return use.substr(0, use.find(' ')); }
  bool IsGroup() const { return run == nullptr; }
  // Whether `word` is the name or an alias.
  bool Answers(std::string_view word) const;
};

class Tree;

// One run of a command's handler: its context, its words, its flag values
// and where its output goes.
class Invocation {
 public:
  // Ended by SIGINT or SIGTERM when the command declares Signals::kCancel;
  // otherwise never.
  const base::Context& ctx() const { return ctx_; }
  // The positional words.
  const std::vector<std::string>& args() const { return args_; }
  const std::string& arg(size_t i) const { return args_.at(i); }
  // The argument at `i`, or "" when fewer were given.
  std::string ArgOr(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The value of a flag, as the type it was declared with: the row of the
  // command's own flags, then of the persistent flags of the command and the
  // groups above it, with the flag's long name and kind. Reading a flag
  // that none of them declares is a programming error and aborts, as is
  // one declared under the same name with another kind.
  template <FlagKind K>
  const typename TypedFlag<K>::Value& Get(const TypedFlag<K>& flag) const {
    return ValueOf<typename TypedFlag<K>::Value>(flag);
  }
  bool Json() const { return Get(JsonFlag()); }
  // Whether the flag was given on the command line (not just defaulted).
  template <FlagKind K>
  bool Given(const TypedFlag<K>& flag) const {
    return Given(Flag(flag));
  }

  base::Sink& out() const { return out_; }
  base::Sink& err() const { return err_; }
  // Writes to the output; fails with the write's real cause ("write
  // standard output: no space left on device").
  base::Status Write(std::string_view text) const;
  // One JSON document on the output (see PrintJSON in output.h).
  base::Status PrintJSON(const base::Json& value) const;
  // A listing as JSON: the literal null when `items` is empty, else an
  // array of to_json(item).
  template <typename T, typename F>
  base::Status PrintJSONList(const std::vector<T>& items, F to_json) const {
    return PrintJSONList(items.size(), [&](size_t i) { return to_json(items[i]); });
  }
  // The same for `n` items made by item(i).
  base::Status PrintJSONList(size_t n, const std::function<base::Json(size_t)>& item) const;
  // Text kelto did not write (a model's answer, a unit's output, a passage
  // of a document) as it may reach the output: by base::TerminalText's
  // rule when the output is a terminal, unchanged otherwise.
  std::string Shown(std::string_view text) const;
  bool OutIsTerminal() const { return out_terminal_; }
  // One line to the error stream, by base::TerminalText's rule when that is
  // a terminal; write errors are ignored.
  void Log(std::string_view line) const;

  // The whole tree, for commands that describe it (help, completion).
  const Tree& tree() const { return tree_; }

 private:
  friend class Tree;
  struct Values;
  Invocation(const base::Context& ctx, std::vector<std::string> args,
             std::vector<const Values*> values, base::Sink& out, base::Sink& err, const Tree& tree,
             bool out_terminal, bool err_terminal)
      : ctx_(ctx),
        args_(std::move(args)),
        values_(std::move(values)),
        out_(out),
        err_(err),
        tree_(tree),
        out_terminal_(out_terminal),
        err_terminal_(err_terminal) {}
  struct Slot;
  // The slot of the row with the long name and kind of `flag`; aborts when
  // there is none.
  const Slot& Find(const Flag& flag) const;
  bool Given(const Flag& flag) const;
  template <typename T>
  const T& ValueOf(const Flag& flag) const;

  const base::Context& ctx_;
  std::vector<std::string> args_;
  // The command's own values, then the persistent ones from it upwards.
  std::vector<const Values*> values_;
  base::Sink& out_;
  base::Sink& err_;
  const Tree& tree_;
  bool out_terminal_;
  bool err_terminal_;
};

// The command tree: the root's own row and the rows of its children in
// order. The tree owns the CLI11 commands it builds and everything CLI11
// does not keep.
class Tree {
 public:
  // `version` is the text after "kelto version ".
  Tree(const Command& root, std::span<const Command* const> children, std::string version);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Builds the CLI11 commands for the children named by `only` (all when
  // null). Help and completion need none built: they read the rows. With
  // `only`, `after` holds the words after its name: a group's children are
  // then built only on the way they name, where they name one.
  void Build(const Command* only = nullptr, std::span<const std::string> after = {});

  // Starts the signal watch that `cmd` asks for now, rather than when it
  // runs, with `first` (its prepare step's work) run on the watch's thread
  // before it watches: one thread, since a thread started while another
  // loads a library waits for the load, and every thread makes the load
  // slower. When Execute runs `cmd`, it runs under this watch and its
  // context. For a command that asks for no watch, `first` gets a thread
  // of its own.
  void WatchSignalsFor(const Command& cmd, std::function<void()> first = {});

  // Parses and runs a command line; prints the one error line to `err`;
  // gives the exit status.
  int Execute(const std::vector<std::string>& args);
  int Execute(const std::vector<std::string>& args, base::Sink& out, base::Sink& err);

  const Command& root() const { return root_; }
  // Every child of the root, built or not, in order; the completion and
  // help commands last.
  const std::vector<const Command*>& children() const { return all_; }
  // The rows below `c` (the root's children for the root).
  std::vector<const Command*> ChildrenOf(const Command* c) const;
  // The rows on the way to a command, root first; empty when `c` is not in
  // the tree.
  std::vector<const Command*> PathTo(const Command* c) const;
  // "kelto session list".
  std::string CommandPath(const Command* c) const;
  // The help text of a command, as `--help` prints it.
  std::string HelpText(const Command* c) const;

 private:
  struct Node;
  // The root's node, made on first use: the CLI11 commands are built only
  // once a command's prepare step and signal watch have started.
  Node& RootNode();
  // Adds `cmd` and below it the child that `words` (the words after its
  // name) name, or every child when `narrow` is false or they name none.
  Node& Add(Node* parent, const Command& cmd, std::span<const std::string> words = {},
            bool narrow = false);
  Node* NodeOf(const CLI::App* app);
  void Run(Node& node);
  // Execute, saying whether `out` and `err` are terminals.
  int Execute(const std::vector<std::string>& args, base::Sink& out, base::Sink& err,
              bool out_terminal, bool err_terminal);
  base::Status Invoke(const Command& cmd, std::vector<std::string> words,
                      std::vector<const Invocation::Values*> values);

  const Command& root_;
  std::vector<const Command*> all_;
  std::string version_;
  std::deque<Node> nodes_;
  // Words after "--": positional for whichever command runs.
  std::vector<std::string> trailing_;
  base::Sink* out_ = nullptr;
  base::Sink* err_ = nullptr;
  // Whether standard output and error are terminals (never for the sinks
  // a caller hands Execute).
  bool out_terminal_ = false;
  bool err_terminal_ = false;
  // The watch WatchSignalsFor started, the command it is for and the
  // context it cancels.
  const Command* watched_ = nullptr;
  base::ContextPtr watched_ctx_;
  std::unique_ptr<platform::CancelOnSignals> watch_;
};

// The help command the tree adds beside the root's children.
extern const Command kHelpCmd;

// Ends the process with `code` after flushing output and removing the
// temporary files and folders still held: for commands whose status is a
// child's.
[[noreturn]] void ExitWith(int code);

}  // namespace kelto::cmd
