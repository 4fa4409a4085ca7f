#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/limits.h"

namespace kelto::platform {

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status N" or "signal: killed" (and the other signal names).
  std::string Text() const;
};

enum class Stdio { kInherit, kNull, kPipe };

// The longest argument or "NAME=value" environment entry the kernel passes
// to a program, in bytes; Spawn refuses a longer one.
inline constexpr size_t kMaxEnvEntryBytes = 32 * 4096 - 1;

// The descriptor on which a child reads SpawnOptions::data.
inline constexpr int kDataFd = 3;

// A child gets no descriptor of this process but its standard streams (and
// SpawnOptions::data): whatever this process holds open, close-on-exec or
// not, stays here.
struct SpawnOptions {
  // argv[0] is the program; without a slash it is looked up on PATH (the
  // PATH of `env` when given, else ours).
  std::vector<std::string> argv;
  // nullopt: inherit our environment; otherwise exactly these "K=V" entries.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty means ours.
  std::string dir;
  Stdio in = Stdio::kNull;
  // When 0 or more, standard input reads this descriptor instead (it stays
  // the caller's); `in` is then not used.
  int in_fd = -1;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
  // When set, standard output and/or error go to this file (created 0600,
  // appended to) instead.
  std::string out_file;
  std::string err_file;
  // Standard error goes where standard output goes (one pipe, in the order
  // written); `err` and `err_file` are then not used.
  bool err_to_out = false;
  // The child leads its own process group, so Kill reaches its children.
  bool new_process_group = true;
  // The child leads a session of its own (and so a group): no controlling
  // terminal, no signals from one.
  bool new_session = false;
  // The child gets SIGKILL when we die (forked from a thread that lives as
  // long as the process, so a short-lived calling thread does not end it).
  bool die_with_parent = true;
  // When set (a cgroup's tasks or cgroup.procs file open for writing), the
  // child moves itself into that cgroup before it runs the program; a
  // failed move fails the start.
  int cgroup_procs = -1;
  // Limits the child sets on itself before it runs the program.
  std::vector<std::pair<Resource, uint64_t>> limits;
  // Called with the child's process id once it runs the program.
  std::function<void(pid_t)> on_start;
  // When set, the child reads these bytes on descriptor kDataFd, from its
  // start: a file in memory that only the child holds, so what it carries
  // is never on a command line or in a file another process could open.
  std::optional<std::string> data;
};

// A running child process. The destructor kills (the group) and reaps a
// child that was not waited for. Not thread-safe except Kill/Signal.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void CloseStdin();
  void CloseStdout();
  // Hands the pipe descriptor to the caller, who then owns (and closes) it.
  int TakeStdout();
  int TakeStderr();
  int TakeStdin();

  // Blocks until the child ends.
  base::Result<ExitStatus> Wait();
  // The status if it has ended, without blocking.
  std::optional<ExitStatus> TryWait();
  // Waits up to `d`; nullopt when still running.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds d);
  // Waits until the child ends or `ctx` does; nullopt when `ctx` ended
  // first (the child is left running). Wakes on either without polling.
  std::optional<ExitStatus> WaitUntil(const base::Context& ctx);
  // Whether the child has ended, without reaping it (so its process id,
  // and its group's, stay reserved until Wait).
  bool Exited() const;
  // A descriptor that polls readable once the child has ended; -1 without
  // one (a kernel before 5.3).
  int exit_fd() const { return pidfd_; }
  // SIGKILL to the child's group (or the child alone without one).
  void Kill();
  void Signal(int sig);

 private:
  friend base::Result<Child> Spawn(const SpawnOptions& opts);
  void CloseAll();
  // Waits up to `timeout_ms` (-1: no limit) for the child to end or `wake`
  // to become readable.
  void Block(int timeout_ms, int wake);
  pid_t pid_ = -1;
  // A descriptor that polls readable when the child ends (-1 without one).
  int pidfd_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  ExitStatus status_;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Starts a child. Fails with "exec: \"name\": executable file not found in
// $PATH" when the program cannot be found, or "fork/exec <path>: <why>".
base::Result<Child> Spawn(const SpawnOptions& opts);

// Whether `env` can be handed to the program `prog` by exec: "fork/exec
// <prog>: environment variable <NAME> holds <n> bytes, more than the <m>
// one entry may hold" for an entry longer than the kernel takes (which
// would otherwise refuse with a bare "argument list too long").
base::Status CheckExecEnvironment(std::string_view prog, const std::vector<std::string>& env);

// Whether `name` is a variable through which the C library's loader or
// its start-up code loads or runs other code or changes how it does:
// LD_* (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...), GLIBC_TUNABLES and
// GCONV_PATH.
bool IsLoaderVariable(std::string_view name);

// How a run stops its child when the run's context ends or a sink fails:
// `signal` to the child's group (the child alone without one), and SIGKILL
// once `grace` has passed without the child ending. Output read during the
// grace still goes to the sinks. The default kills at once.
struct StopPolicy {
  int signal = SIGKILL;
  std::chrono::milliseconds grace{0};
  // When set: once the child has ended by itself, its streams are read for
  // at most this long (a descendant may still hold them open); then its
  // group gets SIGKILL and the streams are closed. Unset: they are read
  // until every holder closes them.
  std::optional<std::chrono::milliseconds> after_exit;
};

// Interrupt, then SIGKILL 15 s later, also 15 s after the child's own end
// while a descendant still holds its streams: the stop of a child that a
// request or a user may abandon and that cleans up after itself.
inline StopPolicy InterruptThenKill() {
  return {SIGINT, std::chrono::seconds(15), std::chrono::seconds(15)};
}

// What a run does with the child's standard streams. Each applies only when
// the matching stream of SpawnOptions is Stdio::kPipe (standard error
// joined to output goes to `out`).
struct RunStreams {
  // Written to standard input, which is then closed (at once when empty).
  std::string_view input;
  // Where standard output and error go, piece by piece as they arrive, on
  // the calling thread; neither is closed. A null sink drops what it would
  // get (the pipe is still read, so the child never blocks on it). A sink
  // whose Write fails stops the child (see `stop`) and its error is the
  // run's.
  base::Sink* out = nullptr;
  base::Sink* err = nullptr;
  StopPolicy stop;
  // When set, `input` is not used: standard input gets one space, with no
  // line end, and stays open; once the child has read it, the child's
  // group gets this signal, once. For an interactive program that reads
  // its input only when its turn is over and ends cleanly on the signal:
  // the signal then reaches it only while it waits for a line.
  std::optional<int> signal_when_input_read;
};

// Runs a child to its end and gives how it ended; a non-zero exit is not an
// error here. Fails as Spawn does; when `ctx` ends first, the child is
// stopped as `streams.stop` says and the context's error given. The child
// has ended (and been reaped) whenever Run returns.
base::Result<ExitStatus> Run(const base::Context& ctx, const SpawnOptions& opts,
                             const RunStreams& streams = {});
// The same for a child already started (with opts.out and opts.err piped
// where sinks are given), so a caller can tell a failed start apart from
// what the run then does.
base::Result<ExitStatus> Run(const base::Context& ctx, Child child, const RunStreams& streams = {});

// Starts a child that outlives this process: it leads a session of its own
// (no controlling terminal, so the terminal's interrupt never reaches it)
// and appends its standard output and error to `log` (created 0600). Its
// standard input reads `input` from a file in memory of its own, which no
// other process sees and which goes with the child; it reads nothing
// (/dev/null) when `input` is empty. opts' streams, process group and
// die_with_parent are not used. While this process lives, a thread of it
// collects the child's exit, so an ended child leaves no zombie. Gives the
// child's process id; fails as Spawn does, with "open <log>: <cause>", or
// with "input file: <cause>".
base::Result<pid_t> StartDetached(SpawnOptions opts, const std::string& log,
                                  std::string_view input = {});

// Full path of `name` on PATH (`path_env` when non-empty), or NotFound.
base::Result<std::string> LookPath(std::string_view name, std::string_view path_env = {});
// The running executable's own path (/proc/self/exe).
base::Result<std::string> ExecutablePath();
// The words this process was started with (/proc/self/cmdline), the
// program as it was named first; none when they cannot be read.
std::vector<std::string> OwnArguments();
// A path that starts this very program again, even after its file was
// replaced or removed (an upgrade during a long run): the kernel's link to
// the running file, which also costs no lookup. It names this program only
// when this process starts it: never hand it to another program, store it
// or take its folder (ExecutablePath is for those). Fails as
// ExecutablePath does when there is none.
base::Result<std::string> SelfExecPath();

// A TCP port on 127.0.0.1 that was free a moment ago (listen on port 0, read
// the port, close), for a child server to listen on.
base::Result<int> FreeLoopbackPort();

// For a child between fork and exec (system calls only): default
// dispositions for the new program, caught signals and SIGPIPE (which this
// program ignores) among them, and nothing blocked.
void ResetSignalsForExec();

// For a process about to exec (system calls only): every descriptor from
// `first` up closes when the program runs, so the program holds none of
// them whatever they were opened with. A descriptor that reports a failed
// exec stays open until then. Never fails.
void CloseOnExecFrom(int first);

// Whether `pid` is a child that Spawn started in this process and that has
// not been collected yet (a process orphaned to this one is not).
bool StartedHere(pid_t pid);

// Notes, and tells, a session this process started and let go on purpose
// (the browser it opens): processes of it orphaned to this one are not
// unit code left behind, and no containment's end takes them.
void NoteLetGo(pid_t session);
bool LetGo(pid_t session);

// Held shared by Spawn from before it starts a child until StartedHere
// knows it. Whoever holds it whole sees no child of this process that
// StartedHere does not know yet, so it can tell orphans from children.
std::shared_mutex& StartsMutex();

// Whether a process with this id exists.
bool ProcessAlive(pid_t pid);
// Sends a signal to a process (or group when pid < 0).
base::Status SignalProcess(pid_t pid, int sig);

}  // namespace kelto::platform
