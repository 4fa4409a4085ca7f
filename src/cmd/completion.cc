/*
 * Builds bash, zsh and fish completion scripts from the command tree, and defines the `completion`
 * command with one sub-command per shell that prints them. Entries flattens the tree into its
 * visible commands, each keyed by its path and holding its sub-commands and the flags it accepts,
 * inherited persistent ones included. LookupFunctions turns those entries into two shell functions
 * every script shares: one maps a key and a word to a child key, the other tells whether a flag
 * takes a value. Each script then walks the words before the cursor to a key and offers that key's
 * sub-commands or flags.
 */
#include "cmd/completion.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/strings.h"

namespace kelto::cmd {
namespace {

// Only the fish and zsh sub-commands list this flag, through kDescriptionFlags. The bash script
// offers bare words through compgen, so Bash never reads it.
constexpr BoolFlag kNoDescriptionsFlag{"--no-descriptions", "disable completion descriptions"};

// A flag as the scripts see it.
struct FlagWord {
  std::string shorthand;  // "o", or empty
  std::string name;       // "output", or empty
  // False for bool and bare flags, so the scripts never take the word after such a flag as its
  // value.
  bool takes_value = false;
  std::string help;
};

// One visible command: its key (its path joined with "/", "kelto/secret/set"),
// its visible sub-commands and its flags.
struct Entry {
  std::string key;
  const Command* cmd = nullptr;
  // Points into the vector Entries returns. It is filled only after every entry exists, and stays
  // valid while that vector lives.
  std::vector<const Entry*> subs;
  // Order: -h/--help first, then -v/--version on the root only, then the command's own flags, then
  // the persistent flags of this command and every visible command above it.
  std::vector<FlagWord> flags;
};

// Splits the names on ",", so "-o,--output" gives shorthand "o" and name "output". The "--" test
// must come first, because "--output" also starts with "-". A part with neither prefix is dropped.
FlagWord WordOf(const Flag& f) {
  FlagWord w;
  for (const auto& part : base::Split(f.names, ",")) {
    if (part.starts_with("--")) {
      w.name = part.substr(2);
    } else if (part.starts_with("-")) {
      w.shorthand = part.substr(1);
    }
  }
  // A bare flag takes its value only after "=".
  w.takes_value = f.kind != FlagKind::kBool && f.kind != FlagKind::kBare;
  w.help = std::string(f.help);
  return w;
}

// Every visible command of the tree, parents before their children.
std::vector<Entry> Entries(const Tree& tree) {
  std::vector<Entry> out;
  // `inherited`: the persistent flags of the commands above.
  auto add = [&](auto& self, const Command* c, const std::string& key,
                 std::vector<FlagWord> inherited) -> void {
    // The root's help texts name the program "kelto" rather than the root's Name().
    bool root = c == &tree.root();
    std::string name = root ? "kelto" : std::string(c->Name());
    Entry e{key, c, {}, {{"h", "help", false, "help for " + name}}};
    if (root) e.flags.push_back({"v", "version", false, "version for kelto"});
    for (const Flag& f : c->flags) e.flags.push_back(WordOf(f));
    // This command's persistent flags join `inherited` before it is copied into its own flags, so
    // a command offers its own persistent flags too. Because the list passes by value, siblings
    // never see each other's persistent flags.
    for (const Flag& f : c->persistent_flags) inherited.push_back(WordOf(f));
    e.flags.insert(e.flags.end(), inherited.begin(), inherited.end());
    out.push_back(std::move(e));
    // Pre-order, so parents come before their children. A hidden child is skipped together with
    // its whole subtree. Each child's key extends the parent's, so "kelto" becomes "kelto/secret".
    for (const Command* child : tree.ChildrenOf(c))
      if (!child->hidden) self(self, child, key + "/" + std::string(child->Name()), inherited);
  };
  add(add, &tree.root(), "kelto", {});
  // Linked once the vector has stopped growing (moving it keeps addresses).
  for (Entry& e : out) {
    // `other` is a direct sub of `e` when its key, cut at the last "/", equals e.key.
    // "kelto/secret/set" cuts to "kelto/secret", so it lands under kelto/secret but not under
    // kelto. Every pair is compared, so the cost grows with the square of the number of commands.
    for (const Entry& other : out) {
      size_t slash = other.key.rfind('/');
      if (slash != std::string::npos && std::string_view(other.key).substr(0, slash) == e.key)
        e.subs.push_back(&other);
    }
  }
  // The help command's words name commands.
  for (Entry& e : out)
    if (e.cmd == &kHelpCmd) e.subs = out.front().subs;
  return out;
}

// The words a command answers to: its name and aliases.
std::vector<std::string> Answers(const Command* c) {
  // The name comes first, then each field of the aliases string, in order.
  std::vector<std::string> out{std::string(c->Name())};
  for (auto& a : base::Fields(c->aliases)) out.push_back(std::move(a));
  return out;
}

// The long spelling comes before the short one. A flag with neither yields no text, so it offers
// no word.
std::vector<std::string> FlagTexts(const FlagWord& f) {
  std::vector<std::string> out;
  if (!f.name.empty()) out.push_back("--" + f.name);
  if (!f.shorthand.empty()) out.push_back("-" + f.shorthand);
  return out;
}

// Text inside single quotes for bash and zsh.
std::string ShQuote(std::string_view s) {
  // Each ' closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
  return "'" + base::ReplaceAll(std::string(s), "'", "'\\''") + "'";
}

// Text inside single quotes for fish.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

using Quoter = std::string (*)(std::string_view);

// For "the command a word names": per visible sub-command, the quoted
// "<key> <word>" texts it answers to (joined by `sep`) and its quoted key.
std::vector<std::pair<std::string, std::string>> ChildArms(const std::vector<Entry>& entries,
                                                           Quoter quote, std::string_view sep) {
  std::vector<std::pair<std::string, std::string>> arms;
  for (const Entry& e : entries) {
    for (const Entry* sub : e.subs) {
      std::vector<std::string> pats;
      // Each pattern is "<parent key> <word>", matching the "$1 $2" or "$argv[1] $argv[2]" the
      // lookup switches on. For parent kelto and a sub-command secret, the pattern is 'kelto
      // secret' and the arm echoes 'kelto/secret'.
      for (const auto& w : Answers(sub->cmd)) pats.push_back(quote(e.key + " " + w));
      arms.emplace_back(base::Join(pats, sep), quote(sub->key));
    }
  }
  return arms;
}

// The quoted "<key> <flag>" texts of every flag that takes a value, joined
// by `sep`; empty when none does.
std::string ValueFlagPatterns(const std::vector<Entry>& entries, Quoter quote,
                              std::string_view sep) {
  // Both spellings of a value flag get a pattern. A flag -o,--output at key kelto gives 'kelto
  // --output' and 'kelto -o'.
  std::vector<std::string> pats;
  for (const Entry& e : entries)
    for (const FlagWord& f : e.flags)
      if (f.takes_value)
        for (const auto& t : FlagTexts(f)) pats.push_back(quote(e.key + " " + t));
  return base::Join(pats, sep);
}

// How a shell spells the two lookup functions the scripts share.
struct Dialect {
  Quoter quote;
  std::string_view sep;         // between the patterns of one arm
  std::string_view arg1, arg2;  // the function's two arguments
  std::string_view open;        // fmt: name, arg1, arg2
  std::string_view echo_arm;    // fmt: patterns, key
  std::string_view true_arm;    // fmt: patterns
  std::string_view close;       // after the arms
  std::string_view close_false;
};

// Bash and zsh share this dialect: a case statement whose arms separate alternative patterns with
// "|". The doubled braces are fmt escapes for the literal { and } of the function body.
constexpr Dialect kSh{ShQuote,
                      "|",
                      "$1",
                      "$2",
                      "{}()\n{{\n    case \"{} {}\" in\n",
                      "        {}) echo {} ;;\n",
                      "        {}) return 0 ;;\n",
                      "    esac\n}\n\n",
                      "    esac\n    return 1\n}\n\n"};
// A fish switch lists alternative patterns after a single `case`, separated by spaces. Fish
// functions close with `end` instead of a brace.
constexpr Dialect kFish{FishQuote,
                        " ",
                        "$argv[1]",
                        "$argv[2]",
                        "function {}\n    switch \"{} {}\"\n",
                        "        case {}\n            echo {}\n",
                        "        case {}\n            return 0\n",
                        "    end\nend\n\n",
                        "    end\n    return 1\nend\n\n"};

// The child a word names, and whether a flag takes a value.
std::string LookupFunctions(const std::vector<Entry>& entries, const Dialect& d) {
  std::string out = fmt::format(
      "# The key of the command that word {} names below the command at key {}.\n", d.arg2, d.arg1);
  // The format strings come from the dialect at run time, so fmt::runtime is needed; fmt cannot
  // check them at compile time.
  out += fmt::format(fmt::runtime(d.open), "__kelto_child", d.arg1, d.arg2);
  for (const auto& [pats, key] : ChildArms(entries, d.quote, d.sep))
    out += fmt::format(fmt::runtime(d.echo_arm), pats, key);
  // There is no fallback arm here. An unknown word echoes nothing, and the callers go by whether
  // the output is empty, not by its status.
  out += d.close;
  out += fmt::format("# Whether flag {} of the command at key {} takes a value.\n", d.arg2, d.arg1);
  out += fmt::format(fmt::runtime(d.open), "__kelto_takes_value", d.arg1, d.arg2);
  // An arm needs at least one pattern. When no flag takes a value, the function holds only the
  // `return 1` from close_false.
  if (std::string pats = ValueFlagPatterns(entries, d.quote, d.sep); !pats.empty())
    out += fmt::format(fmt::runtime(d.true_arm), pats);
  out += d.close_false;
  return out;
}

// The loop the bash and zsh functions share: walks the words before the
// cursor (`words` from index `first` up to `cword`) to the key of the
// command they name. After "--", and for the value of a flag, `none` hands
// over to the shell's own (file name) completion.
std::string WalkToKey(std::string_view words, int first, std::string_view cword,
                      std::string_view none) {
  // For example, with the cursor on the empty word after `kelto secret -o`, where -o takes a
  // value: "secret" moves key to kelto/secret, then prev is "-o", so `none` runs instead of
  // offering words. A word that names no child, such as a positional argument, leaves key
  // unchanged. A "-x=v" word already carries its value, so nothing is skipped. The guard `cword >
  // first` keeps prev from reading the program word.
  return fmt::format(
      "    for ((i = {first}; i < {cword}; i++)); do\n"
      "        word=\"${{{words}[i]}}\"\n"
      "        case \"$word\" in\n"
      "            --) {none}; return 0 ;;\n"
      "            -*=*) ;;\n"
      "            -*) __kelto_takes_value \"$key\" \"$word\" && ((i++)) ;;\n"
      "            *) next=\"$(__kelto_child \"$key\" \"$word\")\"\n"
      "               [[ -n \"$next\" ]] && key=\"$next\" ;;\n"
      "        esac\n"
      "    done\n"
      "    local prev=\"${{{words}[{cword}-1]}}\"\n"
      "    if (({cword} > {first})) && [[ \"$prev\" == -* && \"$prev\" != *=* ]] &&\n"
      "        __kelto_takes_value \"$key\" \"$prev\"; then\n"
      "        {none}\n"
      "        return 0\n"
      "    fi\n",
      fmt::arg("words", words), fmt::arg("first", first), fmt::arg("cword", cword),
      fmt::arg("none", none));
}

// ---------------------------------------------------------------- handlers

constexpr Flag kDescriptionFlags[] = {
    kNoDescriptionsFlag,
};

// A set --no-descriptions selects kNo; otherwise descriptions stay on.
Descriptions DescriptionsOf(const Invocation& inv) {
  return inv.Get(kNoDescriptionsFlag) ? Descriptions::kNo : Descriptions::kYes;
}

base::Status Bash(Invocation& inv) { return inv.Write(BashCompletion(inv.tree())); }
base::Status Zsh(Invocation& inv) {
  return inv.Write(ZshCompletion(inv.tree(), DescriptionsOf(inv)));
}
base::Status Fish(Invocation& inv) {
  return inv.Write(FishCompletion(inv.tree(), DescriptionsOf(inv)));
}

// Of the three, only fish and zsh list kDescriptionFlags, matching the generators that take a
// Descriptions argument.
constexpr Command kShells[] = {
    {.use = "bash",
     .short_help = "Generate the autocompletion script for bash",
     .long_help = "Generate the autocompletion script for the bash shell.\n\n"
                  "To load completions in your current shell session:\n\n"
                  "\tsource <(kelto completion bash)\n\n"
                  "To load completions for every new session, execute once:\n\n"
                  "\tkelto completion bash > /etc/bash_completion.d/kelto\n\n"
                  "(read at start-up when the 'bash-completion' package is installed), or add\n"
                  "the line that sources it to your ~/.bashrc.\n\n"
                  "You will need to start a new shell for this setup to take effect.\n",
     .args = Args::None(),
     .run = Bash},
    {.use = "fish",
     .short_help = "Generate the autocompletion script for fish",
     .long_help = "Generate the autocompletion script for the fish shell.\n\n"
                  "To load completions in your current shell session:\n\n"
                  "\tkelto completion fish | source\n\n"
                  "To load completions for every new session, execute once:\n\n"
                  "\tkelto completion fish > ~/.config/fish/completions/kelto.fish\n\n"
                  "You will need to start a new shell for this setup to take effect.\n",
     .args = Args::None(),
     .flags = kDescriptionFlags,
     .run = Fish},
    {.use = "zsh",
     .short_help = "Generate the autocompletion script for zsh",
     .long_help = "Generate the autocompletion script for the zsh shell.\n\n"
                  "If shell completion is not already enabled in your environment you will need\n"
                  "to enable it.  You can execute the following once:\n\n"
                  "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                  "To load completions in your current shell session:\n\n"
                  "\tsource <(kelto completion zsh)\n\n"
                  "To load completions for every new session, execute once:\n\n"
                  "\tkelto completion zsh > \"${fpath[1]}/_kelto\"\n\n"
                  "You will need to start a new shell for this setup to take effect.\n",
     .args = Args::None(),
     .flags = kDescriptionFlags,
     .run = Zsh},
};

}  // namespace

// Takes no arguments itself; the per-shell work sits in its children, kShells.
extern const Command kCompletionCmd{
    .use = "completion",
    .short_help = "Generate the autocompletion script for the specified shell",
    .long_help =
        "Generate the autocompletion script for kelto for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.\n",
    .args = Args::None(),
    .children = kShells,
};

// Emits the shared lookups, then __kelto_words with a "<key> commands" arm and a "<key> flags" arm
// per entry, then _kelto, which walks to a key and filters that key's list with compgen.
std::string BashCompletion(const Tree& tree) {
  std::vector<Entry> entries = Entries(tree);
  std::string out =
      "# bash completion for kelto                                -*- shell-script -*-\n"
      "# Generated by \"kelto completion bash\" from kelto's command tree.\n\n";
  out += LookupFunctions(entries, kSh);
  out += "# The words offered at key $1: its commands, or with $2 = flags its flags.\n";
  out += "__kelto_words()\n{\n    case \"$1 $2\" in\n";
  for (const Entry& e : entries) {
    std::vector<std::string> names;
    for (const Entry* sub : e.subs) names.push_back(std::string(sub->cmd->Name()));
    // A command with no visible sub-commands gets no commands arm. __kelto_words then prints
    // nothing for it, and compgen offers no words.
    if (!names.empty())
      out += fmt::format("        {}) echo {} ;;\n", ShQuote(e.key + " commands"),
                         ShQuote(base::Join(names, " ")));
    std::vector<std::string> flags;
    for (const FlagWord& f : e.flags)
      for (const auto& t : FlagTexts(f)) flags.push_back(t);
    // The flags arm is always written, because every entry holds at least -h/--help.
    out += fmt::format("        {}) echo {} ;;\n", ShQuote(e.key + " flags"),
                       ShQuote(base::Join(flags, " ")));
  }
  out += "    esac\n}\n\n";
  out +=
      "_kelto()\n"
      "{\n"
      "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" key=kelto word next i\n";
  // COMP_WORDS[0] is the program, so the walk starts at index 1. The empty COMPREPLY lets
  // `complete -o default` fall back to file names.
  out += WalkToKey("COMP_WORDS", 1, "COMP_CWORD", "COMPREPLY=()");
  // A word under the cursor that starts with "-" completes from the flags; any other word
  // completes from the sub-commands. compgen keeps only the words that start with $cur.
  out +=
      "    if [[ \"$cur\" == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$(__kelto_words \"$key\" flags)\" -- \"$cur\"))\n"
      "    else\n"
      "        COMPREPLY=($(compgen -W \"$(__kelto_words \"$key\" commands)\" -- \"$cur\"))\n"
      "    fi\n"
      "}\n\n"
      "complete -o default -F _kelto kelto\n";
  return out;
}

std::string ZshCompletion(const Tree& tree, Descriptions descriptions) {
  std::vector<Entry> entries = Entries(tree);
  // zsh's _describe reads "word:description", so a ":" inside the word is escaped. With
  // descriptions off, or with no help text, the bare word is used.
  auto item = [&](std::string_view word, std::string_view help) {
    std::string w = base::ReplaceAll(std::string(word), ":", "\\:");
    if (descriptions == Descriptions::kNo || help.empty()) return ShQuote(w);
    return ShQuote(w + ":" + std::string(help));
  };
  std::string out =
      "#compdef kelto\n"
      "# zsh completion for kelto, generated by \"kelto completion zsh\" from kelto's command\n"
      "# tree.\n\n";
  out += LookupFunctions(entries, kSh);
  out += "# Sets `items` to the commands (or with $2 = flags the flags) at key $1.\n";
  out += "__kelto_items()\n{\n    case \"$1 $2\" in\n";
  for (const Entry& e : entries) {
    std::vector<std::string> subs;
    for (const Entry* sub : e.subs) subs.push_back(item(sub->cmd->Name(), sub->cmd->short_help));
    // A command with no visible sub-commands gets no commands arm, so `items` stays empty and
    // _kelto falls back to _files.
    if (!subs.empty())
      out += fmt::format("        {}) items=({}) ;;\n", ShQuote(e.key + " commands"),
                         base::Join(subs, " "));
    std::vector<std::string> flags;
    for (const FlagWord& f : e.flags)
      for (const auto& t : FlagTexts(f)) flags.push_back(item(t, f.help));
    out += fmt::format("        {}) items=({}) ;;\n", ShQuote(e.key + " flags"),
                       base::Join(flags, " "));
  }
  out += "    esac\n}\n\n";
  out +=
      "_kelto()\n"
      "{\n"
      "    local key=kelto word next i\n"
      "    local -a items\n";
  // zsh's words array counts from 1 and holds the program at words[1], so the walk starts at 2.
  // CURRENT indexes the word under the cursor.
  out += WalkToKey("words", 2, "CURRENT", "_files");
  // The closing test: when the file is autoloaded as the _kelto function, funcstack[1] is _kelto
  // and the body runs directly. When the file is sourced, it registers _kelto with compdef.
  out +=
      "    if [[ \"${words[CURRENT]}\" == -* ]]; then\n"
      "        __kelto_items \"$key\" flags\n"
      "        _describe -t flags 'flag' items\n"
      "    else\n"
      "        __kelto_items \"$key\" commands\n"
      "        if ((${#items})); then\n"
      "            _describe -t commands 'command' items\n"
      "        else\n"
      "            _files\n"
      "        fi\n"
      "    fi\n"
      "}\n\n"
      "if [ \"$funcstack[1]\" = \"_kelto\" ]; then\n"
      "    _kelto \"$@\"\n"
      "else\n"
      "    compdef _kelto kelto\n"
      "fi\n";
  return out;
}

std::string FishCompletion(const Tree& tree, Descriptions descriptions) {
  std::vector<Entry> entries = Entries(tree);
  auto desc = [&](std::string_view help) {
    // Returns the text appended to a complete line: " -d 'help'", or nothing.
    if (descriptions == Descriptions::kNo || help.empty()) return std::string();
    return " -d " + FishQuote(help);
  };
  std::string out =
      "# fish completion for kelto, generated by \"kelto completion fish\" from kelto's\n"
      "# command tree.\n\n";
  out += LookupFunctions(entries, kFish);
  // Fish shares no walk, so the -n condition of every complete line reruns __kelto_at. It drops
  // the program word and walks like WalkToKey. It is true only when the key matches and the last
  // word is not waiting for a flag's value. After "--" it is always false.
  out +=
      "# Whether the words before the cursor name the command at key $argv[1].\n"
      "function __kelto_at\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l key kelto\n"
      "    set -l skip 0\n"
      "    for word in $words\n"
      "        if test $skip = 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch $word\n"
      "            case '--'\n"
      "                return 1\n"
      "            case '-*=*'\n"
      "            case '-*'\n"
      "                if __kelto_takes_value $key $word\n"
      "                    set skip 1\n"
      "                end\n"
      "            case '*'\n"
      "                set -l next (__kelto_child $key $word)\n"
      "                if test -n \"$next\"\n"
      "                    set key $next\n"
      "                end\n"
      "        end\n"
      "    end\n"
      "    test $skip = 0; and test $key = $argv[1]\n"
      "end\n\n";
  for (const Entry& e : entries) {
    // Every line for this entry fires only while __kelto_at finds the cursor at this entry's key.
    std::string cond = "-n " + FishQuote("__kelto_at " + e.key);
    for (const Entry* sub : e.subs) {
      // -f keeps file names out of what fish offers beside the sub-command names.
      out += fmt::format("complete -c kelto {} -f -a {}{}\n", cond, FishQuote(sub->cmd->Name()),
                         desc(sub->cmd->short_help));
    }
    for (const FlagWord& f : e.flags) {
      std::string names;
      if (!f.shorthand.empty()) names += " -s " + FishQuote(f.shorthand);
      if (!f.name.empty()) names += " -l " + FishQuote(f.name);
      // -r tells fish the flag requires a value, so the word after it is completed as that value.
      out += fmt::format("complete -c kelto {}{}{}{}\n", cond, names, f.takes_value ? " -r" : "",
                         desc(f.help));
    }
  }
  return out;
}

}  // namespace kelto::cmd
