#pragma once

// What the C++ drivers of the bench scripts share.

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <string_view>

namespace kelto::benchlib {

// Prints "<driver>: <what>" to stderr, <driver> being the program's own
// file name (kelto-bench-...), and gives the exit status 1.
inline int Fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()),
               what.data());
  return 1;
}

}  // namespace kelto::benchlib
