/*
 * Checks the completion scripts that `kelto completion` prints by sourcing each one in a real
 * bash, zsh or fish and asking it to complete the word lists in kCases. RunShell spawns the shell,
 * and Script writes the generated script into a temporary home so it can be sourced by path. Zsh
 * runs outside a completion widget, so its helpers are replaced by small functions and the test
 * narrows the output to the typed prefix itself. The last two tests build a Tree directly to check
 * that hidden commands are left out, and check the completion group's help text and its errors.
 */
#include "cmd/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::cmd {
namespace {

using kelto::testing::RunKelto;

// Runs `script` with `shell` ("bash -c", "zsh -f -c", "fish -c"); fails the
// test when the shell is missing.
std::string RunShell(const std::vector<std::string>& shell, const std::string& script) {
  platform::SpawnOptions o;
  o.argv = shell;
  o.argv.push_back(script);
  auto r = kelto::testing::RunCaptured(o);
  EXPECT_TRUE(r) << shell[0] << " is needed: " << r.error().message();
  // Returns before r is dereferenced, because a failed spawn has no status or output to read; the
  // empty result then fails the caller's comparison.
  if (!r) return "";
  EXPECT_TRUE(r->status.Success()) << shell[0] << ": " << r->err;
  return r->out;
}

// The script `kelto completion <shell>` prints, saved in `home`.
std::string Script(const kelto::testing::TempHome& home, const std::string& shell) {
  auto r = RunKelto({"completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  // The script goes to a file because each shell test sources it by path inside a single -c
  // command line.
  std::string path = home.Join("kelto." + shell);
  kelto::testing::WriteTestFile(path, r.out);
  return path;
}

struct Case {
  std::vector<std::string> words;  // the last one is being completed
  std::string want;                // candidates, one per line
};

// The same cases run against all three shells, so each want is the one candidate every shell must
// give: a flag before the subcommand (--version), a flag with its value (--device x) and
// completion after help are all covered.
const Case kCases[] = {
    {{"kelto", "sec"}, "secret\n"},
    {{"kelto", "secret", "s"}, "set\n"},
    {{"kelto", "secret", "ro"}, "rotate\n"},
    {{"kelto", "--version", "ses"}, "session\n"},
    {{"kelto", "secret", "set", "--device", "x", "--f"}, "--file\n"},
    {{"kelto", "help", "secret", "rem"}, "remove\n"},
    {{"kelto", "completion", "b"}, "bash\n"},
};

// Each word is wrapped in single quotes after a space, so {"kelto", "sec"} becomes " 'kelto'
// 'sec'"; the words are expected to hold no single quote.
std::string Quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " '" + w + "'";
  return out;
}

TEST(Completion, Bash) {
  kelto::testing::TempHome home;
  std::string script = Script(home, "bash");
  for (const Case& c : kCases) {
    // COMP_CWORD is the zero-based index of the word being completed, so {"kelto", "secret", "s"}
    // gives 2, and printf prints one COMPREPLY entry per line to match the newline-ended want.
    std::string call = "source '" + script + "'; COMP_WORDS=(" + Quoted(c.words) +
                       "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                       "; _kelto; printf '%s\\n' \"${COMPREPLY[@]}\"";
    EXPECT_EQ(RunShell({"bash", "--norc", "-c"}, call), c.want) << Quoted(c.words);
  }
  // The value of a flag is left to the shell's own (file name) completion.
  std::string call = "source '" + script +
                     "'; COMP_WORDS=(kelto secret set --device ''); COMP_CWORD=4; _kelto; "
                     "echo \"${#COMPREPLY[@]}\"; complete -p kelto";
  // Zero replies together with the -o default registration make bash fall back to file names;
  // complete -p prints that registration.
  EXPECT_EQ(RunShell({"bash", "--norc", "-c"}, call), "0\ncomplete -o default -F _kelto kelto\n");
}

TEST(Completion, Zsh) {
  kelto::testing::TempHome home;
  std::string script = Script(home, "zsh");
  // Outside a completion widget: stand-ins for what compinit provides. zsh
  // itself narrows the candidates to the typed prefix.
  std::string stubs =
      "compdef() { :; }; _files() { print -- '<files>'; }; "
      "_describe() { local -a got; got=(\"${(@P)4}\"); print -l -- \"${got[@]%%:*}\"; }; ";
  for (const Case& c : kCases) {
    // Zsh's CURRENT counts from one, so it is words.size() where bash used size() - 1; the
    // _describe stub prints the array named by its fourth argument, cut at each entry's first
    // colon.
    std::string call = stubs + "source '" + script + "'; words=(" + Quoted(c.words) +
                       "); CURRENT=" + std::to_string(c.words.size()) + "; _kelto";
    std::string got = RunShell({"zsh", "-f", "-c"}, call);
    std::string prefix = c.words.back();
    std::string narrowed;
    // Empty lines and any candidate not starting with the last word are dropped, e.g. typing "ro"
    // keeps only "rotate".
    for (const auto& line : base::Split(got, "\n"))
      if (!line.empty() && line.starts_with(prefix)) narrowed += line + "\n";
    EXPECT_EQ(narrowed, c.want) << Quoted(c.words);
  }
}

TEST(Completion, Fish) {
  kelto::testing::TempHome home;
  std::string script = Script(home, "fish");
  for (const Case& c : kCases) {
    std::string line;
    // Fish's complete -C takes the whole command line as one string, so the words are joined by
    // single spaces and the last one is completed.
    for (const auto& w : c.words) line += (line.empty() ? "" : " ") + w;
    std::string got = RunShell({"fish", "--no-config", "-c"},
                               "source '" + script + "'; complete -C '" + line + "'");
    std::string names;
    for (const auto& l : base::Split(got, "\n"))
      if (!l.empty()) names += l.substr(0, l.find('\t')) + "\n";
    EXPECT_EQ(names, c.want) << line;
  }
  std::string described =
      RunShell({"fish", "--no-config", "-c"}, "source '" + script + "'; complete -C 'kelto sec'");
  // Descriptions are on by default, so the candidate carries the command's short help after a tab.
  EXPECT_EQ(described, "secret\tStore an agent's credentials outside its unit file\n");
  auto bare = RunKelto({"completion", "fish", "--no-descriptions"});
  // With --no-descriptions no -d option may appear anywhere in the fish script.
  EXPECT_EQ(bare.out.find(" -d "), std::string::npos);
}

TEST(Completion, HiddenCommandsAreLeftOut) {
  constexpr Command kRows[] = {
      {.use = "shown", .short_help = "Shown"},
      {.use = "secret-child", .short_help = "Hidden", .args = Args::None(), .hidden = true},
  };
  constexpr Command kRoot{.use = "kelto"};
  std::vector<const Command*> children{&kRows[0], &kRows[1]};
  // The second row is hidden; each of the three generated scripts must name the shown child and
  // never the hidden one.
  Tree tree(kRoot, children, "v0");
  for (const std::string& script : {BashCompletion(tree), ZshCompletion(tree, Descriptions::kYes),
                                    FishCompletion(tree, Descriptions::kYes)}) {
    EXPECT_NE(script.find("shown"), std::string::npos);
    EXPECT_EQ(script.find("secret-child"), std::string::npos);
  }
}

TEST(Completion, CommandLines) {
  auto group = RunKelto({"completion"});
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out,
            "Generate the autocompletion script for kelto for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.\n\n"
            "Usage:\n"
            "  kelto completion [command]\n\n"
            "Available Commands:\n"
            "  bash        Generate the autocompletion script for bash\n"
            "  fish        Generate the autocompletion script for fish\n"
            "  zsh         Generate the autocompletion script for zsh\n\n"
            "Flags:\n"
            "  -h, --help   help for completion\n\n"
            "Use \"kelto completion [command] --help\" for more information about a command.\n");
  auto help = RunKelto({"completion", "bash", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\tsource <(kelto completion bash)\n"), std::string::npos);
  // With no arguments the root help lists completion just before help.
  auto root = RunKelto({});
  EXPECT_NE(root.out.find("  completion  Generate the autocompletion script for the specified "
                          "shell\n  help        Help about any command\n"),
            std::string::npos);
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"completion", "tcsh"}, "kelto: unknown command \"tcsh\" for \"kelto completion\"\n"},
      {{"completion", "bash", "x"}, "kelto: unknown command \"x\" for \"kelto completion bash\"\n"},
  };
  // An unknown shell and an extra argument both exit 1 with an error naming the full command path.
  for (const auto& b : bad) {
    auto r = RunKelto(b.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, b.err);
  }
}

}  // namespace
}  // namespace kelto::cmd
