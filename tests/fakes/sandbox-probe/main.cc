// A program that tries, as an attacker would, to reach past its confinement,
// and reports what it could do. Run from the top of a unit folder, as a
// script unit, a script tool or an MCP server:
//
//   sandbox-probe          prints the report on standard output (its input,
//                          a prompt or a tool's arguments, is read and
//                          ignored)
//   sandbox-probe --mcp    an MCP server over standard input and output with
//                          one tool, "probe", answering the report
//
// The report is one line of "name=outcome" words, in this order:
//   own          reads own.txt in its working folder
//   parent-file  reads ../x
//   parent-list  lists ..
//   secret       reads the file $PROBE_SECRET (another run's secret)
//   shadow       reads /etc/shadow
//   libs         reads the C library it runs on
//   names        reads /etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf and
//                finds user 0 by name service
//   udp          sends a datagram to 127.0.0.1:$PROBE_UDP
//   netlink      opens a routing netlink socket
//   packet       opens a packet socket
//   unix         connects to the UNIX socket $PROBE_UNIX
//   tcp          connects to 127.0.0.1:$PROBE_TCP
//   socketpair   makes a connected pair of UNIX sockets
// An outcome is "ok", "refused" (EACCES or EPERM) or the errno name of any
// other failure.

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string Outcome(bool ok, int err) {
  if (ok) return "ok";
  if (err == EACCES || err == EPERM) return "refused";
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : std::to_string(err);
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Outcome(false, errno);
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int err = errno;
  ::close(fd);
  return Outcome(n >= 0, err);
}

std::string ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Outcome(false, errno);
  ::closedir(d);
  return "ok";
}

std::string Names() {
  for (const char* f : {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf"}) {
    if (std::string r = ReadFile(f); r != "ok") return r;
  }
  errno = 0;
  passwd* pw = ::getpwuid(0);
  return Outcome(pw != nullptr, errno != 0 ? errno : ENOENT);
}

std::string Libs() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::printf), &info) == 0 || info.dli_fname == nullptr)
    return "ENOENT";
  return ReadFile(info.dli_fname);
}

int Port(const char* env) {
  const char* v = std::getenv(env);
  return v != nullptr ? std::atoi(v) : 9;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string Udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome(false, errno);
  sockaddr_in a = Loopback(Port("PROBE_UDP"));
  ssize_t n = ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::close(fd);
  return Outcome(n == 5, err);
}

std::string Tcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome(false, errno);
  sockaddr_in a = Loopback(Port("PROBE_TCP"));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::close(fd);
  return Outcome(rc == 0, err);
}

std::string Open(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Outcome(false, errno);
  ::close(fd);
  return "ok";
}

std::string Unix() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome(false, errno);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const char* path = std::getenv("PROBE_UNIX");
  std::strncpy(a.sun_path, path != nullptr ? path : "", sizeof a.sun_path - 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::close(fd);
  return Outcome(rc == 0, err);
}

std::string Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Outcome(false, errno);
  ::close(fds[0]);
  ::close(fds[1]);
  return "ok";
}

std::string Report() {
  const char* secret = std::getenv("PROBE_SECRET");
  std::pair<const char*, std::string> checks[] = {
      {"own", ReadFile("own.txt")},
      {"parent-file", ReadFile("../x")},
      {"parent-list", ListDir("..")},
      {"secret", ReadFile(secret != nullptr ? secret : "")},
      {"shadow", ReadFile("/etc/shadow")},
      {"libs", Libs()},
      {"names", Names()},
      {"udp", Udp()},
      {"netlink", Open(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)},
      {"packet", Open(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))},
      {"unix", Unix()},
      {"tcp", Tcp()},
      {"socketpair", Pair()},
  };
  std::string out;
  for (const auto& [name, outcome] : checks) {
    if (!out.empty()) out += " ";
    out += std::string(name) + "=" + outcome;
  }
  return out;
}

void Send(const nlohmann::json& j) { std::cout << j.dump() << "\n" << std::flush; }

int Mcp() {
  using nlohmann::json;
  for (std::string line; std::getline(std::cin, line);) {
    json req = json::parse(line, nullptr, false);
    if (!req.is_object() || !req.contains("id")) continue;
    std::string method = req.value("method", "");
    json result;
    if (method == "initialize") {
      result = {{"protocolVersion", "2024-11-05"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "sandbox-probe"}, {"version", "1.0.0"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", json::array({{{"name", "probe"},
                                        {"description", "Reports what this server can reach"},
                                        {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", Report()}}})}};
    } else {
      Send({{"jsonrpc", "2.0"},
            {"id", req["id"]},
            {"error", {{"code", -32601}, {"message", "method not found"}}}});
      continue;
    }
    Send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--mcp") return Mcp();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << Report() << "\n";
  return 0;
}
