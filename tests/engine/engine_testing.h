#pragma once

// Helpers for the backend tests: environment overrides, stand-in paths,
// model files and the stand-ins' request logs.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::engine::testenv {

using kelto::testing::ScopedEnv;

inline std::string Fake(const std::string& name) {
  return base::JoinPath(kelto::testing::FakesDir(), name);
}

// The JSON lines a stand-in wrote to its KELTO_FAKE_LOG file.
inline std::vector<base::Json> ReadLog(const std::string& path) {
  std::vector<base::Json> out;
  auto text = base::ReadRegularFile(path, 64 << 20);
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    if (line.empty()) continue;
    auto j = base::ParseJSON(line);
    if (j) out.push_back(*j);
  }
  return out;
}

inline std::vector<std::string> Strings(const base::Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) out.push_back(e.get<std::string>());
  return out;
}

// The JSON value of `text`, which must parse.
inline base::Json J(std::string_view text) { return *base::ParseJSON(text); }

}  // namespace kelto::engine::testenv
