#include <gtest/gtest.h>

#include "base/json.h"
#include "modelscan/modelscan.h"

namespace kelto::modelscan {
namespace {

hardware::Device Gpu(int64_t mb, std::string vendor = "nvidia") {
  return {"gpu", std::move(vendor), "GPU", mb, "", ""};
}
hardware::Device Cpu() { return {"cpu", "intel", "CPU", 0, "", "llama.cpp/cpu"}; }

// The worked example: 32 layers, 32 heads, 8 key/value heads, embedding
// 4096, trained context 131072, 4,920,000,000 bytes, asked for 4096 tokens.
Header Example() {
  Header h;
  h.architecture = "llama";
  h.layers = 32;
  h.heads = 32;
  h.kv_heads = 8;
  h.embedding = 4096;
  h.context = 131072;
  return h;
}
constexpr int64_t kExampleSize = 4920000000;

TEST(NeedMB, WeightsCacheAndOverhead) {
  Header h = Example();
  EXPECT_EQ(NeedMB(&h, kExampleSize, 4096), 4692 + 512 + 512);
  // The model's own smaller context caps the request.
  Header small = Example();
  small.context = 2048;
  EXPECT_EQ(NeedMB(&small, kExampleSize, 4096), 4692 + 256 + 512);
  // Without key/value heads the heads count.
  Header mha = Example();
  mha.kv_heads = 0;
  EXPECT_EQ(NeedMB(&mha, kExampleSize, 4096), 4692 + 2048 + 512);
  // Without a header, or without the dimensions, weights plus overhead.
  EXPECT_EQ(NeedMB(nullptr, kExampleSize, 4096), 4692 + 512);
  Header no_layers = Example();
  no_layers.layers = 0;
  EXPECT_EQ(NeedMB(&no_layers, kExampleSize, 4096), 4692 + 512);
}

TEST(NeedMB, OverflowingDimensionsSaturate) {
  // Products that would wrap around 64 (or 128) bits give the largest need,
  // which is never judged to fit.
  Header h = Example();
  h.layers = UINT64_MAX;
  h.kv_heads = UINT64_MAX;
  h.embedding = UINT64_MAX;
  h.heads = 1;
  h.context = 0;
  EXPECT_EQ(NeedMB(&h, kExampleSize, INT64_MAX), kSaturatedNeed);
  Header wrap = Example();  // 4 x 2^62 wraps to 0 in 64 bits
  wrap.layers = 1ull << 62;
  wrap.kv_heads = 1;
  wrap.embedding = 1;
  wrap.heads = 1;
  wrap.context = 1;
  EXPECT_EQ(NeedMB(&wrap, 0, 4096), (int64_t{1} << 44) + 512);
  EXPECT_EQ(NeedMB(nullptr, INT64_MAX, 4096), INT64_MAX / 1048576 + 512);

  hardware::Report r;
  r.total_ram_mb = INT64_MAX;
  r.devices = {Gpu(INT64_MAX), Cpu()};
  for (const auto& f : Estimate(&h, kExampleSize, 4096, r)) {
    EXPECT_EQ(f.verdict, "too_large") << f.device;
    EXPECT_EQ(f.need_mb, kSaturatedNeed);
  }
}

TEST(Estimate, Verdicts) {
  Header h = Example();
  struct Case {
    int64_t gpu_mb;
    std::string want;
  } cases[] = {
      {8192, "fits"},  // need 5,716 is below 0.8 x 8,192 = 6,553.6
      {7145, "fits"},  // 0.8 x 7,145 = 5,716 exactly
      {7144, "tight"},     {6144, "tight"},     {5716, "tight"},  // the need equals the memory
      {5715, "too_large"}, {5000, "too_large"}, {0, "unknown"},
  };
  for (const auto& c : cases) {
    hardware::Report r;
    r.total_ram_mb = 65536;
    r.devices = {Gpu(c.gpu_mb), Cpu()};
    auto fits = Estimate(&h, kExampleSize, 4096, r);
    ASSERT_EQ(fits.size(), 2u);
    EXPECT_EQ(fits[0].device, "gpu");
    EXPECT_EQ(fits[0].memory_mb, c.gpu_mb);
    EXPECT_EQ(fits[0].need_mb, 5716);
    EXPECT_EQ(fits[0].verdict, c.want) << c.gpu_mb;
    EXPECT_EQ(fits[1].device, "cpu");
    EXPECT_EQ(fits[1].verdict, "fits");
  }
}

TEST(Estimate, MemoryEachDeviceIsJudgedAgainst) {
  Header h = Example();
  hardware::Report r;
  r.total_ram_mb = 0;
  r.devices = {{"npu", "intel", "NPU", 0, "", "openvino"}, Gpu(0, "apple"), Gpu(24576), Cpu()};
  auto fits = Estimate(&h, kExampleSize, 4096, r);
  ASSERT_EQ(fits.size(), 3u);  // the NPU gets no fit
  EXPECT_EQ(fits[0].verdict, "unknown");
  EXPECT_EQ(fits[1].verdict, "fits");
  EXPECT_EQ(fits[2].verdict, "unknown");
  // Unknown memory leaves "memory_mb" out of the JSON.
  EXPECT_EQ(base::ToJSON(ToJson(fits[2]), -1),
            R"({"device":"cpu","need_mb":5716,"verdict":"unknown"})");

  // An Apple GPU without memory of its own is judged against total RAM.
  r.total_ram_mb = 16384;
  fits = Estimate(&h, kExampleSize, 4096, r);
  EXPECT_EQ(fits[0].memory_mb, 16384);
  EXPECT_EQ(fits[0].verdict, "fits");
  EXPECT_EQ(base::ToJSON(ToJson(fits[0]), -1),
            R"({"device":"gpu","memory_mb":16384,"need_mb":5716,"verdict":"fits"})");
}

TEST(Model, DescribeAndJSON) {
  Model m;
  m.ref = "ollama:qwen2.5:7b";
  m.origin = "ollama";
  m.parameters = "7.6B";
  m.size_bytes = 4683073536;
  EXPECT_EQ(m.Describe(), "ollama:qwen2.5:7b  7.6B  4.4 GB");
  m.quantization = "Q4_K_M";
  EXPECT_EQ(m.Describe(), "ollama:qwen2.5:7b  7.6B  Q4_K_M  4.4 GB");

  // Keys in declared order; empty optional ones left out, "chat" always.
  EXPECT_EQ(base::ToJSON(ToJson(m), -1),
            R"({"ref":"ollama:qwen2.5:7b","origin":"ollama","path":"","size_bytes":4683073536,)"
            R"("parameters":"7.6B","quantization":"Q4_K_M","chat":false})");
  Model full;
  full.ref = "/m/x.gguf";
  full.origin = "folder";
  full.name = "X";
  full.path = "/m/x.gguf";
  full.size_bytes = 10;
  full.architecture = "qwen2moe";
  full.context_len = 32768;
  full.chat = true;
  full.moe = true;
  full.fit = {{"cpu", 100, 50, "fits"}};
  full.error = "e";
  EXPECT_EQ(base::ToJSON(ToJson(full), -1),
            R"({"ref":"/m/x.gguf","origin":"folder","name":"X","path":"/m/x.gguf",)"
            R"("size_bytes":10,"architecture":"qwen2moe","context_length":32768,"chat":true,)"
            R"("moe":true,"fit":[{"device":"cpu","memory_mb":100,"need_mb":50,"verdict":"fits"}],)"
            R"("error":"e"})");
  EXPECT_EQ(base::ToJSON(ToJson(std::vector<Model>{}), -1), "[]");
}

}  // namespace
}  // namespace kelto::modelscan
