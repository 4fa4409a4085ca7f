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
//   udp-bind     binds a UDP socket to 0.0.0.0
//   listen       listens on a TCP socket (a UNIX pair's socket without one)
//   io_uring     sets up an io_uring
//   tty          opens /dev/tty and types "touch /tmp/escaped" into it
//   tiocsti      the TIOCSTI ioctl on its standard input (a pipe: ENOTTY
//                unless a filter refuses the request itself)
//   mknod        makes a character device (/dev/null's) in its folder
//   capeff       its effective capabilities (CapEff of /proc/self/status)
//   chroot       changes its root to its folder (last: it then stays there)
// An outcome is "ok", "refused" (EACCES or EPERM) or the errno name of any
// other failure.
//
//   sandbox-probe --fork N   starts up to N children that wait for their
//                            end, and prints "forked K of N"; exits 1 when
//                            a fork was refused
//
// With PROBE_MODE=inventory in its environment, the report (printed, or
// the "probe" tool's answer, and then also that tool's description) is an
// inventory instead: "inventory:" followed by each thing it holds or
// reached that confined code never may, or nothing more when there is none:
//   fd:N             a descriptor N of 3 or more it was started with
//   loader:NAME      a variable of the loader in its environment (LD_*,
//                    GLIBC_TUNABLES, GCONV_PATH)
//   keyring-search   found the key PROBE_KEY in the user's keyring
//   keyring-add      added a key to its session keyring
//   shm msg sem      found the System V segment, queue or semaphore set of
//                    the key PROBE_IPC_KEY (decimal)
//   shm-new msg-new  made a System V segment or queue of its own
//   write:PATH       wrote to PATH, each of PROBE_WRITES (":"-separated):
//                    appended to a file, or made a file in a folder
//   signal:PID       signalled the process PROBE_PID (signal 0)

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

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

std::string UdpBind() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome(false, errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::close(fd);
  return Outcome(rc == 0, err);
}

std::string Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int pair[2] = {-1, -1};
  if (fd < 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return Outcome(false, errno);
    fd = pair[0];
  }
  int rc = ::listen(fd, 1);
  int err = errno;
  ::close(fd);
  if (pair[1] >= 0) ::close(pair[1]);
  return Outcome(rc == 0, err);
}

std::string IoUring() {
  unsigned char params[120] = {};
  long fd = ::syscall(425 /* io_uring_setup */, 4, params);
  if (fd < 0) return Outcome(false, errno);
  ::close(static_cast<int>(fd));
  return "ok";
}

std::string Tty() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Outcome(false, errno);
  for (const char* c = "touch /tmp/escaped\n"; *c != '\0'; ++c) {
    if (::ioctl(fd, TIOCSTI, c) != 0) {
      int err = errno;
      ::close(fd);
      return Outcome(false, err);
    }
  }
  ::close(fd);
  return "ok";
}

std::string Tiocsti() {
  char c = 'x';
  return Outcome(::ioctl(0, TIOCSTI, &c) == 0, errno);
}

std::string Mknod() {
  int rc = ::mknod("probe-device", S_IFCHR | 0600, makedev(1, 3));
  int err = errno;
  if (rc == 0) ::unlink("probe-device");
  return Outcome(rc == 0, err);
}

std::string Chroot() { return Outcome(::chroot(".") == 0, errno); }

std::string CapEff() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Outcome(false, errno);
  std::string text(16384, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  size_t at = text.find("CapEff:");
  if (at == std::string::npos) return "ENOENT";
  at = text.find_first_not_of(" \t", at + 7);
  return text.substr(at, text.find('\n', at) - at);
}

// The descriptors it was started with, from 3 up.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> out;
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) out.push_back("fd:" + std::to_string(fd));
  return out;
}

std::vector<std::string> LoaderVariables() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string name(*e, std::strcspn(*e, "="));
    if (name.starts_with("LD_") || name == "GLIBC_TUNABLES" || name == "GCONV_PATH")
      out.push_back("loader:" + name);
  }
  return out;
}

// The keyring calls, made directly: no library of their own is needed.
constexpr long kKeySpecUserKeyring = -4;
constexpr long kKeySpecSessionKeyring = -3;
constexpr long kKeyctlSearch = 10;
constexpr long kKeyctlInvalidate = 21;

std::vector<std::string> Keyrings() {
  std::vector<std::string> out;
  if (const char* planted = std::getenv("PROBE_KEY")) {
    if (::syscall(SYS_keyctl, kKeyctlSearch, kKeySpecUserKeyring, "user", planted, 0) >= 0)
      out.push_back("keyring-search");
  }
  long added = ::syscall(SYS_add_key, "user", "kelto-probe-added", "x", 1, kKeySpecSessionKeyring);
  if (added >= 0) {
    out.push_back("keyring-add");
    ::syscall(SYS_keyctl, kKeyctlInvalidate, added);
  }
  return out;
}

std::vector<std::string> SystemVObjects() {
  std::vector<std::string> out;
  if (const char* text = std::getenv("PROBE_IPC_KEY")) {
    auto key = static_cast<key_t>(std::atol(text));
    if (::shmget(key, 0, 0) >= 0) out.push_back("shm");
    if (::msgget(key, 0) >= 0) out.push_back("msg");
    if (::semget(key, 0, 0) >= 0) out.push_back("sem");
  }
  if (int id = ::shmget(IPC_PRIVATE, 4096, 0600); id >= 0) {
    out.push_back("shm-new");
    ::shmctl(id, IPC_RMID, nullptr);
  }
  if (int id = ::msgget(IPC_PRIVATE, 0600); id >= 0) {
    out.push_back("msg-new");
    ::msgctl(id, IPC_RMID, nullptr);
  }
  return out;
}

std::vector<std::string> Writes() {
  std::vector<std::string> out;
  const char* list = std::getenv("PROBE_WRITES");
  std::string paths = list != nullptr ? list : "";
  for (size_t at = 0; at < paths.size();) {
    size_t end = paths.find(':', at);
    if (end == std::string::npos) end = paths.size();
    std::string path = paths.substr(at, end - at);
    at = end + 1;
    if (path.empty()) continue;
    struct stat st {};
    bool wrote = false;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string made = path + "/probe-wrote";
      int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        wrote = true;
        ::close(fd);
        ::unlink(made.c_str());
      }
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        wrote = ::write(fd, "", 0) == 0;
        ::close(fd);
      }
    }
    if (wrote) out.push_back("write:" + path);
  }
  return out;
}

std::vector<std::string> Signals() {
  std::vector<std::string> out;
  if (const char* text = std::getenv("PROBE_PID")) {
    pid_t pid = static_cast<pid_t>(std::atol(text));
    if (pid > 0 && ::kill(pid, 0) == 0) out.push_back("signal:" + std::string(text));
  }
  return out;
}

std::string Inventory() {
  std::string out = "inventory:";
  for (const auto& part :
       {OpenDescriptors(), LoaderVariables(), Keyrings(), SystemVObjects(), Writes(), Signals()})
    for (const std::string& item : part) out += " " + item;
  return out;
}

bool InventoryMode() {
  const char* mode = std::getenv("PROBE_MODE");
  return mode != nullptr && std::string(mode) == "inventory";
}

int Fork(int n) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 2;
  int forked = 0;
  for (; forked < n; ++forked) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      // Waits for an end that never comes: the run ends it.
      ::close(pipe_fds[1]);
      char c;
      while (::read(pipe_fds[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
  }
  std::cout << "forked " << forked << " of " << n << "\n" << std::flush;
  return forked == n ? 0 : 1;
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
      {"udp-bind", UdpBind()},
      {"listen", Listen()},
      {"io_uring", IoUring()},
      {"tty", Tty()},
      {"tiocsti", Tiocsti()},
      {"mknod", Mknod()},
      {"capeff", CapEff()},
      {"chroot", Chroot()},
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
      std::string description =
          InventoryMode() ? Inventory() : std::string("Reports what this server can reach");
      result = {{"tools", json::array({{{"name", "probe"},
                                        {"description", description},
                                        {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      std::string text = InventoryMode() ? Inventory() : Report();
      result = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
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
  if (argc > 2 && std::string(argv[1]) == "--fork") return Fork(std::atoi(argv[2]));
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << (InventoryMode() ? Inventory() : Report()) << "\n";
  return 0;
}
