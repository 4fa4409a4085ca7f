#include "cmd/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/json.h"
#include "base/number.h"
#include "base/strings.h"
#include "base/terminal.h"
#include "cmd/completion.h"
#include "cmd/output.h"
#include "platform/limits.h"
#include "platform/signals.h"

namespace kelto::cmd {
namespace {

// Set once a write to standard output found no one reading it any more
// (`kelto ... | head`, base::IsOutputClosed): the command stops on that
// write's error, and the process then ends quietly by SIGPIPE.
std::atomic<bool> g_output_closed{false};

// Standard output, noting when its reader has gone, also for a command
// that goes on after the failed write.
class StandardOutput : public base::Sink {
 public:
  base::Status Write(std::string_view data) override {
    auto st = out_.Write(data);
    if (!st && base::IsOutputClosed(st.error())) g_output_closed = true;
    return st;
  }

 private:
  base::FdSink out_{1, "standard output"};
};

// The names of a flag row: "-o,--output" gives "o" and "output".
struct FlagNames {
  std::string_view shorthand;
  std::string_view name;
};

FlagNames NamesOf(const Flag& f) {
  FlagNames out;
  std::string_view rest = f.names;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.starts_with("--")) {
      out.name = part.substr(2);
    } else if (part.starts_with("-")) {
      out.shorthand = part.substr(1);
    }
  }
  return out;
}

// Carries a command's error out of CLI11's callback.
struct CommandFailed {
  base::Error error;
};

// Thrown to print a command's help and end with status 0.
struct ShowHelp {
  const Command* cmd;
};

base::Error UnknownCommand(const std::string& word, const std::string& path) {
  return base::Error(
      fmt::format("unknown command {} for {}", base::Quote(word), base::Quote(path)));
}

base::Status CheckArgs(const Args& rule, const std::vector<std::string>& args,
                       const std::string& path) {
  int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case Args::Kind::kAny:
      return {};
    case Args::Kind::kNone:
      if (n > 0) return base::Unexpected(UnknownCommand(args[0], path));
      return {};
    case Args::Kind::kExact:
      if (n != rule.n) return base::Errorf("accepts {} arg(s), received {}", rule.n, n);
      return {};
    case Args::Kind::kMax:
      if (n > rule.n) return base::Errorf("accepts at most {} arg(s), received {}", rule.n, n);
      return {};
    case Args::Kind::kMin:
      if (n < rule.n)
        return base::Errorf("requires at least {} arg(s), only received {}", rule.n, n);
      return {};
    case Args::Kind::kRange:
      if (n < rule.n || n > rule.m)
        return base::Errorf("accepts between {} and {} arg(s), received {}", rule.n, rule.m, n);
      return {};
  }
  return {};
}

bool IsFlag(const std::string& w) { return w.size() > 1 && w[0] == '-' && w != "--"; }

base::Error UnknownFlag(const std::string& w) {
  if (w[1] == '-') return base::Error("unknown flag: " + w.substr(0, w.find('=')));
  return base::Error(fmt::format("unknown shorthand flag: '{}' in {}", w[1], w));
}

// The name column of a flag in help: "-o, --output string".
std::string FlagLine(std::string_view shorthand, std::string_view name, FlagKind kind,
                     std::string_view bare = {}) {
  std::string line;
  if (!shorthand.empty()) {
    line = fmt::format("-{}{}", shorthand, name.empty() ? "" : ", ");
  } else {
    line = "    ";
  }
  if (!name.empty()) line += fmt::format("--{}", name);
  if (kind == FlagKind::kString || kind == FlagKind::kStrings || kind == FlagKind::kBare)
    line += " string";
  // The value the flag takes when given bare: --compare string[="latest"].
  if (kind == FlagKind::kBare) line += fmt::format("[=\"{}\"]", bare);
  if (kind == FlagKind::kPercent) line += " float";
  if (kind == FlagKind::kInt) line += " int";
  return line;
}

// The rows added beside the root's own children.
const Command* const kBeside[] = {&kCompletionCmd, &kHelpCmd};

}  // namespace

bool Command::Answers(std::string_view word) const {
  if (word == Name()) return true;
  for (const auto& a : base::Fields(aliases))
    if (a == word) return true;
  return false;
}

// ---------------------------------------------------------------- values

// The parsed value of one flag row, in the member its kind uses.
struct Invocation::Slot {
  bool b = false;
  std::string s;
  int64_t i = 0;
  double d = 0;
  std::vector<std::string> list;
  const CLI::Option* option = nullptr;  // null until the command is built
};

// One parsed value per flag row, in row order. Sized once, before CLI11
// binds to the elements.
struct Invocation::Values {
  std::span<const Flag> flags;
  std::vector<Slot> values;

  explicit Values(std::span<const Flag> rows) : flags(rows), values(rows.size()) {
    for (size_t k = 0; k < rows.size(); ++k) {
      const Flag& f = rows[k];
      if (f.kind == FlagKind::kString) values[k].s = std::string(f.value);
      if (f.kind == FlagKind::kInt && !f.value.empty())
        values[k].i = std::strtoll(std::string(f.value).c_str(), nullptr, 10);
      if (f.kind == FlagKind::kPercent && !f.value.empty())
        values[k].d = base::ParsePercent(f.value).value_or(0);
    }
  }
};

const Invocation::Slot& Invocation::Find(const Flag& flag) const {
  std::string_view name = NamesOf(flag).name;
  for (const Values* values : values_) {
    for (size_t k = 0; k < values->flags.size(); ++k) {
      const Flag& row = values->flags[k];
      if (NamesOf(row).name != name) continue;
      if (row.kind == flag.kind) return values->values[k];
      std::fprintf(stderr, "kelto: internal error: flag --%.*s read as another type\n",
                   static_cast<int>(name.size()), name.data());
      std::abort();
    }
  }
  std::fprintf(stderr, "kelto: internal error: no flag --%.*s\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

bool Invocation::Given(const Flag& flag) const {
  const CLI::Option* option = Find(flag).option;
  return option != nullptr && option->count() > 0;
}

template <typename T>
const T& Invocation::ValueOf(const Flag& flag) const {
  const Slot& slot = Find(flag);
  if constexpr (std::is_same_v<T, bool>) {
    return slot.b;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return slot.s;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return slot.i;
  } else if constexpr (std::is_same_v<T, double>) {
    return slot.d;
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    return slot.list;
  }
}
template const bool& Invocation::ValueOf(const Flag&) const;
template const std::string& Invocation::ValueOf(const Flag&) const;
template const int64_t& Invocation::ValueOf(const Flag&) const;
template const double& Invocation::ValueOf(const Flag&) const;
template const std::vector<std::string>& Invocation::ValueOf(const Flag&) const;

base::Status Invocation::Write(std::string_view text) const { return out_.Write(text); }

base::Status Invocation::PrintJSON(const base::Json& value) const {
  return cmd::PrintJSON(out_, value);
}

base::Status Invocation::PrintJSONList(size_t n,
                                       const std::function<base::Json(size_t)>& item) const {
  if (n == 0) return PrintJSON(nullptr);
  base::Json arr = base::Json::array();
  for (size_t i = 0; i < n; ++i) arr.push_back(item(i));
  return PrintJSON(arr);
}

std::string Invocation::Shown(std::string_view text) const {
  return out_terminal_ ? base::TerminalSafe(text) : std::string(text);
}

void Invocation::Log(std::string_view line) const {
  std::string text = err_terminal_ ? base::TerminalSafe(line) : std::string(line);
  text.push_back('\n');
  (void)err_.Write(text);
}

// ---------------------------------------------------------------- tree

struct Tree::Node {
  const Command* cmd;
  Node* parent;
  CLI::App* app;
  std::unique_ptr<CLI::App> owned;  // the root's
  std::vector<std::string> words;
  Invocation::Values values;
  // The values of the command's persistent flags, shared with every
  // command below it.
  Invocation::Values persistent;

  Node(const Command* c, Node* p, CLI::App* a)
      : cmd(c), parent(p), app(a), values(c->flags), persistent(c->persistent_flags) {}

  // The command's own values, then the persistent ones from it upwards.
  std::vector<const Invocation::Values*> Chain() const {
    std::vector<const Invocation::Values*> out{&values};
    for (const Node* n = this; n != nullptr; n = n->parent) out.push_back(&n->persistent);
    return out;
  }
};

Tree::Tree(const Command& root, std::span<const Command* const> children, std::string version)
    : root_(root), version_(std::move(version)) {
  all_.assign(children.begin(), children.end());
  all_.insert(all_.end(), std::begin(kBeside), std::end(kBeside));
}

Tree::~Tree() = default;

Tree::Node& Tree::RootNode() {
  if (!nodes_.empty()) return nodes_.front();
  auto app = std::make_unique<CLI::App>(std::string(root_.short_help), std::string(kCommandWord));
  app->allow_extras(true);
  app->set_help_flag("-h,--help", fmt::format("help for {}", kCommandWord));
  app->set_version_flag("-v,--version", std::string(kCommandWord) + " version " + version_,
                        fmt::format("version for {}", kCommandWord));
  CLI::App* r = app.get();
  Node& node = nodes_.emplace_back(&root_, nullptr, r);
  node.owned = std::move(app);
  r->callback([this, r] {
    if (!r->get_subcommands().empty()) return;
    Run(*NodeOf(r));
  });
  return node;
}

namespace {

bool TakesValue(const Flag& f) { return f.kind != FlagKind::kBool && f.kind != FlagKind::kBare; }

// The child of group `cmd` that `words` go on to, with `words` moved past
// its name: the first word that is not a flag, when it names a child. Null
// when it names none, or when a flag the group accepts (`inherited` are the
// persistent flags of the groups above it) takes a value that could be
// that word.
const Command* NamedChild(const Command& cmd, std::span<const Flag* const> inherited,
                          std::span<const std::string>& words) {
  for (const Flag& f : cmd.flags)
    if (TakesValue(f)) return nullptr;
  for (const Flag& f : cmd.persistent_flags)
    if (TakesValue(f)) return nullptr;
  for (const Flag* f : inherited)
    if (TakesValue(*f)) return nullptr;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return nullptr;
    if (w.starts_with("-")) continue;
    for (const Command& child : cmd.children) {
      if (child.Answers(w)) {
        words = words.subspan(i + 1);
        return &child;
      }
    }
    return nullptr;
  }
  return nullptr;
}

// Adds the option of one flag row to `app`, bound to `v` (a value of
// Invocation::Values).
template <typename Value>
CLI::Option* AddFlag(CLI::App* app, const Flag& f, Value& v) {
  std::string names(f.names);
  std::string help(f.help);
  CLI::Option* opt = nullptr;
  switch (f.kind) {
    case FlagKind::kBool:
      opt = app->add_flag(names, v.b, help);
      break;
    case FlagKind::kString:
      opt = app->add_option(names, v.s, help);
      break;
    case FlagKind::kInt:
      opt = app->add_option(names, v.i, help);
      break;
    case FlagKind::kPercent:
      // Every percentage goes through the one parser: 0 to 100, so that an
      // empty value (an unset variable), nan or -1 cannot turn a gate off
      // and 100.1 or inf cannot make one that never passes.
      opt = app->add_option_function<std::string>(
                   names, [&v](const std::string& text) { v.d = *base::ParsePercent(text); }, help)
                ->check(CLI::Validator(
                    [](std::string& text) -> std::string {
                      if (base::ParsePercent(text)) return "";
                      return base::Quote(text) + " is not a percentage from 0 to 100";
                    },
                    "PERCENT"));
      break;
    case FlagKind::kBare:
      // CLI11's flag with a default value: "--compare" alone gives it,
      // "--compare=ID" the ID; a following word stays an argument.
      opt = app->add_flag(names + "{" + std::string(f.value) + "}", v.s, help);
      break;
    case FlagKind::kStrings:
      // One value per occurrence: a word after it stays an argument.
      opt = app->add_option(names, v.list, help)
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
  }
  if (f.hidden) opt->group("");
  return opt;
}

}  // namespace

Tree::Node& Tree::Add(Node* parent, const Command& cmd, std::span<const std::string> words,
                      bool narrow) {
  CLI::App* app = parent->app->add_subcommand(std::string(cmd.Name()), std::string(cmd.short_help));
  for (const auto& a : base::Fields(cmd.aliases)) app->alias(a);
  app->allow_extras(true);
  app->positionals_at_end(false);
  app->set_help_flag("-h,--help", fmt::format("help for {}", cmd.Name()));
  if (cmd.hidden) app->group("");
  Node& node = nodes_.emplace_back(&cmd, parent, app);
  if (!cmd.IsGroup()) app->add_option("args", node.words)->group("");
  for (size_t k = 0; k < cmd.flags.size(); ++k) {
    node.values.values[k].option = AddFlag(app, cmd.flags[k], node.values.values[k]);
  }
  for (size_t k = 0; k < cmd.persistent_flags.size(); ++k) {
    auto& v = node.persistent.values[k];
    v.option = AddFlag(app, cmd.persistent_flags[k], v);
  }
  // The persistent flags of the groups above, bound to their values there.
  std::vector<const Flag*> inherited;
  for (Node* p = node.parent; p != nullptr; p = p->parent) {
    for (size_t k = 0; k < p->cmd->persistent_flags.size(); ++k) {
      AddFlag(app, p->cmd->persistent_flags[k], p->persistent.values[k]);
      inherited.push_back(&p->cmd->persistent_flags[k]);
    }
  }
  app->callback([this, app] {
    // A group's callback also runs when one of its children was chosen.
    if (!app->get_subcommands().empty()) return;
    Run(*NodeOf(app));
  });
  // Building flags is most of the start-up cost: a command line that names
  // one child of a group gets only that one.
  const Command* next = narrow ? NamedChild(cmd, inherited, words) : nullptr;
  for (const Command& child : cmd.children) {
    if (next == nullptr) {
      Add(&node, child);
    } else if (next == &child) {
      Add(&node, child, words, true);
    }
  }
  return node;
}

void Tree::Build(const Command* only, std::span<const std::string> after) {
  for (const Command* c : all_)
    if (only == nullptr || only == c) Add(&RootNode(), *c, after, only != nullptr);
}

Tree::Node* Tree::NodeOf(const CLI::App* app) {
  for (Node& n : nodes_)
    if (n.app == app) return &n;
  return nullptr;
}

std::vector<const Command*> Tree::ChildrenOf(const Command* c) const {
  std::vector<const Command*> out;
  if (c == &root_) return all_;
  for (const Command& child : c->children) out.push_back(&child);
  return out;
}

std::vector<const Command*> Tree::PathTo(const Command* c) const {
  // Depth first from the root; the tree is small.
  std::vector<const Command*> path{&root_};
  auto walk = [&](auto& self, const Command* at) -> bool {
    if (at == c) return true;
    for (const Command* child : ChildrenOf(at)) {
      path.push_back(child);
      if (self(self, child)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!walk(walk, &root_)) return {};
  return path;
}

std::string Tree::CommandPath(const Command* c) const {
  std::vector<std::string> names;
  for (const Command* p : PathTo(c))
    names.push_back(p == &root_ ? std::string(kCommandWord) : std::string(p->Name()));
  return base::Join(names, " ");
}

std::string Tree::HelpText(const Command* c) const {
  std::vector<const Command*> path = PathTo(c);
  std::string out;
  std::string_view about = c->long_help.empty() ? c->short_help : c->long_help;
  if (!about.empty()) out += std::string(base::TrimRight(about, "\n")) + "\n\n";
  std::vector<const Command*> children;
  for (const Command* child : ChildrenOf(c))
    if (!child->hidden) children.push_back(child);
  std::string cmd_path = CommandPath(c);
  out += "Usage:\n";
  if (!c->IsGroup()) {
    std::string use =
        path.size() > 1 ? CommandPath(path[path.size() - 2]) + " " + std::string(c->use) : cmd_path;
    out += "  " + use + " [flags]\n";
  }
  if (!children.empty()) out += "  " + cmd_path + " [command]\n";
  if (!c->aliases.empty()) {
    out += "\nAliases:\n  " + std::string(c->Name());
    for (const auto& a : base::Fields(c->aliases)) out += ", " + a;
    out += "\n";
  }
  if (!c->example.empty()) out += "\nExamples:\n" + std::string(c->example) + "\n";
  if (!children.empty()) {
    size_t width = 11;
    for (const Command* child : children) width = std::max(width, child->Name().size() + 1);
    out += "\nAvailable Commands:\n";
    for (const Command* child : children)
      out += fmt::format("  {:<{}} {}\n", child->Name(), width, child->short_help);
  }
  std::vector<std::pair<std::string, std::string>> flags;
  std::string name(c == &root_ ? kCommandWord : c->Name());
  flags.emplace_back(FlagLine("h", "help", FlagKind::kBool), "help for " + name);
  if (c == &root_)
    flags.emplace_back(FlagLine("v", "version", FlagKind::kBool), "version for " + name);
  auto add = [](std::vector<std::pair<std::string, std::string>>& rows,
                std::span<const Flag> from) {
    for (const Flag& f : from) {
      if (f.hidden) continue;
      FlagNames n = NamesOf(f);
      rows.emplace_back(FlagLine(n.shorthand, n.name, f.kind, f.value), std::string(f.help));
    }
  };
  add(flags, c->flags);
  add(flags, c->persistent_flags);
  std::vector<std::pair<std::string, std::string>> global;
  for (size_t i = path.size(); i-- > 1;) add(global, path[i - 1]->persistent_flags);
  auto section = [&out](std::string_view title,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    for (const auto& f : rows) width = std::max(width, f.first.size());
    out += fmt::format("\n{}:\n", title);
    for (const auto& [line, desc] : rows) out += fmt::format("  {:<{}}   {}\n", line, width, desc);
  };
  section("Flags", flags);
  if (!global.empty()) section("Global Flags", global);
  if (!children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       cmd_path);
  }
  return out;
}

void Tree::Run(Node& node) {
  // Words left over on the commands above: an unknown flag or command given
  // before the last command word.
  for (Node* p = node.parent; p != nullptr; p = p->parent) {
    std::vector<std::string> left = p->app->remaining();
    if (!left.empty()) {
      const std::string& w = left.front();
      throw CommandFailed{IsFlag(w) ? UnknownFlag(w) : UnknownCommand(w, CommandPath(p->cmd))};
    }
  }
  // The positional words, refusing the unknown flags that CLI11 left over.
  std::vector<std::string> words;
  for (const std::string& w : node.app->remaining()) {
    if (IsFlag(w)) throw CommandFailed{UnknownFlag(w)};
    if (w != "--") words.push_back(w);
  }
  if (!node.cmd->IsGroup()) words.insert(words.begin(), node.words.begin(), node.words.end());
  words.insert(words.end(), trailing_.begin(), trailing_.end());

  const Command& cmd = *node.cmd;
  if (cmd.IsGroup()) {
    if (!words.empty()) throw CommandFailed{UnknownCommand(words[0], CommandPath(&cmd))};
    throw ShowHelp{&cmd};
  }
  if (auto st = Invoke(cmd, std::move(words), node.Chain()); !st) throw CommandFailed{st.error()};
}

base::Status Tree::Invoke(const Command& cmd, std::vector<std::string> words,
                          std::vector<const Invocation::Values*> chain) {
  KELTO_TRY(CheckArgs(cmd.args, words, CommandPath(&cmd)));
  // The required flags that were not given, by name in byte order.
  std::vector<std::string> missing;
  const Invocation::Values& values = *chain.front();
  for (size_t k = 0; k < values.flags.size(); ++k) {
    const CLI::Option* given = values.values[k].option;
    if (values.flags[k].required && given != nullptr && given->count() == 0)
      missing.emplace_back(NamesOf(values.flags[k]).name);
  }
  std::sort(missing.begin(), missing.end());
  if (!missing.empty())
    return base::Errorf("required flag(s) \"{}\" not set", base::Join(missing, "\", \""));
  // The watch started ahead for this command, else one of its own.
  if (watched_ != &cmd) {
    watch_.reset();
    watched_ = nullptr;
    WatchSignalsFor(cmd);
  }
  const base::ContextPtr ctx = watched_ == &cmd ? watched_ctx_ : base::Context::Background();
  const platform::CancelOnSignals* signals = watched_ == &cmd ? watch_.get() : nullptr;
  Invocation inv(*ctx, std::move(words), std::move(chain), *out_, *err_, *this, out_terminal_,
                 err_terminal_);
  base::Status st = cmd.run(inv);
  // Interrupted work ends with status 1 even when the handler finished.
  if (st && signals && signals->received() != 0 && cmd.signals == Signals::kCancel)
    st = ctx->Check();
  // The watch ends with the command: the handlers it replaced return.
  watch_.reset();
  watched_ = nullptr;
  return st;
}

void Tree::WatchSignalsFor(const Command& cmd, std::function<void()> first) {
  if (cmd.signals == Signals::kDefault || watched_ == &cmd) {
    if (first) std::thread(std::move(first)).detach();
    return;
  }
  // One watch at a time: the one before ends first.
  watch_.reset();
  watched_ = &cmd;
  watched_ctx_ = base::Context::Background();
  watch_ = std::make_unique<platform::CancelOnSignals>(
      watched_ctx_,
      cmd.signals == Signals::kStop ? platform::CancelOnSignals::Grace::kAfterAnySignal
                                    : platform::CancelOnSignals::Grace::kAfterTerminate,
      std::move(first));
}

int Tree::Execute(const std::vector<std::string>& args) {
  StandardOutput out;
  base::FdSink err(2, "standard error");
  return Execute(args, out, err, platform::IsTerminal(1), platform::IsTerminal(2));
}

int Tree::Execute(const std::vector<std::string>& args, base::Sink& out, base::Sink& err) {
  return Execute(args, out, err, false, false);
}

int Tree::Execute(const std::vector<std::string>& args, base::Sink& out, base::Sink& err,
                  bool out_terminal, bool err_terminal) {
  out_ = &out;
  err_ = &err;
  out_terminal_ = out_terminal;
  err_terminal_ = err_terminal;
  // An error may carry text kelto did not write (the end of a unit's
  // output, a server's last lines). What failed once the output's reader
  // was gone is that it was gone: nothing to report (the process ends by
  // SIGPIPE, see ExitWith).
  auto fail = [&](const base::Error& e) {
    if (base::IsOutputClosed(e)) g_output_closed = true;
    if (!g_output_closed)
      (void)err.Write(fmt::format("{}: {}\n", kCommandWord,
                                  err_terminal ? base::TerminalSafe(e.message()) : e.message()));
    return 1;
  };
  auto help = [&](const Command* c) {
    if (auto st = out.Write(HelpText(c)); !st) return fail(st.error());
    return 0;
  };
  // "help [command...]": every word after it names a command.
  if (!args.empty() && args[0] == "help") {
    Invocation::Values none(kHelpCmd.flags);
    auto st = Invoke(kHelpCmd, std::vector<std::string>(args.begin() + 1, args.end()), {&none});
    return st ? 0 : fail(st.error());
  }
  std::vector<std::string> head = args;
  trailing_.clear();
  if (auto it = std::find(head.begin(), head.end(), "--"); it != head.end()) {
    trailing_.assign(it + 1, head.end());
    head.erase(it, head.end());
  }
  std::vector<std::string> reversed(head.rbegin(), head.rend());
  CLI::App& root = *RootNode().app;
  try {
    root.parse(reversed);
  } catch (const ShowHelp& h) {
    return help(h.cmd);
  } catch (const CommandFailed& f) {
    return fail(f.error);
  } catch (const CLI::CallForHelp&) {
    // The deepest parsed command asked for help.
    const CLI::App* app = &root;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    return help(NodeOf(app)->cmd);
  } catch (const CLI::CallForAllHelp&) {
    return help(&root_);
  } catch (const CLI::CallForVersion& v) {
    if (auto st = out.Write(std::string(v.what()) + "\n"); !st) return fail(st.error());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    if (e.get_name() == "ArgumentMismatch" || e.get_name() == "ConversionError" ||
        e.get_name() == "ValidationError") {
      msg = "invalid argument: " + msg;
    }
    return fail(base::Error(msg));
  }
  return 0;
}

// ---------------------------------------------------------------- help

namespace {

// help [command]: the help of the command the words name.
base::Status Help(Invocation& inv) {
  const Tree& tree = inv.tree();
  const Command* target = &tree.root();
  for (const std::string& word : inv.args()) {
    const Command* next = nullptr;
    for (const Command* c : tree.ChildrenOf(target))
      if (c->Answers(word)) next = c;
    if (next == nullptr) return base::Unexpected(UnknownCommand(word, tree.CommandPath(target)));
    target = next;
  }
  return inv.Write(tree.HelpText(target));
}

}  // namespace

extern const Command kHelpCmd{
    .use = "help [command]",
    .short_help = "Help about any command",
    .long_help =
        "Help provides help for any command in the application.\n"
        "Simply type kelto help [path to command] for full details.",
    .run = Help,
};

[[noreturn]] void ExitWith(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A closed output ends the process as it ends a Unix tool: by SIGPIPE
  // (status 141 in a shell), after the command stopped and cleaned up.
  if (g_output_closed) platform::EndByBrokenPipe();
  // What a thread still running owns (a request a server gave up on).
  platform::ExitNow(code);
}

}  // namespace kelto::cmd
