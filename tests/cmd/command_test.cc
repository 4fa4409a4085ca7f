/*
 * Runs the command tree library in-process and the built kelto binary. RunTree builds a Tree from
 * a row table under kRoot, executes one argument list into string sinks, and returns status and
 * both outputs. Handlers report what they saw through file-level globals (g_got, g_seen,
 * g_group_seen, g_during) that tests reset before each run, so runs must stay sequential. The
 * tests cover argument rules, help and version, typed and persistent flags, compile-time checks
 * that flags are read only through their declarations, aborts on misread flags, and cancellation
 * by signals. The Binary tests check the same behaviour on the real command tree.
 */
#include "cmd/command.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <concepts>
#include <type_traits>

#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::cmd {
namespace {

using kelto::testing::RunKelto;

struct Outcome {
  int status;
  std::string out, err;
};

// Set only while RunTree's Execute runs and cleared right after, so a Record call at any other
// time writes nowhere.
std::vector<std::string>* g_got = nullptr;

// Copies the positional arguments, the words left after flags and the command path, into *g_got.
base::Status Record(Invocation& inv) {
  if (g_got) *g_got = inv.args();
  return {};
}

// Fails on every call, so the error path prints "kelto: " followed by its message.
base::Status Broken(Invocation&) { return base::Fail("tool x: broken"); }

// Gives "fail" a --json flag, so "fail --json" parses and still reaches Broken's error.
constexpr Flag kFailFlags[] = {JsonFlag("Print JSON")};
constexpr Command kSessionRows[] = {
    {.use = "list", .aliases = "ls", .short_help = "List sessions", .run = Record}};
// One row per argument rule: list has none and accepts extra words, inspect needs exactly one,
// logout at most one, docs-extract-pdf none and is hidden from help, fail returns an error, and
// session is a group whose one child, list, also answers to ls.
constexpr Command kRows[] = {
    {.use = "list", .aliases = "ls", .short_help = "List things", .run = Record},
    {.use = "inspect <ref>", .short_help = "Inspect", .args = Args::Exact(1), .run = Record},
    {.use = "logout [registry]", .short_help = "Logout", .args = Args::Max(1), .run = Record},
    {.use = "docs-extract-pdf",
     .short_help = "internal",
     .args = Args::None(),
     .run = Record,
     .hidden = true},
    {.use = "fail", .short_help = "Fails", .flags = kFailFlags, .run = Broken},
    {.use = "session", .short_help = "Sessions", .children = kSessionRows},
};
// Its use "kelto" is the name printed in every error and help line.
constexpr Command kRoot{.use = "kelto", .short_help = "root"};

// A small tree with each argument rule, run in-process.
Outcome RunTree(const std::vector<std::string>& args, std::vector<std::string>* got = nullptr,
                std::span<const Command> rows = kRows) {
  // Tree takes pointers to the rows, which live in constexpr arrays for the whole run.
  std::vector<const Command*> children;
  for (const Command& c : rows) children.push_back(&c);
  // This version string is what --version prints, as "kelto version v9 (abcdef1)".
  Tree tree(kRoot, children, "v9 (abcdef1)");
  tree.Build();
  // g_got is set after Build and cleared straight after Execute.
  g_got = got;
  base::StringSink out, err;
  int status = tree.Execute(args, out, err);
  g_got = nullptr;
  return Outcome{status, out.data(), err.data()};
}

TEST(Command, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"inspect"}, 1, "kelto: accepts 1 arg(s), received 0\n"},
      {{"inspect", "a", "b"}, 1, "kelto: accepts 1 arg(s), received 2\n"},
      {{"inspect", "a"}, 0, ""},
      {{"logout", "a", "b"}, 1, "kelto: accepts at most 1 arg(s), received 2\n"},
      {{"logout"}, 0, ""},
      {{"list", "extra", "words"}, 0, ""},
      {{"ls"}, 0, ""},
      {{"docs-extract-pdf", "x"},
       1,
       "kelto: unknown command \"x\" for \"kelto docs-extract-pdf\"\n"},
      {{"bogus"}, 1, "kelto: unknown command \"bogus\" for \"kelto\"\n"},
      {{"session", "bogus"}, 1, "kelto: unknown command \"bogus\" for \"kelto session\"\n"},
      {{"list", "--nope"}, 1, "kelto: unknown flag: --nope\n"},
      {{"list", "-z"}, 1, "kelto: unknown shorthand flag: 'z' in -z\n"},
      {{"--nope", "list"}, 1, "kelto: unknown flag: --nope\n"},
      {{"session", "-z", "list"}, 1, "kelto: unknown shorthand flag: 'z' in -z\n"},
      {{"fail"}, 1, "kelto: tool x: broken\n"},
      {{"fail", "--json"}, 1, "kelto: tool x: broken\n"},
  };
  // A failing line must also leave standard output empty.
  for (const auto& c : cases) {
    Outcome o = RunTree(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
    if (c.status != 0) {
      EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
    }
  }
}

TEST(Command, PositionalsReachTheHandler) {
  std::vector<std::string> got;
  // "--" ends flag parsing, so "-b" reaches the handler as a positional after "a".
  Outcome o = RunTree({"session", "ls", "a", "--", "-b"}, &got);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(got, (std::vector<std::string>{"a", "-b"}));
}

TEST(Command, HelpAndVersion) {
  // A bare line prints the root help with status 0 and leaves hidden commands out.
  Outcome bare = RunTree({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("Available Commands:"), std::string::npos);
  EXPECT_EQ(bare.out.find("docs-extract-pdf"), std::string::npos);  // hidden
  // A group named alone prints help listing its children.
  Outcome group = RunTree({"session"});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("List sessions"), std::string::npos);
  Outcome help = RunTree({"inspect", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("kelto inspect <ref>"), std::string::npos);
  // The help command walks the same path as --help would.
  Outcome helpcmd = RunTree({"help", "session", "list"});
  EXPECT_EQ(helpcmd.status, 0);
  EXPECT_NE(helpcmd.out.find("kelto session list"), std::string::npos)
      << helpcmd.out << helpcmd.err;
  Outcome v = RunTree({"--version"});
  EXPECT_EQ(v.out, "kelto version v9 (abcdef1)\n");
}

// What the flag handler saw.
struct SeenFlags {
  bool json = false;
  int64_t limit = 0;
  std::string output;
  std::vector<std::string> dirs;
  std::vector<std::string> args;
};
// Reset before each case, so a field left unset shows the flag's default.
SeenFlags g_seen;

// The default "50" is parsed into the integer 50 when --limit is absent, as the first case shows.
constexpr IntFlag kLimitFlag{"--limit", "at most this many", "50"};
// One declaration gives both the -o shorthand and --output; the default is "-".
constexpr StringFlag kOutputFlag{"-o,--output", "write here", "-"};
// Each --dir appends one value.
constexpr StringsFlag kDirFlag{"--dir", "a folder (repeatable)"};

base::Status SeeFlags(Invocation& inv) {
  // Each Get returns the flag's declared type, filled in the order of SeenFlags' fields.
  g_seen = {inv.Json(), inv.Get(kLimitFlag), inv.Get(kOutputFlag), inv.Get(kDirFlag), inv.args()};
  return {};
}

constexpr Flag kManyFlags[] = {JsonFlag(), kLimitFlag, kOutputFlag, kDirFlag};
constexpr Command kFlagRows[] = {{.use = "flags", .flags = kManyFlags, .run = SeeFlags}};

TEST(Command, FlagsReachTheHandler) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    int64_t limit;
    std::string output;
    std::vector<std::string> dirs;
    // Defaults to empty, so only the last case lists positionals; it also shows "a,b" is kept as
    // one value.
    std::vector<std::string> words = {};
  } cases[] = {
      {{"flags"}, false, 50, "-", {}},
      {{"flags", "--json", "--limit", "7", "-o", "x"}, true, 7, "x", {}},
      {{"flags", "--json=false", "--output=y", "--dir", "a", "--dir", "b"},
       false,
       50,
       "y",
       {"a", "b"}},
      // A word after a repeatable flag's value is an argument, not another value.
      {{"flags", "--dir", "a,b", "pos", "--dir", "c"}, false, 50, "-", {"a,b", "c"}, {"pos"}},
  };
  for (const auto& c : cases) {
    g_seen = {};
    Outcome o = RunTree(c.args, nullptr, kFlagRows);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(g_seen.json, c.json) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g_seen.limit, c.limit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g_seen.output, c.output) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g_seen.dirs, c.dirs) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g_seen.args, c.words) << ::testing::PrintToString(c.args);
  }
  Outcome help = RunTree({"flags", "--help"}, nullptr, kFlagRows);
  // Help lists -h, --help first and then the flags in declaration order, with the value type (int,
  // string) after the name and none for the bool --json.
  EXPECT_NE(help.out.find("Flags:\n"
                          "  -h, --help            help for flags\n"
                          "      --json            emit JSON\n"
                          "      --limit int       at most this many\n"
                          "  -o, --output string   write here\n"
                          "      --dir string      a folder (repeatable)\n"),
            std::string::npos)
      << help.out;
}

// A group's persistent flags: given before or after the child's name, seen
// by every child, listed as global flags in the children's help.
struct SeenGroupFlags {
  std::string where;
  bool offline = false;
  bool json = false;
};
// Reset before each case.
SeenGroupFlags g_group_seen;

constexpr StringFlag kWhereFlag{"--where", "where to look"};
constexpr BoolFlag kOfflineFlag{"--offline", "stay on this computer"};

base::Status SeeGroupFlags(Invocation& inv) {
  g_group_seen = {inv.Get(kWhereFlag), inv.Get(kOfflineFlag), inv.Json()};
  return {};
}

// Declared as hub's persistent flags, so both children read them, while each child's --json stays
// its own.
constexpr Flag kGroupFlags[] = {kWhereFlag, kOfflineFlag};
constexpr Flag kChildFlags[] = {JsonFlag()};
constexpr Command kGroupChildren[] = {
    {.use = "search [text]", .short_help = "Search", .flags = kChildFlags, .run = SeeGroupFlags},
    {.use = "info <id>",
     .short_help = "Info",
     .args = Args::Exact(1),
     .flags = kChildFlags,
     .run = SeeGroupFlags},
};
constexpr Command kGroupRows[] = {
    {.use = "hub",
     .short_help = "Hub",
     .persistent_flags = kGroupFlags,
     .children = kGroupChildren},
    {.use = "list", .short_help = "List things", .run = SeeGroupFlags},
};

TEST(Command, PersistentFlagsReachEveryChild) {
  struct Case {
    std::vector<std::string> args;
    std::string where;
    bool offline;
    bool json;
  } cases[] = {
      {{"hub", "search"}, "", false, false},
      {{"hub", "--where", "x", "search"}, "x", false, false},
      {{"hub", "--offline", "search", "--json"}, "", true, true},
      {{"hub", "search", "--where=y", "--offline"}, "y", true, false},
      {{"hub", "--where", "info", "info", "a"}, "info", false, false},
      {{"hub", "info", "a", "--offline"}, "", true, false},
  };
  for (const auto& c : cases) {
    g_group_seen = {};
    Outcome o = RunTree(c.args, nullptr, kGroupRows);
    ASSERT_EQ(o.status, 0) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_EQ(g_group_seen.where, c.where) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g_group_seen.offline, c.offline) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g_group_seen.json, c.json) << ::testing::PrintToString(c.args);
  }
  // Only the group and its children take them; a child's own flag stays its own.
  EXPECT_EQ(RunTree({"list", "--offline"}, nullptr, kGroupRows).err,
            "kelto: unknown flag: --offline\n");
  EXPECT_EQ(RunTree({"hub", "--json", "search"}, nullptr, kGroupRows).err,
            "kelto: unknown flag: --json\n");

  // The group's help lists its persistent flags as its own Flags.
  Outcome group = RunTree({"hub", "--help"}, nullptr, kGroupRows);
  EXPECT_NE(group.out.find("Flags:\n"
                           "  -h, --help           help for hub\n"
                           "      --where string   where to look\n"
                           "      --offline        stay on this computer\n"),
            std::string::npos)
      << group.out;
  // The child's help lists them under Global Flags, after its own.
  Outcome child = RunTree({"hub", "search", "--help"}, nullptr, kGroupRows);
  EXPECT_NE(child.out.find("Flags:\n"
                           "  -h, --help   help for search\n"
                           "      --json   emit JSON\n"
                           "\n"
                           "Global Flags:\n"
                           "      --where string   where to look\n"
                           "      --offline        stay on this computer\n"),
            std::string::npos)
      << child.out;
}

// A flag is read as the type it was declared with, and only through its
// declaration: there is no reading by name that could pick another type.
template <typename F, typename T>
concept ReadsAs = requires(const Invocation& inv, const F& flag) {
  { inv.Get(flag) } -> std::same_as<const T&>;
};
// True if any read by a string name compiles; asserting it false for Invocation proves none
// exists.
template <typename I>
concept ReadsByName = requires(const I& inv) {
  inv.Bool("json");
}
|| requires(const I& inv) { inv.String("json"); }
|| requires(const I& inv) { inv.Get("json"); };
// One check per flag kind, each against the exact value type Get must return.
static_assert(ReadsAs<BoolFlag, bool>);
static_assert(ReadsAs<StringFlag, std::string>);
static_assert(ReadsAs<IntFlag, int64_t>);
static_assert(ReadsAs<PercentFlag, double>);
static_assert(ReadsAs<StringsFlag, std::vector<std::string>>);
static_assert(ReadsAs<BareFlag, std::string>);
static_assert(!ReadsByName<Invocation>);
// A BoolFlag cannot turn into a StringFlag, so passing one where the other is expected does not
// compile.
static_assert(!std::is_convertible_v<BoolFlag, StringFlag>);

// A handler reading a flag its command does not declare, or declares under
// the same name with another type, is a programming error caught at once.
constexpr BoolFlag kWhereAsBoolFlag{"--where", "where to look"};
// Same name as kWhereFlag but declared as a bool.
constexpr BoolFlag kUndeclaredFlag{"--nowhere", "declared by no command"};
base::Status ReadWhereAsBool(Invocation& inv) {
  return inv.Get(kWhereAsBoolFlag) ? inv.Write("yes\n") : inv.Write("no\n");
}
base::Status ReadUndeclared(Invocation& inv) {
  return inv.Get(kUndeclaredFlag) ? inv.Write("yes\n") : inv.Write("no\n");
}
constexpr Flag kWhereFlags[] = {kWhereFlag};
// Both commands declare only the string --where, so one reads it as the wrong type and the other
// reads a flag it lacks.
constexpr Command kMisreadRows[] = {
    {.use = "where", .flags = kWhereFlags, .run = ReadWhereAsBool},
    {.use = "nowhere", .flags = kWhereFlags, .run = ReadUndeclared},
};

TEST(CommandDeathTest, FlagReadAsAnotherTypeAborts) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunTree({"where", "--where", "x"}, nullptr, kMisreadRows),
               "internal error: flag --where read as another type");
  EXPECT_DEATH(RunTree({"nowhere"}, nullptr, kMisreadRows), "internal error: no flag --nowhere");
}

// A command that handles signals: the signal cancels its context, its
// clean-up runs, and the command ends with status 1 and one error line.
int g_signal = 0;
bool g_cleaned_up = false;
// SIGTERM's disposition as read inside a handler, for both signals.
struct sigaction g_during;

// Raises g_signal at its own process, waits up to 10 s for the context to be cancelled, marks
// clean-up as done, then returns the context's error, which the tree prints as "context canceled".
// If no cancellation comes, it fails with "not cancelled", which breaks the err check.
base::Status WaitForCancel(Invocation& inv) {
  ::sigaction(SIGTERM, nullptr, &g_during);
  ::raise(g_signal);
  bool cancelled = inv.ctx().WaitFor(std::chrono::seconds(10));
  g_cleaned_up = true;
  if (!cancelled) return base::Fail("not cancelled");
  return inv.ctx().Check();
}

// Ignores the cancellation and returns success after writing; the test still expects status 1,
// because the cancelled context outranks the handler's own result.
base::Status FinishAnyway(Invocation& inv) {
  ::raise(SIGTERM);
  (void)inv.ctx().WaitFor(std::chrono::seconds(10));
  return inv.Write("done\n");
}

base::Status NoHandling(Invocation&) {
  ::sigaction(SIGTERM, nullptr, &g_during);
  return {};
}

// Only rows marked Signals::kCancel get signal handling while they run.
constexpr Command kSignalRows[] = {
    {.use = "wait", .run = WaitForCancel, .signals = Signals::kCancel},
    {.use = "finish", .run = FinishAnyway, .signals = Signals::kCancel},
    {.use = "plain", .run = NoHandling},
};

TEST(Command, SignalsCancelTheInvocation) {
  for (int sig : {SIGINT, SIGTERM}) {
    // g_cleaned_up is reset so each signal proves its own clean-up.
    g_signal = sig;
    g_cleaned_up = false;
    Outcome o = RunTree({"wait"}, nullptr, kSignalRows);
    EXPECT_EQ(o.status, 1) << sig;
    EXPECT_EQ(o.err, "kelto: context canceled\n") << sig;
    EXPECT_TRUE(g_cleaned_up) << sig;
    // g_during shows a handler was installed for SIGTERM while the command ran.
    EXPECT_NE(g_during.sa_handler, SIG_DFL) << sig;
    // The process's own handling is back once the command has returned.
    struct sigaction after;
    ::sigaction(sig, nullptr, &after);
    // Once the command returned, the signal's disposition is default again.
    EXPECT_EQ(after.sa_handler, SIG_DFL) << sig;
  }
  // Interrupted work is not reported as done, even when the handler finished.
  Outcome finished = RunTree({"finish"}, nullptr, kSignalRows);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.err, "kelto: context canceled\n");
  // Commands that do not ask for it keep the default handling.
  Outcome plain = RunTree({"plain"}, nullptr, kSignalRows);
  EXPECT_EQ(plain.status, 0);
  // plain read SIGTERM at its default while running.
  EXPECT_EQ(g_during.sa_handler, SIG_DFL);
}

TEST(Binary, Basics) {
  auto bare = RunKelto({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("KeltoVan packages an AI agent"), std::string::npos);
  EXPECT_EQ(bare.err, "");
  for (const char* flag : {"--version", "-v"}) {
    auto v = RunKelto({flag});
    EXPECT_EQ(v.status, 0);
    // A three-part version number followed by a 7-hex-digit commit in parentheses.
    EXPECT_THAT(v.out, ::testing::MatchesRegex(
                           "kelto version v[0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9a-f]{7}\\)\n"));
  }
  auto flag = RunKelto({"--bogus"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err, "kelto: unknown flag: --bogus\n");
  auto cmd = RunKelto({"no-such-command"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(cmd.err, "kelto: unknown command \"no-such-command\" for \"kelto\"\n");
}

// Each command line builds only the commands it can reach; what it prints
// must not show that.
TEST(Binary, EveryLineSeesTheWholeTree) {
  std::string root_help = RunKelto({}).out;
  for (const char* name : {"doctor", "models", "logs", "secret", "session", "checkpoint"}) {
    // Each name must begin a help row: a newline, two spaces, the name and a space.
    EXPECT_NE(root_help.find(fmt::format("\n  {} ", name)), std::string::npos) << name;
  }
  // All three spellings must print the same root help.
  for (std::vector<std::string> line : {std::vector<std::string>{"help"}, {"-h"}, {"--help"}}) {
    auto r = RunKelto(line);
    EXPECT_EQ(r.status, 0) << line[0];
    EXPECT_EQ(r.out, root_help) << line[0];
  }
  auto help_cmd = RunKelto({"help", "session", "list"});
  auto help_flag = RunKelto({"session", "list", "--help"});
  EXPECT_EQ(help_cmd.status, 0);
  EXPECT_EQ(help_cmd.out, help_flag.out);
  // A flag before any command name is judged as a root flag, where --json is unknown.
  auto before = RunKelto({"--json", "logs"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "kelto: unknown flag: --json\n");
  auto after = RunKelto({"help", "nope"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err, "kelto: unknown command \"nope\" for \"kelto\"\n");
}

// A line that names a group's child reaches it, by name or alias, with the
// flags before and after it judged as that child's; a word that names no
// child is refused for the group.
TEST(Binary, GroupLinesReachTheChildTheyName) {
  auto list = RunKelto({"session", "list"});
  auto alias = RunKelto({"session", "ls"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(alias.status, 0) << alias.err;
  EXPECT_EQ(alias.out, list.out);
  struct Case {
    std::vector<std::string> line;
    int status;
    std::string err;
  } cases[] = {
      {{"session", "nope"}, 1, "kelto: unknown command \"nope\" for \"kelto session\"\n"},
      {{"docs", "--json", "list"}, 1, "kelto: unknown flag: --json\n"},
      {{"docs", "list", "--json"}, 0, ""},
      {{"docs", "search", "--max"}, 1, "kelto: invalid argument: --max: 1 required INT missing\n"},
  };
  for (const auto& c : cases) {
    auto r = RunKelto(c.line);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.line);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.line);
  }
}

// A failed write to standard output is reported with its cause: a full disk
// is not a closed pipe.
TEST(Binary, FullDiskIsReportedAsSuch) {
  kelto::testing::TempHome home;
  for (std::vector<std::string> line : {std::vector<std::string>{"--version"},
                                        {"help"},
                                        {"session", "list"},
                                        {"session", "list", "--json"},
                                        {"completion", "bash"}}) {
    platform::SpawnOptions o;
    o.argv = {kelto::testing::KeltoBin()};
    o.argv.insert(o.argv.end(), line.begin(), line.end());
    o.env = std::vector<std::string>{"KELTOVAN_HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    // Every write to /dev/full fails with ENOSPC, so each line must report the full disk as its
    // cause.
    o.out_file = "/dev/full";
    auto r = kelto::testing::RunCaptured(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 1) << line[0];
    EXPECT_EQ(r->err, "kelto: write standard output: no space left on device\n") << line[0];
  }
}

}  // namespace
}  // namespace kelto::cmd
