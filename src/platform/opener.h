#pragma once

// Starting a program that outlives the request for it, such as the
// desktop's URL opener.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelto::platform {

// Starts `argv` (argv[0] looked up on PATH) without waiting for it: it runs
// in a session of its own with standard input, output and error on
// /dev/null, and is never left behind as a zombie of ours. Fails only when
// it cannot be started ("exec: ...: executable file not found in $PATH",
// "fork/exec <path>: <why>").
base::Status StartDetached(const std::vector<std::string>& argv);

// Opens `url` with the desktop's URL opener (xdg-open; open on macOS;
// rundll32 url.dll,FileProtocolHandler on Windows), passed as one argument
// and never through a shell. Reports only whether the opener started.
base::Status OpenURL(std::string_view url);

}  // namespace kelto::platform
