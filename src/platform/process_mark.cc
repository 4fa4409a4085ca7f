#include "platform/process_mark.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"

namespace kelto::platform {
namespace {

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses), from the 3rd (the state) on; none when it cannot
// be read.
std::vector<std::string> StatFields(int64_t pid) {
  auto stat = base::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", 64 << 10);
  if (!stat) return {};
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  return base::Fields(std::string_view(*stat).substr(close + 1));
}

// The 22nd field is the start, in clock ticks since boot.
constexpr size_t kStartField = 22 - 3;

// The start of process `pid`; nullopt when it cannot be read.
std::optional<uint64_t> StartTicks(int64_t pid) {
  std::vector<std::string> fields = StatFields(pid);
  if (fields.size() <= kStartField) return std::nullopt;
  return base::ParseUint(fields[kStartField]);
}

}  // namespace

std::string ProcessMark::Text() const { return std::to_string(pid) + "." + std::to_string(start); }

std::optional<ProcessMark> ProcessMark::Parse(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto pid = base::ParseUint(text.substr(0, dot));
  auto start = base::ParseUint(text.substr(dot + 1));
  if (!pid || !start || *pid == 0 || *pid > INT32_MAX) return std::nullopt;
  return ProcessMark{static_cast<int64_t>(*pid), *start};
}

ProcessMark SelfMark() {
  int64_t pid = ::getpid();
  return {pid, StartTicks(pid).value_or(0)};
}

std::optional<ProcessMark> MarkOf(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::vector<std::string> fields = StatFields(pid);
  if (fields.size() <= kStartField || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  auto start = base::ParseUint(fields[kStartField]);
  if (!start) return std::nullopt;
  return ProcessMark{pid, *start};
}

bool MarkAlive(const ProcessMark& mark) {
  if (mark.pid <= 0) return false;
  if (::kill(static_cast<pid_t>(mark.pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not collected (its parent died too,
  // and nothing reaps orphans) still answers kill(): it runs no more.
  std::vector<std::string> fields = StatFields(mark.pid);
  if (fields.size() <= kStartField) return true;
  if (fields[0] == "Z" || fields[0] == "X") return false;
  auto start = base::ParseUint(fields[kStartField]);
  return !start || *start == mark.start;
}

}  // namespace kelto::platform
