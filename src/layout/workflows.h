#pragma once

// Where the home keeps detached workflow runs.

#include <string>
#include <string_view>

#include "layout/layout.h"

namespace kelto::layout {

// workflows/<name>.json: the record of a workflow's detached run.
std::string WorkflowSessionPath(const Home& home, std::string_view name);
// logs/workflow-<name>.log: what the run printed.
std::string WorkflowLogPath(const Home& home, std::string_view name);

}  // namespace kelto::layout
