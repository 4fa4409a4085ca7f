// The tool executors: script tools as child processes (their outcomes,
// environment, time limit, folder rules and confined form) and MCP tools
// through a manager.

#include "agent/executors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "manifest/manifest.h"
#include "mcp/manager.h"
#include "testing/testing.h"

namespace kelto::agent {
namespace {

using namespace std::chrono_literals;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Created on first use and kept for the whole process, so every test shares one background context
// with no deadline.
const base::Context& Bg() {
  static const base::ContextPtr ctx = base::Context::Background();
  return *ctx;
}

// Builds a manifest tool of exec type "script" whose description is "does " plus its name;
// ToolDefs later reports that description, for example "does calc".
manifest::Tool ScriptTool(const std::string& name, std::vector<std::string> command) {
  manifest::Tool t;
  t.name = name;
  t.description = "does " + name;
  t.exec.type = "script";
  t.exec.command.assign(command.begin(), command.end());
  return t;
}

// A unit folder with executable shell scripts under bin/.
class ScriptToolsTest : public ::testing::Test {
 protected:
  // Prefixes the body with a /bin/sh shebang and sets mode 0755, so the tool can run the file
  // directly by its path relative to the unit folder.
  void Script(const std::string& rel, const std::string& body) {
    std::string path = unit_.Join(rel);
    WriteTestFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // Replaces the manifest's tools on each call, and points an empty work_dir at the unit folder so
  // relative commands such as bin/quiet resolve there.
  ScriptTools Tools(std::vector<manifest::Tool> tools, ScriptToolsOptions opts = {}) {
    m_.tools.assign(tools.begin(), tools.end());
    if (opts.work_dir.empty()) opts.work_dir = unit_.path();
    return ScriptTools(m_, opts);
  }
  // Sends the call with id "1"; arguments default to the empty object "{}".
  base::Result<ToolOutput> Call(ScriptTools& t, const std::string& name, std::string args = "{}") {
    return t.Execute(Bg(), chat::ToolCall{.id = "1", .name = name, .arguments = std::move(args)});
  }

  // The unit folder; in the unsandboxed environment test the tool also sees it as HOME.
  TempHome unit_;
  manifest::Manifest m_;
};

// Tool failures come back as error outputs, not as failed calls. Stderr is preferred over stdout,
// then stdout, then the exit status. Trailing blanks are trimmed but leading ones are kept:
// "answer" echoes its input, a newline, then "  done  ", giving "...\n  done". Arguments are
// re-encoded with sorted keys and < escaped. Empty arguments become {}, and a non-object such as
// [1,2] is wrapped as {"value":...}.
TEST_F(ScriptToolsTest, Outcomes) {
  Script("bin/quiet", "exit 0\n");
  Script("bin/boom", "echo partial\necho '  boom  ' >&2\nexit 3\n");
  Script("bin/outonly", "echo partial\nexit 2\n");
  Script("bin/silent", "exit 3\n");
  Script("bin/answer", "cat\necho\necho '  done  '\n");
  Script("bin/slow", "sleep 30\n");
  ScriptTools tools =
      Tools({ScriptTool("quiet", {"bin/quiet"}), ScriptTool("boom", {"bin/boom"}),
             ScriptTool("outonly", {"bin/outonly"}), ScriptTool("silent", {"bin/silent"}),
             ScriptTool("answer", {"bin/answer"}), ScriptTool("slow", {"bin/slow"}),
             ScriptTool("gone", {"bin/missing-program"})},
            {.no_sandbox = true, .timeout = 2s});
  // One row of the table: the tool, the raw arguments, the expected text and whether it is an
  // error output.
  struct Case {
    std::string tool, args, text;
    bool is_error;
  } cases[] = {
      {"quiet", "{}", "(the tool produced no output)", false},
      {"boom", "{}", "Error: boom", true},
      {"outonly", "{}", "Error: partial", true},
      {"silent", "{}", "Error: exit status 3", true},
      {"answer", R"({"b":1,"a":"<x>"})", "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n  done", false},
      {"answer", "", "{}\n  done", false},
      {"answer", "[1,2]", "{\"value\":[1,2]}\n  done", false},
      {"answer", "{bad", "Error: arguments are not valid JSON: {bad", true},
      {"slow", "{}", "Error: tool slow timed out after 2s", true},
      {"gone", "{}", "Error: exec: \"bin/missing-program\": executable file not found", true},
  };
  // ASSERT_TRUE holds for every row, including bad JSON, a timeout and a missing program, because
  // all of these are reported inside the output.
  for (const auto& c : cases) {
    auto r = Call(tools, c.tool, c.args);
    ASSERT_TRUE(r) << c.tool << ": " << r.error().message();
    EXPECT_EQ(r->text, c.text) << c.tool << " " << c.args;
    EXPECT_EQ(r->is_error, c.is_error) << c.tool << " " << c.args;
  }
  // Seven tools: "gone" counts even though its program does not exist, since it is only checked
  // when run.
  EXPECT_EQ(tools.Count(), 7u);
  EXPECT_TRUE(tools.Has("quiet"));
  EXPECT_FALSE(tools.Has("nope"));
  // An unknown tool name is the one case here where the call itself fails.
  auto nope = Call(tools, "nope");
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().message(), "no script tool named \"nope\"");
}

// No tool timeout is set, so the 200ms context deadline alone must stop the 60s script; the 5s
// bound shows the child is killed rather than waited for.
TEST_F(ScriptToolsTest, CancellingTheCallKillsTheTool) {
  Script("bin/slow", "sleep 60\n");
  ScriptTools tools = Tools({ScriptTool("slow", {"bin/slow"})}, {.no_sandbox = true});
  auto ctx = Bg().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = tools.Execute(*ctx, chat::ToolCall{.name = "slow", .arguments = "{}"});
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->text, "Error: context deadline exceeded");
  EXPECT_TRUE(r->is_error);
}

// The tool gets only the option env plus HOME, PATH and KELTO_SANDBOXED=false. LANG and
// KELTO_LEAK, set in this process, must not reach it. `sort` makes the order predictable.
TEST_F(ScriptToolsTest, ExactEnvironment) {
  Script("bin/env", "env | sort\n");
  ScopedEnv env({{"LANG", "C.UTF-8"}, {"KELTO_LEAK", "no"}});
  ScriptTools tools = Tools({ScriptTool("env", {"bin/env"})},
                            {.no_sandbox = true, .env = {"API_KEY=s3cret", "KELTO_TOOL=mine"}});
  auto r = Call(tools, "env");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> want = {"API_KEY=s3cret", "HOME=" + unit_.path(),
                                   "KELTO_SANDBOXED=false", "KELTO_TOOL=mine",
                                   "PATH=" + base::Getenv("PATH")};
  std::vector<std::string> got;
  // The shell exports PWD itself, so it is dropped before comparing.
  for (const std::string& line : base::Split(r->text, "\n"))
    if (!line.starts_with("PWD=")) got.push_back(line);  // the shell adds its folder
  EXPECT_EQ(got, want);
}

TEST_F(ScriptToolsTest, CommandsInAndOutsideTheUnitFolder) {
  Script("echo", "echo local\n");
  TempHome outside;
  // A relative path that climbs out of the unit folder into a sibling temporary folder, where a
  // real executable is written.
  std::string name = "../" + std::filesystem::path(outside.path()).filename().string() + "/tool";
  WriteTestFile(outside.Join("tool"), "#!/bin/sh\necho escaped\n");
  std::filesystem::permissions(outside.Join("tool"), std::filesystem::perms(0755));
  ScriptTools tools =
      Tools({ScriptTool("shadow", {"echo", "x"}), ScriptTool("onpath", {"sh", "-c", "echo path"}),
             ScriptTool("esc", {name}), ScriptTool("esc2", {"../no-such-file-here"})},
            {.no_sandbox = true});
  // A bare name is looked up in the unit folder first, so the local "echo" script wins over the
  // system one and ignores its argument.
  EXPECT_EQ(Call(tools, "shadow")->text, "local");
  // "sh" is not in the unit folder, so it is found on PATH.
  EXPECT_EQ(Call(tools, "onpath")->text, "path");
  // A command that leaves the unit folder and names an existing file is refused before anything
  // runs, and the call fails.
  auto esc = Call(tools, "esc");
  ASSERT_FALSE(esc);
  EXPECT_EQ(esc.error().message(), "tool esc: command \"" + name + "\" escapes the unit directory");
  // A ../ path to a file that does not exist is not refused; it runs and fails as an exec error
  // output.
  auto esc2 = Call(tools, "esc2");
  ASSERT_TRUE(esc2);
  EXPECT_TRUE(esc2->is_error);
  EXPECT_TRUE(esc2->text.starts_with("Error: exec: \"../no-such-file-here\"")) << esc2->text;

  // An exec type other than "script" makes the tool unrunnable even though it has a command.
  m_.tools = {ScriptTool("odd", {"x"})};
  m_.tools[0].exec.type = "binary";
  ScriptTools odd(m_, {.work_dir = unit_.path(), .no_sandbox = true});
  auto r = Call(odd, "odd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool odd has no runnable command");
}

// Without no_sandbox the tool is not run directly; self_exe is invoked with __sandbox-exec, the
// grants, the protected files and the tool's argv after "--".
TEST_F(ScriptToolsTest, ConfinedFormGoesThroughTheSandboxCommand) {
  // A stand-in for this program: prints the arguments it was given, what
  // of the tool's environment it has itself (nothing), and what it reads
  // of that environment on descriptor 3.
  Script("fake-kelto",
         "for a in \"$@\"; do echo \"[$a]\"; done\necho \"own=$KELTO_SANDBOXED\"\n"
         "tr '\\0' '\\n' <&3 | grep '^KELTO_SANDBOXED='\n");
  std::string self = unit_.Join("fake-kelto");
  // The manifest grants network and storage. "net" asks for network only, so storage is false.
  // "none" has an empty list that is marked as given, so both are false. "all" gives no list and
  // receives both.
  m_.capabilities = {"network", "storage"};
  manifest::Tool net = ScriptTool("net", {"bin/t", "arg"});
  net.capabilities = {"network"};
  manifest::Tool none = ScriptTool("none", {"/bin/true"});
  none.capabilities.set_given(true);
  manifest::Tool all = ScriptTool("all", {"/bin/true"});
  Script("bin/t", "true\n");
  ScriptTools tools = Tools({net, none, all}, {.home_dir = "/home/me", .self_exe = self});
  // Returns the helper's output, or "" after recording a failure, so each comparison below still
  // runs.
  auto argv = [&](const std::string& tool) {
    auto r = Call(tools, tool);
    EXPECT_TRUE(r && !r->is_error) << (r ? r->text : r.error().message());
    return r ? r->text : "";
  };
  std::string head =
      "[__sandbox-exec]\n[--workdir]\n[" + unit_.path() + "]\n[--home]\n[/home/me]\n";
  // The manifest and the tools' programs in the unit folder stay as they
  // are; this process's PATH and temporary folder, never the tool's; the
  // tool's environment as data.
  std::string own = "[--fixed]\n[" + unit_.Join("kelto.yaml") + "]\n[--fixed]\n[" +
                    unit_.Join("bin/t") + "]\n[--path=" + base::Getenv("PATH") +
                    "]\n[--temp-root=" + base::TempRoot() + "]\n[--env-fd=3]\n[--]\n";
  // "own=" is empty because the helper's own process lacks KELTO_SANDBOXED; the value true reaches
  // it only as data on descriptor 3.
  const std::string env = "own=\nKELTO_SANDBOXED=true";
  // The tool's relative command is passed as an absolute path inside the unit folder, followed by
  // its own arguments.
  EXPECT_EQ(argv("net"), head + "[--network=true]\n[--storage=false]\n" + own + "[" +
                             unit_.Join("bin/t") + "]\n[arg]\n" + env);
  EXPECT_EQ(argv("none"),
            head + "[--network=false]\n[--storage=false]\n" + own + "[/bin/true]\n" + env);
  EXPECT_EQ(argv("all"),
            head + "[--network=true]\n[--storage=true]\n" + own + "[/bin/true]\n" + env);

  // Options without self_exe leave the confined form no helper to run, so the call fails instead
  // of running the tool unconfined.
  ScriptTools no_exe = Tools({all}, {});
  auto r = Call(no_exe, "all");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool all: internal error: sandbox helper path not set");
}

// Through the real __sandbox-exec: the unit folder is the tool's (its
// folders', and its files but the manifest and the tools' programs), the
// user's home only with the storage grant, and the rest stays out of reach.
TEST_F(ScriptToolsTest, ConfinedToolsReachOnlyTheirGrants) {
  // Stands in for the user's home, holding a file the tool may only read with the storage grant.
  TempHome me;
  WriteTestFile(me.Join("notes.txt"), "private\n");
  // Creates out/ so the tool has a folder inside the unit to write into.
  WriteTestFile(unit_.Join("out/.keep"), "");
  // Writes to $1, then reads $2; && stops at the first denied step.
  Script("bin/peek", "echo made > \"$1\" && cat \"$2\" && echo \"sandboxed=$KELTO_SANDBOXED\"\n");
  // Only storage is granted: "plain" gives an empty list and gets nothing, while "stored" gives
  // none and inherits storage.
  m_.capabilities = {"storage"};
  manifest::Tool plain =
      ScriptTool("plain", {"bin/peek", unit_.Join("out/1.txt"), me.Join("notes.txt")});
  plain.capabilities.set_given(true);
  manifest::Tool stored =
      ScriptTool("stored", {"bin/peek", unit_.Join("out/2.txt"), me.Join("notes.txt")});
  ScriptTools tools =
      Tools({plain, stored}, {.home_dir = me.path(), .self_exe = kelto::testing::KeltoBin()});

  // Without storage the write inside the unit folder still succeeds, as 1.txt shows, but reading
  // the home file is denied.
  auto denied = Call(tools, "plain");
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_TRUE(denied->is_error);
  EXPECT_TRUE(base::Contains(denied->text, "Permission denied")) << denied->text;
  EXPECT_EQ(kelto::testing::ReadTestFile(unit_.Join("out/1.txt")), "made\n");

  auto allowed = Call(tools, "stored");
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_FALSE(allowed->is_error) << allowed->text;
  EXPECT_EQ(allowed->text, "private\nsandboxed=true");
}

TEST(ToolDefs, ScriptAndMCPDefinitions) {
  manifest::Tool t = ScriptTool("calc", {"x"});
  t.parameters = nlohmann::json{{"type", "object"}, {"properties", {{"a", {{"type", "number"}}}}}};
  auto defs = ToolDefs({t, ScriptTool("plain", {"y"})});
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "calc");
  EXPECT_EQ(defs[0].description, "does calc");
  EXPECT_EQ(base::ToJSON(*defs[0].parameters, -1),
            R"({"properties":{"a":{"type":"number"}},"type":"object"})");
  // A tool without parameters gets an empty JSON object, not a null.
  EXPECT_EQ(defs[1].parameters, base::Json::object());
  EXPECT_TRUE(ToolDefs({}).empty());
  // A null manager yields no definitions.
  EXPECT_TRUE(Defs(nullptr).empty());
}

TEST(MCPTools, ThroughAManager) {
  // With no manager there are no tools, and Execute fails as a call rather than returning an error
  // output.
  MCPTools none(nullptr);
  EXPECT_FALSE(none.Has("x"));
  auto r = none.Execute(Bg(), chat::ToolCall{.name = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no MCP servers are running");

  TempHome home;
  manifest::Manifest m;
  m.name = "u";
  m.version = "1";
  manifest::MCPServer s;
  // Starts the fake server as a child with four tools; the key "f" names the server.
  s.source = "exec:" + kelto::testing::FakesDir() + "/mcp-server --tools echo,empty,iserror,fail";
  m.mcp_servers["f"] = s;
  auto mgr = mcp::Manager::Start(
      Bg(), m, {.store = store::Store{home.path()}, .dir = home.path(), .no_sandbox = true});
  ASSERT_TRUE(mgr) << mgr.error().message();
  MCPTools tools(mgr->get());
  // MCP tool names are the server key, "__", then the tool's own name; the bare name is unknown.
  EXPECT_TRUE(tools.Has("f__echo"));
  EXPECT_FALSE(tools.Has("echo"));
  // Empty and "null" arguments are both accepted. A result the server marks as an error keeps its
  // text without the "Error: " prefix. Unparseable arguments give the same message as script
  // tools.
  struct Case {
    std::string tool, args, text;
    bool is_error;
  } cases[] = {
      {"f__echo", R"({"message":"hi"})", "hi", false},
      {"f__empty", "", "(the tool produced no output)", false},
      {"f__iserror", "null", "bad input", true},
      {"f__echo", "{bad", "Error: arguments are not valid JSON: {bad", true},
  };
  for (const auto& c : cases) {
    auto out = tools.Execute(Bg(), chat::ToolCall{.name = c.tool, .arguments = c.args});
    ASSERT_TRUE(out) << c.tool << ": " << out.error().message();
    EXPECT_EQ(out->text, c.text) << c.tool;
    EXPECT_EQ(out->is_error, c.is_error) << c.tool;
  }
  // A protocol error from the server is a failed call whose message carries the JSON-RPC code.
  auto fail = tools.Execute(Bg(), chat::ToolCall{.name = "f__fail", .arguments = "{}"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "mcp error -32000: tool exploded");
  auto defs = Defs(mgr->get());
  // One definition per server tool, and multi-line descriptions are kept whole.
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].name, "f__echo");
  EXPECT_EQ(defs[0].description, "Tool echo\nSecond line.");
  EXPECT_EQ(base::ToJSON(*defs[0].parameters, -1), R"({"type":"object"})");
}

}  // namespace
}  // namespace kelto::agent
