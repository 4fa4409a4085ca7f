#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace kelto::cmd {

// This machine's device identity for device-scoped secrets, from
// KELTO_DEVICE_ID (read once; empty when unset).
const std::string& DeviceID();

// The root command `kelto` with its children in their fixed order. Given the
// command line it will parse, only the child that line names is built, and
// its prepare step started first; the result then serves that line alone.
std::unique_ptr<Tree> NewRootCmd(const std::vector<std::string>* args = nullptr);

}  // namespace kelto::cmd
