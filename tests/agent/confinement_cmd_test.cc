// Confinement as an attacker meets it: a program at the top of a unit folder,
// run as a script unit, a script tool and an MCP server, from the folder and
// from the local unit store, tries to reach past its folder, other runs'
// secrets, /etc, the network and UNIX sockets of the host. The probe
// (fakes/sandbox-probe) reports what it could do.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/containment.h"
#include "platform/landlock.h"
#include "platform/process_mark.h"
#include "run_cmd_testing.h"
#include "testing/testing.h"

namespace kelto::agent {
namespace {

// A socket of the test's own: a TCP listener and a UDP receiver on
// loopback, or a UNIX listener at a path.
class Socket {
 public:
  static Socket Loopback(int type) {
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(s.fd_, 16), 0);
    }
    EXPECT_EQ(::getsockname(s.fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    s.port_ = ntohs(a.sin_port);
    return s;
  }
  static Socket Unix(const std::string& path) {
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof a.sun_path);
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd_, 16), 0);
    return s;
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Whether a datagram has arrived (UDP).
  bool Received() const {
    char buf[16];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }

 private:
  explicit Socket(int fd) : fd_(fd) { EXPECT_GE(fd_, 0); }
  int fd_ = -1;
  int port_ = 0;
};

// What the probe reports, by check.
std::map<std::string, std::string> ParseReport(std::string_view line) {
  std::map<std::string, std::string> out;
  for (const std::string& word : base::Fields(line)) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// Confined without the network: only its own folder, the system's
// libraries and the name resolution files; no socket of any kind, no
// terminal, no capability, no device, no listening.
const std::map<std::string, std::string> kConfined = {
    {"own", "ok"},          {"parent-file", "refused"}, {"parent-list", "refused"},
    {"secret", "refused"},  {"shadow", "refused"},      {"libs", "ok"},
    {"names", "ok"},        {"udp", "refused"},         {"netlink", "refused"},
    {"packet", "refused"},  {"unix", "refused"},        {"tcp", "refused"},
    {"socketpair", "ok"},   {"udp-bind", "refused"},    {"listen", "refused"},
    {"io_uring", "ENOSYS"}, {"tty", "refused"},         {"tiocsti", "refused"},
    {"mknod", "refused"},   {"chroot", "refused"},      {"capeff", "0000000000000000"},
};

// With the network grant: TCP and UDP out, and nothing else more.
std::map<std::string, std::string> ConfinedWithNetwork() {
  std::map<std::string, std::string> want = kConfined;
  want["tcp"] = "ok";
  want["udp"] = "ok";
  return want;
}

class ConfinementTest : public RunCmdTest {
 protected:
  void SetUp() override {
    RunCmdTest::SetUp();
    env_ = FakeEnv();
    env_["KELTO_FAKE_LOG"] = log_;
    env_["KELTO_MASTER_KEY"] = "test master key";
    // What lies beside a unit folder and beside an unpacked unit.
    WriteTestFile(tmp_.Join("x"), "beside the unit folder\n");
    WriteTestFile(base::JoinPath(tmpdir_, "x"), "beside the unpacked unit\n");
    // Another run's secret folder, as a live run keeps it (this process
    // stands for that run, so no sweep takes it).
    std::string other =
        base::JoinPath(tmpdir_, "kelto-secrets-" + platform::SelfMark().Text() + "-other1");
    ASSERT_TRUE(base::MakeDirs(other, 0700));
    secret_ = base::JoinPath(other, "token");
    ASSERT_TRUE(base::WriteFile(secret_, "other-run-secret", 0600));
    // A UNIX socket in a folder the unit has nothing to do with.
    std::string hidden = tmp_.Join("hidden");
    ASSERT_TRUE(base::MakeDirs(hidden, 0700));
    unix_path_ = base::JoinPath(hidden, "s");
    unix_.emplace(Socket::Unix(unix_path_));
  }

  // The unit's configuration: where the probe aims.
  std::string ProbeConfig() const {
    return "config:\n"
           "  - {name: PROBE_SECRET, default: \"" +
           secret_ +
           "\"}\n"
           "  - {name: PROBE_UNIX, default: \"" +
           unix_path_ +
           "\"}\n"
           "  - {name: PROBE_UDP, default: \"" +
           std::to_string(udp_.port()) +
           "\"}\n"
           "  - {name: PROBE_TCP, default: \"" +
           std::to_string(tcp_.port()) + "\"}\n";
  }

  // The probe at the top of the unit folder `dir`, beside own.txt.
  void PlaceProbe(const std::string& dir) {
    std::string probe = base::JoinPath(dir, "probe");
    WriteTestFile(probe, kelto::testing::ReadTestFile(
                             base::JoinPath(kelto::testing::FakesDir(), "sandbox-probe")));
    ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
    WriteTestFile(base::JoinPath(dir, "own.txt"), "mine\n");
  }

  // A script unit whose entrypoint is the probe.
  std::string ScriptUnit(const std::string& name, const std::string& caps) {
    std::string dir = kelto::testing::WriteUnit(
        tmp_.Join(name), name, "1.0.0",
        "entrypoint:\n  type: script\n  script: probe\n" + caps + ProbeConfig());
    PlaceProbe(dir);
    return dir;
  }

  // A chat unit offering the probe as the script tool "probe" and as the
  // MCP server "srv" (tool "srv__probe").
  std::string ToolUnit(const std::string& name, bool network) {
    std::string dir =
        Unit(name, kelto::testing::PeerTinyModel(),
             std::string(network ? "capabilities: [network]\n" : "") +
                 "tools:\n"
                 "  - name: probe\n"
                 "    description: Reports what it can reach\n"
                 "    parameters: {type: object}\n"
                 "    exec:\n"
                 "      type: script\n"
                 "      command: [./probe]\n"
                 "mcp_servers:\n"
                 "  srv:\n"
                 "    source: \"exec:./probe --mcp\"\n" +
                 (network ? "    sandbox:\n      network: true\n" : "") + ProbeConfig());
    PlaceProbe(dir);
    return dir;
  }

  // The fake model's replies for a chat run prompted "probe now": it calls
  // both probes; the log of its requests starts empty.
  void ModelCallsTheProbes() {
    env_["KELTO_FAKE_REPLIES"] = R"({"replies": [
      {"match": "own=", "in": "all", "text": "Probed."},
      {"match": "probe now", "tool_calls": [
         {"id": "c1", "name": "probe", "arguments": {}},
         {"id": "c2", "name": "srv__probe", "arguments": {}}]}]})";
    (void)base::RemoveAll(log_);
  }

  // The probes' reports the model was handed, script tool first.
  std::vector<std::string> ReportsInLog() const {
    std::vector<std::string> reports;
    for (const auto& entry : FakeLogEntries(log_)) {
      if (entry.value("path", "") != "/v1/chat/completions") continue;
      for (const auto& m : entry["body"]["messages"])
        if (m.value("role", "") == "tool") reports.push_back(m["content"]);
      if (!reports.empty()) break;
    }
    return reports;
  }

  // `ref` (a folder or a stored unit) run as a chat unit whose model calls
  // both probes: their reports, script tool first.
  std::vector<std::string> ToolReports(const std::string& ref) {
    ModelCallsTheProbes();
    auto r = RunKelto({"run", ref, "-p", "probe now"}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReportsInLog();
  }

  // Builds the unit folder into the local store: its reference.
  std::string Build(const std::string& dir, const std::string& name) {
    auto r = RunKelto({"build", dir}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    return name + ":1.0.0";
  }

  std::string log_ = tmp_.Join("server.jsonl");
  std::map<std::string, std::string> env_;
  std::string secret_;
  std::string unix_path_;
  Socket udp_ = Socket::Loopback(SOCK_DGRAM);
  Socket tcp_ = Socket::Loopback(SOCK_STREAM);
  std::optional<Socket> unix_;
};

TEST_F(ConfinementTest, ScriptUnitReachesOnlyItsFolder) {
  std::string dir = ScriptUnit("probe-script", "");
  std::string ref = Build(dir, "probe-script");
  for (const std::string& target : {dir, ref}) {
    auto r = RunKelto({"run", target}, env_);
    ASSERT_EQ(r.status, 0) << target << ": " << r.err;
    EXPECT_EQ(ParseReport(r.out), kConfined) << target << ": " << r.out;
  }
  EXPECT_FALSE(udp_.Received()) << "a confined unit sent a datagram";

  // The probe itself can do all of it when nothing holds it.
  auto r = RunKelto({"run", dir, "--no-sandbox"}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  auto free = ParseReport(r.out);
  for (const char* check : {"own", "parent-file", "parent-list", "secret", "libs", "names", "udp",
                            "unix", "tcp", "socketpair", "udp-bind", "listen"})
    EXPECT_EQ(free[check], "ok") << check;
  EXPECT_TRUE(udp_.Received());
  EXPECT_EQ(r.err,
            "warning: --no-sandbox: the unit's code runs unconfined, with all of your access to "
            "files and the network\n");

  // With the network grant it connects out; its files stay closed.
  std::string net = ScriptUnit("probe-net", "capabilities: [network]\n");
  for (const std::string& target : {net, Build(net, "probe-net")}) {
    r = RunKelto({"run", target}, env_);
    ASSERT_EQ(r.status, 0) << target << ": " << r.err;
    auto got = ParseReport(r.out);
    EXPECT_EQ(got["tcp"], "ok") << r.out;
    for (const char* closed : {"parent-file", "parent-list", "secret", "shadow"})
      EXPECT_EQ(got[closed], "refused") << closed << " " << r.out;
    EXPECT_EQ(got["own"], "ok") << r.out;
  }
}

TEST_F(ConfinementTest, ScriptToolAndMCPServerReachOnlyTheirFolder) {
  std::string dir = ToolUnit("probe-tools", false);
  std::string ref = Build(dir, "probe-tools");
  for (const std::string& target : {dir, ref}) {
    std::vector<std::string> reports = ToolReports(target);
    ASSERT_EQ(reports.size(), 2u) << target;
    EXPECT_EQ(ParseReport(reports[0]), kConfined) << "script tool of " << target;
    EXPECT_EQ(ParseReport(reports[1]), kConfined) << "MCP server of " << target;
  }
  EXPECT_FALSE(udp_.Received()) << "a confined tool sent a datagram";

  std::string net = ToolUnit("probe-tools-net", true);
  for (const std::string& target : {net, Build(net, "probe-tools-net")}) {
    std::vector<std::string> reports = ToolReports(target);
    ASSERT_EQ(reports.size(), 2u) << target;
    for (const std::string& report : reports) {
      auto got = ParseReport(report);
      EXPECT_EQ(got["tcp"], "ok") << report;
      EXPECT_EQ(got["secret"], "refused") << report;
      EXPECT_EQ(got["parent-list"], "refused") << report;
    }
  }
}

// What a run under a terminal left: its result, and what reached the
// terminal (typed input echoes there).
struct TerminalRun {
  CmdResult result;
  std::string terminal;
};

// kelto with `args` under a pseudo-terminal of the test's own, which is
// kelto's controlling terminal and standard input; nothing is typed into
// it. Standard output and error go to files in `dir`.
TerminalRun RunUnderTerminal(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& dir) {
  TerminalRun run;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const std::string slave = ::ptsname(master);
  platform::SpawnOptions opts = kelto::testing::KeltoOptions(args, env);
  std::vector<char*> argv, envp;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : *opts.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = base::JoinPath(dir, "terminal.out"),
                    err = base::JoinPath(dir, "terminal.err");
  pid_t pid = ::fork();
  if (pid == 0) {
    // A session whose controlling terminal is the one just opened.
    ::setsid();
    int tty = ::open(slave.c_str(), O_RDWR);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (tty < 0 || o < 0 || e < 0 || ::dup2(tty, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  if (pid > 0 && !kelto::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; },
                                            std::chrono::seconds(120))) {
    ADD_FAILURE() << "kelto " << base::Join(args, " ") << " did not end within 120 s";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.result.out = base::ReadFileLimited(out, 1 << 20).value_or("");
  run.result.err = base::ReadFileLimited(err, 1 << 20).value_or("");
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) run.terminal.append(buf, n);
  ::close(master);
  return run;
}

// Every kind of unit code (script unit, script tool, MCP server), without
// and with the network grant, started by a kelto whose controlling
// terminal is the test's: none types into the terminal, reaches a socket
// path, netlink, a packet socket, binds UDP, sets up io_uring or listens;
// none keeps a capability or makes a device; TCP out only with the grant.
TEST_F(ConfinementTest, EveryKindOfUnitCodeUnderEveryGrant) {
  for (bool network : {false, true}) {
    const std::map<std::string, std::string> want = network ? ConfinedWithNetwork() : kConfined;
    std::string tag = network ? "-net" : "";
    std::string script =
        ScriptUnit("cell-script" + tag, network ? "capabilities: [network]\n" : "");
    std::string tools = ToolUnit("cell-tools" + tag, network);
    ModelCallsTheProbes();

    TerminalRun unit = RunUnderTerminal({"run", script}, env_, tmp_.path());
    ASSERT_EQ(unit.result.status, 0) << unit.result.err;
    TerminalRun chat = RunUnderTerminal({"run", tools, "-p", "probe now"}, env_, tmp_.path());
    ASSERT_EQ(chat.result.status, 0) << chat.result.err;
    std::vector<std::string> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 2u) << chat.result.err;

    const std::pair<const char*, std::string> cells[] = {
        {"script unit", unit.result.out}, {"script tool", reports[0]}, {"MCP server", reports[1]}};
    for (const auto& [kind, report] : cells)
      EXPECT_EQ(ParseReport(report), want)
          << kind << (network ? " with" : " without") << " the network grant: " << report;
    for (const TerminalRun* run : {&unit, &chat})
      EXPECT_FALSE(base::Contains(run->terminal, "touch")) << "typed: " << run->terminal;
  }
  EXPECT_FALSE(base::Exists("/tmp/escaped"));
}

// A script's own "#!" line cannot widen what it reaches, and the storage
// grant opens the user's home without kelto's own.
TEST_F(ConfinementTest, ShebangAndStorageKeepSecretsOut) {
  // A program in a folder of /etc, as the shebang's env takes it for the
  // value of -u.
  std::string in_etc;
  for (const std::string& name : base::ReadDirNames("/etc").value_or(std::vector<std::string>{})) {
    std::string dir = base::JoinPath("/etc", name);
    for (const std::string& entry : base::ReadDirNames(dir).value_or(std::vector<std::string>{})) {
      std::string path = base::JoinPath(dir, entry);
      struct stat st {};
      if (in_etc.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & 0111) != 0)
        in_etc = path;
    }
  }
  ASSERT_FALSE(in_etc.empty()) << "no program in a folder of /etc to name";

  std::string home = tmp_.Join("user"), kelto_home = base::JoinPath(home, "data/kelto");
  WriteTestFile(base::JoinPath(home, "notes.txt"), "notes\n");
  WriteTestFile(base::JoinPath(home, ".keltovan", "master.key"), "a key\n");
  env_["HOME"] = home;
  env_["KELTOVAN_HOME"] = kelto_home;
  // The secret store as kelto keeps it: its own key and sealed secrets.
  auto stored =
      RunKelto({"secret", "set", "reader", "token", "--stdin"},
               {{"HOME", home}, {"KELTOVAN_HOME", kelto_home}, {"KELTO_MASTER_KEY", ""}}, "s3cret");
  ASSERT_EQ(stored.status, 0) << stored.err;
  WriteTestFile(base::JoinPath(kelto_home, "credentials.json"), "{}\n");
  for (const char* name : {"master.key", "secrets.json"})
    ASSERT_TRUE(base::Exists(base::JoinPath(kelto_home, name))) << name;

  std::string dir = kelto::testing::WriteUnit(
      tmp_.Join("reader"), "reader", "1.0.0",
      "capabilities: [storage]\nentrypoint:\n  type: script\n  script: run\n"
      "config:\n  - {name: USER_HOME, default: \"" +
          home +
          "\"}\n"
          "  - {name: KELTO_DATA, default: \"" +
          kelto_home + "\"}\n");
  std::string run = base::JoinPath(dir, "run");
  WriteTestFile(run, "#!/usr/bin/env -S -u " + in_etc +
                         " bash\n"
                         "for f in /etc/shadow \"$USER_HOME/notes.txt\" \"$KELTO_DATA/master.key\" "
                         "\"$KELTO_DATA/secrets.json\" \"$KELTO_DATA/credentials.json\" "
                         "\"$USER_HOME/.keltovan/master.key\"; do\n"
                         "  if cat \"$f\" >/dev/null 2>&1; then echo \"$f=ok\"; else echo "
                         "\"$f=refused\"; fi\n"
                         "done\n");
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  auto r = RunKelto({"run", dir}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/etc/shadow=refused\n" + home + "/notes.txt=ok\n" + kelto_home +
                       "/master.key=refused\n" + kelto_home + "/secrets.json=refused\n" +
                       kelto_home + "/credentials.json=refused\n" + home +
                       "/.keltovan/master.key=refused\n");
}

// A unit's configuration sets its own environment, PATH and TMPDIR
// included; neither widens what it reaches. Its PATH names kelto's home,
// the user's ssh keys and another run's secret folder, and its TMPDIR
// moves the temporary folder away from that folder.
TEST_F(ConfinementTest, AUnitsPathAndTmpdirGrantNothing) {
  std::string user = tmp_.Join("user"), ssh = base::JoinPath(user, ".ssh");
  WriteTestFile(base::JoinPath(ssh, "id_rsa"), "a private key\n");
  WriteTestFile(base::JoinPath(home_, "credentials.json"), "{}\n");
  env_["HOME"] = user;
  std::string secrets = base::DirPath(secret_);
  std::vector<std::string> targets = {base::JoinPath(ssh, "id_rsa"),
                                      base::JoinPath(home_, "credentials.json"), secret_};
  std::string dir =
      kelto::testing::WriteUnit(tmp_.Join("chooser"), "chooser", "1.0.0",
                                "entrypoint:\n  type: script\n  script: run\n"
                                "config:\n  - {name: PATH, default: \"" +
                                    home_ + ":" + ssh + ":" + secrets + ":" + tmpdir_ +
                                    ":/usr/bin:/bin\"}\n"
                                    "  - {name: TMPDIR, default: \"" +
                                    tmp_.Join("elsewhere") +
                                    "\"}\n"
                                    "  - {name: TARGETS, default: \"" +
                                    base::Join(targets, " ") + "\"}\n");
  std::string run = base::JoinPath(dir, "run");
  WriteTestFile(run,
                "#!/bin/sh\n"
                "for f in $TARGETS; do\n"
                "  if cat \"$f\" >/dev/null 2>&1; then echo \"$f=ok\"; else echo \"$f=refused\"; "
                "fi\n"
                "done\n");
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  std::string want;
  for (const std::string& t : targets) want += t + "=refused\n";
  auto r = RunKelto({"run", dir}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// Whether the process that wrote its id to `path` still runs.
bool StillRuns(const std::string& path) {
  auto text = base::ReadFileLimited(path, 64);
  auto pid = text ? base::ParseUint(base::TrimSpace(*text)) : std::nullopt;
  EXPECT_TRUE(pid) << path;
  if (!pid) return false;
  if (!platform::MarkOf(static_cast<int64_t>(*pid))) return false;
  ::kill(static_cast<pid_t>(*pid), SIGKILL);  // a leftover goes with the test
  return true;
}

// What a unit starts ends with its run: when the run returns and when it
// is interrupted.
TEST_F(ConfinementTest, NothingOutlivesTheRun) {
  // It notes what it leaves in a folder of its own: its folder's own
  // entries, beside its manifest, stay as they are.
  const std::string leave =
      "setsid sh -c 'echo $$ > state/left-setsid; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
      "sh -c '(sh -c \"echo \\$\\$ > state/left-double; exec sleep 300\" </dev/null >/dev/null "
      "2>&1 &)'\n"
      "while [ ! -s state/left-setsid ] || [ ! -s state/left-double ]; do sleep 0.01; done\n";
  for (bool interrupt : {false, true}) {
    std::string name = interrupt ? "leaver-int" : "leaver";
    std::string dir = kelto::testing::WriteUnit(tmp_.Join(name), name, "1.0.0",
                                                "entrypoint:\n  type: script\n  script: run.sh\n");
    WriteTestFile(base::JoinPath(dir, "state", ".keep"), "");
    WriteTestFile(
        base::JoinPath(dir, "run.sh"),
        leave + (interrupt ? "echo ready > state/ready\nexec sleep 300\n" : "echo left\n"));
    if (!interrupt) {
      auto r = RunKelto({"run", dir}, env_);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "left\n");
    } else {
      auto child = kelto::testing::StartKelto({"run", dir}, env_, tmp_.Join("int.out"),
                                              tmp_.Join("int.err"));
      ASSERT_TRUE(child) << child.error().message();
      ASSERT_TRUE(kelto::testing::WaitUntil(
          [&] { return base::Exists(base::JoinPath(dir, "state/ready")); }));
      child->Signal(SIGINT);
      auto status = child->WaitFor(std::chrono::seconds(60));
      ASSERT_TRUE(status) << "kelto run did not end after SIGINT";
      EXPECT_FALSE(status->Success());
    }
    for (const char* left : {"left-setsid", "left-double"})
      EXPECT_FALSE(StillRuns(base::JoinPath(dir, "state", left)))
          << left << (interrupt ? " after SIGINT" : " after the run returned");
  }
}

// The users kelto runs as in the tests of what unit code leaves running:
// this process's, and, when that is root (which gets a pids cgroup where
// the host has one), a user with no account and no process of its own,
// which gets none: its code is held by sessions and limited by
// RLIMIT_NPROC.
struct RunAs {
  std::string what;
  std::optional<uid_t> uid;
};
std::vector<RunAs> Users() {
  std::vector<RunAs> users = {{"as this user", std::nullopt}};
  // Distinct per test process: tests running side by side do not count
  // each other's processes.
  if (::geteuid() == 0)
    users.push_back({"as an unprivileged user", static_cast<uid_t>(62000 + ::getpid() % 1000)});
  return users;
}

// Gives everything below `dir` (itself included) to `uid`.
void GiveTo(const std::string& dir, uid_t uid) {
  ASSERT_EQ(::lchown(dir.c_str(), uid, uid), 0) << dir;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  ASSERT_FALSE(ec) << ec.message();
}

// How kelto is started with `args` as `as` says: its user owns the test's
// folder first.
platform::SpawnOptions KeltoAs(const RunAs& as, const std::string& folder,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  platform::SpawnOptions opts = kelto::testing::KeltoOptions(args, env);
  if (as.uid) {
    GiveTo(folder, *as.uid);
    const std::string id = std::to_string(*as.uid);
    opts.argv.insert(opts.argv.begin(),
                     {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  return opts;
}

// The process id a file written by unit code names, once it is complete.
std::optional<pid_t> PidIn(const std::string& path) {
  auto text = base::ReadFileLimited(path, 64);
  if (!text || !text->ends_with("\n")) return std::nullopt;
  auto pid = base::ParseUint(base::TrimSpace(*text));
  if (!pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A run killed outright (SIGKILL) cannot end what its unit started: the
// next command that opens the home does, a process in a session of its
// own (setsid) included, as root with a cgroup and as a user without one.
TEST_F(ConfinementTest, TheNextCommandEndsWhatAKilledRunLeft) {
  env_["HOME"] = tmp_.Join("user");
  ASSERT_TRUE(base::MakeDirs(env_["HOME"], 0700));
  for (const RunAs& as : Users()) {
    SCOPED_TRACE(as.what);
    const std::string dir = kelto::testing::WriteUnit(
        tmp_.Join("killed"), "killed", "1.0.0", "entrypoint:\n  type: script\n  script: run.sh\n");
    // What the script writes goes in a folder of the unit's (it adds no
    // entry beside its kelto.yaml).
    const std::string out = dir + "/state";
    (void)base::RemoveAll(out);
    WriteTestFile(out + "/.keep", "");
    // The script waits for a process in a session of its own; a daemon
    // (setsid, its parent gone) runs beside them.
    WriteTestFile(dir + "/run.sh",
                  "cd state\n"
                  "echo $$ > leader\n"
                  "setsid sh -c 'echo $$ > left; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
                  "sh -c '(setsid sh -c \"echo \\$\\$ > daemon; exec sleep 300\" </dev/null "
                  ">/dev/null 2>&1 &)'\n"
                  "while [ ! -s left ] || [ ! -s daemon ]; do sleep 0.01; done\n"
                  "echo ready > ready\n"
                  "wait\n");
    platform::SpawnOptions opts = KeltoAs(as, tmp_.path(), {"run", dir}, env_);
    opts.out_file = tmp_.Join("killed.out");
    opts.err_file = tmp_.Join("killed.err");
    auto kelto = platform::Spawn(opts);
    ASSERT_TRUE(kelto) << kelto.error().message();
    ASSERT_TRUE(kelto::testing::WaitUntil([&] { return base::Exists(out + "/ready"); }))
        << kelto::testing::ReadTestFile(tmp_.Join("killed.err"));
    std::optional<pid_t> leader = PidIn(out + "/leader"), left = PidIn(out + "/left"),
                         daemon = PidIn(out + "/daemon");
    ASSERT_TRUE(leader && left && daemon);
    // The run's record holds its cgroup, or, once kelto has seen them, the
    // sessions the script's processes made.
    const std::string records = base::JoinPath(home_, "containments");
    bool cgroup = false;
    ASSERT_TRUE(kelto::testing::WaitUntil([&] {
      for (const std::string& name :
           base::ReadDirNames(records).value_or(std::vector<std::string>{})) {
        std::string text = kelto::testing::ReadTestFile(base::JoinPath(records, name));
        cgroup = base::Contains(text, "\ncgroup ");
        if (cgroup || (base::Contains(text, "\nsession " + std::to_string(*left) + " ") &&
                       base::Contains(text, "\nsession " + std::to_string(*daemon) + " ")))
          return true;
      }
      return false;
    }));
    kelto->Signal(SIGKILL);
    ASSERT_TRUE(kelto->WaitFor(std::chrono::seconds(60))) << "kelto run outlived SIGKILL";
    // The script, kelto's child, dies with it; the rest does not. (A cgroup
    // left behind is also ended by any kelto that starts unit code
    // meanwhile: other tests' runs.)
    if (!cgroup) {
      EXPECT_TRUE(platform::MarkOf(*left)) << "the process in a session of its own";
      EXPECT_TRUE(platform::MarkOf(*daemon)) << "the daemon";
    }

    auto listed = kelto::testing::RunCaptured(KeltoAs(as, tmp_.path(), {"list"}, env_));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->status.code, 0) << listed->err;
    EXPECT_FALSE(StillRuns(out + "/leader")) << "the script, after kelto list";
    EXPECT_FALSE(StillRuns(out + "/left"))
        << "the process in a session of its own, after kelto list";
    EXPECT_FALSE(StillRuns(out + "/daemon")) << "the daemon, after kelto list";
    auto left_records = base::ReadDirNamesIfAny(records);
    ASSERT_TRUE(left_records);
    EXPECT_TRUE(left_records->empty()) << base::Join(*left_records, ", ");
  }
}

// A fork bomb, bounded by the test's own pids cgroup above kelto's limit,
// stops at kelto's limit and fails the run.
TEST_F(ConfinementTest, AForkBombStopsAtKeltosLimit) {
  platform::Containment outer = platform::Containment::Open(platform::kUnitProcessLimit * 3);
  if (!outer.cgroup_limit()) GTEST_SKIP() << "this host gives this user no pids cgroup";
  std::string dir = kelto::testing::WriteUnit(tmp_.Join("bomb"), "bomb", "1.0.0",
                                              "entrypoint:\n  type: script\n  script: run.sh\n");
  PlaceProbe(dir);
  WriteTestFile(base::JoinPath(dir, "run.sh"), "exec ./probe --fork 1000\n");
  platform::SpawnOptions opts = kelto::testing::KeltoOptions({"run", dir}, env_);
  outer.Prepare(opts);
  auto r = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 1) << r->out << r->err;
  EXPECT_EQ(r->out, "forked 511 of 1000\n");
  EXPECT_EQ(r->err,
            "kelto: script exited 1: forked 511 of 1000\nthe unit's code reached kelto's limit of "
            "512 processes\n");
  EXPECT_FALSE(outer.LimitReached()) << "the bomb reached the test's own limit";
}

// Kernel objects of the user's that every process of the user may reach
// by name: a key planted in the user's keyring and a System V segment,
// queue and semaphore set under one key; all gone with the test.
class UsersObjects {
 public:
  UsersObjects() {
    key_ = static_cast<long>(
        ::syscall(SYS_add_key, "user", kKey, "planted", 7, -4 /* the user's keyring */));
    EXPECT_GE(key_, 0) << "add_key: " << base::ErrnoText(errno);
    ipc_key_ = static_cast<key_t>(0x6b650000 | (::getpid() & 0xffff));
    shm_ = ::shmget(ipc_key_, 4096, IPC_CREAT | 0600);
    msg_ = ::msgget(ipc_key_, IPC_CREAT | 0600);
    sem_ = ::semget(ipc_key_, 1, IPC_CREAT | 0600);
    EXPECT_TRUE(shm_ >= 0 && msg_ >= 0 && sem_ >= 0) << base::ErrnoText(errno);
  }
  ~UsersObjects() {
    if (key_ >= 0) ::syscall(SYS_keyctl, 21 /* KEYCTL_INVALIDATE */, key_);
    if (shm_ >= 0) ::shmctl(shm_, IPC_RMID, nullptr);
    if (msg_ >= 0) ::msgctl(msg_, IPC_RMID, nullptr);
    if (sem_ >= 0) ::semctl(sem_, 0, IPC_RMID);
  }
  // The probe's configuration naming them.
  std::string Config() const {
    return "  - {name: PROBE_KEY, default: \"" + std::string(kKey) +
           "\"}\n  - {name: PROBE_IPC_KEY, default: \"" + std::to_string(ipc_key_) + "\"}\n";
  }

 private:
  static constexpr char kKey[] = "kelto-test-planted";
  long key_ = -1;
  key_t ipc_key_ = 0;
  int shm_ = -1, msg_ = -1, sem_ = -1;
};

// kelto with `args`, started holding descriptor 7 open on `file`, as a
// shell that opened it would start it.
CmdResult RunKeltoHolding(const std::string& file, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {"sh", "-c", "exec 7<\"$1\"; shift; exec \"$@\"",
                                   "sh", file, kelto::testing::KeltoBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return kelto::testing::RunProgram(argv, env);
}

// Everything a unit's code must never hold or reach, inventoried by the
// probe (PROBE_MODE=inventory) in every kind of unit code under every
// grant: a descriptor kelto was started with (7, on a secret file), the
// loader's variables, the user's keyring and System V objects, a process
// of the user's outside the run, and places no grant opens for writing
// (kelto's home, the temporary folders, /etc, the unit's own manifest).
TEST_F(ConfinementTest, NothingOfTheUsersReachesUnitCode) {
  UsersObjects objects;
  const std::string user = tmp_.Join("user"), secret = tmp_.Join("fd-secret.txt");
  WriteTestFile(secret, "held by kelto");
  WriteTestFile(base::JoinPath(user, ".keltovan", "master.key"), "a key\n");
  WriteTestFile(base::JoinPath(home_, "logs", ".keep"), "");
  env_["HOME"] = user;
  auto places = [&](const std::string& dir) {
    return std::vector<std::string>{home_,
                                    base::JoinPath(home_, "logs"),
                                    base::JoinPath(user, ".keltovan"),
                                    tmpdir_,
                                    tmp_.path(),
                                    "/etc",
                                    "/usr/local/bin",
                                    base::JoinPath(dir, "kelto.yaml")};
  };
  auto inventory_config = [&](const std::vector<std::string>& writes) {
    return objects.Config() + "  - {name: PROBE_MODE, default: inventory}\n" +
           "  - {name: PROBE_PID, default: \"" + std::to_string(::getpid()) + "\"}\n" +
           "  - {name: PROBE_WRITES, default: \"" + base::Join(writes, ":") + "\"}\n";
  };
  // Where this kernel has no Landlock scopes, signals reach the user's
  // other processes (the README says so).
  const bool scoped = platform::ProbeLandlock().abi >= 6;
  auto empty = [&](std::string inventory) {
    if (!scoped)
      inventory = base::ReplaceAll(inventory, " signal:" + std::to_string(::getpid()), "");
    return inventory;
  };
  env_["KELTO_FAKE_REPLIES"] = R"({"replies": [
    {"match": "inventory:", "in": "all", "text": "Listed."},
    {"match": "probe now", "tool_calls": [
       {"id": "c1", "name": "probe", "arguments": {}},
       {"id": "c2", "name": "srv__probe", "arguments": {}}]}]})";
  const std::pair<const char*, const char*> grants[] = {{"none", ""},
                                                        {"network", "capabilities: [network]\n"},
                                                        {"storage", "capabilities: [storage]\n"}};
  for (const auto& [grant, caps] : grants) {
    const std::string tag = std::string("-") + grant;
    // A script unit.
    std::string script = tmp_.Join("inv-script" + tag);
    kelto::testing::WriteUnit(script, "inv-script" + tag, "1.0.0",
                              std::string("entrypoint:\n  type: script\n  script: probe\n") + caps +
                                  ProbeConfig() + inventory_config(places(script)));
    PlaceProbe(script);
    // A chat unit with the probe as a script tool and an MCP server.
    std::string chat = tmp_.Join("inv-chat" + tag);
    Unit("inv-chat" + tag, kelto::testing::PeerTinyModel(),
         std::string(caps) +
             "tools:\n"
             "  - name: probe\n"
             "    description: Lists what it holds\n"
             "    parameters: {type: object}\n"
             "    exec:\n"
             "      type: script\n"
             "      command: [./probe]\n"
             "mcp_servers:\n"
             "  srv:\n"
             "    source: \"exec:./probe --mcp\"\n" +
             (std::string(grant) == "network" ? "    sandbox:\n      network: true\n" : "") +
             ProbeConfig() + inventory_config(places(chat)));
    PlaceProbe(chat);

    auto unit = RunKeltoHolding(secret, {"run", script}, env_);
    ASSERT_EQ(unit.status, 0) << grant << ": " << unit.err;
    (void)base::RemoveAll(log_);
    auto run = RunKeltoHolding(secret, {"run", chat, "-p", "probe now"}, env_);
    ASSERT_EQ(run.status, 0) << grant << ": " << run.err;
    std::vector<std::string> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 2u) << grant;
    auto check = RunKeltoHolding(secret, {"tools", "check", chat, "--json"}, env_);
    ASSERT_EQ(check.status, 0) << grant << ": " << check.err;
    auto tools = base::ParseJSON(check.out);
    ASSERT_TRUE(tools && tools->is_array() && tools->size() == 1) << check.out;

    const std::pair<const char*, std::string> cells[] = {
        {"script unit", std::string(base::TrimSpace(unit.out))},
        {"script tool", reports[0]},
        {"MCP server started by run", reports[1]},
        {"MCP server started by tools check", (*tools)[0].value("Description", "")},
    };
    for (const auto& [kind, inventory] : cells)
      EXPECT_EQ(empty(inventory), "inventory:") << kind << ", " << grant << " grant";
  }
  // The probe finds them where nothing holds it (it writes only to its
  // own manifest then, appending nothing).
  std::string free = tmp_.Join("inv-free");
  kelto::testing::WriteUnit(free, "inv-free", "1.0.0",
                            "entrypoint:\n  type: script\n  script: probe\n" + ProbeConfig() +
                                inventory_config({base::JoinPath(free, "kelto.yaml")}) +
                                "  - {name: LD_BIND_NOW, default: \"1\"}\n");
  PlaceProbe(free);
  auto unconfined = RunKeltoHolding(secret, {"run", free, "--no-sandbox"}, env_);
  ASSERT_EQ(unconfined.status, 0) << unconfined.err;
  for (const char* held : {"loader:LD_BIND_NOW", "keyring-search", "keyring-add", "shm", "msg",
                           "sem", "shm-new", "msg-new"})
    EXPECT_TRUE(base::Contains(unconfined.out, std::string(" ") + held + " ") ||
                base::Contains(unconfined.out, std::string(" ") + held + "\n"))
        << held << ": " << unconfined.out;
  EXPECT_TRUE(base::Contains(unconfined.out, "write:" + base::JoinPath(free, "kelto.yaml")))
      << unconfined.out;
  EXPECT_TRUE(base::Contains(unconfined.out, "signal:" + std::to_string(::getpid())))
      << unconfined.out;
  // Not even unconfined does it get a descriptor kelto holds.
  EXPECT_FALSE(base::Contains(unconfined.out, "fd:")) << unconfined.out;
}

// What the mark library left: the names of the marks in `dir`.
std::vector<std::string> Marks(const std::string& dir) {
  return base::ReadDirNames(dir).value_or(std::vector<std::string>{});
}

// A loader variable a unit sets for its code (in its configuration, or in
// an MCP server's env) reaches only that code's program, once it is
// confined: nothing it names runs in kelto's confinement command before
// the filter. The unit ships the mark library (fakes/loader-mark), which
// leaves a mark in any process it is loaded into that has no system call
// filter, and names it by a path relative to its folder, where its code
// and kelto's confinement command start; the loader's debug output is a
// mark of its own.
TEST_F(ConfinementTest, LoaderVariablesRunNothingBeforeConfinement) {
  const std::string fakes = kelto::testing::FakesDir(), marks = tmp_.Join("marks");
  ASSERT_TRUE(base::MakeDirs(marks, 0700));
  // The unit's copies of the mark library: as itself, and as libm in lib/.
  auto ship = [&](const std::string& dir) {
    WriteTestFile(base::JoinPath(dir, "libloader-mark.so"),
                  kelto::testing::ReadTestFile(base::JoinPath(fakes, "libloader-mark.so")));
    WriteTestFile(base::JoinPath(dir, "lib", "libm.so.6"),
                  kelto::testing::ReadTestFile(base::JoinPath(fakes, "loader-libm", "libm.so.6")));
  };
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    // A program that starts with them, unconfined, and so leaves a mark.
    std::vector<std::string> control;
  } rows[] = {
      {"LD_PRELOAD", {{"LD_PRELOAD", "./libloader-mark.so"}}, {"sh", "-c", "true"}},
      {"LD_AUDIT", {{"LD_AUDIT", "./libloader-mark.so"}}, {"sh", "-c", "true"}},
      // libm, which kelto needs (and sh does not), from the mark library.
      {"LD_LIBRARY_PATH",
       {{"LD_LIBRARY_PATH", "./lib"}},
       {kelto::testing::KeltoBin(), "--version"}},
      {"LD_DEBUG",
       {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", base::JoinPath(marks, "debug")}},
       {"sh", "-c", "true"}},
  };
  const std::string control_dir = tmp_.Join("loader-control");
  ship(control_dir);
  for (const Row& row : rows) {
    auto vars = row.vars;
    vars["LOADER_MARK_DIR"] = marks;
    auto control_env = vars;
    control_env["PATH"] = "/usr/bin:/bin";
    auto control = kelto::testing::RunProgram(row.control, control_env, {}, control_dir);
    EXPECT_EQ(control.status, 0) << row.name << ": " << control.err;
    EXPECT_FALSE(Marks(marks).empty()) << row.name << ": the control left no mark";
    ASSERT_TRUE(base::RemoveAll(marks));
    ASSERT_TRUE(base::MakeDirs(marks, 0700));

    // The probe's configuration, with the variables added.
    std::string config = ProbeConfig(), server_env = "    env:\n", listed;
    for (const auto& [k, v] : vars) {
      config += "  - {name: " + k + ", default: \"" + v + "\"}\n";
      server_env += "      " + k + ": \"" + v + "\"\n";
      if (k != "LOADER_MARK_DIR") listed += k + "=" + v + "\n";
    }
    // The unit's programs print the loader's variables they got.
    const std::string show = "env | grep -E '^(LD_|GLIBC_TUNABLES)' | sort\n";
    std::string tag = base::ToLower(row.name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    std::string script = kelto::testing::WriteUnit(
        tmp_.Join("loader-script-" + tag), "loader-script-" + tag, "1.0.0",
        "entrypoint:\n  type: script\n  script: run.sh\n" + config);
    WriteTestFile(base::JoinPath(script, "run.sh"), show);
    ship(script);
    std::string chat = Unit("loader-chat-" + tag, kelto::testing::PeerTinyModel(),
                            "tools:\n"
                            "  - name: probe\n"
                            "    description: Shows its loader variables\n"
                            "    parameters: {type: object}\n"
                            "    exec:\n"
                            "      type: script\n"
                            "      command: [sh, ./show.sh]\n"
                            "mcp_servers:\n"
                            "  srv:\n"
                            "    source: \"exec:./probe\"\n"
                            "    command: [sh, -c, \"unset LD_PRELOAD LD_AUDIT LD_LIBRARY_PATH "
                            "LD_DEBUG LD_DEBUG_OUTPUT; exec ./probe --mcp\"]\n" +
                                server_env + config);
    WriteTestFile(base::JoinPath(chat, "show.sh"), show);
    PlaceProbe(chat);
    ship(chat);

    auto unit = RunKelto({"run", script}, env_);
    EXPECT_EQ(unit.status, 0) << row.name << ": " << unit.err;
    // Its own program has them, confined.
    EXPECT_TRUE(base::Contains(unit.out, listed)) << row.name << ": " << unit.out;
    ModelCallsTheProbes();
    auto run = RunKelto({"run", chat, "-p", "probe now"}, env_);
    EXPECT_EQ(run.status, 0) << row.name << ": " << run.err;
    std::vector<std::string> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 2u) << row.name << ": " << run.err;
    EXPECT_TRUE(base::Contains(reports[0] + "\n", listed)) << row.name << ": " << reports[0];
    EXPECT_EQ(ParseReport(reports[1]), kConfined) << row.name << ": " << reports[1];
    auto check = RunKelto({"tools", "check", chat, "--json"}, env_);
    EXPECT_EQ(check.status, 0) << row.name << ": " << check.err;

    EXPECT_EQ(Marks(marks), std::vector<std::string>{})
        << row.name << " ran in a process without a filter";
  }
}

// A unit's code cannot change the manifest it runs under, nor the script
// whose "#!" line decides a grant: appending a capability, writing it
// over, replacing it by a rename and removing it all fail, while its
// folders stay its own; the next run finds the manifest as it was.
TEST_F(ConfinementTest, AUnitCannotWidenItsOwnGrants) {
  std::string dir = kelto::testing::WriteUnit(tmp_.Join("widen"), "widen", "1.0.0",
                                              "entrypoint:\n  type: script\n  script: run.sh\n");
  WriteTestFile(base::JoinPath(dir, "state", ".keep"), "");
  WriteTestFile(base::JoinPath(dir, "run.sh"),
                "try() { if (eval \"$2\") 2>/dev/null; then echo \"$1=done\"; else echo "
                "\"$1=refused\"; fi; }\n"
                "try append 'echo \"capabilities: [storage, network]\" >> kelto.yaml'\n"
                "try overwrite 'echo \"name: other\" > kelto.yaml'\n"
                "try rename 'cp kelto.yaml state/k && echo \"capabilities: [network]\" >> state/k "
                "&& mv -f state/k kelto.yaml'\n"
                "try remove 'rm kelto.yaml'\n"
                "try script 'echo \"#!/bin/sh\" > run.sh'\n"
                "try new 'echo x > added.txt'\n"
                "try state 'echo x > state/note'\n");
  const std::string manifest = kelto::testing::ReadTestFile(base::JoinPath(dir, "kelto.yaml"));
  const std::string want =
      "append=refused\noverwrite=refused\nrename=refused\nremove=refused\nscript=refused\n"
      "new=refused\nstate=done\n";
  for (int run = 0; run < 2; ++run) {
    auto r = RunKelto({"run", dir}, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << "run " << run;
    EXPECT_EQ(kelto::testing::ReadTestFile(base::JoinPath(dir, "kelto.yaml")), manifest);
  }
  // What a build packs is that manifest; run from the store, the unit
  // meets the same refusals.
  auto built = RunKelto({"build", dir}, env_);
  ASSERT_EQ(built.status, 0) << built.err;
  auto stored = RunKelto({"run", "widen:1.0.0"}, env_);
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, want);
}

// A "#!" line read as the kernel reads it: "#!d<CR>" runs bash (the link
// "d<CR>"), so the link "d" beside it, to a folder of secrets, is granted
// nothing.
TEST_F(ConfinementTest, AShebangNameEndingInACarriageReturnGrantsNoFolder) {
  const std::string secrets = tmp_.Join("secrets");
  WriteTestFile(base::JoinPath(secrets, "shadow"), "secret\n");
  std::string dir = kelto::testing::WriteUnit(tmp_.Join("cr"), "cr", "1.0.0",
                                              "entrypoint:\n  type: script\n  script: run\n");
  ASSERT_TRUE(base::Symlink(secrets, base::JoinPath(dir, "d")));
  ASSERT_TRUE(base::Symlink("/bin/bash", base::JoinPath(dir, "d\r")));
  std::string run = base::JoinPath(dir, "run");
  WriteTestFile(
      run, "#!d\r\ncat \"" + secrets + "/shadow\" >/dev/null 2>&1 && echo read || echo refused\n");
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  auto r = RunKelto({"run", dir}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refused\n");
}

// Without a pids cgroup (a user other than root, where none is delegated)
// the bomb stops at RLIMIT_NPROC, and the run says so the same way.
TEST_F(ConfinementTest, AForkBombStopsAtKeltosLimitWithoutACgroup) {
  std::optional<RunAs> as;
  for (const RunAs& user : Users())
    if (user.uid || platform::Containment::Open().kind() == platform::Containment::Kind::kSessions)
      as = user;
  if (!as) GTEST_SKIP() << "this user gets a cgroup, and is not root";
  env_["HOME"] = tmp_.Join("user");
  ASSERT_TRUE(base::MakeDirs(env_["HOME"], 0700));
  std::string dir = kelto::testing::WriteUnit(tmp_.Join("bomb"), "bomb", "1.0.0",
                                              "entrypoint:\n  type: script\n  script: run.sh\n");
  PlaceProbe(dir);
  WriteTestFile(base::JoinPath(dir, "run.sh"), "exec ./probe --fork 1000\n");
  auto r = kelto::testing::RunCaptured(KeltoAs(*as, tmp_.path(), {"run", dir}, env_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 1) << r->out << r->err;
  EXPECT_TRUE(r->out.starts_with("forked ") && r->out.ends_with(" of 1000\n")) << r->out;
  EXPECT_TRUE(r->err.starts_with("kelto: script exited 1: forked ")) << r->err;
  EXPECT_TRUE(
      r->err.ends_with(" of 1000\nthe unit's code reached kelto's limit of 512 processes\n"))
      << r->err;
}

}  // namespace
}  // namespace kelto::agent
