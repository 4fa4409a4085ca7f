#include "platform/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::platform {

namespace {

// /proc and /sys files are small; mountinfo grows with the mounts.
constexpr uint64_t kMaxSystemFileBytes = 4 << 20;

// One cgroup hierarchy's mount: its root within the hierarchy and where it
// is mounted.
struct CgroupMount {
  std::string root;
  std::string point;
};

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool ListHas(std::string_view list, std::string_view word) {
  for (const std::string& w : base::Split(list, ","))
    if (w == word) return true;
  return false;
}

// The mount of the unified hierarchy (`v1_cpu` false) or of the version 1
// hierarchy that holds the cpu controller.
std::optional<CgroupMount> FindMount(const std::string& mountinfo, bool v1_cpu) {
  for (const std::string& line : base::Split(mountinfo, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::string& options = dash[3];
    if (v1_cpu ? (type == "cgroup" && ListHas(options, "cpu")) : type == "cgroup2")
      return CgroupMount{Unescape(f[3]), Unescape(f[4])};
  }
  return std::nullopt;
}

// The folder of cgroup `path` under its hierarchy's mount, or nothing when
// the path lies outside what is mounted.
std::optional<std::string> CgroupDir(const CgroupMount& mount, std::string path) {
  path = base::CleanPath(path);
  std::string root = base::CleanPath(mount.root);
  if (root != "/") {
    if (path != root && !path.starts_with(root + "/")) return std::nullopt;
    path = path.substr(root.size());
    if (path.empty()) path = "/";
  }
  return base::CleanPath(mount.point + path);
}

std::optional<int64_t> ReadNumber(const std::string& file) {
  auto text = base::ReadRegularFile(file, 4096);
  if (!text) return std::nullopt;
  return base::ParseInt(base::TrimSpace(*text));
}

// Processors from a quota and its period: rounded down, at least 1; 0 for
// no quota.
int64_t QuotaCPUs(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return 0;
  return std::max<int64_t>(1, *quota / *period);
}

// The quota in one cgroup folder.
int64_t QuotaAt(const std::string& dir, bool v1) {
  if (v1) {
    return QuotaCPUs(ReadNumber(base::JoinPath(dir, "cpu.cfs_quota_us")),
                     ReadNumber(base::JoinPath(dir, "cpu.cfs_period_us")));
  }
  auto text = base::ReadRegularFile(base::JoinPath(dir, "cpu.max"), 4096);
  if (!text) return 0;
  std::vector<std::string> f = base::Fields(*text);
  if (f.size() != 2 || f[0] == "max") return 0;
  return QuotaCPUs(base::ParseInt(f[0]), base::ParseInt(f[1]));
}

// The tightest quota from `dir` up to the hierarchy's mount point.
int64_t TightestUpTo(std::string dir, const std::string& point, bool v1) {
  int64_t tightest = 0;
  for (;;) {
    int64_t here = QuotaAt(dir, v1);
    if (here > 0 && (tightest == 0 || here < tightest)) tightest = here;
    if (dir == point || dir.size() <= point.size() || dir == "/") break;
    dir = base::DirPath(dir);
  }
  return tightest;
}

// Counts the processors of a list such as "0-3,8,10-11".
int64_t CountCPUList(std::string_view list) {
  int64_t n = 0;
  for (const auto& part : base::Split(base::TrimSpace(list), ",")) {
    auto range = base::Split(part, "-");
    if (range.size() == 1) {
      if (base::ParseUint(range[0])) ++n;
    } else if (range.size() == 2) {
      auto lo = base::ParseUint(range[0]);
      auto hi = base::ParseUint(range[1]);
      if (lo && hi && *hi >= *lo) n += static_cast<int64_t>(*hi - *lo + 1);
    }
  }
  return n;
}

}  // namespace

int64_t CgroupCpuQuota(const CgroupCpuFiles& files) {
  auto membership = base::ReadRegularFile(files.membership, kMaxSystemFileBytes);
  if (!membership) return 0;
  auto mountinfo = base::ReadRegularFile(files.mountinfo, kMaxSystemFileBytes);
  if (!mountinfo) return 0;
  int64_t tightest = 0;
  for (const std::string& line : base::Split(*membership, "\n")) {
    // "<hierarchy id>:<controllers>:<path>"; the path may hold colons.
    size_t first = line.find(':');
    if (first == std::string::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    bool v1;
    if (line.starts_with("0::")) {
      v1 = false;
    } else if (ListHas(controllers, "cpu")) {
      v1 = true;
    } else {
      continue;
    }
    auto mount = FindMount(*mountinfo, v1);
    if (!mount) continue;
    mount->point = base::CleanPath(files.root + mount->point);
    auto dir = CgroupDir(*mount, path);
    if (!dir) continue;
    int64_t here = TightestUpTo(*dir, mount->point, v1);
    if (here > 0 && (tightest == 0 || here < tightest)) tightest = here;
  }
  return tightest;
}

int64_t AffinityCPUs() {
  // Sets large enough for any machine: doubled until the kernel's mask fits.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> owned(set, [](cpu_set_t* s) { CPU_FREE(s); });
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) return std::max(1, CPU_COUNT_S(size, set));
    if (errno != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

int64_t UsableCPUs(const CgroupCpuFiles& files) {
  int64_t n = AffinityCPUs();
  int64_t quota = CgroupCpuQuota(files);
  return quota > 0 ? std::min(n, quota) : n;
}

int64_t MachineCPUs() {
  if (auto text = base::ReadRegularFile("/sys/devices/system/cpu/possible", 4096)) {
    if (int64_t n = CountCPUList(*text); n > 0) return n;
  }
  long conf = ::sysconf(_SC_NPROCESSORS_CONF);
  return conf > 0 ? conf : 1;
}

}  // namespace kelto::platform
