#pragma once

// A mark that names one process for good: its id and the moment it started.
// A later process may get the same id, never the same mark, so a file or
// folder named by its maker's mark tells whether its maker still runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::platform {

struct ProcessMark {
  int64_t pid = 0;
  uint64_t start = 0;  // when it started, in the kernel's clock ticks since boot

  // "<pid>.<start>".
  std::string Text() const;
  // The mark written by Text; nullopt for anything else.
  static std::optional<ProcessMark> Parse(std::string_view text);
  bool operator==(const ProcessMark&) const = default;
};

// The mark of this process.
ProcessMark SelfMark();

// The mark of the running process `pid`; nullopt when there is none, it has
// ended and not yet been collected (a zombie), or its start cannot be read.
std::optional<ProcessMark> MarkOf(int64_t pid);

// Whether the process `mark` names still runs: a process with its id exists
// and started at its moment, and has not ended (a zombie that no one
// collected has). A process whose start cannot be read (another user's,
// where /proc hides it) counts as running.
bool MarkAlive(const ProcessMark& mark);

}  // namespace kelto::platform
