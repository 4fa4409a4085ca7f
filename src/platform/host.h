#pragma once

// What this program was built for, in the words the program's formats use.

#include <string>

namespace kelto::platform {

// "linux", "darwin" or "windows".
std::string HostOS();
// "amd64", "arm64", "386", "arm", "riscv64", or "unknown".
std::string HostArch();
// The machine's host name, or "" when it has none.
std::string HostName();

}  // namespace kelto::platform
