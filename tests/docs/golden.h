#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "testing/testing.h"

namespace kelto::docs::fixtures {

// Compares `got` with the file golden/<name> beside the tests; with
// KELTO_UPDATE_GOLDEN=1 the file is rewritten first.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(KELTO_TEST_DATA) + "/golden/" + name;
  if (base::Getenv("KELTO_UPDATE_GOLDEN") == "1") ::kelto::testing::WriteTestFile(path, got);
  EXPECT_EQ(got, ::kelto::testing::ReadTestFile(path)) << name;
}

}  // namespace kelto::docs::fixtures
