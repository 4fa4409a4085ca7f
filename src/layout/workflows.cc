/*
 * Derives a named workflow's detached-run record and log paths from a Home; its log shares logs/
 * with run logs, told apart by the workflow- prefix.
 */
#include "layout/workflows.h"

#include "base/path.h"

namespace kelto::layout {

std::string WorkflowSessionPath(const Home& home, std::string_view name) {
  return base::JoinPath(home.WorkflowsDir(), std::string(name) + ".json");
}
std::string WorkflowLogPath(const Home& home, std::string_view name) {
  return base::JoinPath(home.LogsDir(), "workflow-" + std::string(name) + ".log");
}

}  // namespace kelto::layout
