#include "platform/containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process_mark.h"

namespace kelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long End waits for processes that SIGKILL does not end at once (in
// uninterruptible sleep) before it gives up on them.
constexpr std::chrono::seconds kKillBound{5};
// The same for what a killed kelto left, which every command looks for
// while it is there: shorter, so that a process the kernel will not end
// for a while costs each command no more than this.
constexpr std::chrono::seconds kLeftoverBound{1};

constexpr char kPrefix[] = "kelto-";

bool Holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string ReadSmall(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 20);
  return text ? *text : std::string();
}

// The folder of this process's cgroup in the hierarchy mounted with
// `wanted` ("cgroup2", or a cgroup v1 controller), from /proc/self/cgroup
// and /proc/self/mountinfo; empty when there is none.
std::string OwnCgroupDir(const std::string& wanted) {
  std::string own;  // this process's path in that hierarchy
  for (const std::string& line : base::Split(ReadSmall("/proc/self/cgroup"), "\n")) {
    std::vector<std::string> parts = base::Split(line, ":");
    if (parts.size() < 3) continue;
    std::string path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (wanted == "cgroup2" ? parts[0] == "0" && parts[1].empty()
                            : Holds(base::Split(parts[1], ","), wanted)) {
      own = path;
      break;
    }
  }
  if (own.empty()) return "";
  for (const std::string& line : base::Split(ReadSmall("/proc/self/mountinfo"), "\n")) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> head = base::Fields(line.substr(0, dash));
    std::vector<std::string> tail = base::Fields(line.substr(dash + 3));
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string& root = head[3];
    const std::string& mount = head[4];
    bool match = wanted == "cgroup2"
                     ? tail[0] == "cgroup2"
                     : tail[0] == "cgroup" && Holds(base::Split(tail[2], ","), wanted);
    if (!match) continue;
    // The mount shows the hierarchy from `root` on.
    if (root != "/" && own != root && !own.starts_with(root + "/")) continue;
    std::string rel = root == "/" ? own : own.substr(root.size());
    return base::CleanPath(mount + "/" + rel);
  }
  return "";
}

// Writes `text` to a control file of a cgroup.
bool WriteControl(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() &&
         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Writable(const std::string& dir) { return !dir.empty() && ::access(dir.c_str(), W_OK) == 0; }

const CgroupBase& Base() {
  static const CgroupBase base = ChooseCgroupBase(OwnCgroupDir("pids"), OwnCgroupDir("cgroup2"));
  return base;
}

// The processes in the cgroup `dir`.
std::vector<pid_t> Members(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const std::string& line : base::Split(ReadSmall(dir + "/cgroup.procs"), "\n")) {
    if (auto n = base::ParseUint(line); n && *n > 0) pids.push_back(static_cast<pid_t>(*n));
  }
  return pids;
}

// One line of /proc/<pid>/stat: the fields that say whose a process is.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  char state = '?';
};

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> out;
  auto names = base::ReadDirNames("/proc");
  if (!names) return out;
  for (const std::string& name : *names) {
    auto pid = base::ParseUint(name);
    if (!pid) continue;
    std::string stat = ReadSmall("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // state ppid pgrp session ...
    std::vector<std::string> f = base::Fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 4) continue;
    out.push_back({static_cast<pid_t>(*pid), static_cast<pid_t>(base::ParseUint(f[1]).value_or(0)),
                   static_cast<pid_t>(base::ParseUint(f[3]).value_or(0)),
                   f[0].empty() ? '?' : f[0][0]});
  }
  return out;
}

// The file a process writes "0" to to join the cgroup `dir`: the thread
// list of cgroup v1, which moves the writing thread alone (a process of one
// thread, as a child is before it runs its program) without the lock that
// moving a whole process takes, and waits a grace period of RCU for (tens
// of milliseconds on a busy machine); cgroup.procs elsewhere.
int OpenJoin(const std::string& dir) {
  int fd = ::open((dir + "/tasks").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  return fd;
}

// How many tasks of the user `uid` the kernel counts against its
// RLIMIT_NPROC now: the threads of each running process, and each process
// that ended but was not collected yet.
uint64_t UserTasks(uid_t uid) {
  uint64_t count = 0;
  auto names = base::ReadDirNames("/proc");
  if (!names) return 0;
  for (const std::string& name : *names) {
    if (!base::ParseUint(name)) continue;
    std::string dir = "/proc/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string stat = ReadSmall(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f = base::Fields(std::string_view(stat).substr(close + 1));
    // The 20th field is the number of threads (0 once it has ended).
    count += std::max<uint64_t>(1, f.size() > 17 ? base::ParseUint(f[17]).value_or(1) : 1);
  }
  return count;
}

// What a record says: whose code it held, and where.
struct Record {
  uid_t uid = 0;
  bool has_uid = false;
  std::string boot;   // the kernel's boot id when it was written
  std::string pidns;  // the pid namespace its ids belong to
  std::string cgroup;
  std::map<pid_t, uint64_t> sessions;  // leader's id -> its start
};

// What process ids and starts are relative to: this boot, and this
// process's pid namespace (a home shared with a container sees records
// whose ids name other processes here).
const std::string& BootId() {
  static const std::string id(base::TrimSpace(ReadSmall("/proc/sys/kernel/random/boot_id")));
  return id;
}
const std::string& PidNamespace() {
  static const std::string ns = [] {
    char buf[64];
    ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return ns;
}

std::string RecordName(const ProcessMark& owner, uint64_t serial) {
  return owner.Text() + "-" + std::to_string(serial);
}

// The maker of the record named `name`; nullopt for any other name.
std::optional<ProcessMark> RecordOwner(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return ProcessMark::Parse(name.substr(0, dash));
}

Record ParseRecord(const std::string& text) {
  Record r;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() == 2 && f[0] == "uid") {
      if (auto uid = base::ParseUint(f[1]); uid && *uid <= UINT32_MAX) {
        r.uid = static_cast<uid_t>(*uid);
        r.has_uid = true;
      }
    } else if (f.size() == 2 && f[0] == "boot") {
      r.boot = f[1];
    } else if (f.size() == 2 && f[0] == "pidns") {
      r.pidns = f[1];
    } else if (f.size() == 2 && f[0] == "cgroup") {
      r.cgroup = f[1];
    } else if (f.size() == 3 && f[0] == "session") {
      auto sid = base::ParseUint(f[1]);
      auto start = base::ParseUint(f[2]);
      if (sid && start && *sid > 0 && *sid <= INT32_MAX)
        r.sessions[static_cast<pid_t>(*sid)] = *start;
    }
  }
  return r;
}

// One process as /proc shows it, with its owner and start.
struct Seen {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  uint64_t start = 0;
  uid_t uid = 0;
  char state = '?';  // R, S, D, T (stopped), Z (ended, not collected)...
};

std::vector<Seen> Snapshot() {
  std::vector<Seen> out;
  auto names = base::ReadDirNames("/proc");
  if (!names) return out;
  for (const std::string& name : *names) {
    auto pid = base::ParseUint(name);
    if (!pid) continue;
    std::string dir = "/proc/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    std::string stat = ReadSmall(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // state ppid pgrp session ... (the 22nd field is the start)
    std::vector<std::string> f = base::Fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 20) continue;
    out.push_back({.pid = static_cast<pid_t>(*pid),
                   .ppid = static_cast<pid_t>(base::ParseUint(f[1]).value_or(0)),
                   .session = static_cast<pid_t>(base::ParseUint(f[3]).value_or(0)),
                   .start = base::ParseUint(f[19]).value_or(0),
                   .uid = st.st_uid,
                   .state = f[0].empty() ? '?' : f[0][0]});
  }
  return out;
}

// Sends `sig` to the process `pid` if it is still the one that started at
// `start`: through a pidfd where the kernel has them (looked at after it
// is open, so that an id taken over in between is never signalled).
void SignalIfSame(pid_t pid, uint64_t start, int sig) {
#ifdef SYS_pidfd_open
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd.valid()) {
    auto now = MarkOf(pid);
    if (now && now->start == start)
      (void)::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0);
    return;
  }
  if (errno != ENOSYS) return;
#endif
  if (auto now = MarkOf(pid); now && now->start == start) ::kill(pid, sig);
}

// The running processes a record of sessions holds in `seen`, by id and
// start: those of its sessions (a session whose id another process took
// over, as its leader, is no longer its), and every process descended from
// one; all of `uid`, none in `spared`.
std::map<pid_t, uint64_t> Held(const Record& r, const std::vector<Seen>& seen,
                               const std::set<pid_t>& spared) {
  std::map<pid_t, const Seen*> by_pid;
  std::multimap<pid_t, const Seen*> children;
  for (const Seen& p : seen) {
    by_pid[p.pid] = &p;
    children.emplace(p.ppid, &p);
  }
  std::map<pid_t, uint64_t> sessions;  // still ours: id -> start
  for (const auto& [sid, start] : r.sessions) {
    auto leader = by_pid.find(sid);
    if (leader != by_pid.end() && leader->second->start != start) continue;
    sessions[sid] = start;
  }
  auto mine = [&](const Seen& p) { return p.uid == r.uid && !spared.contains(p.pid); };
  std::map<pid_t, uint64_t> held;
  std::vector<const Seen*> todo;
  for (const Seen& p : seen) {
    auto s = sessions.find(p.session);
    if (s != sessions.end() && p.start >= s->second && mine(p)) todo.push_back(&p);
  }
  while (!todo.empty()) {
    const Seen* p = todo.back();
    todo.pop_back();
    if (!held.emplace(p->pid, p->start).second) continue;
    auto [from, to] = children.equal_range(p->pid);
    for (auto it = from; it != to; ++it)
      if (mine(*it->second) && it->second->start >= p->start) todo.push_back(it->second);
  }
  for (auto it = held.begin(); it != held.end();) {
    char state = by_pid.at(it->first)->state;
    it = state == 'Z' || state == 'X' ? held.erase(it) : std::next(it);
  }
  return held;
}

// This process and its ancestors, which no clean-up ends.
std::set<pid_t> Spared(const std::vector<Seen>& seen) {
  std::map<pid_t, pid_t> parent;
  for (const Seen& p : seen) parent[p.pid] = p.ppid;
  std::set<pid_t> spared;
  for (pid_t pid = ::getpid(); pid > 0 && spared.insert(pid).second;) {
    auto it = parent.find(pid);
    pid = it == parent.end() ? 0 : it->second;
  }
  return spared;
}

// Ends what a record of sessions holds: stops every process it holds until
// a look finds them all stopped (so that none can start another, or leave
// a child without its parent, meanwhile), then kills them all; again until
// none is left. False when some are still there at the bound.
bool EndSessions(const Record& r) {
  const auto until = Clock::now() + kLeftoverBound;
  std::map<pid_t, uint64_t> stopped;
  auto round = Clock::now();
  while (true) {
    std::vector<Seen> seen = Snapshot();
    std::map<pid_t, uint64_t> held = Held(r, seen, Spared(seen));
    if (held.empty()) return true;
    if (Clock::now() >= until) return false;
    std::map<pid_t, char> state;
    for (const Seen& p : seen) state[p.pid] = p.state;
    bool all_stopped = true;
    for (const auto& [pid, start] : held) {
      auto it = stopped.find(pid);
      if (it == stopped.end() || it->second != start) {
        if (stopped.empty()) round = Clock::now();
        SignalIfSame(pid, start, SIGSTOP);
        stopped[pid] = start;
        all_stopped = false;
      } else if (state[pid] != 'T' && state[pid] != 't') {
        all_stopped = false;
      }
    }
    // A process in the kernel's uninterruptible sleep stops only once it
    // wakes: it is killed with the others after a while all the same.
    if (!all_stopped && Clock::now() - round < std::chrono::milliseconds(200)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (const auto& [pid, start] : stopped) SignalIfSame(pid, start, SIGKILL);
    stopped.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

CgroupBase ChooseCgroupBase(const std::string& pids_dir, const std::string& v2_dir) {
  // Neither is ever written to: both hold this process. Enabling a
  // controller below a cgroup v2 that holds processes would turn it into a
  // threaded domain, whose children can hold none.
  if (Writable(pids_dir)) return {pids_dir, false};
  if (Writable(v2_dir)) return {v2_dir, true};
  return {};
}

bool UsableCgroup(const std::string& dir, bool v2) {
  return !v2 || base::TrimSpace(ReadSmall(dir + "/cgroup.type")) == "domain";
}

bool KillCgroup(const std::string& dir) { return WriteControl(dir + "/cgroup.kill", "1"); }

// The containments of sessions that are open in this process, so that an
// orphan in one's session is left to that one.
std::mutex g_live_mu;
std::set<Containment::State*>& Live() {
  static auto* live = new std::set<Containment::State*>();  // used by exit clean-ups
  return *live;
}

struct Containment::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    std::lock_guard<std::mutex> lock(g_live_mu);
    Live().erase(this);
  }

  Kind kind = Kind::kSessions;
  uint64_t limit = kUnitProcessLimit;
  bool cgroup_limit = false;
  std::string dir;           // the cgroup's folder (kCgroup)
  base::UniqueFd procs;      // its cgroup.procs, open for writing
  uint64_t nproc_limit = 0;  // RLIMIT_NPROC for children (kSessions)
  // The children started into it (kSessions): each leads a session.
  std::mutex mu;
  std::set<pid_t> sessions;
  // Its record, open for appending the sessions it gains (kSessions); none
  // when "". `recorded` holds the sessions written there, by id and start.
  std::string record;
  base::UniqueFd record_fd;
  std::map<pid_t, uint64_t> recorded;
  bool limit_hit = false;  // what LimitReached says without a pids cgroup
  bool counted = false;    // limit_hit was found (at the first End)
  base::ExitCleanup on_exit;

  // Signals what is left; the number of processes signalled.
  size_t SignalAll(int sig);
  // Whether the user's processes fill RLIMIT_NPROC (see LimitReached).
  bool AtProcessLimit();
  // Adds a session to the record, once. The caller holds `mu`.
  void NoteSession(pid_t sid, uint64_t start);
  void Remove();
};

void Containment::State::NoteSession(pid_t sid, uint64_t start) {
  if (!record_fd.valid() || !recorded.emplace(sid, start).second) return;
  std::string line = "session " + std::to_string(sid) + " " + std::to_string(start) + "\n";
  (void)!::write(record_fd.get(), line.data(), line.size());
}

namespace {

// How often the records of sessions are brought up to date.
constexpr std::chrono::milliseconds kWatchEvery{250};

// The one thread that keeps the records of sessions up to date, while
// containments of sessions keep records.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  size_t records = 0;
  bool started = false;
};
Watch& TheWatch() {
  static auto* watch = new Watch();  // never destroyed: its thread runs to the end
  return *watch;
}

// The children of every thread of process `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  auto tids = base::ReadDirNames(task);
  if (!tids) return out;
  for (const std::string& tid : *tids) {
    for (const std::string& word : base::Fields(ReadSmall(task + "/" + tid + "/children")))
      if (auto child = base::ParseUint(word); child && *child > 0)
        out.push_back(static_cast<pid_t>(*child));
  }
  return out;
}

// Adds to the records of the containments of sessions the sessions that
// their code made (setsid), found among the descendants of this process:
// those of the processes descended from their children, and, as End
// counts them, those of the processes orphaned to this process that were
// not started here and are in no session of another containment.
void UpdateRecords() {
  struct Node {
    pid_t ppid = 0;
    pid_t session = 0;
    uint64_t start = 0;
  };
  const pid_t self = ::getpid();
  std::map<pid_t, Node> tree;
  std::vector<pid_t> todo = ChildrenOf(self);
  while (!todo.empty() && tree.size() < 8192) {
    pid_t pid = todo.back();
    todo.pop_back();
    if (tree.contains(pid)) continue;
    std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f = base::Fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") continue;
    tree[pid] = {static_cast<pid_t>(base::ParseUint(f[1]).value_or(0)),
                 static_cast<pid_t>(base::ParseUint(f[3]).value_or(0)),
                 base::ParseUint(f[19]).value_or(0)};
    for (pid_t child : ChildrenOf(pid)) todo.push_back(child);
  }
  if (tree.empty()) return;
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, node] : tree) children.emplace(node.ppid, pid);

  std::lock_guard<std::mutex> live(g_live_mu);
  std::map<Containment::State*, std::set<pid_t>> started;
  for (Containment::State* s : Live()) {
    std::lock_guard<std::mutex> lock(s->mu);
    started[s] = s->sessions;
  }
  for (Containment::State* s : Live()) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->record_fd.valid()) continue;
    std::vector<pid_t> held;
    for (const auto& [pid, node] : tree) {
      if (node.ppid != self) continue;
      bool ours = s->sessions.contains(node.session);
      if (!ours && !StartedHere(pid) && !LetGo(node.session)) {
        ours = true;
        for (const auto& [other, sessions] : started)
          ours = ours && (other == s || !sessions.contains(node.session));
      }
      if (ours) held.push_back(pid);
    }
    // Their descendants, and where each session began: its leader's start
    // where the leader is among them, else its earliest member's.
    std::map<pid_t, uint64_t> sessions;
    for (size_t i = 0; i < held.size(); ++i) {
      const Node& node = tree.at(held[i]);
      auto [it, fresh] = sessions.emplace(node.session, node.start);
      if (!fresh) it->second = std::min(it->second, node.start);
      auto [from, to] = children.equal_range(held[i]);
      for (auto c = from; c != to; ++c) held.push_back(c->second);
    }
    for (auto& [sid, start] : sessions) {
      auto leader = tree.find(sid);
      if (leader != tree.end() && leader->second.session == sid) start = leader->second.start;
      s->NoteSession(sid, start);
    }
  }
}

void WatchRecords() {
  Watch& w = TheWatch();
  std::unique_lock<std::mutex> lock(w.mu);
  while (true) {
    w.cv.wait(lock, [&w] { return w.records > 0; });
    lock.unlock();
    std::this_thread::sleep_for(kWatchEvery);
    UpdateRecords();
    lock.lock();
  }
}

void StartWatching() {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mu);
  ++w.records;
  if (!w.started) {
    w.started = true;
    std::thread(WatchRecords).detach();
  }
  w.cv.notify_all();
}

void StopWatching() {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mu);
  --w.records;
}

}  // namespace

size_t Containment::State::SignalAll(int sig) {
  if (kind == Kind::kCgroup) {
    std::vector<pid_t> pids = Members(dir);
    if (pids.empty()) return 0;
    if (sig == SIGKILL && KillCgroup(dir)) return pids.size();
    for (pid_t pid : pids) ::kill(pid, sig);
    return pids.size();
  }
  // No child can appear here that StartedHere does not know yet.
  std::unique_lock<std::shared_mutex> starts(StartsMutex());
  std::set<pid_t> ours, others;
  {
    std::lock_guard<std::mutex> lock(mu);
    ours = sessions;
  }
  {
    std::lock_guard<std::mutex> live(g_live_mu);
    for (State* s : Live()) {
      if (s == this) continue;
      std::lock_guard<std::mutex> lock(s->mu);
      others.insert(s->sessions.begin(), s->sessions.end());
    }
  }
  if (ours.empty()) return 0;
  // The sessions of its children, and the processes orphaned to this one
  // that it did not start and that are in no session of another open
  // containment (where no cgroup can be had, a run's end also ends what an
  // ended run of this process left to it).
  const pid_t self = ::getpid();
  size_t n = 0;
  for (const ProcInfo& p : AllProcesses()) {
    bool orphan =
        p.ppid == self && !StartedHere(p.pid) && !others.contains(p.session) && !LetGo(p.session);
    if (!orphan && !ours.contains(p.session)) continue;
    if (p.state == 'Z') {
      // Collects an orphan that has ended; a child of ours is its owner's.
      if (orphan) ::waitpid(p.pid, nullptr, WNOHANG);
      continue;
    }
    ::kill(p.pid, sig);
    ++n;
  }
  return n;
}

bool Containment::State::AtProcessLimit() {
  if (nproc_limit == 0 || ::getuid() == 0) return false;  // RLIMIT_NPROC binds no root process
  std::set<pid_t> started;
  {
    std::lock_guard<std::mutex> lock(mu);
    started = sessions;
  }
  if (started.empty()) return false;
  // The children that ended and were collected counted while they ran.
  uint64_t collected = 0;
  for (pid_t pid : started)
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) ++collected;
  return UserTasks(::getuid()) + collected >= nproc_limit;
}

void Containment::State::Remove() {
  if (!record.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (record_fd.valid()) StopWatching();
      record_fd.reset();
    }
    ::unlink(record.c_str());
    record.clear();
  }
  if (kind != Kind::kCgroup || dir.empty()) return;
  procs.reset();
  ::rmdir(dir.c_str());
  dir.clear();
}

void Containment::EndLeftovers(const std::string& records) {
  DIR* d = ::opendir(records.c_str());
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    auto owner = RecordOwner(e->d_name);
    if (owner && !MarkAlive(*owner)) left.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : left) {
    const std::string path = base::JoinPath(records, name);
    // Written by this user's kelto, mode 0600; anything else is not acted on.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_size > (1 << 20))
      continue;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (::pread(fd.get(), text.data(), text.size(), 0) != st.st_size) continue;
    Record r = ParseRecord(text);
    if (!r.has_uid || r.uid != ::getuid()) continue;
    // Nothing of another boot runs; another namespace's ids are not ours
    // to look up (and its own kelto ends what they name).
    if (r.boot != BootId()) {
      ::unlink(path.c_str());
      continue;
    }
    if (r.pidns != PidNamespace()) continue;
    bool ended = true;
    if (!r.cgroup.empty()) {
      // Only a cgroup that a containment of the record's maker made.
      const std::string cgroup = base::CleanPath(r.cgroup);
      if (base::IsAbsPath(cgroup) &&
          base::BasePath(cgroup).starts_with(kPrefix + RecordOwner(name)->Text() + "-")) {
        State stale;
        stale.kind = Kind::kCgroup;
        stale.dir = cgroup;
        auto until = Clock::now() + kLeftoverBound;
        while (stale.SignalAll(SIGKILL) > 0 && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = Members(cgroup).empty();
        if (ended) stale.Remove();
      }
    }
    if (!r.sessions.empty()) ended = EndSessions(r) && ended;
    if (ended) ::unlink(path.c_str());
  }
}

Containment Containment::Open(uint64_t limit, Use use, const std::string& records) {
  auto state = std::make_shared<State>();
  state->limit = limit;
  const CgroupBase& base = use == Use::kBest ? Base() : CgroupBase{};
  if (!base.dir.empty()) {
    // Cgroups that containments of ended processes left behind.
    if (auto names = base::ReadDirNames(base.dir)) {
      for (const std::string& name : *names) {
        if (!name.starts_with(kPrefix)) continue;
        auto mark = ProcessMark::Parse(base::Split(name.substr(sizeof kPrefix - 1), "-")[0]);
        if (!mark || MarkAlive(*mark)) continue;
        State stale;
        stale.kind = Kind::kCgroup;
        stale.dir = base::JoinPath(base.dir, name);
        for (auto end = Clock::now() + kKillBound;
             stale.SignalAll(SIGKILL) > 0 && Clock::now() < end;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stale.Remove();
      }
    }
    static std::atomic<uint64_t> serial{0};
    std::string dir = base::JoinPath(
        base.dir, kPrefix + SelfMark().Text() + "-" + std::to_string(serial.fetch_add(1)));
    if (::mkdir(dir.c_str(), 0755) == 0) {
      // A cgroup v2 that is not a domain (a child of a threaded one, made
      // so by another program) can hold no process: every start's join
      // would fail. The containment then holds sessions.
      base::UniqueFd procs(UsableCgroup(dir, base.v2) ? OpenJoin(dir) : -1);
      if (procs.valid()) {
        state->kind = Kind::kCgroup;
        state->dir = dir;
        state->procs = std::move(procs);
        state->cgroup_limit = WriteControl(dir + "/pids.max", std::to_string(limit));
      } else {
        ::rmdir(dir.c_str());
      }
    }
  }
  if (state->kind == Kind::kSessions) {
    static std::once_flag subreaper;
    std::call_once(subreaper, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
    std::lock_guard<std::mutex> lock(g_live_mu);
    Live().insert(state.get());
  }
  if (!state->cgroup_limit) {
    rlimit now{};
    ::getrlimit(RLIMIT_NPROC, &now);
    uint64_t want = UserTasks(::getuid()) + limit;
    state->nproc_limit =
        now.rlim_max == RLIM_INFINITY ? want : std::min<uint64_t>(want, now.rlim_max);
  }
  if (!records.empty()) {
    // What the next command ends should this process be killed: the
    // cgroup, or the sessions as they are started.
    static std::atomic<uint64_t> serial{0};
    (void)::mkdir(records.c_str(), 0700);
    std::string path = base::JoinPath(records, RecordName(SelfMark(), serial.fetch_add(1)));
    base::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    std::string head = "uid " + std::to_string(::getuid()) + "\nboot " + BootId() + "\npidns " +
                       PidNamespace() + "\n";
    if (state->kind == Kind::kCgroup) head += "cgroup " + state->dir + "\n";
    if (fd.valid() &&
        ::write(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
      state->record = std::move(path);
      if (state->kind == Kind::kSessions) {
        state->record_fd = std::move(fd);
        StartWatching();
      }
    } else if (fd.valid()) {
      ::unlink(path.c_str());
    }
  }
  // A process ended at once (a second interrupt) still ends its code.
  std::weak_ptr<State> weak = state;
  state->on_exit = base::ExitCleanup([weak, record = state->record] {
    if (auto s = weak.lock()) {
      s->SignalAll(SIGKILL);
      if (!record.empty()) ::unlink(record.c_str());
    }
  });
  return Containment(std::move(state));
}

Containment& Containment::operator=(Containment&& o) noexcept {
  if (this != &o) {
    if (state_) {
      End();
      state_->Remove();
    }
    state_ = std::move(o.state_);
  }
  return *this;
}

Containment::~Containment() {
  if (!state_) return;
  End();
  state_->Remove();
}

void Containment::Prepare(SpawnOptions& opts) const {
  opts.new_session = true;
  opts.limits.push_back({Resource::kCoreSize, 0});
  if (!state_->cgroup_limit) opts.limits.push_back({Resource::kProcesses, state_->nproc_limit});
  std::weak_ptr<State> weak = state_;
  if (state_->kind == Kind::kCgroup) {
    opts.cgroup_procs = state_->procs.get();
    // Without the pids controller the limit is RLIMIT_NPROC's, whose reach
    // End counts with the children started.
    if (!state_->cgroup_limit) {
      opts.on_start = [weak](pid_t pid) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> lock(s->mu);
          s->sessions.insert(pid);
        }
      };
    }
    return;
  }
  opts.on_start = [weak](pid_t pid) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->sessions.insert(pid);
      // The child leads its session from its start; it cannot have been
      // collected yet, so its start can be read even if it ended.
      if (s->record_fd.valid()) {
        std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        std::vector<std::string> f = close == std::string::npos
                                         ? std::vector<std::string>{}
                                         : base::Fields(std::string_view(stat).substr(close + 1));
        if (auto start = f.size() > 19 ? base::ParseUint(f[19]) : std::nullopt)
          s->NoteSession(pid, *start);
      }
    }
  };
}

void Containment::End(std::chrono::milliseconds grace) {
  if (!state_) return;
  State& s = *state_;
  // Counted before anything is signalled or collected.
  if (!s.cgroup_limit && !s.counted) {
    s.counted = true;
    s.limit_hit = s.AtProcessLimit();
  }
  if (s.SignalAll(SIGTERM) == 0) return;
  auto wait_empty = [&s](Clock::time_point until, int sig) {
    auto step = std::chrono::milliseconds(1);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(step);
      step = std::min(step * 2, std::chrono::milliseconds(20));
      // Quiet: 0 only looks; SIGKILL goes again to anything new.
      if (s.SignalAll(sig) == 0) return true;
    }
    return false;
  };
  if (wait_empty(Clock::now() + grace, 0)) return;
  s.SignalAll(SIGKILL);
  (void)wait_empty(Clock::now() + kKillBound, SIGKILL);
}

bool Containment::LimitReached() const {
  if (!state_) return false;
  if (!state_->cgroup_limit) return state_->limit_hit;
  for (const std::string& line : base::Split(ReadSmall(state_->dir + "/pids.events"), "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() == 2 && f[0] == "max") return base::ParseUint(f[1]).value_or(0) > 0;
  }
  return false;
}

std::string Containment::Summary() {
  Containment probe = Open();
  std::string end = probe.kind() == Kind::kCgroup ? "a cgroup per run" : "a subreaper";
  if (probe.cgroup_limit()) {
    return "processes: at most " + std::to_string(probe.limit()) +
           " (a pids cgroup), all ended with the run (" + end + ")";
  }
  return "processes: at most " + std::to_string(probe.limit()) +
         " more than the user runs (RLIMIT_NPROC, which binds no root process), all ended with "
         "the run (" +
         end + ")";
}

Containment::Kind Containment::kind() const { return state_->kind; }
bool Containment::cgroup_limit() const { return state_->cgroup_limit; }
uint64_t Containment::limit() const { return state_->limit; }
std::string Containment::cgroup() const { return state_->dir; }

}  // namespace kelto::platform
