#pragma once

// How many processors this process may use, and how many the machine has.
// An engine that starts one thread per processor of the machine under a
// narrower CPU affinity or a cgroup CPU quota runs many times slower than
// with as many threads as it may actually run at once.

#include <cstdint>
#include <string>

namespace kelto::platform {

// Where the cgroup CPU quota is read; tests point these at files of their
// own.
struct CgroupCpuFiles {
  std::string membership = "/proc/self/cgroup";    // "<id>:<controllers>:<path>" lines
  std::string mountinfo = "/proc/self/mountinfo";  // where each hierarchy is mounted
  // Put before every mount point of `mountinfo` (empty: the mount points as
  // they are).
  std::string root;
};

// The processors the tightest cgroup CPU quota of this process and its
// ancestors allows, rounded down and at least 1: cpu.max of the unified
// hierarchy ("<quota> <period>", "max" for none) and cpu.cfs_quota_us over
// cpu.cfs_period_us of the version 1 cpu controller (-1 for none). 0 when
// no quota applies or none can be read.
int64_t CgroupCpuQuota(const CgroupCpuFiles& files = {});

// The processors this process may run on: its CPU affinity (at least 1).
int64_t AffinityCPUs();

// The processors this process may use at once: its CPU affinity, narrowed
// to its cgroup CPU quota when that is smaller. At least 1.
int64_t UsableCPUs(const CgroupCpuFiles& files = {});

// The logical processors of the machine, whatever this process may use of
// them: those the kernel can bring online (/sys/devices/system/cpu/possible),
// else the configured count. At least 1.
int64_t MachineCPUs();

}  // namespace kelto::platform
