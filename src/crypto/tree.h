#pragma once

// The digest of a folder's tree: one value that changes when any file below
// it changes, appears or goes.

#include <string>
#include <vector>

#include "base/error.h"

namespace kelto::crypto {

struct TreeDigestOptions {
  // Symbolic links: refused (false), or counted by their target, never
  // followed (true).
  bool links = false;
  // Whether a file's execute bits count.
  bool modes = false;
  // Names directly in the top folder that are left out.
  std::vector<std::string> skip;
};

// The digest of the files below `dir`: "sha256:" and the hex SHA-256 of one
// line per entry, in byte order of the paths, each the path relative to
// `dir` ("/"-separated), a zero byte and a line feed around what it holds:
// for a regular file its hex SHA-256 (followed by "+x" when `modes` is set
// and any execute bit is), for a link (with `links`) "link:" and its
// target. Folders add nothing (empty ones neither); anything else, and a
// link without `links`, fails with "<path> is not a regular file". Links
// are never followed.
base::Result<std::string> TreeDigest(const std::string& dir, const TreeDigestOptions& options = {});

}  // namespace kelto::crypto
