#pragma once

// Helpers shared by the unit package's tests.

#include <map>
#include <string>
#include <vector>

#include "archive/tar.h"
#include "base/io.h"

namespace kelto::unit::testing {

// One entry of a tar, with the facts the source layer fixes.
struct Entry {
  std::string name;
  archive::EntryType type;
  uint32_t mode;
  int64_t size;
  std::string linkname;
  int64_t uid = 0, gid = 0, mtime = 0;
  std::string uname, gname;
  std::string content;
};

// The entries of a gzip tar, read with the archive package.
std::vector<Entry> ReadTarGz(const std::string& bytes);

// The skopeo program, which reads what kelto writes independently; fails
// the test when it is missing.
std::string Skopeo();

// Runs a program to its end in `dir` (ours when empty), with `env` set on
// top of our environment; fails the test when it cannot start or exits
// non-zero. Gives its standard output, or its standard error.
std::string MustRun(const std::vector<std::string>& argv, const std::string& dir = "",
                    const std::map<std::string, std::string>& env = {}, bool want_stderr = false);

}  // namespace kelto::unit::testing
