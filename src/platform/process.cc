#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

// Sanitizer builds start children with fork (see Spawn); the child's code
// is left uninstrumented either way, since it may run in borrowed memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELTO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELTO_SANITIZED 1
#endif
#endif
#ifndef KELTO_SANITIZED
#define KELTO_SANITIZED 0
#endif
#define KELTO_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace kelto::platform {
namespace {

// close_range's flag that marks the descriptors close-on-exec instead of
// closing them (Linux 5.11; the C library's headers may lack it).
constexpr unsigned kCloseRangeCloexec = 1U << 2;

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return nullptr;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
    st.code = -1;
  }
  return st;
}

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  std::string value;
  for (const auto& e : env)
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      value = e.substr(key.size() + 1);
  return value;
}

// The children Spawn started that have not been collected yet.
std::mutex g_started_mu;
std::set<pid_t>& Started() {
  static auto* started = new std::set<pid_t>();  // never destroyed: children may outlive main
  return *started;
}

void NoteStarted(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_started_mu);
  Started().insert(pid);
}

void NoteCollected(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_started_mu);
  Started().erase(pid);
}

}  // namespace

bool StartedHere(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_started_mu);
  return Started().contains(pid);
}

namespace {
std::set<pid_t>& LetGoSessions() {
  static auto* sessions = new std::set<pid_t>();  // never destroyed: read by exit clean-ups
  return *sessions;
}
}  // namespace

void NoteLetGo(pid_t session) {
  std::lock_guard<std::mutex> lock(g_started_mu);
  LetGoSessions().insert(session);
}

bool LetGo(pid_t session) {
  std::lock_guard<std::mutex> lock(g_started_mu);
  return LetGoSessions().contains(session);
}

std::shared_mutex& StartsMutex() {
  static auto* mu = new std::shared_mutex();  // never destroyed: used by exit clean-ups
  return *mu;
}

std::string ExitStatus::Text() const {
  if (signal != 0) {
    const char* name = SignalName(signal);
    if (name) return std::string("signal: ") + name;
    return "signal: signal " + std::to_string(signal);
  }
  return "exit status " + std::to_string(code);
}

base::Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutable(n)) return n;
    return base::Fail("exec: " + base::Quote(n) + ": executable file not found",
                      base::Code::kNotFound);
  }
  std::string path = path_env.empty() ? base::Getenv("PATH") : std::string(path_env);
  for (const auto& dir : base::Split(path, ":")) {
    std::string candidate = base::JoinPath(dir.empty() ? "." : dir, n);
    if (IsExecutable(candidate)) return candidate;
  }
  return base::Fail("exec: " + base::Quote(n) + ": executable file not found in $PATH",
                    base::Code::kNotFound);
}

base::Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail("cannot find own executable", base::Code::kNotFound);
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> args;
  auto cmdline = base::ReadFileLimited("/proc/self/cmdline", 1 << 20);
  if (!cmdline) return args;
  for (const std::string& word : base::Split(*cmdline, std::string_view("\0", 1)))
    args.push_back(word);
  // The list ends with a zero byte, which leaves an empty word after it.
  if (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

base::Result<std::string> SelfExecPath() {
  constexpr char kSelf[] = "/proc/self/exe";
  if (::access(kSelf, X_OK) != 0)
    return base::Fail("cannot find own executable", base::Code::kNotFound);
  return std::string(kSelf);
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (running()) {
      Kill();
      (void)Wait();
    }
    CloseAll();
    CloseFd(pidfd_);
    pid_ = o.pid_;
    pidfd_ = std::exchange(o.pidfd_, -1);
    group_ = o.group_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (running()) {
    Kill();
    (void)Wait();
  }
  CloseAll();
  CloseFd(pidfd_);
}

void Child::CloseAll() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Child::CloseStdin() { CloseFd(in_); }
void Child::CloseStdout() { CloseFd(out_); }
int Child::TakeStdout() { return std::exchange(out_, -1); }
int Child::TakeStderr() { return std::exchange(err_, -1); }
int Child::TakeStdin() { return std::exchange(in_, -1); }

base::Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return base::Fail("wait: process not started");
  if (reaped_) return status_;
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0) {
    if (errno == EINTR) continue;
    return base::Fail("wait: " + base::ErrnoText(errno));
  }
  reaped_ = true;
  NoteCollected(pid_);
  status_ = FromWaitStatus(ws);
  return status_;
}

std::optional<ExitStatus> Child::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  int ws = 0;
  pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    NoteCollected(pid_);
    status_ = FromWaitStatus(ws);
    return status_;
  }
  return std::nullopt;
}

void Child::Block(int timeout_ms, int wake) {
  if (pidfd_ < 0) {
    // No process descriptor (a kernel before 5.3): look again shortly.
    int step = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    if (wake >= 0) {
      pollfd w = {wake, POLLIN, 0};
      ::poll(&w, 1, step);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
    return;
  }
  pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
  ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
}

std::optional<ExitStatus> Child::WaitFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (true) {
    if (auto st = TryWait()) return st;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Block(static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)), -1);
  }
}

std::optional<ExitStatus> Child::WaitUntil(const base::Context& ctx) {
  int wake = ctx.WakeFd();
  while (true) {
    if (auto st = TryWait()) return st;
    if (ctx.Done()) return std::nullopt;
    Block(wake >= 0 ? -1 : 50, wake);
  }
}

bool Child::Exited() const {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == pid_;
}

void Child::Signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
  // Once: a child that counts signals (a second one ending it at once)
  // must not see one twice. The child alone when it left its group.
  if (group_ && ::kill(-pid_, sig) == 0 && ::getpgid(pid_) == pid_) return;
  ::kill(pid_, sig);
}

void Child::Kill() { Signal(SIGKILL); }

namespace {

// Set on the spawner thread below.
thread_local bool t_spawner_thread = false;

// The kernel ties PR_SET_PDEATHSIG to the thread that forked, not to the
// process: a child started from a short-lived thread would be killed when
// that thread ends. Children that must die with us are therefore forked from
// the main thread or from one thread that lives as long as the process.
bool OnLongLivedThread() {
  return t_spawner_thread || static_cast<pid_t>(::gettid()) == ::getpid();
}

// Everything a child needs between its start and exec, prepared before the
// start and only read by the child.
struct ChildPlan {
  const char* prog;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: ours
  bool new_group;
  bool new_session;
  bool die_with_parent;
  pid_t parent;
  int exec_pipe;     // write end; receives errno when exec fails
  Stdio modes[3];    // standard input, output, error
  int pipe_ends[3];  // the child's end of each pipe, or -1
  int files[3];      // files for output and error, or -1
  bool err_to_out;   // standard error goes where standard output goes
  int data;          // what becomes the child's kDataFd, or -1
  int cgroup_procs;  // the cgroup to move into, or -1
  struct {
    int which;
    rlim_t value;
  } limits[8];
  size_t nlimits;
};

[[noreturn]] KELTO_CHILD_CODE void ChildFail(int exec_pipe, int e) {
  ssize_t r = ::write(exec_pipe, &e, sizeof e);
  (void)r;
  ::_exit(127);
}

// The child from its start to exec. It may share the parent's memory until
// then, so it makes only system calls and writes nothing but its own
// locals.
KELTO_CHILD_CODE int ChildMain(void* arg) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
  // A child of a group (or session) of its own leaves ours while every
  // signal is still blocked, and drops what was sent to ours meanwhile (an
  // interrupt of ours, say): that is ours to act on, and the child would
  // otherwise die of it the moment it unblocks.
  if (p.new_session || p.new_group) {
    if (p.new_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    sigset_t all;
    sigfillset(&all);
    const timespec now = {0, 0};
    while (::sigtimedwait(&all, nullptr, &now) > 0) {
    }
  }
  ResetSignalsForExec();
  if (p.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.cgroup_procs >= 0 && ::write(p.cgroup_procs, "0", 1) != 1) ChildFail(p.exec_pipe, errno);
  for (size_t i = 0; i < p.nlimits; ++i) {
    struct rlimit lim = {p.limits[i].value, p.limits[i].value};
    if (::setrlimit(p.limits[i].which, &lim) != 0) ChildFail(p.exec_pipe, errno);
  }
  // The descriptors that become the child's 0, 1 and 2 (and kDataFd).
  // When one of our own standard streams was closed, a pipe or file may
  // sit on a number the child gives another and be overwritten by an
  // earlier dup2, so every source (and the error pipe) first moves above
  // the numbers the child gives.
  const int first_free = p.data >= 0 ? kDataFd + 1 : 3;
  int exec_pipe = p.exec_pipe;
  auto lift = [&exec_pipe, first_free](int fd) {
    if (fd < 0 || fd >= first_free) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) ChildFail(exec_pipe, errno);
    return moved;
  };
  exec_pipe = lift(exec_pipe);
  const int data = lift(p.data);
  int src[3];
  for (int i = 0; i < 3; ++i) {
    int fd = -1;
    if (i == 2 && p.err_to_out) {
      src[i] = src[1] >= 0 ? src[1] : 1;
      break;
    }
    if (p.files[i] >= 0) {
      fd = p.files[i];
    } else if (p.modes[i] == Stdio::kPipe) {
      fd = p.pipe_ends[i];
    } else if (p.modes[i] == Stdio::kNull) {
      fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) ChildFail(exec_pipe, errno);
    }
    src[i] = lift(fd);
  }
  for (int target = 0; target < 3; ++target)
    if (src[target] >= 0 && ::dup2(src[target], target) < 0) ChildFail(exec_pipe, errno);
  if (data >= 0 && ::dup2(data, kDataFd) < 0) ChildFail(exec_pipe, errno);
  CloseOnExecFrom(first_free);
  if (p.dir && ::chdir(p.dir) != 0) ChildFail(exec_pipe, errno);
  ::execve(p.prog, p.argv, p.envp);
  ChildFail(exec_pipe, errno);
}

base::Result<Child> SpawnOnSpawnerThread(const SpawnOptions& opts) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::packaged_task<base::Result<Child>()>> jobs;
    Spawner() {
      std::thread([this] {
        t_spawner_thread = true;
        while (true) {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [this] { return !jobs.empty(); });
          auto job = std::move(jobs.front());
          jobs.pop_front();
          lock.unlock();
          job();
        }
      }).detach();
    }
  };
  static Spawner* spawner = new Spawner();  // never destroyed: its thread runs to the end
  std::packaged_task<base::Result<Child>()> job([&opts] { return Spawn(opts); });
  auto result = job.get_future();
  {
    std::lock_guard<std::mutex> lock(spawner->mu);
    spawner->jobs.push_back(std::move(job));
  }
  spawner->cv.notify_one();
  return result.get();
}

}  // namespace

base::Result<Child> Spawn(const SpawnOptions& opts) {
  if (opts.die_with_parent && !OnLongLivedThread()) return SpawnOnSpawnerThread(opts);
  IgnoreSigpipeOnce();
  if (opts.argv.empty()) return base::Fail("exec: no command");
  std::string path_env = opts.env ? EnvValue(*opts.env, "PATH") : std::string();
  KELTO_TRY_ASSIGN(std::string prog, LookPath(opts.argv[0], path_env));
  // The child changes folder before it runs the program: a relative path
  // found from here must not be read from there.
  if (!opts.dir.empty() && !base::IsAbsPath(prog)) prog = base::AbsPath(prog);

  // Everything the child needs is prepared before it starts: after that
  // it makes only system calls.
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = opts.env ? *opts.env : base::Environ();
  KELTO_TRY(CheckExecEnvironment(prog, env_store));
  std::vector<char*> envp;
  for (const auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // What the child reads on kDataFd, in a file in memory of its own.
  base::UniqueFd data;
  if (opts.data) {
    const auto fail = [&prog](int err) {
      return base::Fail("fork/exec " + prog + ": data for the child: " + base::ErrnoText(err));
    };
    data = base::UniqueFd(::memfd_create("kelto-data", MFD_CLOEXEC));
    if (!data.valid()) return fail(errno);
    for (size_t done = 0; done < opts.data->size();) {
      ssize_t n = ::write(data.get(), opts.data->data() + done, opts.data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    if (::lseek(data.get(), 0, SEEK_SET) != 0) return fail(errno);
  }

  // Every descriptor made here is owned until it is handed to the child
  // (and closed) or to the Child; any way out closes the rest.
  struct Pipe {
    base::UniqueFd read, write;
  };
  auto make_pipe = [](Pipe& p) -> base::Status {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
    p.read.reset(ends[0]);
    p.write.reset(ends[1]);
    return {};
  };
  Pipe in_pipe, out_pipe, err_pipe, exec_pipe;
  if (opts.in == Stdio::kPipe && opts.in_fd < 0) KELTO_TRY(make_pipe(in_pipe));
  if (opts.out == Stdio::kPipe && opts.out_file.empty()) KELTO_TRY(make_pipe(out_pipe));
  if (!opts.err_to_out && opts.err == Stdio::kPipe && opts.err_file.empty())
    KELTO_TRY(make_pipe(err_pipe));
  base::UniqueFd out_file, err_file;
  if (!opts.out_file.empty()) {
    out_file.reset(::open(opts.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!out_file.valid()) return base::Unexpected(base::SysError("open", opts.out_file, errno));
  }
  if (!opts.err_file.empty() && !opts.err_to_out) {
    err_file.reset(
        opts.err_file == opts.out_file
            ? ::fcntl(out_file.get(), F_DUPFD_CLOEXEC, 0)
            : ::open(opts.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!err_file.valid()) return base::Unexpected(base::SysError("open", opts.err_file, errno));
  }
  KELTO_TRY(make_pipe(exec_pipe));
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  ChildPlan plan{.prog = prog.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .dir = dir,
                 .new_group = opts.new_process_group,
                 .new_session = opts.new_session,
                 .die_with_parent = opts.die_with_parent,
                 .parent = ::getpid(),
                 .exec_pipe = exec_pipe.write.get(),
                 .modes = {opts.in, opts.out, opts.err},
                 .pipe_ends = {in_pipe.read.get(), out_pipe.write.get(), err_pipe.write.get()},
                 .files = {opts.in_fd, out_file.get(), err_file.get()},
                 .err_to_out = opts.err_to_out,
                 .data = data.get(),
                 .cgroup_procs = opts.cgroup_procs,
                 .limits = {},
                 .nlimits = 0};
  if (opts.limits.size() > std::size(plan.limits)) return base::Fail("spawn: too many limits");
  for (const auto& [resource, value] : opts.limits) {
    rlim_t v = value == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(value);
    plan.limits[plan.nlimits++] = {SystemResource(resource), v};
  }

  // Until the child is noted, a containment's end could take it for an
  // orphan of another run.
  std::shared_lock<std::shared_mutex> noting(StartsMutex());
  // No handler of ours may run in the child before it has put every
  // signal back to its default: all signals stay blocked across the start.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if KELTO_SANITIZED
  // The sanitizers' run-time cannot share its memory with a second
  // process, so sanitizer builds copy it.
  pid_t pid = ::fork();
  if (pid == 0) ChildMain(&plan);
#else
  // The child borrows our memory until exec, as posix_spawn's does: no
  // copy of the address space, which fork would make (and which costs
  // milliseconds per child on some virtual machines). This thread waits
  // until the child has called exec or exited. The stack is left as it
  // comes: clearing it would write, and so fault in, every page of it where
  // the child uses the top one or two.
  constexpr size_t kStackSize = 64 * 1024;
  auto stack =
      std::make_unique_for_overwrite<std::max_align_t[]>(kStackSize / sizeof(std::max_align_t));
  pid_t pid = ::clone(ChildMain, reinterpret_cast<char*>(stack.get()) + kStackSize,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
  int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Fail("fork/exec " + prog + ": " + base::ErrnoText(start_errno));
  NoteStarted(pid);
  noting.unlock();
  if (opts.new_process_group && !opts.new_session) ::setpgid(pid, pid);
  // The child's ends are the child's now.
  exec_pipe.write.reset();
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  out_file.reset();
  err_file.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  exec_pipe.read.reset();

  Child c;
  c.pid_ = pid;
  // Through syscall(): the libc wrapper's header lacks C linkage in C++.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  c.group_ = opts.new_process_group || opts.new_session;
  c.in_ = in_pipe.write.release();
  c.out_ = out_pipe.read.release();
  c.err_ = err_pipe.read.release();
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    (void)c.Wait();
    c.CloseAll();
    std::string where = dir && child_errno == ENOENT && !IsExecutable(prog)
                            ? prog
                            : (dir && child_errno == ENOENT ? std::string(dir) : prog);
    return base::Fail("fork/exec " + where + ": " + base::ErrnoText(child_errno),
                      base::ErrnoCode(child_errno));
  }
  if (opts.on_start) opts.on_start(pid);
  return c;
}

base::Status CheckExecEnvironment(std::string_view prog, const std::vector<std::string>& env) {
  // The kernel refuses a program any one argument or environment entry
  // longer than this, with a bare "argument list too long".
  constexpr size_t kMaxEntryBytes = kMaxEnvEntryBytes;
  for (const auto& e : env) {
    if (e.size() > kMaxEntryBytes) {
      return base::Fail(fmt::format("fork/exec {}: environment variable {} holds {} bytes, more "
                                    "than the {} one entry may hold",
                                    prog, e.substr(0, e.find('=')), e.size() - e.find('=') - 1,
                                    kMaxEntryBytes - e.find('=') - 1),
                        base::Code::kInvalid);
    }
  }
  return {};
}

bool IsLoaderVariable(std::string_view name) {
  return name.starts_with("LD_") || name == "GLIBC_TUNABLES" || name == "GCONV_PATH";
}

KELTO_CHILD_CODE void CloseOnExecFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, kCloseRangeCloexec) == 0)
    return;
  // A kernel before 5.11: each descriptor up to the limit, one by one.
  struct rlimit lim {};
  rlim_t end = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? std::min<rlim_t>(lim.rlim_cur, 1 << 20)
                   : 1 << 20;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd)
    (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

KELTO_CHILD_CODE void ResetSignalsForExec() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// One output pipe of a run and where its bytes go.
struct Output {
  base::UniqueFd fd;
  base::Sink* sink;
};

}  // namespace

base::Result<ExitStatus> Run(const base::Context& ctx, const SpawnOptions& opts,
                             const RunStreams& streams) {
  KELTO_TRY_ASSIGN(Child child, Spawn(opts));
  return Run(ctx, std::move(child), streams);
}

base::Result<ExitStatus> Run(const base::Context& ctx, Child child, const RunStreams& streams) {
  using Clock = std::chrono::steady_clock;
  base::UniqueFd in(child.TakeStdin());
  Output outputs[2] = {{base::UniqueFd(child.TakeStdout()), streams.out},
                       {base::UniqueFd(child.TakeStderr()), streams.err}};
  std::string_view input = streams.input;
  // With `signal_when_input_read`: standard input holding the one byte the
  // child has not read yet. The pipe is shrunk to one page, which the byte
  // fills as far as poll is concerned, so that it polls writable just when
  // the child has read it. Where it polls writable earlier, the pipe is
  // looked at after each piece of output instead and, while the child is
  // quiet, after waits that grow from 1 to 16 ms.
  base::UniqueFd probe;
  bool probe_by_timer = false;
  int probe_wait_ms = 1;
  bool signalled = false;
  if (streams.signal_when_input_read && in.valid()) {
    probe = std::move(in);
    (void)::fcntl(probe.get(), F_SETPIPE_SZ, 4096);
    if (::write(probe.get(), " ", 1) != 1) probe.reset();
  }
  if (in.valid() && input.empty()) in.reset();
  if (in.valid()) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  // Whether the child has read the byte: it then gets the signal, once, and
  // the pipe stays open (it is not the end of the child's input). Should
  // the pipe not answer, it is closed and the child sees the end of its
  // input instead.
  auto look_at_probe = [&] {
    int unread = 0;
    if (::ioctl(probe.get(), FIONREAD, &unread) != 0) {
      probe.reset();
      return;
    }
    if (unread > 0) {
      probe_by_timer = true;
      return;
    }
    child.Signal(*streams.signal_when_input_read);
    signalled = true;
  };

  // Why the child is being stopped (the context's end or a sink's error),
  // and when it gets SIGKILL.
  std::optional<base::Error> stopped;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  auto stop = [&](base::Error why) {
    if (stopped) return;
    stopped = std::move(why);
    in.reset();
    probe.reset();
    if (streams.stop.signal == SIGKILL || streams.stop.grace.count() <= 0) {
      child.Kill();
      killed = true;
      return;
    }
    child.Signal(streams.stop.signal);
    kill_at = Clock::now() + streams.stop.grace;
  };
  auto ms_to_kill = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
  };
  // With `after_exit`: when the child's own end was seen, and when reading
  // its streams stops.
  const bool watch_exit = streams.stop.after_exit.has_value();
  bool exit_seen = false;
  std::optional<Clock::time_point> drain_until;
  auto see_exit = [&] {
    exit_seen = true;
    drain_until = Clock::now() + *streams.stop.after_exit;
  };

  char buf[65536];
  const int wake = ctx.WakeFd();
  while (!killed && (in.valid() || outputs[0].fd.valid() || outputs[1].fd.valid())) {
    if (!stopped && ctx.Done()) {
      stop(*ctx.Err());
      continue;
    }
    if ((kill_at && Clock::now() >= *kill_at) || (drain_until && Clock::now() >= *drain_until)) {
      child.Kill();
      killed = true;
      break;
    }
    if (watch_exit && !exit_seen && child.exit_fd() < 0 && child.Exited()) see_exit();
    pollfd fds[6];
    nfds_t nfds = 0;
    int idx_in = -1, idx_out[2] = {-1, -1}, idx_probe = -1;
    const bool probing = probe.valid() && !signalled;
    if (in.valid()) fds[idx_in = static_cast<int>(nfds++)] = {in.get(), POLLOUT, 0};
    if (probing && !probe_by_timer)
      fds[idx_probe = static_cast<int>(nfds++)] = {probe.get(), POLLOUT, 0};
    for (int k = 0; k < 2; ++k)
      if (outputs[k].fd.valid())
        fds[idx_out[k] = static_cast<int>(nfds++)] = {outputs[k].fd.get(), POLLIN, 0};
    if (!stopped && wake >= 0) fds[nfds++] = {wake, POLLIN, 0};
    int idx_exit = -1;
    if (watch_exit && !exit_seen && child.exit_fd() >= 0)
      fds[idx_exit = static_cast<int>(nfds++)] = {child.exit_fd(), POLLIN, 0};
    // Without a wake-up descriptor the context is looked at now and then;
    // without a process descriptor, the child's end too.
    int timeout = stopped ? ms_to_kill() : (wake >= 0 ? -1 : 50);
    if (watch_exit && !exit_seen && child.exit_fd() < 0 && (timeout < 0 || timeout > 50))
      timeout = 50;
    if (drain_until) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Clock::now());
      int ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    if (probing && probe_by_timer && (timeout < 0 || probe_wait_ms < timeout))
      timeout = probe_wait_ms;
    int ready = ::poll(fds, nfds, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      stop(base::Error("poll: " + base::ErrnoText(errno)));
      continue;
    }
    if (idx_probe >= 0 && fds[idx_probe].revents != 0) {
      // The child has read the byte, or it has closed its input (or ended).
      if ((fds[idx_probe].revents & (POLLERR | POLLHUP)) != 0) {
        probe.reset();
      } else {
        look_at_probe();
      }
    } else if (probing && probe_by_timer) {
      probe_wait_ms = ready == 0 ? std::min(probe_wait_ms * 2, 16) : 1;
      look_at_probe();
    }
    if (idx_exit >= 0 && fds[idx_exit].revents != 0) see_exit();
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty() ||
          (fds[idx_in].revents & (POLLERR | POLLHUP)) != 0)
        in.reset();
    }
    for (int k = 0; k < 2; ++k) {
      if (idx_out[k] < 0 || fds[idx_out[k]].revents == 0) continue;
      Output& o = outputs[k];
      ssize_t rd = ::read(o.fd.get(), buf, sizeof buf);
      if (rd > 0) {
        if (o.sink == nullptr) continue;
        if (auto st = o.sink->Write(std::string_view(buf, static_cast<size_t>(rd))); !st) {
          o.sink = nullptr;  // it takes nothing more
          stop(st.error());
        }
      } else if (rd == 0 || (errno != EINTR && errno != EAGAIN)) {
        o.fd.reset();
      }
    }
  }
  in.reset();
  probe.reset();
  outputs[0].fd.reset();
  outputs[1].fd.reset();

  // The streams are closed; the child may still run (it closed them).
  if (!stopped) {
    if (auto status = child.WaitUntil(ctx)) return *status;
    stop(*ctx.Err());
  }
  if (kill_at && !killed && !child.WaitFor(std::chrono::milliseconds(ms_to_kill()))) child.Kill();
  (void)child.Wait();
  return base::Unexpected(*stopped);
}

base::Result<pid_t> StartDetached(SpawnOptions opts, const std::string& log,
                                  std::string_view input) {
  opts.in = Stdio::kNull;
  base::UniqueFd in;
  if (!input.empty()) {
    const auto fail = [](int err) { return base::Fail("input file: " + base::ErrnoText(err)); };
    in = base::UniqueFd(::memfd_create("kelto-input", MFD_CLOEXEC));
    if (!in.valid()) return fail(errno);
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return fail(errno);
    opts.in_fd = in.get();
  }
  opts.out_file = log;
  opts.err_to_out = true;
  opts.new_session = true;
  opts.die_with_parent = false;
  KELTO_TRY_ASSIGN(Child child, Spawn(opts));
  const pid_t pid = child.pid();
  // Collects the exit while this process lives; dies with it otherwise
  // (the child then belongs to init).
  std::thread([c = std::move(child)]() mutable { (void)c.Wait(); }).detach();
  return pid;
}

base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("listen tcp 127.0.0.1:0: " + base::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail("listen tcp 127.0.0.1:0: " + base::ErrnoText(e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

base::Status SignalProcess(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0)
    return base::Fail("kill " + std::to_string(pid) + ": " + base::ErrnoText(errno));
  return {};
}

}  // namespace kelto::platform
