// Every test of this binary ends with none of its processes left running:
// the servers it started itself and, this process being the subreaper of
// its descendants, the servers a kelto command it ran left behind.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::mcp {
namespace {

using namespace std::chrono_literals;

// Our children that still run ("<pid> <command line>"); the ones that
// have ended are reaped.
std::vector<std::string> RunningChildren() {
  std::vector<std::string> out;
  auto names = base::ReadDirNames("/proc");
  if (!names) return out;
  const std::string self = std::to_string(::getpid());
  for (const std::string& name : *names) {
    auto pid = base::ParseInt(name);
    if (!pid) continue;
    auto stat = base::ReadFileLimited("/proc/" + name + "/stat", 4096);
    if (!stat) continue;
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold anything.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields = base::Fields(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2 || fields[1] != self) continue;
    if (fields[0] == "Z") {
      ::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG);
      continue;
    }
    std::string cmdline = base::ReadFileLimited("/proc/" + name + "/cmdline", 4096).value_or("");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    out.push_back(name + " " + std::string(base::TrimSpace(cmdline)));
  }
  return out;
}

class NoLeftovers : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::vector<std::string> left;
    // A server that was just told to end may need a moment to go.
    if (kelto::testing::WaitUntil([&] {
          left = RunningChildren();
          return left.empty();
        }))
      return;
    ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left processes running:\n  "
                  << base::Join(left, "\n  ");
  }
};

const bool kRegistered = [] {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoLeftovers);
  return true;
}();

}  // namespace
}  // namespace kelto::mcp
