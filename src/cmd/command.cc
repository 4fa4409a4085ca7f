#include "cmd/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "base/strings.h"
#include "cmd/output.h"

namespace kelto::cmd {
namespace {

constexpr char kCommandWord[] = "kelto";

// What CLI11 does not keep for us: the use line, help texts and handler.
struct Meta {
  Spec spec;
  Handler handler;
  // Positional words of a command with a handler.
  std::shared_ptr<std::vector<std::string>> words;
};

std::map<const CLI::App*, Meta>& Registry() {
  static std::map<const CLI::App*, Meta> registry;
  return registry;
}

// Words after "--": positional for whichever command runs.
std::vector<std::string>& TrailingWords() {
  static std::vector<std::string> words;
  return words;
}

// Carries a command's error out of CLI11's callback.
struct CommandFailed {
  base::Error error;
};

// Thrown to print a command's help and end with status 0.
struct ShowHelp {
  const CLI::App* app;
};

const Meta* MetaOf(const CLI::App* app) {
  auto it = Registry().find(app);
  return it == Registry().end() ? nullptr : &it->second;
}

bool IsGroup(const CLI::App* app) {
  const Meta* m = MetaOf(app);
  return m == nullptr || !m->handler;
}

std::vector<const CLI::App*> VisibleChildren(const CLI::App* app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : const_cast<CLI::App*>(app)->get_subcommands({})) {
    const Meta* m = MetaOf(sub);
    if (m && m->spec.hidden) continue;
    out.push_back(sub);
  }
  return out;
}

base::Error UnknownCommand(const std::string& word, const CLI::App* app) {
  return base::Error(
      fmt::format("unknown command {} for {}", base::Quote(word), base::Quote(CommandPath(app))));
}

base::Status CheckArgs(const Args& rule, const std::vector<std::string>& args,
                       const CLI::App* app) {
  int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case Args::Kind::kAny:
      return {};
    case Args::Kind::kNone:
      if (n > 0) return base::Unexpected(UnknownCommand(args[0], app));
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

// The positional words of a command, refusing the unknown flags that CLI11
// left over.
base::Result<std::vector<std::string>> Positionals(const CLI::App* app) {
  std::vector<std::string> words;
  for (const std::string& w : app->remaining()) {
    if (IsFlag(w)) return base::Unexpected(UnknownFlag(w));
    if (w != "--") words.push_back(w);
  }
  const Meta* m = MetaOf(app);
  if (m && m->words) {
    std::vector<std::string> all = *m->words;
    all.insert(all.end(), words.begin(), words.end());
    words = std::move(all);
  }
  words.insert(words.end(), TrailingWords().begin(), TrailingWords().end());
  return words;
}

// Words left over on the commands above the one that runs: an unknown flag
// or command given before the last command word.
base::Status CheckAncestors(const CLI::App* app) {
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    std::vector<std::string> left = p->remaining();
    if (!left.empty()) {
      const std::string& w = left.front();
      return base::Unexpected(IsFlag(w) ? UnknownFlag(w) : UnknownCommand(w, p));
    }
  }
  return {};
}

void Run(CLI::App* app) {
  if (auto st = CheckAncestors(app); !st) throw CommandFailed{st.error()};
  auto words = Positionals(app);
  if (!words) throw CommandFailed{words.error()};
  const Meta* m = MetaOf(app);
  if (IsGroup(app)) {
    if (!words->empty()) throw CommandFailed{UnknownCommand((*words)[0], app)};
    throw ShowHelp{app};
  }
  if (auto st = CheckArgs(m->spec.args, *words, app); !st) throw CommandFailed{st.error()};
  if (auto st = m->handler(*words); !st) throw CommandFailed{st.error()};
}

std::string UseLine(const CLI::App* app) {
  const Meta* m = MetaOf(app);
  std::string use = m ? m->spec.use : app->get_name();
  const CLI::App* parent = app->get_parent();
  if (parent == nullptr) return use;
  return CommandPath(parent) + " " + use;
}

std::string FlagLine(const CLI::Option* opt, std::string* desc) {
  std::string names;
  auto shorts = opt->get_snames();
  auto longs = opt->get_lnames();
  if (!shorts.empty()) {
    names = "-" + shorts[0] + (longs.empty() ? "" : ", ");
  } else {
    names = "    ";
  }
  if (!longs.empty()) names += "--" + longs[0];
  if (opt->get_type_size() != 0 && opt->get_expected_min() != 0) {
    std::string type = opt->get_type_name();
    if (type == "TEXT")
      type = "string";
    else if (type == "INT" || type == "UINT")
      type = "int";
    else if (type == "FLOAT")
      type = "float";
    else if (type.empty())
      type = "string";
    if (opt->get_expected_max() > 1) type = "strings";
    names += " " + type;
  }
  *desc = opt->get_description();
  return names;
}

}  // namespace

std::string CommandPath(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::reverse(names.begin(), names.end());
  return base::Join(names, " ");
}

std::string HelpText(const CLI::App* app) {
  const Meta* m = MetaOf(app);
  std::string out;
  std::string about = m ? (m->spec.long_help.empty() ? m->spec.short_help : m->spec.long_help)
                        : app->get_description();
  if (!about.empty()) out += std::string(base::TrimRight(about, "\n")) + "\n\n";
  auto children = VisibleChildren(app);
  out += "Usage:\n";
  if (!IsGroup(app)) out += "  " + UseLine(app) + " [flags]\n";
  if (!children.empty()) out += "  " + CommandPath(app) + " [command]\n";
  if (m && !m->spec.aliases.empty()) {
    out += "\nAliases:\n  " + app->get_name();
    for (const auto& a : m->spec.aliases) out += ", " + a;
    out += "\n";
  }
  if (!children.empty()) {
    size_t width = 11;
    for (const CLI::App* c : children) width = std::max(width, c->get_name().size() + 1);
    out += "\nAvailable Commands:\n";
    for (const CLI::App* c : children) {
      const Meta* cm = MetaOf(c);
      out += fmt::format("  {:<{}} {}\n", c->get_name(), width,
                         cm ? cm->spec.short_help : c->get_description());
    }
  }
  std::vector<std::pair<std::string, std::string>> flags;
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;
    std::string desc;
    std::string line = FlagLine(opt, &desc);
    flags.emplace_back(line, desc);
  }
  if (!flags.empty()) {
    size_t width = 0;
    for (const auto& f : flags) width = std::max(width, f.first.size());
    out += "\nFlags:\n";
    for (const auto& [line, desc] : flags) out += fmt::format("  {:<{}}   {}\n", line, width, desc);
  }
  if (!children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       CommandPath(app));
  }
  return out;
}

CLI::App* AddCommand(CLI::App* parent, const Spec& spec, Handler handler) {
  std::string name = base::Fields(spec.use).empty() ? spec.use : base::Fields(spec.use)[0];
  CLI::App* app = parent->add_subcommand(name, spec.short_help);
  for (const auto& a : spec.aliases) app->alias(a);
  app->allow_extras(true);
  app->positionals_at_end(false);
  app->set_help_flag("-h,--help", "help for " + name);
  if (spec.hidden) app->group("");
  std::shared_ptr<std::vector<std::string>> words;
  if (handler) {
    words = std::make_shared<std::vector<std::string>>();
    app->add_option("args", *words)->group("");
  }
  Registry()[app] = Meta{spec, std::move(handler), words};
  app->callback([app] {
    // A group's callback also runs when one of its children was chosen.
    if (!app->get_subcommands().empty()) return;
    Run(app);
  });
  return app;
}

std::unique_ptr<CLI::App> NewRoot(const Spec& spec, const std::string& version) {
  auto root = std::make_unique<CLI::App>(spec.short_help, kCommandWord);
  root->allow_extras(true);
  root->set_help_flag("-h,--help", std::string("help for ") + kCommandWord);
  root->set_version_flag("-v,--version", std::string(kCommandWord) + " version " + version,
                         std::string("version for ") + kCommandWord);
  Registry()[root.get()] = Meta{spec, nullptr, nullptr};
  CLI::App* r = root.get();
  root->callback([r] {
    if (!r->get_subcommands().empty()) return;
    Run(r);
  });
  return root;
}

[[noreturn]] void ExitWith(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

int Execute(CLI::App& root, const std::vector<std::string>& args) {
  // "help [command...]" prints the named command's help.
  if (!args.empty() && args[0] == "help") {
    const CLI::App* target = &root;
    for (size_t i = 1; i < args.size(); ++i) {
      CLI::App* next = nullptr;
      try {
        next = const_cast<CLI::App*>(target)->get_subcommand(args[i]);
      } catch (const CLI::OptionNotFound&) {
        next = nullptr;
      }
      if (next == nullptr) {
        LogLine(fmt::format("{}: {}", kCommandWord, UnknownCommand(args[i], target).message()));
        return 1;
      }
      target = next;
    }
    std::cout << HelpText(target);
    return 0;
  }
  std::vector<std::string> head = args;
  TrailingWords().clear();
  if (auto it = std::find(head.begin(), head.end(), "--"); it != head.end()) {
    TrailingWords().assign(it + 1, head.end());
    head.erase(it, head.end());
  }
  std::vector<std::string> reversed(head.rbegin(), head.rend());
  try {
    root.parse(reversed);
  } catch (const ShowHelp& h) {
    std::cout << HelpText(h.app);
    return 0;
  } catch (const CommandFailed& f) {
    std::cout.flush();
    LogLine(fmt::format("{}: {}", kCommandWord, f.error.message()));
    return 1;
  } catch (const CLI::CallForHelp&) {
    // The deepest parsed command asked for help.
    const CLI::App* app = &root;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    std::cout << HelpText(app);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << HelpText(&root);
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::cout << v.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    if (e.get_name() == "ArgumentMismatch" || e.get_name() == "ConversionError" ||
        e.get_name() == "ValidationError") {
      msg = "invalid argument: " + msg;
    }
    LogLine(fmt::format("{}: {}", kCommandWord, msg));
    return 1;
  }
  return 0;
}

}  // namespace kelto::cmd
