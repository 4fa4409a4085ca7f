/*
 * Tests of CPU counting: CgroupCpuQuota reads the process's cgroup membership and the mount table,
 * finds the quota files of its cgroup under the mount, and gives whole processors, or 0 when
 * nothing limits it. UsableCPUs narrows the affinity count by that quota. Each case builds a fresh
 * CgroupTree, so no files carry over between cases.
 */
#include "platform/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// A cgroup file system laid out under a temporary folder: the process's
// membership, the mounts, and the quota files of each cgroup folder.
struct CgroupTree {
  // Declared before files, because members are built in declaration order and files' paths come
  // from dir.
  TempHome dir;
  CgroupCpuFiles files{.membership = dir.Join("proc/cgroup"),
                       .mountinfo = dir.Join("proc/mountinfo"),
                       .root = dir.Join("root")};
  void Write(const std::string& rel, const std::string& text) {
    // rel is relative to files.root, so "sys/fs/cgroup/..." stands for that absolute path on a
    // real system.
    WriteTestFile(base::JoinPath(files.root, rel), text);
  }
};

// The cgroup2 type after the " - " separator marks the unified mount, at /sys/fs/cgroup.
constexpr char kUnifiedMount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpu controller shows in the last field's options, and its mount point is
// /sys/fs/cgroup/cpu,cpuacct.
constexpr char kV1Mounts[] =
    "31 25 0:27 / /sys/fs/cgroup/memory rw shared:9 - cgroup cgroup rw,memory\n"
    "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw shared:10 - cgroup cgroup rw,cpu,cpuacct\n";

TEST(CgroupCpuQuota, UnifiedHierarchy) {
  struct Case {
    const char* what;
    std::string service_max;  // cpu.max of the process's own cgroup ("" for none)
    std::string parent_max;   // cpu.max of its parent
    // Quota over period: 150000/100000 is 1.5 and gives 1; 20000/100000 is 0.2 and still gives 1;
    // with own 4 and parent 3, the 3 wins.
    int64_t want;
  } cases[] = {
      {"no quota anywhere", "max 100000\n", "", 0},
      {"two processors' worth", "200000 100000\n", "", 2},
      {"a fraction rounds down", "150000 100000\n", "", 1},
      {"less than one still allows one", "20000 100000\n", "max 100000\n", 1},
      {"the tighter ancestor", "400000 100000\n", "300000 100000\n", 3},
      {"the tighter own quota", "300000 100000\n", "800000 100000\n", 3},
      {"nonsense limits nothing", "lots\n", "", 0},
  };
  for (const Case& c : cases) {
    CgroupTree t;
    // The version 2 form: hierarchy 0 and no controller list, then the path below the mount.
    WriteTestFile(t.files.membership, "0::/system.slice/kelto.service\n");
    WriteTestFile(t.files.mountinfo,
                  std::string("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + kUnifiedMount);
    if (!c.service_max.empty())
      t.Write("sys/fs/cgroup/system.slice/kelto.service/cpu.max", c.service_max);
    if (!c.parent_max.empty()) t.Write("sys/fs/cgroup/system.slice/cpu.max", c.parent_max);
    EXPECT_EQ(CgroupCpuQuota(t.files), c.want) << c.what;
  }
}

TEST(CgroupCpuQuota, Version1CpuController) {
  CgroupTree t;
  WriteTestFile(t.files.membership,
                "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
  WriteTestFile(t.files.mountinfo, kV1Mounts);
  t.Write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
  t.Write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  // A quota of -1 leaves the parent unlimited, so the own 250000/100000 = 2.5 gives 2.
  t.Write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  t.Write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupCpuQuota(t.files), 2);

  // A container sees its own cgroup as the root of the mount.
  CgroupTree inside;
  WriteTestFile(inside.files.membership, "4:cpu,cpuacct:/docker/abc\n");
  WriteTestFile(inside.files.mountinfo,
                "32 25 0:28 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n");
  inside.Write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n");
  inside.Write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupCpuQuota(inside.files), 1);

  // Nothing to read: no quota.
  CgroupTree missing;
  // With no membership or mount files written, the result is 0, meaning no limit.
  EXPECT_EQ(CgroupCpuQuota(missing.files), 0);
}

TEST(UsableCPUs, TheAffinityNarrowedByTheQuota) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's own mask.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int64_t affinity = CPU_COUNT(&set);
  EXPECT_EQ(AffinityCPUs(), affinity);
  EXPECT_GE(MachineCPUs(), affinity);

  CgroupTree t;
  WriteTestFile(t.files.membership, "0::/a\n");
  WriteTestFile(t.files.mountinfo, kUnifiedMount);
  // One processor's worth, so the result is 1 for any affinity of one or more.
  t.Write("sys/fs/cgroup/a/cpu.max", "100000 100000\n");
  EXPECT_EQ(UsableCPUs(t.files), 1);
  t.Write("sys/fs/cgroup/a/cpu.max", "max 100000\n");
  EXPECT_EQ(UsableCPUs(t.files), affinity);
}

}  // namespace
}  // namespace kelto::platform
