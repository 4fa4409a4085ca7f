// The doctor command, run as the real binary with stand-in runtimes on PATH.

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "engine/engine_testing.h"
#include "platform/sandbox.h"

namespace kelto::engine {
namespace {

using kelto::testing::RunKelto;
using testenv::Fake;

// A host whose PATH holds copies of the chosen stand-ins only.
class DoctorTest : public ::testing::Test {
 protected:
  void Install(const std::string& name) {
    auto data = base::ReadRegularFile(Fake(name), 64 << 20);
    ASSERT_TRUE(data) << name;
    ASSERT_TRUE(base::WriteFile(home_.Join("bin/" + name), *data, 0755));
  }
  kelto::testing::CmdResult Doctor(std::vector<std::string> args = {},
                                   std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"PATH", home_.Join("bin")},
        {"HOME", home_.path()},
        {"KELTOVAN_HOME", home_.Join("state")},
        {"OLLAMA_HOST", "127.0.0.1:1"},
        {"KELTOVAN_LLAMA_CLI", ""},
        {"KELTOVAN_LLAMA_SERVER", ""},
        {"KELTOVAN_ONNXRUNTIME_LIB", ""},
        {"KELTO_FAKE_LLAMA_DEVICES", ""},
        {"KELTO_FAKE_NVIDIA_SMI_ROWS", ""},
    };
    // Entries in extra are written after the defaults, so they replace them. For example, passing
    // KELTO_FAKE_NVIDIA_SMI_ROWS swaps its empty default for the row the fake nvidia-smi prints.
    for (auto& [k, v] : extra) env[k] = v;
    // Inserting at the front keeps flags after the subcommand: {"--json"} becomes {"doctor",
    // "--json"}.
    args.insert(args.begin(), "doctor");
    return RunKelto(args, env);
  }
  // What follows the hardware summary.
  static std::string AfterHardware(const std::string& out) {
    // The hardware lines depend on the host, so exact comparisons start at this header. If the
    // header is missing, the whole output is returned so a failed expectation still shows
    // everything.
    auto at = out.find("Backend capability\n");
    return at == std::string::npos ? out : out.substr(at);
  }
  // Install writes into bin, so the folder must exist before any test body runs.
  void SetUp() override { ASSERT_TRUE(base::MakeDirs(home_.Join("bin"), 0755)); }

  kelto::testing::TempHome home_;
  // Computed in-process from ConfinementSummary, so the expected text matches whatever confinement
  // this host reports. Tests splice it between the tool-calling section and the "Usable devices"
  // line.
  std::string sandbox_ = "\nSandboxing:     " + platform::ConfinementSummary() + "\n";
};

TEST_F(DoctorTest, OneShotLlamaOnCPU) {
  Install("llama-cli");
  Install("llama-completion");
  auto r = Doctor();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Detected hardware\n  linux/")) << r.out;
  EXPECT_NE(r.out.find("\n    [CPU] "), std::string::npos) << r.out;
  EXPECT_EQ(AfterHardware(r.out),
            "Backend capability\n"
            "  llama.cpp        ready        CPU-only build (no GPU backend compiled in)\n"
            "                                version 4589 (1a2b3c4d)\n"
            "  llama.cpp/server unavailable  llama-server not found (set KELTOVAN_LLAMA_SERVER "
            "to enable warm models)\n"
            "  ollama           unavailable  no Ollama server at http://127.0.0.1:1\n"
            "  onnxruntime      unavailable  onnxruntime shared library not found (needed for "
            "NPU execution)\n"
            "\nTool calling\n"
            "  llama.cpp        unsupported  no tool-call support in this backend\n"
            "  none \u2014 units that declare tools cannot run here.\n"
            "  Install llama-server (it ships beside llama-cli) or start Ollama.\n" +
                sandbox_ + "Usable devices: CPU\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DoctorTest, GPUThatLlamaCannotDrive) {
  Install("llama-cli");
  Install("llama-completion");
  Install("llama-server");
  Install("nvidia-smi");
  // The row gives a name and a size in MiB: 24564 / 1024 = 23.99, shown as "24.0 GB". Without
  // KELTO_FAKE_LLAMA_DEVICES the installed llama.cpp lists no GPU, so the output ends with a note
  // that nothing drives the card.
  auto r = Doctor({}, {{"KELTO_FAKE_NVIDIA_SMI_ROWS", "NVIDIA GeForce RTX 4090, 24564"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("    [GPU] nvidia NVIDIA GeForce RTX 4090 (24.0 GB) \u2192 llama.cpp/cuda\n"),
      std::string::npos)
      << r.out;
  std::string tail = AfterHardware(r.out);
  EXPECT_NE(tail.find("\nTool calling\n"
                      "  llama.cpp        unsupported  no tool-call support in this backend\n"
                      "  llama.cpp/server ready        native tool calls\n\n"),
            std::string::npos)
      << tail;
  EXPECT_TRUE(tail.ends_with(
      "Usable devices: CPU\n"
      "\nNote: nvidia NVIDIA GeForce RTX 4090 was detected but no installed backend can drive it.\n"
      "      Rebuild llama.cpp with llama.cpp/cuda support, or check the driver.\n"))
      << tail;

  // A CUDA build drives it.
  r = Doctor({}, {{"KELTO_FAKE_NVIDIA_SMI_ROWS", "NVIDIA GeForce RTX 4090, 24564"},
                  {"KELTO_FAKE_LLAMA_DEVICES", "CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB)"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  llama.cpp        ready        GPU offload available\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Usable devices: GPU, CPU\n")) << r.out;
}

// llama.cpp's chat program alone, or its launcher alone, cannot run the
// one-shot backend's completions: not ready, and the detail says what to
// install.
TEST_F(DoctorTest, ChatProgramOrLauncherAloneIsNotReady) {
  for (const char* program : {"llama-cli", "llama"}) {
    SCOPED_TRACE(program);
    // Removing and recreating bin on each pass leaves only the one program under test on PATH,
    // with no llama-completion beside it.
    ASSERT_TRUE(base::RemoveAll(home_.Join("bin")));
    ASSERT_TRUE(base::MakeDirs(home_.Join("bin"), 0755));
    Install(program);
    auto r = Doctor();
    ASSERT_EQ(r.status, 0) << r.err;
    // The missing flag named in the detail depends on the program: the "llama" launcher's help
    // lacks "-m", and llama-cli's lacks "-no-cnv".
    std::string why = program == std::string("llama") ? "-m" : "-no-cnv";
    EXPECT_NE(AfterHardware(r.out).find(
                  "Backend capability\n"
                  "  llama.cpp        unavailable  " +
                  home_.Join("bin") + "/" + program +
                  " cannot run a non-interactive completion (its --help lists no " + why +
                  "); install llama-completion (it ships with llama.cpp) beside it or set "
                  "KELTOVAN_LLAMA_CLI to llama-completion\n  llama.cpp/server "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("Usable devices: none \u2014 install llama.cpp to get started\n"))
        << r.out;
  }
}

TEST_F(DoctorTest, NoBackendAtAll) {
  Install("nvidia-smi");
  auto r = Doctor({}, {{"KELTO_FAKE_NVIDIA_SMI_ROWS", "NVIDIA GeForce RTX 4090, 24564"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no llama.cpp at all, the detected GPU gets no "was detected but no installed backend can
  // drive it" note. The last line instead advises installing llama.cpp.
  EXPECT_EQ(AfterHardware(r.out),
            "Backend capability\n"
            "  llama.cpp        unavailable  llama-cli not found in PATH (install llama.cpp or set "
            "KELTOVAN_LLAMA_CLI)\n"
            "  llama.cpp/server unavailable  llama-server not found (set KELTOVAN_LLAMA_SERVER "
            "to enable warm models)\n"
            "  ollama           unavailable  no Ollama server at http://127.0.0.1:1\n"
            "  onnxruntime      unavailable  onnxruntime shared library not found (needed for "
            "NPU execution)\n"
            "\nTool calling\n"
            "  none \u2014 units that declare tools cannot run here.\n"
            "  Install llama-server (it ships beside llama-cli) or start Ollama.\n" +
                sandbox_ + "Usable devices: none \u2014 install llama.cpp to get started\n");
}

TEST_F(DoctorTest, JSON) {
  Install("llama-cli");
  Install("llama-completion");
  auto r = Doctor({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // The document has exactly two top-level keys, with "backends" iterated first, and four backend
  // entries in the same order as the text report.
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ(doc->begin().key(), "backends");
  ASSERT_TRUE(doc->contains("hardware"));
  const auto& backends = (*doc)["backends"];
  ASSERT_EQ(backends.size(), 4u);
  EXPECT_EQ(backends[0]["backend"], "llama.cpp");
  EXPECT_EQ(backends[0]["available"], true);
  EXPECT_EQ(backends[0]["devices"], base::Json::array({"cpu"}));
  EXPECT_EQ(backends[1]["backend"], "llama.cpp/server");
  // An unavailable backend's devices field is null rather than an empty array.
  EXPECT_TRUE(backends[1]["devices"].is_null());
  EXPECT_EQ(backends[2]["backend"], "ollama");
  EXPECT_EQ(backends[3]["backend"], "onnxruntime");
  // Text-only parts such as the sandboxing line are left out of JSON output, and the output still
  // ends with a newline.
  EXPECT_EQ(r.out.find("Sandboxing"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

}  // namespace
}  // namespace kelto::engine
