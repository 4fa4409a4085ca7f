#include "hardware/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/path.h"
#include "testing/testing.h"

namespace kelto::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Classes(const Report& r) {
  std::vector<std::string> out;
  for (const auto& d : r.devices) out.push_back(d.device_class);
  return out;
}

using kelto::testing::ScopedEnv;

TEST(ParseGPUQueryTest, Lines) {
  struct Case {
    const char* output;
    std::vector<std::pair<std::string, int64_t>> want;
  };
  std::vector<Case> cases = {
      {"NVIDIA A100, 40960\nNVIDIA A100, 40960\n",
       {{"NVIDIA A100", 40960}, {"NVIDIA A100", 40960}}},
      {"  Tesla T4 ,  15360  \r\n", {{"Tesla T4", 15360}}},
      {"GPU X, [N/A]\n", {{"GPU X", 0}}},
      {"No comma here\n", {{"No comma here", 0}}},
      {", 1024\nReal GPU, 2048", {{"Real GPU", 2048}}},
      {"", {}},
      {"  \n\n ", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseGPUQuery(c.output);
    std::vector<std::pair<std::string, int64_t>> pairs;
    for (const auto& d : got) {
      pairs.emplace_back(d.name, d.memory_mb);
      EXPECT_EQ(d.device_class, "gpu");
      EXPECT_EQ(d.vendor, "nvidia");
      EXPECT_EQ(d.driver, "nvidia");
      EXPECT_EQ(d.backend, "llama.cpp/cuda");
    }
    EXPECT_EQ(pairs, c.want) << c.output;
  }
}

TEST(CPUVendorTest, Words) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Intel(R) Core(TM) i7-9700K", "intel"},
      {"AMD Ryzen 9 7950X", "amd"},
      {"amd64", "amd"},
      {"Apple M2", "apple"},
      {"arm64", "generic"},
      {"Intel AMD hybrid", "intel"},
      {"", "generic"},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(CPUVendor(model), want) << model;
}

Report GPUReport() {
  Report r;
  r.devices = {{"gpu", "nvidia", "G1", 1024, "nvidia", "llama.cpp/cuda"},
               {"gpu", "nvidia", "G2", 2048, "nvidia", "llama.cpp/cuda"},
               {"cpu", "amd", "amd64", 0, "", "llama.cpp/cpu"}};
  return r;
}

TEST(ReportTest, BestAndHas) {
  Report r = GPUReport();
  struct Case {
    std::vector<std::string> classes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{{"npu", "gpu"}, "G1"},
                                         {{"npu"}, "amd64"},
                                         {{}, "amd64"},
                                         {{"cpu", "gpu"}, "amd64"},
                                         {{"GPU"}, "amd64"}}) {
    EXPECT_EQ(r.Best(c.classes).name, c.want) << ::testing::PrintToString(c.classes);
  }
  EXPECT_TRUE(r.Has("gpu"));
  EXPECT_TRUE(r.Has("cpu"));
  EXPECT_FALSE(r.Has("GPU"));
  EXPECT_FALSE(r.Has("npu"));
}

TEST(ReportTest, TextFormMatchesGolden) {
  Report r;
  r.os = "linux";
  r.arch = "amd64";
  r.cpu_model = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
  r.cpu_cores = 16;
  r.cpu_features = {"avx2", "fma"};
  r.total_ram_mb = 64307;
  r.devices = {{"npu", "intel", "Intel NPU", 0, "intel_vpu", "onnxruntime/openvino"},
               {"gpu", "nvidia", "NVIDIA GeForce RTX 4090", 24576, "nvidia", "llama.cpp/cuda"},
               {"gpu", "nvidia", "Mystery GPU", 0, "", ""},
               {"cpu", "intel", r.cpu_model, 0, "", "llama.cpp/cpu"}};
  EXPECT_EQ(r.String(), kelto::testing::ReadTestFile(
                            base::JoinPath(KELTO_TEST_DATA, "testdata/report.golden")));

  // A host without memory detection or features.
  Report w;
  w.os = "windows";
  w.arch = "amd64";
  w.cpu_model = "amd64";
  w.cpu_cores = 16;
  w.devices = {{"gpu", "nvidia", "NVIDIA RTX 4090", 24576, "nvidia", "llama.cpp/cuda"},
               {"cpu", "amd", "amd64", 0, "", "llama.cpp/cpu"}};
  EXPECT_EQ(w.String(),
            "windows/amd64 \u00b7 amd64 (16 cores) \u00b7 0.0 GB RAM\n"
            "  [GPU] nvidia NVIDIA RTX 4090 (24.0 GB) \u2192 llama.cpp/cuda\n"
            "  [CPU] amd amd64 \u2192 llama.cpp/cpu\n");
}

TEST(ReportTest, JsonKeys) {
  Report r = GPUReport();
  r.os = "linux";
  r.arch = "arm64";
  r.cpu_model = "arm64";
  r.cpu_cores = 4;
  r.devices[0].memory_mb = 0;
  EXPECT_EQ(
      base::ToJSON(ToJson(r), -1),
      "{\"os\":\"linux\",\"arch\":\"arm64\",\"cpu_model\":\"arm64\",\"cpu_cores\":4,"
      "\"total_ram_mb\":0,\"devices\":["
      "{\"class\":\"gpu\",\"vendor\":\"nvidia\",\"name\":\"G1\",\"driver\":\"nvidia\","
      "\"backend\":\"llama.cpp/cuda\"},"
      "{\"class\":\"gpu\",\"vendor\":\"nvidia\",\"name\":\"G2\",\"memory_mb\":2048,"
      "\"driver\":\"nvidia\",\"backend\":\"llama.cpp/cuda\"},"
      "{\"class\":\"cpu\",\"vendor\":\"amd\",\"name\":\"amd64\",\"backend\":\"llama.cpp/cpu\"}"
      "]}");
  r.cpu_features = {"neon"};
  base::Json j = ToJson(r);
  EXPECT_EQ(j["cpu_features"], base::Json::array({"neon"}));
  auto back = ReportFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), r.String());
  EXPECT_EQ(ToJson(*back), j);
}

// Detection with the nvidia-smi stand-in found on PATH, as the program
// itself finds it.
class DetectTest : public ::testing::Test {
 protected:
  std::string fakes_ = kelto::testing::FakesDir();
  ScopedEnv path_{"PATH", (fakes_ + ":" + base::Getenv("PATH")).c_str()};
  ScopedEnv rows_{"KELTO_FAKE_NVIDIA_SMI_ROWS", nullptr};
  ScopedEnv fail_{"KELTO_FAKE_NVIDIA_SMI_FAIL", nullptr};
  ScopedEnv hang_{"KELTO_FAKE_NVIDIA_SMI_HANG", nullptr};
};

TEST_F(DetectTest, GPUsBeforeTheCPU) {
  ScopedEnv rows("KELTO_FAKE_NVIDIA_SMI_ROWS", "NVIDIA A100, 40960\nNVIDIA A100, 40960");
  Report r = Detect();
  EXPECT_THAT(Classes(r), ElementsAre("gpu", "gpu", "cpu"));
  EXPECT_EQ(r.devices[0].memory_mb, 40960);
  EXPECT_EQ(r.devices[1].name, "NVIDIA A100");
  const Device& cpu = r.devices.back();
  EXPECT_EQ(cpu.name, r.cpu_model);
  EXPECT_EQ(cpu.vendor, CPUVendor(r.cpu_model));
  EXPECT_EQ(cpu.backend, "llama.cpp/cpu");
  EXPECT_EQ(r.os, "linux");
  EXPECT_GT(r.cpu_cores, 0);
  EXPECT_FALSE(r.cpu_model.empty());
  EXPECT_EQ(r.Best({"gpu"}).name, "NVIDIA A100");
}

TEST_F(DetectTest, NoGPUWhenTheQueryToolIsMissingOrFails) {
  {
    ScopedEnv path("PATH", kelto::testing::TempHome().path().c_str());
    EXPECT_THAT(Classes(Detect()), ElementsAre("cpu"));
  }
  {
    ScopedEnv fail("KELTO_FAKE_NVIDIA_SMI_FAIL", "9");
    EXPECT_THAT(Classes(Detect()), ElementsAre("cpu"));
  }
  {
    ScopedEnv rows("KELTO_FAKE_NVIDIA_SMI_ROWS", "");
    EXPECT_THAT(Classes(Detect()), ElementsAre("cpu"));
  }
}

TEST_F(DetectTest, HangingQueryIsKilledAtTheDeadline) {
  ScopedEnv hang("KELTO_FAKE_NVIDIA_SMI_HANG", "1");
  DetectOptions opts;
  opts.gpu_query_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  Report r = Detect(opts);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(Classes(r), ElementsAre("cpu"));
  // The stand-in would sleep for an hour.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(DetectTest, DevicesAloneListTheSameClasses) {
  for (const char* rows : {"NVIDIA A100, 40960\nNVIDIA A100, 40960", ""}) {
    ScopedEnv set("KELTO_FAKE_NVIDIA_SMI_ROWS", rows);
    Report full = Detect();
    Report devices = DetectDevices();
    EXPECT_EQ(Classes(devices), Classes(full)) << rows;
    EXPECT_EQ(devices.Best({"gpu"}).memory_mb, full.Best({"gpu"}).memory_mb) << rows;
    EXPECT_EQ(devices.devices.back().backend, "llama.cpp/cpu");
  }
}

TEST_F(DetectTest, EveryCallDetectsAfresh) {
  EXPECT_THAT(Classes(Detect()), ElementsAre("gpu", "gpu", "cpu"));
  ScopedEnv rows("KELTO_FAKE_NVIDIA_SMI_ROWS", "One GPU, 8192");
  EXPECT_THAT(Classes(Detect()), ElementsAre("gpu", "cpu"));
}

}  // namespace
}  // namespace kelto::hardware
