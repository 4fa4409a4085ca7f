#pragma once

// Holds every process that unit code starts, so that all of them end with
// the run that started them, and keeps their number under a limit of
// kelto's own.
//
// A containment is a cgroup of its own where the host lets this process
// make one (a child of this process's cgroup, in the pids hierarchy of
// cgroup v1 or a domain cgroup of v2): whatever the code starts stays in
// it, a new session or a double fork included, and the pids controller
// (where the cgroup has it) refuses a fork past the limit. Where no cgroup can be made
// (an unprivileged user without a delegated cgroup), this process becomes
// a subreaper, so that processes orphaned below it come back to it rather
// than to init, and a containment holds the sessions of the children
// started into it and the orphans it was left; the limit is then the
// children's RLIMIT_NPROC, set to the processes the user runs now plus the
// limit (the kernel counts the user's processes as one, and does not apply
// it to root).
//
// Every child started into a containment leads a session of its own, with
// no controlling terminal, and writes no core dump.
//
// A containment given a folder of records notes there, in a file named
// after this process (ProcessMark) and removed when it ends, what it holds:
// its cgroup, or the sessions of its children, each by its leader's id and
// start. Should this process be killed before it can end its code
// (SIGKILL), the next kelto command ends what the record names
// (EndLeftovers). A record of sessions also gains, within a quarter of a
// second (one thread looks for all of them), the sessions the code makes of
// its own (setsid), so that one whose parent ended is still found then.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace kelto::platform {

// The most processes (threads count as processes) the code of one run may
// have at once.
inline constexpr uint64_t kUnitProcessLimit = 512;

// Where containments make their cgroups, and whether that is cgroup v2.
struct CgroupBase {
  std::string dir;  // empty: none can be made
  bool v2 = false;
};

// The base given this process's own cgroup in the pids hierarchy of cgroup
// v1 and in cgroup v2 (each "" where there is none): the first that this
// process may write to. Writes to neither: a cgroup v2 that holds
// processes and enables a controller for its children (pids is a threaded
// one) becomes a threaded domain, whose new children hold no process, so
// children get the pids controller only where the host enabled it already.
CgroupBase ChooseCgroupBase(const std::string& pids_dir, const std::string& v2_dir);

// Whether the cgroup `dir`, just made, can hold a containment: any cgroup
// of v1; of v2 only one whose cgroup.type reads "domain" (a child of a
// threaded domain is "domain invalid" and refuses every process).
bool UsableCgroup(const std::string& dir, bool v2);

// Ends every process in the cgroup `dir` and in the cgroups below it at
// once, forks on their way included, through its cgroup.kill (cgroup v2 from
// Linux 5.14 on). False where the cgroup has none (cgroup v1, an older
// kernel): its processes are then to be signalled one by one.
bool KillCgroup(const std::string& dir);

class Containment {
 public:
  // How a containment holds its processes.
  enum class Kind { kCgroup, kSessions };
  // kSessions skips the cgroup (for tests of the other way).
  enum class Use { kBest, kSessions };

  // A fresh containment for the processes of one run, with at most
  // `limit` of them. Never fails: where no cgroup can be made it holds
  // sessions. Also ends what containments of processes that are gone (a
  // kelto killed with SIGKILL) left in their cgroups. With `records` (a
  // folder, made when missing) it keeps its record there; a record that
  // cannot be written only means that nothing can end its code should this
  // process be killed.
  static Containment Open(uint64_t limit = kUnitProcessLimit, Use use = Use::kBest,
                          const std::string& records = "");

  // Ends what the containments of kelto processes that are gone left
  // running, as their records in the folder `records` name it, and removes
  // those records: the members of a cgroup, or the processes of recorded
  // sessions and every process descended from one (a session of its own
  // included), all stopped before any is killed so that none can start
  // another meanwhile. Only processes of this user are touched, never this
  // process or its ancestors, and never a process that took a recorded id
  // over (its start differs from the recorded leader's, or it started
  // before the session did). A record of another user, or of a process
  // that runs, is left alone. Gives up on processes the kernel will not end
  // within a second, keeping their record for the next command. Costs one
  // listing of `records` when nothing is left over.
  static void EndLeftovers(const std::string& records);

  Containment(Containment&&) noexcept = default;
  Containment& operator=(Containment&&) noexcept;
  // Ends what is left (End).
  ~Containment();

  // Makes `opts` start its child into this containment: a session of its
  // own, no core dumps, the cgroup (joined before it runs its program) or
  // the process limit.
  void Prepare(SpawnOptions& opts) const;

  // Ends every process left in the containment: SIGTERM, then SIGKILL to
  // whatever is still there after `grace`. Returns once none is left (or
  // after a bound of some seconds for processes the kernel will not end).
  // The containment may be used again afterwards.
  void End(std::chrono::milliseconds grace = kGrace);
  static constexpr std::chrono::milliseconds kGrace{1000};

  // Whether the limit refused a process a new one. With a pids cgroup, as
  // the cgroup counted it. Under RLIMIT_NPROC, which the kernel counts per
  // user and reports nowhere: whether at the first End, before anything is
  // signalled or collected, the user's tasks (those of processes that
  // ended uncollected included) and the children started into the
  // containment that ended already fill the limit. What filled it is still
  // there then, unless the code's own processes collected it: what the
  // code leaves behind stays uncollected until End. False where no limit
  // binds (root without a pids cgroup).
  bool LimitReached() const;

  Kind kind() const;
  // Whether the limit is a pids cgroup's (else the children's RLIMIT_NPROC).
  bool cgroup_limit() const;
  uint64_t limit() const;
  // The cgroup's folder; empty for kSessions.
  std::string cgroup() const;

  // What containments do on this host, as people read it: "processes: at
  // most 512 (a pids cgroup), ended with the run", or the fallback's.
  static std::string Summary();

  struct State;

 private:
  explicit Containment(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelto::platform
