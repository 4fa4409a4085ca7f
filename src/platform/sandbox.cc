#include "platform/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/containment.h"
#include "platform/fs.h"
#include "platform/limits.h"
#include "platform/process.h"

namespace kelto::platform {
namespace {

constexpr uint64_t kRead = kLandlockFsReadFile | kLandlockFsReadDir;
constexpr uint64_t kReadExec = kRead | kLandlockFsExecute;
constexpr uint64_t kDevice =
    kLandlockFsReadFile | kLandlockFsWriteFile | kLandlockFsTruncate | kLandlockFsIoctlDev;

// The first Landlock ABI that scopes abstract UNIX sockets and signals.
constexpr int kScopeABI = 6;

// Programs and libraries of the system, readable and executable.
constexpr const char* kSystemPrograms[] = {"/usr",   "/bin",   "/sbin",   "/lib",
                                           "/lib32", "/lib64", "/libx32", "/opt"};
// Read-only system facts that interpreters look at while starting.
constexpr const char* kSystemFacts[] = {"/sys",          "/proc/cpuinfo",     "/proc/meminfo",
                                        "/proc/stat",    "/proc/filesystems", "/proc/self",
                                        "/proc/version", "/proc/loadavg"};
// What of /etc programs need to start, find users and resolve names (the
// header lists them); nothing that holds a secret.
constexpr const char* kEtcFiles[] = {
    "/etc/ld.so.cache",   "/etc/ld.so.conf",      "/etc/ld.so.conf.d",
    "/etc/ld.so.preload", "/etc/nsswitch.conf",   "/etc/passwd",
    "/etc/group",         "/etc/hosts",           "/etc/host.conf",
    "/etc/resolv.conf",   "/etc/gai.conf",        "/etc/services",
    "/etc/protocols",     "/etc/localtime",       "/etc/timezone",
    "/etc/ssl/certs",     "/etc/ssl/openssl.cnf", "/etc/ca-certificates.conf",
    "/etc/alternatives",  "/etc/python3"};
// Versioned configuration folders of interpreters ("python3.11").
constexpr const char* kEtcVersioned[] = {"python3."};
// Never /dev/tty: a terminal takes what is typed into it for its user.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                    "/dev/urandom"};
// A folder granted whole gives everything but making devices.
constexpr uint64_t kNoDevices = ~(kLandlockFsMakeChar | kLandlockFsMakeBlock);

// The folders no folder on PATH nor a program's grant may lie in: kelto's
// home (`keep_out`) and ~/.keltovan, by real path.
std::vector<std::string> KeltoHomes(const SandboxPolicy& policy) {
  std::vector<std::string> homes;
  for (const std::string& path : policy.keep_out) homes.push_back(RealPath(path));
  if (!policy.home.empty()) homes.push_back(RealPath(base::JoinPath(policy.home, ".keltovan")));
  std::erase(homes, std::string());
  return homes;
}

// The system's temporary folders: kelto's own (`temp_root`) and /tmp.
std::vector<std::string> TempRoots(const SandboxPolicy& policy) {
  std::vector<std::string> roots = {"/tmp"};
  if (!policy.temp_root.empty()) roots.push_back(policy.temp_root);
  return roots;
}

// Where the descriptor `fd` leads ("" when that cannot be told).
std::string OpenedPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

class RuleSet {
 public:
  RuleSet(const SandboxPolicy& policy, int abi)
      : workdir_(RealPath(policy.workdir)),
        kelto_homes_(KeltoHomes(policy)),
        handled_(LandlockFsRights(abi)) {
    // The folders that hold the working folder, the home, kelto's home or
    // a temporary folder (themselves included), by identity, so that a
    // link to one of them is known too.
    std::vector<std::string> held = {policy.workdir, policy.home};
    for (const std::string& root : TempRoots(policy)) held.push_back(root);
    held.insert(held.end(), kelto_homes_.begin(), kelto_homes_.end());
    for (const std::string& path : held) {
      std::string dir = path.empty() ? "" : RealPath(path);
      while (!dir.empty()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) kept_out_.insert({st.st_dev, st.st_ino});
        if (dir == "/") break;
        dir = base::DirPath(dir);
      }
    }
  }

  // Whether `path` lies inside kelto's home (by real path).
  bool InKeltoHome(const std::string& path) const {
    std::string real = RealPath(path);
    if (real.empty()) return false;
    return std::any_of(kelto_homes_.begin(), kelto_homes_.end(),
                       [&](const std::string& home) { return base::PathWithin(real, home); });
  }

  // A folder on kelto's PATH, unless it lies inside kelto's home.
  void AddPathDir(const std::string& dir) {
    if (!InKeltoHome(dir)) Add(dir, kReadExec);
  }

  // Adds a rule for `path` when something is there; a file keeps only the
  // rights that apply to files. Unless `check` is kTrusted, a folder that
  // holds the working folder, the home or the temporary folder is left
  // out, and so is anything inside kelto's home; these are checked on what
  // the path names once opened, and the rule is for that, so that a link
  // put in its way later (by code already running, in a folder it may
  // change) leads the rule nowhere else.
  enum class Check { kKeepOut, kTrusted };
  void Add(const std::string& path, uint64_t access, Check check = Check::kKeepOut) {
    if (path.empty() || (check == Check::kKeepOut && !base::IsAbsPath(path))) return;
    if (check == Check::kTrusted) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return;
      access &= handled_;
      if (!S_ISDIR(st.st_mode)) access &= kLandlockFileRights;
      if (access != 0) rules_.push_back({path, access, nullptr});
      return;
    }
    auto opened = std::make_shared<const base::UniqueFd>(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!opened->valid() || ::fstat(opened->get(), &st) != 0) return;
    if (kept_out_.contains({st.st_dev, st.st_ino})) return;
    // Where it leads is a real path already.
    const std::string at = OpenedPath(opened->get());
    if (at.empty() ||
        std::any_of(kelto_homes_.begin(), kelto_homes_.end(),
                    [&](const std::string& home) { return base::PathWithin(at, home); }))
      return;
    access &= handled_;
    if (!S_ISDIR(st.st_mode)) access &= kLandlockFileRights;
    if (access != 0) rules_.push_back({path, access, std::move(opened)});
  }

  // The folders a program needs: nothing for a program inside the working
  // folder (granted already); otherwise the installation it belongs to
  // (the folder above its own), or its own folder when the installation
  // may not be granted. A program that lies in no folder on kelto's PATH
  // (a path the unit chose) gets that only when its folder is a bin
  // folder, and its own file otherwise. Nothing inside kelto's home, and
  // nothing for anything but a regular executable file (a folder named as
  // a program brings nothing).
  void AddProgram(const std::string& path, const std::string& path_env) {
    std::string real = RealPath(path);
    if (real.empty() || (!workdir_.empty() && base::PathWithin(real, workdir_))) return;
    if (InKeltoHome(real)) return;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return;
    std::string bin = base::DirPath(real);
    bool on_path = false;
    for (const std::string& dir : base::Split(path_env, ":")) {
      on_path = on_path || (!dir.empty() &&
                            (base::CleanPath(dir) == base::DirPath(path) || RealPath(dir) == bin));
    }
    if (!on_path && base::BasePath(bin) != "bin") {
      Add(real, kReadExec);
      return;
    }
    size_t before = rules_.size();
    Add(base::DirPath(bin), kReadExec);
    if (rules_.size() == before) Add(bin, kReadExec);
  }

  // Everything beneath `dir` but the folders `keep_out` names (compared by
  // real path): Landlock only ever adds, so a folder that holds one of them
  // is granted entry by entry, and itself only for listing. Links are left
  // out (a link's target is reached where it lies, if granted there).
  void AddAllBut(const std::string& dir, uint64_t access, const std::vector<std::string>& keep_out,
                 int depth = 0) {
    std::string real = RealPath(dir);
    if (real.empty()) return;
    bool holds = false;
    for (const std::string& k : keep_out) {
      if (base::PathWithin(real, k)) return;
      if (base::PathWithin(k, real)) holds = true;
    }
    if (!holds) {
      Add(real, access, Check::kTrusted);
      return;
    }
    Add(real, kLandlockFsReadDir, Check::kTrusted);
    auto names = base::ReadDirNames(real);
    if (!names || depth > 32) return;
    for (const std::string& name : *names) {
      std::string entry = base::JoinPath(real, name);
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      AddAllBut(entry, access, keep_out, depth + 1);
    }
  }

  // The working folder `dir` with `access`, but the files of `fixed` (real
  // paths, and the paths of their entries with the folders above resolved)
  // only for reading and executing: a folder that holds one is granted for
  // reading and executing only, so that none of its entries is added,
  // removed or renamed, and its other entries one by one. Links are left
  // out (a link's target is reached where it lies, if granted there).
  void AddWorkdir(const std::string& dir, uint64_t access, const std::vector<std::string>& fixed,
                  int depth = 0) {
    std::string real = RealPath(dir);
    if (real.empty()) return;
    bool holds = false;
    for (const std::string& f : fixed) {
      if (f == real) {
        Add(real, kReadExec, Check::kTrusted);
        return;
      }
      if (base::PathWithin(f, real)) holds = true;
    }
    if (!holds) {
      Add(real, access, Check::kTrusted);
      return;
    }
    Add(real, kReadExec, Check::kTrusted);
    auto names = base::ReadDirNames(real);
    if (!names || depth > 32) return;
    for (const std::string& name : *names) {
      std::string entry = base::JoinPath(real, name);
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      AddWorkdir(entry, access, fixed, depth + 1);
    }
  }

  std::vector<SandboxRule> Take() { return std::move(rules_); }

 private:
  std::string workdir_;
  std::vector<std::string> kelto_homes_;
  std::set<std::pair<dev_t, ino_t>> kept_out_;
  uint64_t handled_;
  std::vector<SandboxRule> rules_;
};

// The words env's -S makes of `text`: split at runs of white space.
std::vector<std::string> SplitLikeEnv(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The program that "#!/usr/bin/env ARG" runs, where ARG is the one argument
// the kernel hands env, when it can be read only one way: the program name
// alone; or a cluster of the options of GNU env that take no value (-i,
// -0, -v) ending in -S, whose rest env splits into words that are each such
// a cluster, "-", a NAME=VALUE assignment, or the program. Anything else (a
// long option, abbreviated or not, an option that takes a value, a quote,
// a backslash or a "$", which env -S reads in its own ways, or blanks env
// would take as part of one word) gives none: the script still runs, it
// only brings no grant. `path` is the PATH env starts with (nullopt: none)
// and becomes the one it finds the program on: -i and "-" empty env's
// environment, and an assignment to PATH sets it.
std::string EnvProgram(std::string_view arg, std::optional<std::string>& path) {
  std::vector<std::string> words = {std::string(arg)};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.find_first_of("\"'\\$") != std::string::npos) return "";
    if (w.starts_with("--")) return "";
    if (w == "-") path.reset();
    if (w.starts_with("-")) {
      for (size_t c = 1; c < w.size(); ++c) {
        char opt = w[c];
        if (opt == 'i') path.reset();
        if (opt == 'i' || opt == '0' || opt == 'v') continue;
        if (opt != 'S') return "";
        // The rest of this word is the text env splits.
        std::vector<std::string> split = SplitLikeEnv(std::string_view(w).substr(c + 1));
        words.insert(words.begin() + static_cast<ptrdiff_t>(i) + 1, split.begin(), split.end());
        break;
      }
      continue;
    }
    if (w.find('=') != std::string::npos) {
      if (w.starts_with("PATH=")) path = w.substr(5);
      continue;
    }
    if (w.find_first_of(" \t\n\v\f\r") != std::string::npos) return "";
    return w;
  }
  return "";
}

// A script's "#!" line as the kernel reads it (binfmt_script).
struct Shebang {
  std::string interpreter;
  std::string arg;  // the one optional argument
};

// The kernel reads this many bytes of a file to find its "#!" line.
constexpr size_t kShebangBytes = 256;

// The "#!" line of the file `path` as the kernel reads it: its first 256
// bytes, the rest of the buffer NUL; the line ends at the first line feed,
// else with the buffer's last byte, which is never part of it; blanks and
// tabs (only these) around the interpreter and at the line's end are
// dropped; the interpreter ends at a blank, a tab or a NUL byte, and the
// rest of the line after blanks and tabs is one argument (up to a NUL). A
// line without a line feed whose interpreter does not end within the
// buffer runs nothing (the kernel refuses it as cut short), and neither
// does a line without an interpreter.
std::optional<Shebang> ReadShebang(const std::string& path) {
  auto head = base::FileSource::OpenRegular(path);
  if (!head) return std::nullopt;
  char buf[kShebangBytes] = {};
  auto n = base::ReadFull(*head, buf, sizeof buf);
  if (!n || *n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  const auto spacetab = [](char c) { return c == ' ' || c == '\t'; };
  const auto terminator = [&](char c) { return spacetab(c) || c == '\0'; };
  // Indexes into buf; `last` is the last byte the kernel looks at.
  const size_t last = kShebangBytes - 1;
  size_t end = std::string_view(buf, sizeof buf).find('\n');
  if (end == std::string_view::npos) {
    size_t name = 2;
    while (name <= last && spacetab(buf[name])) ++name;
    if (name > last) return std::nullopt;
    size_t t = name;
    while (t <= last && !terminator(buf[t])) ++t;
    if (t > last) return std::nullopt;
    end = last;
  }
  while (end > 2 && spacetab(buf[end - 1])) --end;
  size_t name = 2;
  while (name < end && spacetab(buf[name])) ++name;
  if (name >= end) return std::nullopt;
  size_t sep = name;
  while (sep < end && !terminator(buf[sep])) ++sep;
  Shebang line{.interpreter = std::string(buf + name, sep - name), .arg = {}};
  if (sep < end && buf[sep] != '\0') {
    size_t arg = sep;
    while (arg < end && spacetab(buf[arg])) ++arg;
    std::string_view rest(buf + arg, end - arg);
    line.arg = std::string(rest.substr(0, rest.find('\0')));
  }
  return line;
}

// Where a program started with `path` as its PATH is searched for, as the
// C library's execvp searches: the system's default folders without a
// PATH, the working folder for an empty one (or an empty entry).
std::string SearchPath(const std::optional<std::string>& path) {
  if (!path) return "/bin:/usr/bin";
  return path->empty() ? "." : *path;
}

// The programs a script's "#!" line starts: its interpreter and, when that
// is env, the program env runs, found where env finds it, on `path`, the
// PATH of the script's environment (nullopt: none) as the line changes it;
// none when the file has no such line.
std::vector<std::string> ShebangPrograms(const std::string& file, std::optional<std::string> path) {
  std::optional<Shebang> line = ReadShebang(file);
  if (!line) return {};
  std::vector<std::string> out{line->interpreter};
  if (base::BasePath(line->interpreter) == "env") {
    std::string program = EnvProgram(line->arg, path);
    if (!program.empty()) {
      if (auto found = LookPath(program, SearchPath(path))) out.push_back(*found);
    }
  }
  return out;
}

// The PATH of `env` as the program it starts reads it (its first entry of
// that name), or of this process's environment when nullopt; nullopt where
// there is none.
std::optional<std::string> PathOf(const std::optional<std::vector<std::string>>& env) {
  if (!env) {
    const char* path = std::getenv("PATH");
    return path == nullptr ? std::nullopt : std::optional<std::string>(path);
  }
  for (const std::string& e : *env)
    if (e.starts_with("PATH=")) return e.substr(5);
  return std::nullopt;
}

// The files `policy` keeps fixed, as AddWorkdir compares them: each one's
// entry, the folders above it resolved, and where it leads.
std::vector<std::string> FixedPaths(const SandboxPolicy& policy) {
  std::vector<std::string> out;
  for (const std::string& path : policy.fixed) {
    if (!base::IsAbsPath(path)) continue;
    std::string clean = base::CleanPath(path);
    std::string parent = RealPath(base::DirPath(clean));
    if (!parent.empty()) out.push_back(base::JoinPath(parent, base::BasePath(clean)));
    if (std::string real = RealPath(clean); !real.empty()) out.push_back(real);
  }
  return out;
}

}  // namespace

SandboxSupport ProbeSandbox() { return {ProbeLandlock(), ProbeSeccomp()}; }

std::string SandboxRefusal(const SandboxSupport& support, const SandboxPolicy& policy) {
  (void)policy;
  if (!support.landlock.Available())
    return "Linux Landlock is unavailable: " + support.landlock.reason;
  if (!support.seccomp.available)
    return "system calls cannot be filtered (" + support.seccomp.reason + ")";
  return "";
}

std::string SandboxSummary(const SandboxSupport& support) {
  const LandlockStatus& ll = support.landlock;
  std::vector<std::string> parts = {LandlockSummary(ll)};
  if (!ll.Available()) return parts.front();
  if (!support.seccomp.available) {
    parts.push_back("system calls cannot be filtered (" + support.seccomp.reason +
                    "), so no unit runs confined");
    return base::Join(parts, "; ");
  }
  parts.push_back("files: the unit's folder and its grants only");
  parts.push_back(
      "sockets: none without the network grant; with it TCP and UDP out (AF_INET, AF_INET6); "
      "never UNIX, netlink, raw or packet sockets, bind or listen");
  parts.push_back(
      "no terminal, capabilities, io_uring, new namespaces, keyrings, System V IPC or message "
      "queues");
  if (ll.abi >= kScopeABI) {
    parts.push_back("signals and abstract UNIX sockets: its own processes only");
  } else {
    parts.push_back("signals reach other processes of the user (Landlock ABI v" +
                    std::to_string(kScopeABI) + " keeps them in)");
  }
  return base::Join(parts, "; ");
}

std::string ConfinementSummary() {
  SandboxSupport support = ProbeSandbox();
  std::string summary = SandboxSummary(support);
  if (SandboxRefusal(support, {}).empty()) summary += "; " + Containment::Summary();
  return summary;
}

std::vector<SandboxRule> SandboxRules(const SandboxPolicy& policy,
                                      const std::vector<std::string>& argv, int abi,
                                      const std::optional<std::vector<std::string>>& env) {
  // argv[0] is found on the PATH of `env`, this process's where that is
  // empty, as ExecConfined finds it.
  std::string path_env;
  if (env) {
    for (const std::string& e : *env)
      if (e.starts_with("PATH=")) path_env = e.substr(5);
  }
  RuleSet rules(policy, abi);
  const std::vector<std::string> fixed = FixedPaths(policy);
  for (const char* dir : kSystemPrograms) rules.Add(dir, kReadExec);
  for (const char* path : kSystemFacts) {
    // /proc/self is this process, which becomes the command.
    rules.Add(std::string(path) == "/proc/self" ? RealPath(path) : path, kRead);
  }
  for (const char* path : kEtcFiles) rules.Add(path, kRead);
  if (auto names = base::ReadDirNames("/etc")) {
    for (const std::string& name : *names) {
      for (const char* prefix : kEtcVersioned) {
        if (name.starts_with(prefix)) rules.Add("/etc/" + name, kRead);
      }
    }
  }
  for (const char* dev : kDevices) rules.Add(dev, kDevice);
  // Interpreters and the tools scripts call: every folder on kelto's PATH,
  // and the installation of the program itself and of the interpreter its
  // "#!" line names (which may live under the user's home).
  for (const auto& dir : base::Split(policy.path, ":")) rules.AddPathDir(dir);
  if (!argv.empty()) {
    if (auto prog = LookPath(argv[0], path_env)) {
      rules.AddProgram(*prog, policy.path);
      for (const std::string& p : ShebangPrograms(*prog, PathOf(env)))
        rules.AddProgram(p, policy.path);
    }
  }
  for (const auto& path : policy.read) rules.Add(path, kRead);
  // Private folders made for the command, which may be its TMPDIR, so
  // granted as given, like the working folder.
  for (const auto& path : policy.write)
    rules.Add(path, LandlockFsRights(abi) & kNoDevices, RuleSet::Check::kTrusted);
  if (policy.workdir_read_only) {
    rules.Add(policy.workdir, kReadExec, RuleSet::Check::kTrusted);
  } else {
    rules.AddWorkdir(policy.workdir, LandlockFsRights(abi) & kNoDevices, fixed);
  }
  if (policy.storage && !policy.home.empty()) {
    // The home without kelto's own home (its key, secrets and
    // credentials), wherever that lies, without ~/.keltovan either way, and
    // without a temporary folder that lies inside it (other runs' secret
    // files), and without the fixed files, granted with the working folder.
    std::vector<std::string> keep_out = KeltoHomes(policy);
    keep_out.insert(keep_out.end(), fixed.begin(), fixed.end());
    std::string home = RealPath(policy.home);
    for (const std::string& root : TempRoots(policy)) {
      std::string real = RealPath(root);
      if (!real.empty() && !home.empty() && base::PathWithin(real, home)) keep_out.push_back(real);
    }
    rules.AddAllBut(policy.home, LandlockFsRights(abi) & kNoDevices, keep_out);
  }
  return rules.Take();
}

base::Error ExecConfined(const SandboxPolicy& policy, const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& env) {
#if !defined(__linux__)
  (void)policy;
  (void)argv;
  (void)env;
  return base::Error("sandboxed execution requires Linux");
#else
  SandboxSupport support = ProbeSandbox();
  const LandlockStatus& status = support.landlock;
  if (std::string why = SandboxRefusal(support, policy); !why.empty())
    return base::Error("sandboxed execution requires Linux Landlock: " + why);
  if (argv.empty()) return base::Error("no command to execute");
  // The program the command's own PATH finds, as a start with its
  // environment would.
  std::string path_env;
  if (env) {
    for (const std::string& e : *env)
      if (e.starts_with("PATH=")) path_env = e.substr(5);
  }
  auto prog = LookPath(argv[0], path_env);
  if (!prog) return prog.error();
  if (auto left = LeaveTerminal(); !left) return left.error();
  LandlockRuleset set;
  set.handled_fs = LandlockFsRights(status.abi);
  set.handled_net = kLandlockNetBindTCP | (policy.network ? 0 : kLandlockNetConnectTCP);
  set.scoped = kLandlockScopeAbstractUnixSocket | kLandlockScopeSignal;
  set.rules = SandboxRules(policy, argv, status.abi, env);
  if (auto confined = LandlockRestrictSelf(set, status.abi); !confined) return confined.error();
  if (auto dropped = DropCapabilities(); !dropped) return dropped.error();
  if (auto limited = SetLimit(Resource::kCoreSize, 0); !limited) return limited.error();
  if (auto filtered = InstallSyscallFilter({.network = policy.network}); !filtered)
    return filtered.error();

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // Nothing this process holds beyond its standard streams goes with the
  // command.
  CloseOnExecFrom(3);
  ::execve(prog->c_str(), args.data(), env ? envp.data() : environ);
  int err = errno;
  return base::Error("exec " + *prog + ": " + base::ErrnoText(err), base::ErrnoCode(err));
#endif
}

}  // namespace kelto::platform
