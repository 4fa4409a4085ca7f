#include "platform/containment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// How many processes and threads the user `uid` runs now.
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
    // The 20th field is the number of threads.
    count += f.size() > 17 ? base::ParseUint(f[17]).value_or(1) : 1;
  }
  return count;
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
  base::ExitCleanup on_exit;

  // Signals what is left; the number of processes signalled.
  size_t SignalAll(int sig);
  void Remove();
};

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

void Containment::State::Remove() {
  if (kind != Kind::kCgroup || dir.empty()) return;
  procs.reset();
  ::rmdir(dir.c_str());
  dir.clear();
}

Containment Containment::Open(uint64_t limit, Use use) {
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
  // A process ended at once (a second interrupt) still ends its code.
  std::weak_ptr<State> weak = state;
  state->on_exit = base::ExitCleanup([weak] {
    if (auto s = weak.lock()) s->SignalAll(SIGKILL);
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
  if (state_->kind == Kind::kCgroup) {
    opts.cgroup_procs = state_->procs.get();
    return;
  }
  std::weak_ptr<State> weak = state_;
  opts.on_start = [weak](pid_t pid) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->sessions.insert(pid);
    }
  };
}

void Containment::End(std::chrono::milliseconds grace) {
  if (!state_) return;
  State& s = *state_;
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
  if (!state_ || !state_->cgroup_limit) return false;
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
