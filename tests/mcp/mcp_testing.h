#pragma once

// Servers for the MCP tests: the real npm servers installed by scripts/test
// under tests/node, and the misbehaving stand-in of tests/fakes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::mcp::testing {

// The entry script of an npm server package installed under tests/node
// ("server-everything", "server-filesystem"). Fails the test when it is
// missing: scripts/test installs it.
inline std::string NodeServer(const std::string& package) {
  std::string path = std::string(KELTO_SOURCE_DIR) +
                     "/tests/node/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
  EXPECT_TRUE(base::IsRegularFile(path))
      << path << " is missing: run scripts/test (or npm ci in tests/node)";
  return path;
}

inline std::string FakeServer() { return kelto::testing::FakesDir() + "/mcp-server"; }

// The process id a stand-in wrote with --pid-file (0 when none).
inline int PidIn(const std::string& file) {
  auto text = base::ReadFileLimited(file, 64);
  if (!text) return 0;
  return static_cast<int>(base::ParseInt(base::TrimSpace(*text)).value_or(0));
}

}  // namespace kelto::mcp::testing
