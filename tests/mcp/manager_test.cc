// The MCP manager: the command line and environment of each server, start
// order, tool binding and filters, routing, and that nothing is left
// running.

#include "mcp/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "manifest/manifest.h"
#include "mcp_testing.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::mcp {
namespace {

using kelto::testing::Bg;
using namespace std::chrono_literals;
using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using testing::FakeServer;
using testing::PidIn;

manifest::MCPServer Entry(std::vector<std::string> command = {}) {
  manifest::MCPServer e;
  // Copies the argv into the entry's command; an empty vector leaves the entry with no command, so
  // the source alone must say how to start.
  e.command.assign(command.begin(), command.end());
  return e;
}

TEST(ServerCommand, DirectForms) {
  // PATH and LANG are set for the test, since the command's environment takes them from the
  // process.
  ScopedEnv env({{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
  // no_sandbox makes ServerCommand return the plain command rather than a sandbox wrapper; env is
  // the list of injected values the entry's env is merged over.
  StartOptions opts{.store = store::Store{"/h"},
                    .dir = "/units/u",
                    .env = {"A=1", "B=2", "LANG=en"},
                    .no_sandbox = true};

  manifest::MCPServer exec = Entry();
  exec.env = {{"B", "3"}, {"C", "4"}};
  // The exec string is split on spaces, so the double space yields no empty argument. In the
  // merged environment each name keeps the place of its first appearance: B stays between A and
  // LANG but takes the entry's 3, and C, new, goes last.
  auto cmd = ServerCommand("s", *ParseSource("exec:node server.js  --port 3"), exec, opts);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"node", "server.js", "--port", "3"}));
  EXPECT_EQ(cmd->dir, "/units/u");
  // One entry per name, a later one winning: the entry's env over the
  // injected values, LANG over both.
  EXPECT_EQ(*cmd->env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/units/u", "A=1",
                                                 "B=3", "LANG=C.UTF-8", "C=4"}));

  // A shared install runs from its folder, with a private folder of its own
  // as HOME and TMPDIR.
  const std::string npm_dir = *ParseSource("npm:@acme/fs@1.0.0")->InstallDir(opts.store);
  // The fifth argument is the server's private folder, set as both HOME and TMPDIR instead of the
  // unit folder. The relative "./bin/server" is joined to the install folder, which also becomes
  // the working directory. B keeps the injected 2 because this entry has no env.
  cmd = ServerCommand("s", *ParseSource("npm:@acme/fs@1.0.0"), Entry({"./bin/server", "x"}), opts,
                      "/tmp/scratch");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{npm_dir + "/bin/server", "x"}));
  EXPECT_EQ(cmd->dir, npm_dir);
  EXPECT_EQ(*cmd->env,
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp/scratch",
                                      "TMPDIR=/tmp/scratch", "A=1", "B=2", "LANG=C.UTF-8"}));

  // For a file source the working directory is the folder itself, and "node" and "../x.js" are
  // passed unchanged.
  cmd = ServerCommand("s", *ParseSource("file:///opt/fs"), Entry({"node", "../x.js"}), opts);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"node", "../x.js"}));
  EXPECT_EQ(cmd->dir, "/opt/fs");

  // A github source with no command cannot be started and is refused with a message naming the
  // entry.
  auto none = ServerCommand("gh", *ParseSource("github:acme/tools"), Entry(), opts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "mcp_servers.gh: no command given, and a github source cannot say how to start "
            "itself \u2014 add `command:`");
}

TEST(ServerCommand, ConfinedForms) {
  ScopedEnv env({{"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/tmp"}});
  // Without no_sandbox, and with self_exe set, each command becomes self_exe "__sandbox-exec", its
  // flags, "--" and then the server's own argv.
  StartOptions opts{
      .store = store::Store{"/h"}, .dir = "/units/u", .self_exe = "/bin/kelto", .home = "/home/me"};
  Source src = *ParseSource("npm:@acme/fs@1.0.0");
  const std::string dir = *src.InstallDir(opts.store);
  TempHome t;
  // RealPath is taken because the temporary folder may itself lie behind a link, and the expected
  // --read arguments are resolved paths.
  const std::string data = platform::RealPath(t.path()) + "/data", app = data + "/app";
  ASSERT_TRUE(base::MakeDirs(app, 0700));
  ASSERT_TRUE(base::Symlink(app, data + "/to-app"));

  // An install shared by every unit that names it is only read; its server
  // writes to its private folder alone.
  auto cmd = ServerCommand("fs", src, Entry({"node", "index.js"}), opts, "/tmp/scratch");
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{
                           "/bin/kelto", "__sandbox-exec", "--workdir", dir, "--home", "/home/me",
                           "--network=false", "--storage=false", "--workdir-read-only", "--write",
                           "/tmp/scratch", "--keep-out", "/h", "--path=/usr/bin:/bin",
                           "--temp-root=/tmp", "--env-fd=3", "--", "node", "index.js"}));
  // A folder of the unit's own (exec) keeps everything.
  cmd = ServerCommand("fs", *ParseSource("exec:node index.js"), Entry(), opts);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->argv,
            (std::vector<std::string>{"/bin/kelto", "__sandbox-exec", "--workdir", "/units/u",
                                      "--home", "/home/me", "--network=false", "--storage=false",
                                      "--keep-out", "/h", "--path=/usr/bin:/bin",
                                      "--temp-root=/tmp", "--env-fd=3", "--", "node", "index.js"}));

  // Allowed paths are granted as their links resolve; one where nothing is
  // grants nothing.
  manifest::MCPServer e = Entry({"./index.js"});
  e.sandbox.network = true;
  e.sandbox.read_only = true;
  // data is granted as written, to-app as the folder it links to (app), and data/none, which does
  // not exist, adds no --read at all. The blocked paths add no flags, since none lies inside a
  // granted path.
  e.sandbox.allowed_paths = {data, data + "/to-app", data + "/none"};
  e.sandbox.blocked_paths = {"/data2", "/home/me/.ssh"};
  cmd = ServerCommand("fs", src, e, opts);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{
                           "/bin/kelto", "__sandbox-exec", "--workdir", dir, "--home", "/home/me",
                           "--network=true", "--storage=false", "--workdir-read-only", "--read",
                           data, "--read", app, "--keep-out", "/h", "--path=/usr/bin:/bin",
                           "--temp-root=/tmp", "--env-fd=3", "--", dir + "/index.js"}));

  // Each refusal pairs a harmless "/elsewhere" with a blocked path inside something granted: under
  // data, the to-app link as written, and under the install folder (the working directory). The
  // message names only the offending path.
  struct Refusal {
    std::string blocked, want;
  } refusals[] = {
      {data + "/private", "mcp_servers.fs: sandbox.blocked_paths " + data +
                              "/private lies inside a granted path; the sandbox cannot block it"},
      {data + "/to-app", "mcp_servers.fs: sandbox.blocked_paths " + data +
                             "/to-app lies inside a granted path; the sandbox cannot block it"},
      {dir + "/node_modules/.bin", "mcp_servers.fs: sandbox.blocked_paths " + dir +
                                       "/node_modules/.bin lies inside a granted path; the "
                                       "sandbox cannot block it"},
  };
  for (const auto& r : refusals) {
    e.sandbox.blocked_paths = {"/elsewhere", r.blocked};
    auto refused = ServerCommand("fs", src, e, opts);
    ASSERT_FALSE(refused) << r.blocked;
    EXPECT_EQ(refused.error().message(), r.want);
  }
  // Unconfined, nothing is blocked and nothing is refused.
  opts.no_sandbox = true;
  EXPECT_TRUE(ServerCommand("fs", src, e, opts));

  opts.no_sandbox = false;
  // Confinement needs the helper's path; with self_exe empty the command is refused as an internal
  // error.
  opts.self_exe.clear();
  auto no_exe = ServerCommand("fs", src, Entry({"node"}), opts);
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error().message(),
            "mcp_servers.fs: internal error: sandbox helper path not set");
}

// A file source's folder is open to its server for reading: a folder that
// holds more than the server is refused, naming the folder and why.
TEST(ServerCommand, FileSourcesThatHoldMoreThanTheirServer) {
  TempHome t;
  const std::string root = platform::RealPath(t.path());
  // The user's home, the kelto home inside it, the temporary folder and the unit folder all lie
  // under root, so each refusal reason below can be reached.
  const std::string home = root + "/home/me", kelto_home = home + "/.keltovan", tmp = root + "/tmp",
                    unit = root + "/units/u";
  for (const std::string& dir : {kelto_home + "/mcp/npm/x", tmp + "/server", unit,
                                 home + "/code/server", root + "/servers/fs"})
    ASSERT_TRUE(base::MakeDirs(dir, 0700));
  // The links show that folders are judged as they resolve, while the message still names the
  // folder as written.
  ASSERT_TRUE(base::Symlink("/", root + "/to-root"));
  ASSERT_TRUE(base::Symlink(home, root + "/to-home"));
  ScopedEnv env({{"TMPDIR", tmp}});
  StartOptions opts{
      .store = store::Store{kelto_home}, .dir = unit, .self_exe = "/bin/kelto", .home = home};

  // root holds the home, the kelto home, TMPDIR and the unit folder, yet its reason is "holds the
  // user's home", so that check wins. Folders inside home or TMPDIR are accepted, while any folder
  // inside the kelto home is refused.
  struct Case {
    std::string folder;
    std::string why;  // empty: accepted
  } cases[] = {
      {"/", "it is the root folder"},
      {root + "/to-root", "it is the root folder"},
      {home, "it is the user's home"},
      {root + "/to-home", "it is the user's home"},
      {root + "/home", "it holds the user's home (" + home + ")"},
      {root, "it holds the user's home (" + home + ")"},
      {kelto_home, "it is the kelto home"},
      {kelto_home + "/mcp/npm/x", "it lies inside the kelto home (" + kelto_home + ")"},
      {tmp, "it is the system's temporary folder"},
      {unit, "it is the unit folder"},
      {root + "/units", "it holds the unit folder (" + unit + ")"},
      // The server's own folder, wherever it lies.
      {root + "/servers/fs", ""},
      {home + "/code/server", ""},
      {tmp + "/server", ""},
  };
  for (const auto& c : cases) {
    auto cmd =
        ServerCommand("fs", *ParseSource("file://" + c.folder), Entry({"node", "x.js"}), opts);
    if (c.why.empty()) {
      EXPECT_TRUE(cmd) << c.folder << ": " << cmd.error().message();
      continue;
    }
    ASSERT_FALSE(cmd) << c.folder;
    EXPECT_EQ(cmd.error().message(), "mcp_servers.fs: file source folder " + c.folder +
                                         " is refused: " + c.why +
                                         "; name the server's own folder");
  }
}

// No allowed path may reach kelto's own files (the key, the secrets, run
// logs, other units' servers), however it is spelled: the store's home,
// and ~/.keltovan when KELTOVAN_HOME points elsewhere.
TEST(ServerCommand, AllowedPathsNeverReachAKeltoHome) {
  TempHome t;
  // kelto is the store's home; usual is ~/.keltovan under the user's home, protected too even
  // though the store points elsewhere.
  const std::string root = platform::RealPath(t.path()), user = root + "/home/me",
                    usual = user + "/.keltovan", kelto = root + "/data/kelto",
                    shared = root + "/shared";
  for (const std::string& dir :
       {kelto + "/logs", kelto + "/mcp/npm", usual + "/logs", shared, user + "/notes"})
    ASSERT_TRUE(base::MakeDirs(dir, 0700));
  WriteTestFile(kelto + "/master.key", "key");
  WriteTestFile(usual + "/secrets.json", "{}");
  // shared holds only links into the kelto home, so shared itself is granted but paths through its
  // links are refused.
  ASSERT_TRUE(base::Symlink(kelto + "/master.key", shared + "/key"));
  ASSERT_TRUE(base::Symlink(kelto + "/logs", shared + "/logs"));
  ASSERT_TRUE(base::Symlink(root + "/data", shared + "/data"));
  StartOptions opts{
      .store = store::Store{kelto}, .dir = root + "/unit", .self_exe = "/bin/kelto", .home = user};
  const std::string inside = "it lies inside the kelto home (" + kelto + ")";
  // shared/logs/../master.key is refused as inside: the link is followed before "..", giving
  // kelto/master.key rather than shared/master.key. kelto/secrets.json does not exist and is still
  // refused. shared/data/x/../kelto is refused although x does not exist.
  struct Case {
    std::string entry;
    std::string why;  // empty: granted
  } cases[] = {
      {kelto, "it is the kelto home"},
      {kelto + "/", "it is the kelto home"},
      {kelto + "/master.key", inside},
      {kelto + "/secrets.json", inside},  // not there yet
      {kelto + "/logs", inside},
      {kelto + "/mcp/npm", inside},
      {root + "/data", "it holds the kelto home (" + kelto + ")"},
      {"/", "it holds the kelto home (" + kelto + ")"},
      {shared + "/key", inside},
      {shared + "/logs/run.json", inside},
      {shared + "/data/x/../kelto", "it is the kelto home"},
      {shared + "/logs/../master.key", inside},
      {shared + "/../data/kelto/./master.key", inside},
      {usual + "/secrets.json", "it lies inside the kelto home (" + usual + ")"},
      {user, "it holds the kelto home (" + usual + ")"},
      {shared, ""},
      {user + "/notes", ""},
  };
  for (const Case& c : cases) {
    manifest::MCPServer e = Entry({"node", "index.js"});
    // shared is always listed first and is granted, so any refusal names c.entry, and a granted
    // entry must show up as "--read <entry>".
    e.sandbox.allowed_paths = {shared, c.entry};
    auto cmd = ServerCommand("fs", *ParseSource("exec:node index.js"), e, opts);
    if (c.why.empty()) {
      ASSERT_TRUE(cmd) << c.entry << ": " << cmd.error().message();
      EXPECT_TRUE(base::Contains(base::Join(cmd->argv, " "), "--read " + c.entry)) << c.entry;
      continue;
    }
    ASSERT_FALSE(cmd) << c.entry;
    EXPECT_EQ(cmd.error().message(),
              "mcp_servers.fs: sandbox.allowed_paths \"" + c.entry + "\" is refused: " + c.why +
                  "; kelto's key, secrets and installed servers are never granted");
  }
}

// The server is given the folder its source was checked as, never the
// path as written: a link swapped after the check moves nothing.
TEST(ServerCommand, AFileSourceRunsInTheFolderItWasCheckedAs) {
  TempHome t;
  const std::string root = platform::RealPath(t.path()), server = root + "/servers/fs",
                    link = root + "/to-fs";
  ASSERT_TRUE(base::MakeDirs(server, 0700));
  ASSERT_TRUE(base::Symlink(server, link));
  StartOptions opts{.store = store::Store{root + "/kelto"},
                    .dir = root + "/unit",
                    .self_exe = "/bin/kelto",
                    .home = root + "/home"};
  // The source names the link; the command's dir and --workdir (argv[2] and argv[3], after the
  // helper and "__sandbox-exec") must be the folder it resolved to.
  auto cmd = ServerCommand("fs", *ParseSource("file://" + link), Entry({"node", "x.js"}), opts);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->dir, server);
  ASSERT_GE(cmd->argv.size(), 4u);
  EXPECT_EQ(cmd->argv[2], "--workdir");
  EXPECT_EQ(cmd->argv[3], server);
}

// A unit folder whose manifest declares `servers` (YAML under mcp_servers).
class ManagerTest : public ::testing::Test {
 protected:
  // Writes kelto.yaml with a fixed header and one model, appends the given mcp_servers YAML and
  // loads it. A load failure is recorded and an empty Manifest is returned.
  manifest::Manifest Unit(const std::string& servers) {
    WriteTestFile(home_.Join("unit/kelto.yaml"),
                  "apiVersion: keltovan-spec/v1\nname: u\nversion: \"1\"\nmodels:\n"
                  "  - source: ./m.gguf\nmcp_servers:\n" +
                      servers);
    auto m = manifest::Load(home_.Join("unit"));
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : manifest::Manifest{};
  }
  // A server entry that runs the stand-in with `args`, its pid written
  // to <home>/<name>.pid.
  std::string Fake(const std::string& name, const std::string& args,
                   const std::string& extra = "") {
    // Fake("fs", "--tools x") yields "  fs:\n    source: \"exec:<fake> --pid-file <home>/fs.pid
    // --tools x\"\n"; extra must bring its own four-space indent to add keys to the same entry.
    return "  " + name + ":\n    source: \"exec:" + FakeServer() + " --pid-file " + PidFile(name) +
           " " + args + "\"\n" + extra;
  }
  std::string PidFile(const std::string& name) { return home_.Join(name + ".pid"); }
  // Reads the pid the server wrote, so a server can be checked after its Manager or Client is
  // gone.
  bool Alive(const std::string& name) { return platform::ProcessAlive(PidIn(PidFile(name))); }

  base::Result<std::unique_ptr<Manager>> Start(const manifest::Manifest& m,
                                               bool auto_install = false) {
    // Every Manager here runs unconfined, installs nothing unless asked, and collects its log
    // lines in log_ for the checks.
    StartOptions opts{.store = store::Store{home_.Join("home")},
                      .dir = home_.Join("unit"),
                      .no_sandbox = true,
                      .auto_install = auto_install,
                      .logf = [this](std::string_view l) { log_.emplace_back(l); }};
    return Manager::Start(Bg(), m, opts);
  }

  TempHome home_;
  std::vector<std::string> log_;
};

TEST_F(ManagerTest, StartsInNameOrderAndBindsTools) {
  // gh is declared first, but servers start in name order, so clients() lists fs and then gh.
  auto m = Unit(Fake("gh", "--tools search --name github") + Fake("fs", "--tools write,read"));
  auto mgr = Start(m);
  ASSERT_TRUE(mgr) << mgr.error().message();
  ASSERT_EQ((*mgr)->clients().size(), 2u);
  EXPECT_EQ((*mgr)->clients()[0]->Name(), "fs");
  EXPECT_EQ((*mgr)->clients()[1]->Name(), "gh");
  std::vector<std::string> names;
  for (const ToolDef& t : (*mgr)->Tools()) names.push_back(t.name);
  // Tools are named "<server>__<tool>" and sorted, so fs's write,read become fs__read, fs__write.
  EXPECT_EQ(names, (std::vector<std::string>{"fs__read", "fs__write", "gh__search"}));
  EXPECT_EQ((*mgr)->Tools()[0].description, "Tool read\nSecond line.");
  EXPECT_EQ(
      base::ToJSON(ToJson((*mgr)->Tools()[0]), -1),
      R"({"Name":"fs__read","Description":"Tool read\nSecond line.","Parameters":{"type":"object"}})");
  EXPECT_EQ((*mgr)->Count(), 3u);
  EXPECT_TRUE((*mgr)->Has("gh__search"));
  EXPECT_FALSE((*mgr)->Has("search"));
  // Four lines: a "starting MCP server" line and a summary per server. The summary names the
  // server as it introduced itself ("fake-mcp", or "github" from --name) and lists its bound
  // tools.
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_TRUE(log_[0].starts_with("starting MCP server fs (exec:")) << log_[0];
  EXPECT_EQ(log_[1], "  fake-mcp v0.1.0 \u2014 2 tool(s): fs__read, fs__write");
  EXPECT_EQ(log_[3], "  github v0.1.0 \u2014 1 tool(s): gh__search");

  // The prefix routes the call to gh's server, which echoes the message; the result's text is the
  // joined text content.
  auto r = (*mgr)->Call(Bg(), "gh__search", base::Json{{"message", "found"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "found");
  EXPECT_FALSE(r->is_error);
  auto unknown = (*mgr)->Call(Bg(), "gh__nope", base::Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no MCP tool named \"gh__nope\"");

  (*mgr)->Close();
  EXPECT_FALSE(Alive("fs"));
  EXPECT_FALSE(Alive("gh"));
  // Close keeps the tool table, so Has stays true; calls then fail with the server's "is closed"
  // error.
  EXPECT_TRUE((*mgr)->Has("gh__search"));
  auto closed = (*mgr)->Call(Bg(), "gh__search", base::Json::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "mcp server gh is closed");
}

TEST_F(ManagerTest, ExecServersRunInTheUnitFolder) {
  auto m = Unit(Fake("fs", "--tools env", "    env:\n      EXTRA: \"yes\"\n"));
  auto mgr = Start(m);
  ASSERT_TRUE(mgr) << mgr.error().message();
  // The env tool returns the server's environment as JSON: HOME is the unit folder for an exec
  // source, EXTRA comes from the entry and PATH from this process.
  auto r = (*mgr)->Call(Bg(), "fs__env", base::Json::object());
  ASSERT_TRUE(r) << r.error().message();
  auto env = *base::ParseJSON(r->text);
  EXPECT_EQ(env["HOME"], home_.Join("unit"));
  EXPECT_EQ(env["EXTRA"], "yes");
  EXPECT_EQ(env["PATH"], base::Getenv("PATH"));
}

TEST_F(ManagerTest, ToolFilters) {
  // tools: [read] binds only read although the server also offers write.
  auto m = Unit(Fake("fs", "--tools write,read", "    tools: [read]\n"));
  auto mgr = Start(m);
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_EQ((*mgr)->Count(), 1u);
  EXPECT_TRUE((*mgr)->Has("fs__read"));
  EXPECT_FALSE((*mgr)->Has("fs__write"));
  mgr->reset();

  // A filter that matches nothing: every server started so far is closed.
  m = Unit(Fake("a", "--tools x") + Fake("fs", "--tools write,read", "    tools: [nope, zip]\n"));
  auto failed = Start(m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "mcp_servers.fs: none of the declared tools (nope, zip) exist on that server; it "
            "offers: read, write");
  // A non-zero pid shows a really started, so its being dead below shows the failed Start closed
  // it.
  EXPECT_NE(PidIn(PidFile("a")), 0);
  EXPECT_FALSE(Alive("a"));
  EXPECT_FALSE(Alive("fs"));
}

TEST_F(ManagerTest, LaterServerOwnsACollidingName) {
  std::string log_a = home_.Join("a.log"), log_ab = home_.Join("ab.log");
  // Both servers produce "a__b__c": server a with tool b__c, and server a__b with tool c. a__b
  // starts later by name order, so its tool is the one bound and called.
  auto m =
      Unit(Fake("a", "--tools b__c --log " + log_a) + Fake("a__b", "--tools c --log " + log_ab));
  auto mgr = Start(m);
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_EQ((*mgr)->Count(), 1u);
  ASSERT_EQ((*mgr)->Tools().size(), 1u);
  ASSERT_TRUE((*mgr)->Call(Bg(), "a__b__c", base::Json::object()));
  (*mgr)->Close();
  EXPECT_FALSE(base::Contains(ReadTestFile(log_a), "tools/call"));
  EXPECT_TRUE(base::Contains(ReadTestFile(log_ab), "tools/call"));
}

TEST_F(ManagerTest, CallTimeLimit) {
  // The entry's timeout is the limit for Manager::Call, which takes none of its own; the hang ends
  // with the deadline error well under 2s.
  auto m = Unit(Fake("slow", "--tools hang", "    timeout: 200ms\n"));
  auto mgr = Start(m);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto start = std::chrono::steady_clock::now();
  auto r = (*mgr)->Call(Bg(), "slow__hang", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Confined through the real __sandbox-exec: the server's folder is its to
// change unless the entry says read_only (but the unit folder's own
// entries, which hold its manifest, stay as they are), allowed paths are
// only read, and nothing else is reached.
TEST_F(ManagerTest, ConfinedServersReachOnlyWhatTheyAreGranted) {
  std::string shared = home_.Join("shared"), outside = home_.Join("outside.txt");
  WriteTestFile(shared + "/f.txt", "shared text");
  WriteTestFile(outside, "secret");
  // rw is granted shared for reading; ro has its own folder made read-only. Neither names a store
  // or private folder, as both are exec sources.
  auto m = Unit("  rw:\n    source: \"exec:" + FakeServer() +
                " --tools touch,cat\"\n    sandbox:\n      allowed_paths: [" + shared +
                "]\n"
                "  ro:\n    source: \"exec:" +
                FakeServer() + " --tools touch\"\n    sandbox:\n      read_only: true\n");
  // This Start runs confined through the real kelto binary instead of the ManagerTest helper,
  // which is always unconfined.
  StartOptions opts{.store = store::Store{home_.Join("home")},
                    .dir = home_.Join("unit"),
                    .self_exe = kelto::testing::KeltoBin(),
                    .home = home_.Join("me")};
  // kelto.yaml is overwritten after m was loaded, so the final check can see the manifest left
  // exactly as written here.
  WriteTestFile(home_.Join("unit/kelto.yaml"), "name: u\n");
  // Creates unit/data, a folder below the unit folder's own entries, where rw may write.
  WriteTestFile(home_.Join("unit/data/.keep"), "");
  auto mgr = Manager::Start(Bg(), m, opts);
  ASSERT_TRUE(mgr) << mgr.error().message();
  struct Case {
    std::string tool, path, want;
    bool is_error;
  } cases[] = {
      {"rw__touch", home_.Join("unit/data/new.txt"), "wrote", false},
      {"rw__touch", home_.Join("unit/new.txt"), home_.Join("unit/new.txt") + ": Permission denied",
       true},
      {"rw__touch", home_.Join("unit/kelto.yaml"),
       home_.Join("unit/kelto.yaml") + ": Permission denied", true},
      {"ro__touch", home_.Join("unit/other.txt"),
       home_.Join("unit/other.txt") + ": Permission denied", true},
      {"rw__cat", shared + "/f.txt", "shared text", false},
      {"rw__touch", shared + "/g.txt", shared + "/g.txt: Permission denied", true},
      {"rw__cat", outside, outside + ": Permission denied", true},
  };
  // Permission failures come back as tool results flagged is_error, not as failed calls, so every
  // call must succeed.
  for (const Case& c : cases) {
    auto r = (*mgr)->Call(Bg(), c.tool, base::Json{{"path", c.path}});
    ASSERT_TRUE(r) << c.tool << " " << c.path << ": " << r.error().message();
    EXPECT_EQ(r->text, c.want) << c.tool << " " << c.path;
    EXPECT_EQ(r->is_error, c.is_error) << c.tool << " " << c.path;
  }
  EXPECT_TRUE(base::Exists(home_.Join("unit/data/new.txt")));
  EXPECT_FALSE(base::Exists(home_.Join("unit/new.txt")));
  EXPECT_EQ(kelto::testing::ReadTestFile(home_.Join("unit/kelto.yaml")), "name: u\n");
  EXPECT_FALSE(base::Exists(home_.Join("unit/other.txt")));
}

// A file source's folder lies outside the unit, wherever that is: its
// server only reads it, and writes to a private folder of its own (its HOME
// and TMPDIR), removed once it is closed.
TEST_F(ManagerTest, AFileSourcesServerCannotWriteItsFolder) {
  const std::string folder = home_.Join("servers/fs");
  WriteTestFile(folder + "/data.txt", "the server's own data");
  auto m = Unit("  fs:\n    source: \"file://" + folder + "\"\n    command: [" + FakeServer() +
                ", --tools, \"touch,cat,env\"]\n");
  StartOptions opts{.store = store::Store{home_.Join("home")},
                    .dir = home_.Join("unit"),
                    .self_exe = kelto::testing::KeltoBin(),
                    .home = home_.Join("me")};
  auto mgr = Manager::Start(Bg(), m, opts);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto env = (*mgr)->Call(Bg(), "fs__env", base::Json::object());
  ASSERT_TRUE(env) << env.error().message();
  // The server's HOME is its private folder; TMPDIR must be the same folder, and it must not lie
  // inside the source folder it may only read.
  const std::string own = (*base::ParseJSON(env->text))["HOME"];
  EXPECT_EQ((*base::ParseJSON(env->text))["TMPDIR"], own);
  EXPECT_FALSE(base::PathWithin(own, folder)) << own;
  struct Case {
    std::string tool, path, want;
    bool is_error;
  } cases[] = {
      {"fs__cat", folder + "/data.txt", "the server's own data", false},
      {"fs__touch", folder + "/data.txt", folder + "/data.txt: Permission denied", true},
      {"fs__touch", folder + "/new.txt", folder + "/new.txt: Permission denied", true},
      {"fs__touch", own + "/note", "wrote", false},
  };
  for (const Case& c : cases) {
    auto r = (*mgr)->Call(Bg(), c.tool, base::Json{{"path", c.path}});
    ASSERT_TRUE(r) << c.tool << " " << c.path << ": " << r.error().message();
    EXPECT_EQ(r->text, c.want) << c.tool << " " << c.path;
    EXPECT_EQ(r->is_error, c.is_error) << c.tool << " " << c.path;
  }
  (*mgr)->Close();
  // The server could read but not change its folder, and Close removes its private folder.
  EXPECT_EQ(ReadTestFile(folder + "/data.txt"), "the server's own data");
  EXPECT_FALSE(base::Exists(folder + "/new.txt"));
  EXPECT_FALSE(base::Exists(own));
}

TEST_F(ManagerTest, StartFailuresLeaveNothingRunning) {
  // An empty manifest starts a Manager with no servers and no tools.
  auto empty = Start(manifest::Manifest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Count(), 0u);
  EXPECT_TRUE((*empty)->Tools().empty());
  EXPECT_FALSE((*empty)->Has("x"));

  // a starts before b by name order; b's handshake fails, and a must be closed too.
  auto m = Unit(Fake("a", "--tools x") + Fake("b", "--stderr-exit nope"));
  auto said = Start(m);
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().message(),
            "mcp handshake with b failed: mcp server b stopped responding: server closed its "
            "output\n  b said: starting up\n  nope");
  EXPECT_FALSE(Alive("a"));

  log_.clear();
  // An npm source that is not installed, with auto_install off, is refused before anything starts,
  // so nothing is logged. The hint names the unit as name:version, u:1.
  m = Unit("  a:\n    source: npm:left-pad@1.3.0\n    command: [node]\n");
  auto missing = Start(m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "mcp_servers.a is not installed \u2014 run `kelto tools install u:1`");
  EXPECT_TRUE(log_.empty());

  m = Unit("  a:\n    source: filesystem\n");
  auto bad = Start(m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mcp_servers.a: unrecognised MCP source"))
      << bad.error().message();

  // With PATH pointing at a folder with no git, fetching the github source fails. The warning
  // about the floating ref is still logged.
  m = Unit("  a:\n    source: github:acme/tools\n    command: [node]\n");
  ScopedEnv path("PATH", home_.path());
  auto install = Start(m, /*auto_install=*/true);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(),
            "mcp_servers.a: git is required to fetch github:acme/tools: exec: \"git\": executable "
            "file not found in $PATH");
  EXPECT_EQ(log_, std::vector<std::string>{
                      "warning: mcp_servers.a tracks a floating ref (github:acme/tools) \u2014 its "
                      "code can change under a unit that did not"});
}

}  // namespace
}  // namespace kelto::mcp
