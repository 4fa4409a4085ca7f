#include "platform/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"

namespace kelto::platform {
namespace {

constexpr uint64_t kRead = kLandlockFsReadFile | kLandlockFsReadDir;
constexpr uint64_t kReadExec = kRead | kLandlockFsExecute;
constexpr uint64_t kDevice =
    kLandlockFsReadFile | kLandlockFsWriteFile | kLandlockFsTruncate | kLandlockFsIoctlDev;

// The first Landlock ABI that can block TCP connections.
constexpr int kNetworkABI = 4;

// Programs and libraries of the system, readable and executable.
constexpr const char* kSystemPrograms[] = {"/usr",   "/bin",   "/sbin",   "/lib",
                                           "/lib32", "/lib64", "/libx32", "/opt"};
// Read-only system facts that interpreters look at while starting.
constexpr const char* kSystemFacts[] = {"/etc",          "/sys",          "/proc/cpuinfo",
                                        "/proc/meminfo", "/proc/stat",    "/proc/filesystems",
                                        "/proc/self",    "/proc/version", "/proc/loadavg"};
constexpr const char* kDevices[] = {"/dev/null",   "/dev/zero",    "/dev/full",
                                    "/dev/random", "/dev/urandom", "/dev/tty"};

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

class RuleSet {
 public:
  RuleSet(const SandboxPolicy& policy, int abi)
      : policy_(policy), handled_(LandlockFsRights(abi)) {}

  // Adds a rule for `path` when something is there; a file keeps only the
  // rights that apply to files.
  void Add(const std::string& path, uint64_t access) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    access &= handled_;
    if (!S_ISDIR(st.st_mode)) access &= kLandlockFileRights;
    if (access != 0) rules_.push_back({path, access});
  }

  // The folders a program needs: the installation it belongs to (the folder
  // above its bin folder), or its own folder when that one would reach the
  // root or the user's home.
  void AddProgram(const std::string& path) {
    std::string real = RealPath(path);
    if (real.empty()) return;
    std::string bin = base::DirPath(real);
    for (const std::string& dir : {base::DirPath(bin), bin}) {
      if (Safe(dir)) {
        Add(dir, kReadExec);
        return;
      }
    }
  }

  // A folder that may be granted whole: not the root, and not the user's
  // home or a parent of it.
  bool Safe(const std::string& dir) const {
    if (!base::IsAbsPath(dir) || base::CleanPath(dir) == "/") return false;
    return policy_.home.empty() || !base::PathWithin(policy_.home, dir);
  }

  std::vector<SandboxRule> Take() { return std::move(rules_); }

 private:
  const SandboxPolicy& policy_;
  uint64_t handled_;
  std::vector<SandboxRule> rules_;
};

// The interpreter a script names on its "#!" line, and the program that
// "/usr/bin/env NAME" would start; empty when the file has no such line.
std::vector<std::string> ShebangPrograms(const std::string& path) {
  auto head = base::FileSource::OpenRegular(path);
  if (!head) return {};
  char buf[512];
  auto n = base::ReadFull(*head, buf, sizeof buf);
  if (!n) return {};
  std::string_view text(buf, *n);
  if (!text.starts_with("#!")) return {};
  text.remove_prefix(2);
  text = text.substr(0, text.find('\n'));
  std::vector<std::string> words = base::Fields(text);
  if (words.empty()) return {};
  std::vector<std::string> out{words[0]};
  if (base::BasePath(words[0]) == "env") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with("-") || words[i].find('=') != std::string::npos) continue;
      if (auto found = LookPath(words[i])) out.push_back(*found);
      break;
    }
  }
  return out;
}

}  // namespace

std::string SandboxRefusal(const LandlockStatus& status, const SandboxPolicy& policy) {
  if (!status.Available()) return "Linux Landlock is unavailable: " + status.reason;
  if (!policy.network && status.abi < kNetworkABI) {
    return "Linux Landlock ABI v" + std::to_string(status.abi) +
           " cannot block network access (ABI v" + std::to_string(kNetworkABI) +
           " is needed), and this command is not granted the network";
  }
  return "";
}

std::string SandboxSummary(const LandlockStatus& status) {
  std::string line = LandlockSummary(status);
  if (status.Available() && status.abi < kNetworkABI) {
    line += "; network access cannot be blocked before ABI v" + std::to_string(kNetworkABI) +
            ", so only units granted the network run confined";
  }
  return line;
}

std::vector<SandboxRule> SandboxRules(const SandboxPolicy& policy,
                                      const std::vector<std::string>& argv, int abi) {
  RuleSet rules(policy, abi);
  for (const char* dir : kSystemPrograms) rules.Add(dir, kReadExec);
  for (const char* path : kSystemFacts) {
    // /proc/self is this process, which becomes the command.
    rules.Add(std::string(path) == "/proc/self" ? RealPath(path) : path, kRead);
  }
  for (const char* dev : kDevices) rules.Add(dev, kDevice);
  // Interpreters and the tools scripts call: every folder on PATH, and the
  // installation of the program itself and of the interpreter its "#!"
  // line names (which may live under the user's home).
  for (const auto& dir : base::Split(base::Getenv("PATH"), ":")) {
    if (rules.Safe(dir)) rules.Add(dir, kReadExec);
  }
  if (!argv.empty()) {
    if (auto prog = LookPath(argv[0])) {
      rules.AddProgram(*prog);
      for (const auto& p : ShebangPrograms(*prog)) rules.AddProgram(p);
    }
  }
  for (const auto& path : policy.read) rules.Add(path, kRead);
  rules.Add(policy.workdir, policy.workdir_read_only ? kReadExec : LandlockFsRights(abi));
  if (policy.storage) rules.Add(policy.home, LandlockFsRights(abi));
  return rules.Take();
}

base::Error ExecConfined(const SandboxPolicy& policy, const std::vector<std::string>& argv) {
#if !defined(__linux__)
  (void)policy;
  (void)argv;
  return base::Error("sandboxed execution requires Linux");
#else
  LandlockStatus status = ProbeLandlock();
  if (std::string why = SandboxRefusal(status, policy); !why.empty())
    return base::Error("sandboxed execution requires Linux Landlock: " + why);
  if (argv.empty()) return base::Error("no command to execute");
  auto prog = LookPath(argv[0]);
  if (!prog) return prog.error();
  LandlockRuleset set;
  set.handled_fs = LandlockFsRights(status.abi);
  set.handled_net = kLandlockNetBindTCP | (policy.network ? 0 : kLandlockNetConnectTCP);
  set.scoped = kLandlockScopeAbstractUnixSocket | kLandlockScopeSignal;
  set.rules = SandboxRules(policy, argv, status.abi);
  if (auto confined = LandlockRestrictSelf(set, status.abi); !confined) return confined.error();

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(prog->c_str(), args.data());
  int err = errno;
  return base::Error("exec " + *prog + ": " + base::ErrnoText(err), base::ErrnoCode(err));
#endif
}

}  // namespace kelto::platform
