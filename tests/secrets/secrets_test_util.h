#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include "testing/testing.h"

namespace kelto::secrets {

using kelto::testing::ScopedEnv;

// The permission bits of a path (0 when it cannot be read).
inline unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace kelto::secrets
