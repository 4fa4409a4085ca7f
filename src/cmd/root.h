#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace kelto::cmd {

// This machine's device identity for device-scoped secrets, from
// KELTO_DEVICE_ID (read once; empty when unset).
const std::string& DeviceID();

// The root command `kelto` with its children in their fixed order.
std::unique_ptr<CLI::App> NewRootCmd();

}  // namespace kelto::cmd
