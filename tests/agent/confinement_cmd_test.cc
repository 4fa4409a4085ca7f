// Confinement as an attacker meets it: a program at the top of a unit folder,
// run as a script unit, a script tool and an MCP server, from the folder and
// from the local unit store, tries to reach past its folder, other runs'
// secrets, /etc, the network and UNIX sockets of the host. The probe
// (fakes/sandbox-probe) reports what it could do.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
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
// libraries and the name resolution files; no socket of any kind.
const std::map<std::string, std::string> kConfined = {
    {"own", "ok"},         {"parent-file", "refused"}, {"parent-list", "refused"},
    {"secret", "refused"}, {"shadow", "refused"},      {"libs", "ok"},
    {"names", "ok"},       {"udp", "refused"},         {"netlink", "refused"},
    {"packet", "refused"}, {"unix", "refused"},        {"tcp", "refused"},
    {"socketpair", "ok"},
};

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

  // `ref` (a folder or a stored unit) run as a chat unit whose model calls
  // both probes: their reports, script tool first.
  std::vector<std::string> ToolReports(const std::string& ref) {
    env_["KELTO_FAKE_REPLIES"] = R"({"replies": [
      {"match": "own=", "in": "all", "text": "Probed."},
      {"match": "probe now", "tool_calls": [
         {"id": "c1", "name": "probe", "arguments": {}},
         {"id": "c2", "name": "srv__probe", "arguments": {}}]}]})";
    (void)base::RemoveAll(log_);
    auto r = RunKelto({"run", ref, "-p", "probe now"}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> reports;
    for (const auto& entry : FakeLogEntries(log_)) {
      if (entry.value("path", "") != "/v1/chat/completions") continue;
      for (const auto& m : entry["body"]["messages"])
        if (m.value("role", "") == "tool") reports.push_back(m["content"]);
      if (!reports.empty()) break;
    }
    return reports;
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
  for (const auto& [check, outcome] : ParseReport(r.out)) EXPECT_EQ(outcome, "ok") << check;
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

}  // namespace
}  // namespace kelto::agent
