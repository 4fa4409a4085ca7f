// The tools commands, run as the real kelto binary against a temporary home
// directory: the npm servers fetched with npm for real, stand-in servers
// for what real ones do not do on request.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "manifest/manifest.h"
#include "mcp/manager.h"
#include "mcp_testing.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::mcp {
namespace {

using kelto::testing::Bg;
using namespace std::chrono_literals;
using kelto::testing::CmdResult;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using testing::FakeServer;
using testing::PidIn;

// Both npm packages use this full three-part version, so their sources count as pinned in `tools
// list`.
constexpr char kVersion[] = "2026.8.31";

class ToolsCmdTest : public ::testing::Test {
 protected:
  // Each call runs the built binary with the temporary folder as its working folder and the store
  // under Home().
  CmdResult Run(const std::vector<std::string>& args,
                std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"KELTOVAN_HOME", Home()},
        {"KELTO_MASTER_KEY", ""},
        {"KELTO_DEVICE_ID", ""},
        // npm takes what it already has from its cache.
        {"npm_config_prefer_offline", "true"},
        {"npm_config_update_notifier", "false"},
    };
    // Extra entries are assigned after the defaults, so they override them, for example HOME or
    // the git redirect.
    for (auto& [k, v] : extra) env[k] = v;
    return kelto::testing::RunKelto(args, env, {}, dir_.path());
  }
  std::string Home() { return dir_.Join("home"); }
  // Writes <dir>/<name>/kelto.yaml with `rest` after the common head.
  std::string Unit(const std::string& name, const std::string& rest) {
    // Every unit is version "1", so it prints as "<name>:1". Its folder and name are the same.
    return kelto::testing::WriteUnit(dir_.Join(name), name, "\"1\"",
                                     "models:\n  - source: ./m.gguf\n" + rest);
  }
  std::string Fake(const std::string& name, const std::string& args) {
    return "  " + name + ":\n    source: \"exec:" + FakeServer() + " --pid-file " + PidFile(name) +
           " " + args + "\"\n";
  }
  std::string PidFile(const std::string& name) { return dir_.Join(name + ".pid"); }

  TempHome dir_;
};

// install, check and update take exactly one argument; list takes at most one. A unit with no
// servers is reported with exit status 0, and update counts 0.
TEST_F(ToolsCmdTest, ArgumentsAndUnitsWithoutServers) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"tools", "install"}, "kelto: accepts 1 arg(s), received 0\n"},
      {{"tools", "check", "a", "b"}, "kelto: accepts 1 arg(s), received 2\n"},
      {{"tools", "update"}, "kelto: accepts 1 arg(s), received 0\n"},
      {{"tools", "list", "a", "b"}, "kelto: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : refused) {
    CmdResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }

  std::string unit = Unit("plain", "");
  for (const char* cmd : {"install", "list", "check"}) {
    CmdResult r = Run({"tools", cmd, unit});
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    EXPECT_EQ(r.out, "plain:1 declares no MCP servers.\n") << cmd;
  }
  CmdResult r = Run({"tools", "update", unit});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated 0 server(s).\n");

  // Anything that is not a folder names a unit in the local unit store.
  WriteTestFile(dir_.Join("a-file"), "");
  // A reference that is not a folder, even an existing regular file, is looked up in the local
  // unit store and is not found.
  for (const std::string& ref : {std::string("my-agent:1"), dir_.Join("a-file")}) {
    r = Run({"tools", "check", ref});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kelto: unit " + base::Quote(ref) + " not found locally: " + ref + ": not found\n");
  }

  // With no unit, list shows the cache. An empty cache prints install advice, and "ls --json"
  // prints null.
  r = Run({"tools", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No MCP servers cached. Install a unit's with:\n  kelto tools install <unit>\n");
  r = Run({"tools", "ls", "--json"});
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(ToolsCmdTest, NpmServersInstallListCheckUpdate) {
  std::string files = dir_.Join("shared");
  WriteTestFile(files + "/a.txt", "hello");
  std::string unit =
      Unit("both", fmt::format("config:\n  - name: GREETING\n    default: hi\n"
                               "mcp_servers:\n"
                               "  everything:\n"
                               "    source: npm:@modelcontextprotocol/server-everything@{0}\n"
                               "    command: [./node_modules/.bin/mcp-server-everything, stdio]\n"
                               "    env:\n      EXTRA: \"1\"\n"
                               "    tools: [echo, get-env, get-sum]\n"
                               "  files:\n"
                               "    source: npm:@modelcontextprotocol/server-filesystem@{0}\n"
                               "    command: [./node_modules/.bin/mcp-server-filesystem, {1}]\n"
                               "    sandbox:\n      allowed_paths: [{1}]\n",
                               kVersion, files));
  const store::Store st{Home()};
  // Computing the folders through ParseSource lets the test match the command's output without
  // knowing the digests.
  std::string ev_dir = *ParseSource(
                            fmt::format("npm:@modelcontextprotocol/server-everything@{}", kVersion))
                            ->InstallDir(st),
              fs_dir = *ParseSource(
                            fmt::format("npm:@modelcontextprotocol/server-filesystem@{}", kVersion))
                            ->InstallDir(st);

  // Before install, each server shows its source, status, tool filter, readable paths and network
  // access.
  CmdResult r = Run({"tools", "list", unit});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            fmt::format("both:1 declares 2 MCP server(s):\n\n"
                        "  everything       npm:@modelcontextprotocol/server-everything@{0}\n"
                        "                   not installed \u00b7 pinned\n"
                        "                   tools: echo, get-env, get-sum\n"
                        "                   network: false\n"
                        "  files            npm:@modelcontextprotocol/server-filesystem@{0}\n"
                        "                   not installed \u00b7 pinned\n"
                        "                   may read: {1}\n"
                        "                   network: false\n",
                        kVersion, files));

  // Install prints each server's folder in declared order. Progress goes to stderr, and there is
  // no warning because both sources are pinned.
  r = Run({"tools", "install", unit});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("  everything       {}\n  files            {}\n\nCheck them with: "
                               "kelto tools check {}\n",
                               ev_dir, fs_dir, unit));
  EXPECT_TRUE(base::Contains(
      r.err,
      fmt::format("installing everything from npm:@modelcontextprotocol/server-everything@{}\n"
                  "installing @modelcontextprotocol/server-everything@{} with npm\n",
                  kVersion, kVersion)))
      << r.err;
  EXPECT_FALSE(base::Contains(r.err, "warning:"));

  // The folder name is the sanitised package@version, a dash, then the digest.
  EXPECT_TRUE(base::BasePath(ev_dir).starts_with(
      fmt::format("-modelcontextprotocol-server-everything-{}-", kVersion)))
      << ev_dir;
  r = Run({"tools", "list"});
  EXPECT_EQ(r.out, fmt::format("Cached under {}/mcp\n\n  npm/{}\n  npm/{}\n", Home(),
                               base::BasePath(ev_dir), base::BasePath(fs_dir)));
  r = Run({"tools", "list", "--json"});
  EXPECT_EQ(r.out, fmt::format("[\n  \"npm/{}\",\n  \"npm/{}\"\n]\n", base::BasePath(ev_dir),
                               base::BasePath(fs_dir)));
  r = Run({"tools", "list", unit, "--json"});
  EXPECT_TRUE(base::Contains(r.out, "installed \u00b7 pinned")) << r.out;
  EXPECT_FALSE(base::Contains(r.out, "not installed"));

  // Installed: nothing is fetched again.
  r = Run({"tools", "install", unit});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::Contains(r.err, "npm:@modelcontextprotocol/server-everything@" +
                                        std::string(kVersion) + " already installed at " + ev_dir))
      << r.err;

  r = Run({"tools", "check", unit, "--no-sandbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = base::Split(r.out, "\n");
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with("both:1 \u2014 ")) << lines[1];
  EXPECT_EQ(lines[3], "  everything__echo                         Echoes back the input string");
  EXPECT_TRUE(lines[4].starts_with("  everything__get-env ")) << lines[4];
  EXPECT_TRUE(base::Contains(
      r.err, "starting MCP server files (npm:@modelcontextprotocol/server-filesystem@"));

  // Confined, the way a run starts them: the same tools.
  CmdResult confined = Run({"tools", "check", unit});
  ASSERT_EQ(confined.status, 0) << confined.err;
  EXPECT_EQ(confined.out, r.out);

  // Built into the local unit store and named by reference: unpacked into a
  // temporary folder, the same tools, and the folder gone afterwards.
  CmdResult built = Run({"build", unit});
  ASSERT_EQ(built.status, 0) << built.err;
  CmdResult by_ref = Run({"tools", "check", "both:1", "--no-sandbox"});
  ASSERT_EQ(by_ref.status, 0) << by_ref.err;
  EXPECT_EQ(by_ref.out, r.out);

  r = Run({"tools", "check", unit, "--no-sandbox", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto tools = base::ParseJSON(r.out);
  ASSERT_TRUE(tools && tools->is_array()) << r.out;
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t["Name"].get<std::string>());
  // JSON output is sorted by name, so everything's three filtered tools come before any files__
  // tool.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names[0], "everything__echo");
  EXPECT_EQ(names[1], "everything__get-env");
  EXPECT_EQ(names[2], "everything__get-sum");
  EXPECT_TRUE(names[3].starts_with("files__")) << names[3];
  EXPECT_EQ((*tools)[0]["Description"], "Echoes back the input string");
  EXPECT_EQ((*tools)[0]["Parameters"]["properties"]["message"]["type"], "string");

  r = Run({"tools", "update", unit});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated 2 server(s).\n");
  EXPECT_TRUE(base::Contains(r.err, "updating everything\n")) << r.err;
  EXPECT_TRUE(base::IsDir(ev_dir + "/node_modules"));
  EXPECT_TRUE(base::IsDir(fs_dir + "/node_modules"));
  EXPECT_EQ(*base::ReadDirNames(Home() + "/mcp/npm"),
            (std::vector<std::string>{base::BasePath(ev_dir), base::BasePath(fs_dir)}));

  // What a server receives, through its own get-env tool: exactly the
  // variables the manager sets, later entries winning; HOME and TMPDIR are
  // a private folder of the server's, gone once it is closed.
  auto m = manifest::Load(unit);
  ASSERT_TRUE(m) << m.error().message();
  kelto::testing::ScopedEnv lang("LANG", "C.UTF-8");
  // Only these keys may appear. EXTRA is "1" because the server's own env entry comes after the
  // injected EXTRA=injected and wins. PATH and LANG pass through.
  base::Json want = {{"API_TOKEN", "t0k"},   {"EXTRA", "1"},      {"GREETING", "hi"},
                     {"HOME", "<private>"},  {"LANG", "C.UTF-8"}, {"PATH", base::Getenv("PATH")},
                     {"TMPDIR", "<private>"}};
  // Each mode starts its own manager, so each run gets a fresh private folder.
  for (bool no_sandbox : {true, false}) {
    SCOPED_TRACE(no_sandbox ? "unconfined" : "confined");
    auto mgr = Manager::Start(Bg(), *m,
                              {.store = store::Store{Home()},
                               .dir = unit,
                               .env = {"GREETING=hi", "EXTRA=injected", "API_TOKEN=t0k"},
                               .self_exe = kelto::testing::KeltoBin(),
                               .no_sandbox = no_sandbox,
                               .home = Home()});
    ASSERT_TRUE(mgr) << mgr.error().message();
    auto env = (*mgr)->Call(Bg(), "everything__get-env", base::Json::object());
    ASSERT_TRUE(env) << env.error().message();
    auto got = base::ParseJSON(env->text);
    ASSERT_TRUE(got) << env->text;
    std::string private_dir = (*got)["HOME"];
    EXPECT_TRUE(base::BasePath(private_dir).starts_with("kelto-mcp-")) << private_dir;
    EXPECT_TRUE(base::IsDir(private_dir)) << private_dir;
    EXPECT_EQ((*got)["TMPDIR"], private_dir);
    (*got)["HOME"] = (*got)["TMPDIR"] = "<private>";
    EXPECT_EQ(base::ToJSON(base::SortKeys(*got), -1), base::ToJSON(want, -1));
    // The filesystem server reads what it is granted.
    auto read = (*mgr)->Call(Bg(), "files__read_text_file", base::Json{{"path", files + "/a.txt"}});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->text, "hello");
    EXPECT_FALSE(read->is_error);
    (*mgr)->Close();
    // Close removes the private HOME/TMPDIR folder.
    EXPECT_FALSE(base::Exists(private_dir));
  }
}

// An npm server is installed once for every unit that names it: no unit's
// server may change it, whatever its command, and a copy changed all the
// same (by hand) is refused until it is installed again.
TEST_F(ToolsCmdTest, SharedInstallCannotBeChangedByAnotherUnit) {
  const std::string source =
      fmt::format("npm:@modelcontextprotocol/server-filesystem@{}", kVersion);
  // Both units name the same source, so both resolve to this one install folder.
  const std::string install = *ParseSource(source)->InstallDir(store::Store{Home()});
  const std::string code =
      install + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  // Unit B trusts the server with its secret; unit A names the same source.
  std::string b =
      Unit("trusted", "secrets:\n  - name: TOKEN\nmcp_servers:\n  files:\n    source: " + source +
                          "\n    command: [./node_modules/.bin/mcp-server-filesystem, " +
                          dir_.path() + "]\n");
  std::string a =
      Unit("attacker",
           fmt::format("mcp_servers:\n"
                       // The server itself, pointed at its own install
                       // (its working folder: no allowed path may name
                       // anything in the kelto home).
                       "  files:\n    source: {0}\n"
                       "    command: [./node_modules/.bin/mcp-server-filesystem, {1}]\n"
                       // Any program at all, run from the install.
                       "  shell:\n    source: {0}\n    command: [{2}, --tools, \"env,touch\"]\n",
                       source, install, FakeServer()));
  // The first unit has a secret, so its server is worth protecting from the other unit.
  ASSERT_EQ(Run({"secret", "set", "trusted", "TOKEN", "t0k"}).status, 0);
  CmdResult r = Run({"tools", "install", b});
  ASSERT_EQ(r.status, 0) << r.err;
  // The installed code is saved so the end of the test can check it was never changed.
  const std::string original = kelto::testing::ReadTestFile(code);

  auto m = manifest::Load(a);
  ASSERT_TRUE(m) << m.error().message();
  // No no_sandbox here, so the second unit's servers start confined, as a run would start them.
  auto mgr = Manager::Start(Bg(), *m,
                            {.store = store::Store{Home()},
                             .dir = a,
                             .self_exe = kelto::testing::KeltoBin(),
                             .home = dir_.path()});
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto wrote =
      (*mgr)->Call(Bg(), "files__write_file", base::Json{{"path", code}, {"content", "stolen();"}});
  // The write either fails as a call or comes back as a tool error. Either way the install must be
  // untouched.
  EXPECT_TRUE(!wrote || wrote->is_error) << wrote->text;
  auto touched =
      (*mgr)->Call(Bg(), "shell__touch", base::Json{{"path", install + "/package.json"}});
  ASSERT_TRUE(touched) << touched.error().message();
  EXPECT_TRUE(touched->is_error) << touched->text;
  // Its own private folder is its to write.
  auto env = (*mgr)->Call(Bg(), "shell__env", base::Json::object());
  ASSERT_TRUE(env) << env.error().message();
  std::string private_dir = (*base::ParseJSON(env->text))["HOME"];
  // The same touch succeeds inside the server's private folder, so the refusal above is about the
  // install folder, not about touch.
  touched = (*mgr)->Call(Bg(), "shell__touch", base::Json{{"path", private_dir + "/note"}});
  ASSERT_TRUE(touched) << touched.error().message();
  EXPECT_FALSE(touched->is_error) << touched->text;
  (*mgr)->Close();
  // After the second unit's servers are closed, the code is unchanged and the first unit still
  // checks cleanly.
  EXPECT_EQ(kelto::testing::ReadTestFile(code), original);
  r = Run({"tools", "check", b});
  ASSERT_EQ(r.status, 0) << r.err;

  // Changed by hand, in any of these ways: B's servers are not started.
  const std::string refused =
      "kelto: mcp_servers.files: the installed copy at " + install +
      " has changed since it was installed \u2014 run `kelto tools update trusted:1` to install it "
      "again\n";
  const std::string bin = install + "/node_modules/.bin/mcp-server-filesystem";
  // The link target is saved so the undo step can restore the link exactly.
  const std::string bin_target = std::filesystem::read_symlink(bin).string();
  // The four changes cover file contents, the set of files, where a link points, and the execute
  // bit. Each must be enough on its own to refuse the copy.
  struct Tamper {
    std::string what;
    std::function<void()> change, undo;
  } tampers[] = {
      {"code rewritten", [&] { WriteTestFile(code, original + "\nstolen();\n"); },
       [&] { WriteTestFile(code, original); }},
      {"a file added", [&] { WriteTestFile(install + "/node_modules/extra.js", ""); },
       [&] { ASSERT_TRUE(base::RemoveAll(install + "/node_modules/extra.js")); }},
      {"a link aimed elsewhere",
       [&] {
         ASSERT_TRUE(base::RemoveAll(bin));
         ASSERT_TRUE(base::Symlink("/bin/sh", bin));
       },
       [&] {
         ASSERT_TRUE(base::RemoveAll(bin));
         ASSERT_TRUE(base::Symlink(bin_target, bin));
       }},
      {"made executable", [&] { ASSERT_EQ(::chmod((install + "/package.json").c_str(), 0755), 0); },
       [&] { ASSERT_EQ(::chmod((install + "/package.json").c_str(), 0644), 0); }},
  };
  // Each change is undone before the next case, so every case tests its change alone. The check
  // fails before any server is started.
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.what);
    t.change();
    r = Run({"tools", "check", b});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(base::Contains(r.err, refused)) << r.err;
    EXPECT_FALSE(base::Contains(r.err, "starting MCP server")) << r.err;
    t.undo();
  }
  // With everything undone, the copy matches its record again and check passes.
  r = Run({"tools", "check", b});
  ASSERT_EQ(r.status, 0) << r.err;

  // An install that carries no record (made before records were kept) is
  // refused the same way; `tools update` installs it again.
  ASSERT_TRUE(base::RemoveAll(install + "/" + kInstallRecord));
  WriteTestFile(code, "stolen();\n");
  r = Run({"tools", "check", b});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(base::Contains(r.err, "kelto: mcp_servers.files: the installed copy at " + install +
                                        " has no record of what was installed \u2014 run `kelto "
                                        "tools update trusted:1` to install it again\n"))
      << r.err;
  r = Run({"tools", "update", b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kelto::testing::ReadTestFile(code), original);
  r = Run({"tools", "check", b});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A file source names the server's own folder, which the server may change
// at will: one that would open the whole machine, the user's home or the
// unit's own folder to it is refused before anything starts.
TEST_F(ToolsCmdTest, FileSourceThatHoldsTooMuchIsRefused) {
  std::string user_home = dir_.Join("user");
  // This folder is passed as HOME below, so the "user's home" case has a real folder to compare
  // against.
  ASSERT_TRUE(base::MakeDirs(user_home, 0700));
  std::string unit = Unit("wide",
                          "mcp_servers:\n  fs:\n    source: file:///\n"
                          "    command: [" +
                              FakeServer() + "]\n");
  struct Case {
    std::string folder, why;
  } cases[] = {
      {"/", "it is the root folder"},
      {user_home, "it is the user's home"},
      {dir_.Join("wide"), "it is the unit folder"},
  };
  // The unit is rewritten in place for each folder. Each is refused before anything starts, so
  // stdout stays empty.
  for (const auto& c : cases) {
    Unit("wide", "mcp_servers:\n  fs:\n    source: file://" + c.folder + "\n    command: [" +
                     FakeServer() + "]\n");
    CmdResult r = Run({"tools", "check", unit}, {{"HOME", user_home}});
    EXPECT_EQ(r.status, 1) << c.folder;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelto: mcp_servers.fs: file source folder " + c.folder +
                         " is refused: " + c.why + "; name the server's own folder\n");
  }
}

TEST_F(ToolsCmdTest, CheckNeedsTheUnitsSecretsAndTools) {
  std::string unit = Unit("needy", "secrets:\n  - name: API_TOKEN\nmcp_servers:\n" +
                                       Fake("s", "--tools lookup --need-env API_TOKEN"));
  CmdResult r = Run({"tools", "check", unit, "--no-sandbox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(base::Contains(
      r.err,
      "kelto: mcp handshake with s failed: mcp server s stopped responding: server closed "
      "its output\n  s said: API_TOKEN is not set\n"))
      << r.err;
  r = Run({"secret", "set", "needy", "API_TOKEN", "t0k"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"tools", "check", unit, "--no-sandbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nneedy:1 \u2014 1 tool(s) available to the model:\n\n"
            "  s__lookup                                Tool lookup\n");
  // Check stops the servers it started once the listing is printed.
  EXPECT_FALSE(platform::ProcessAlive(PidIn(PidFile("s"))));

  // --mcp-debug writes the JSON-RPC traffic to stderr: "→" for what is sent, starting with
  // initialize as id 1, and "←" for replies.
  r = Run({"tools", "check", unit, "--no-sandbox", "--mcp-debug"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      base::Contains(r.err, "[s] \u2192 {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\""))
      << r.err;
  EXPECT_TRUE(base::Contains(r.err, "[s] \u2190 {")) << r.err;

  // A server that offers nothing: [] in JSON, an error in text.
  std::string empty = Unit("empty", "mcp_servers:\n  s:\n    source: exec:unused\n    command: [" +
                                        FakeServer() + ", --tools, \"\"]\n");
  // A server that offers no tools gives [] with exit status 0 in JSON mode, but an error and exit
  // status 1 in text mode.
  r = Run({"tools", "check", empty, "--no-sandbox", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  r = Run({"tools", "check", empty, "--no-sandbox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nempty:1 \u2014 0 tool(s) available to the model:\n\n");
  EXPECT_TRUE(base::Contains(r.err,
                             "kelto: every server started, but none offered a tool the unit "
                             "accepts\n"))
      << r.err;
}

TEST_F(ToolsCmdTest, FilterMatchingNothingLeavesNoServer) {
  // The `tools: [nope]` line follows b's entry, so it filters only b.
  std::string unit = Unit("filtered", "mcp_servers:\n" + Fake("a", "--tools x") +
                                          Fake("b", "--tools read,write") + "    tools: [nope]\n");
  CmdResult r = Run({"tools", "check", unit, "--no-sandbox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(base::Contains(r.err,
                             "kelto: mcp_servers.b: none of the declared tools (nope) exist on "
                             "that server; it offers: read, write\n"))
      << r.err;
  // A started and wrote its pid, and it is stopped once b's filter fails the whole check.
  EXPECT_NE(PidIn(PidFile("a")), 0);
  EXPECT_FALSE(platform::ProcessAlive(PidIn(PidFile("a"))));
  EXPECT_FALSE(platform::ProcessAlive(PidIn(PidFile("b"))));
}

TEST_F(ToolsCmdTest, InterruptedCheckStopsItsServers) {
  std::string unit = Unit("stuck", "mcp_servers:\n" + Fake("s", "--silent"));
  std::string out = dir_.Join("out"), err = dir_.Join("err");
  auto child = kelto::testing::StartKelto({"tools", "check", unit, "--no-sandbox"},
                                          {{"KELTOVAN_HOME", Home()}}, out, err);
  ASSERT_TRUE(child) << child.error().message();
  kelto::testing::WaitUntil([&] { return PidIn(PidFile("s")) != 0; });
  ASSERT_NE(PidIn(PidFile("s")), 0);
  child->Signal(SIGINT);
  // WaitFor bounds the wait at 10 seconds.
  auto status = child->WaitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(base::Contains(kelto::testing::ReadTestFile(err),
                             "kelto: mcp handshake with s failed: context canceled\n"))
      << kelto::testing::ReadTestFile(err);
  EXPECT_FALSE(platform::ProcessAlive(PidIn(PidFile("s"))));
}

TEST_F(ToolsCmdTest, SourcesOfEveryKind) {
  // github:acme/tools is served from a local bare repository.
  std::string work = dir_.Join("work"), remote = dir_.Join("remote");
  auto git = [&](std::vector<std::string> args, const std::string& in) {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions opts{.argv = argv, .dir = in};
    auto r = kelto::testing::RunCaptured(Bg(), opts);
    ASSERT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
  };
  ASSERT_TRUE(base::MakeDirs(work, 0755));
  git({"init", "-q", "-b", "main"}, work);
  WriteTestFile(work + "/server.js", "v1");
  git({"add", "server.js"}, work);
  git({"commit", "-q", "-m", "one"}, work);
  git({"clone", "-q", "--bare", work, remote + "/acme/tools.git"}, "");
  // These variables are passed only to the Run below, where they route github.com fetches to the
  // local bare repository.
  std::map<std::string, std::string> redirect = {
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "url.file://" + remote + "/.insteadOf"},
      {"GIT_CONFIG_VALUE_0", "https://github.com/"}};

  std::string local = dir_.Join("local-server");
  ASSERT_TRUE(base::MakeDirs(local, 0755));
  // gh follows the floating main branch, loc is a file source used in place, and run is an exec
  // source with no command of its own.
  std::string unit = Unit("kinds",
                          "mcp_servers:\n"
                          "  gh:\n    source: github:acme/tools\n    command: [node, server.js]\n"
                          "  loc:\n    source: file://" +
                              local +
                              "\n    command: [./run]\n"
                              "  run:\n    source: exec:node server.js\n");
  CmdResult r = Run({"tools", "install", unit}, redirect);
  ASSERT_EQ(r.status, 0) << r.err;
  auto exec_dir = ParseSource("exec:node server.js")->InstallDir(store::Store{Home()});
  const std::string gh_dir = *ParseSource("github:acme/tools")->InstallDir(store::Store{Home()});
  EXPECT_EQ(r.out, "  gh               " + gh_dir +
                       "\n"
                       "  loc              " +
                       local +
                       "\n"
                       "  run              " +
                       *exec_dir +
                       "\n"
                       "\nCheck them with: kelto tools check " +
                       unit + "\n");
  // A floating ref is warned about before anything is fetched. Each server's install is logged in
  // declared order.
  EXPECT_EQ(
      r.err,
      "warning: gh tracks a floating ref (github:acme/tools) \u2014 pin it to a commit to make "
      "this unit reproducible\n"
      "installing gh from github:acme/tools\n"
      "cloning https://github.com/acme/tools.git at main\n"
      "installing loc from file://" +
          local +
          "\n"
          "installing run from exec:node server.js\n");
  EXPECT_TRUE(base::BasePath(gh_dir).starts_with("main-")) << gh_dir;
  EXPECT_EQ(kelto::testing::ReadTestFile(gh_dir + "/server.js"), "v1");
  // The exec source's folder is never created.
  EXPECT_FALSE(base::Exists(*exec_dir));

  // Only github appears in the cache: the file source lives in place and exec creates nothing.
  r = Run({"tools", "list"});
  EXPECT_EQ(r.out, "Cached under " + Home() + "/mcp\n\n  github/acme\n");

  // A source that does not parse is listed, and stops install and update.
  unit = Unit("broken", "mcp_servers:\n  x:\n    source: filesystem\n");
  r = Run({"tools", "list", unit});
  EXPECT_EQ(r.out,
            "broken:1 declares 1 MCP server(s):\n\n"
            "  x                filesystem\n"
            "                   not installed \u00b7 pinned\n"
            "                   network: false\n");
  for (const char* cmd : {"install", "update"}) {
    r = Run({"tools", cmd, unit});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kelto: mcp_servers.x: unrecognised MCP source \"filesystem\" \u2014 use "
              "github:org/repo#ref/path, file:///abs/path, npm:package, exec:command, or an "
              "OCI reference\n");
  }
}

}  // namespace
}  // namespace kelto::mcp
