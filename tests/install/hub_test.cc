// The engine a Hub install records as the one its tests ran on: one answer
// for the install command and the studio alike.

#include "install/hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/current.h"
#include "testing/testing.h"

namespace kelto::install {
namespace {

TEST(RuntimeNameTest, FirstUsableEngineAndTheVersionInstalledHere) {
  const engine::Capability ollama{.backend = "ollama", .available = false, .version = "0.5.1"};
  const engine::Capability onnx{.backend = "onnxruntime", .available = true, .version = "1.20"};
  const engine::Capability llama{.backend = "llama.cpp",
                                 .available = true,
                                 .devices = {"cpu"},
                                 .version = "b4321",
                                 .accepts_model_path = true};
  engine::Capability onnx_file = onnx;
  onnx_file.accepts_model_path = true;
  struct Case {
    const char* name;
    std::vector<engine::Capability> caps;
    const char* managed;  // the version current.json records; nullptr: none
    bool ready;
    std::string runtime;
    bool installed_here;  // the engine found is the one kelto installed
  } cases[] = {
      {"no engine", {}, nullptr, false, "", false},
      {"none takes a model file", {ollama, onnx}, "b4500", false, "", false},
      {"an engine of the system", {ollama, onnx, llama}, nullptr, true, "llama.cpp", false},
      {"the engine installed here", {llama}, "b4500", true, "llama.cpp b4500", true},
      {"a record without a version", {llama}, "", true, "llama.cpp", false},
      {"another engine beside the one installed here",
       {onnx_file},
       "b4500",
       true,
       "onnxruntime",
       false},
  };
  for (const Case& c : cases) {
    kelto::testing::TempHome home;
    if (c.managed != nullptr) {
      // Written only when the case has a record, always naming llama.cpp, so an onnx engine never
      // matches it.
      ASSERT_TRUE(runtime::WriteCurrent(home.path(), "llama.cpp",
                                        {.name = "llama.cpp", .version = c.managed},
                                        runtime::CurrentWriter::kInstall));
    }
    // The capabilities come from the lambda, so no engine on this machine is probed.
    const Engine e = FindEngine(home.path(), [&] { return c.caps; });
    EXPECT_EQ(e.ready, c.ready) << c.name;
    EXPECT_EQ(e.managed, c.installed_here) << c.name;
    EXPECT_EQ(RuntimeName(e), c.runtime) << c.name;
  }
}

}  // namespace
}  // namespace kelto::install
