/*
 * Checks how SelectFrom and SelectForModel choose a backend and a device from a list of backends
 * and a host hardware report. StubBackend stands in for each backend: its Probe returns a fixed
 * Capability and counts its calls. Llama, OllamaStub and Onnx build stubs with each backend's
 * device list and path support, available or not, and Host turns a list of device classes into the
 * report. The tests cover preference order and fallback, how many probes a selection makes,
 * choosing by model name, and the exact error text when nothing fits.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/backends.h"

namespace kelto::engine {
namespace {

// A backend whose probe answers a fixed capability.
class StubBackend : public Backend {
 public:
  // Copies the name into the capability, so every Probe answer carries the backend's name, which
  // the error lines print before each detail.
  StubBackend(std::string name, Capability cap) : name_(std::move(name)), cap_(std::move(cap)) {
    cap_.backend = name_;
  }
  // Selection never generates, so this only has to satisfy the interface.
  base::Result<Result> Generate(const base::Context&, const Request&) override {
    return base::Fail("not used");
  }
  std::string Name() const override { return name_; }
  // Counts every call, so the probe test can check how far selection went.
  Capability Probe() override {
    ++probes;
    return cap_;
  }
  int probes = 0;

 private:
  std::string name_;
  Capability cap_;
};

// Available, it drives gpu then cpu and takes a model path; unavailable, it lists no devices,
// takes no path and gives the detail that the error text expects.
BackendPtr Llama(bool available = true) {
  return std::make_shared<StubBackend>(
      "llama.cpp",
      Capability{.available = available,
                 .devices = available ? std::vector<std::string>{"gpu", "cpu"}
                                      : std::vector<std::string>{},
                 .detail = available ? "GPU offload available" : "llama-cli not found in PATH",
                 .accepts_model_path = available});
}
// Lists gpu and cpu even when unavailable and supports tools, but never sets accepts_model_path,
// so weights given by path never run here.
BackendPtr OllamaStub(bool available = true) {
  return std::make_shared<StubBackend>(
      "ollama", Capability{.available = available,
                           .devices = {"gpu", "cpu"},
                           .detail = available ? "server reachable"
                                               : "no Ollama server at http://127.0.0.1:11434",
                           .supports_tools = true});
}
// The only stub listing npu, so an npu preference can only land on onnxruntime.
BackendPtr Onnx(bool available = true) {
  return std::make_shared<StubBackend>(
      "onnxruntime",
      Capability{.available = available,
                 .devices = {"npu", "cpu"},
                 .detail = available ? "NPU execution provider target: x"
                                     : "onnxruntime shared library not found (needed for NPU "
                                       "execution)",
                 .accepts_model_path = available});
}

// Each class becomes one device whose name is the class itself.
hardware::Report Host(std::vector<std::string> classes) {
  hardware::Report r;
  for (const auto& c : classes) r.devices.push_back({.device_class = c, .vendor = "v", .name = c});
  return r;
}

TEST(SelectTest, PreferenceThenFallback) {
  // Worked case: with host npu, gpu, cpu and preference gpu, llama.cpp comes first among the
  // backends listing gpu that take a path, so it wins over ollama.
  struct Case {
    std::vector<std::string> host;
    std::vector<std::string> pref;
    std::string want_backend, want_device;
  } cases[] = {
      {{"npu", "gpu", "cpu"}, {"npu", "gpu", "cpu"}, "onnxruntime", "npu"},
      {{"npu", "gpu", "cpu"}, {"gpu"}, "llama.cpp", "gpu"},
      // The host lacks an NPU: the preference pass skips it, the fallback
      // pass takes llama.cpp's first class the host has.
      {{"gpu", "cpu"}, {"npu"}, "llama.cpp", "gpu"},
      {{"cpu"}, {}, "llama.cpp", "cpu"},
      {{"cpu"}, {"gpu", "cpu"}, "llama.cpp", "cpu"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no stub is shared between cases.
    Backends list{Llama(), OllamaStub(), Onnx()};
    auto sel = SelectFrom(list, Host(c.host), c.pref);
    ASSERT_TRUE(sel) << sel.error().message();
    // The joined preference names the failing case in the message.
    EXPECT_EQ(sel->backend->Name(), c.want_backend) << base::Join(c.pref, ",");
    EXPECT_EQ(sel->device, c.want_device) << base::Join(c.pref, ",");
  }
}

TEST(SelectTest, ProbesEachBackendAtMostOnceAndOnlyAsFarAsNeeded) {
  // Available on cpu and takes a path: enough to be chosen.
  auto path = [] {
    return std::make_shared<StubBackend>(
        "llama.cpp", Capability{.available = true, .devices = {"cpu"}, .accepts_model_path = true});
  };
  // Available, but with no devices and no path support.
  auto by_name = [] {
    return std::make_shared<StubBackend>("ollama", Capability{.available = true});
  };
  // A default Capability is unavailable, so this backend never answers.
  auto none = [] { return std::make_shared<StubBackend>("onnxruntime", Capability{}); };
  struct Case {
    std::shared_ptr<StubBackend> a, b;
    std::vector<std::string> pref;
    int want_a, want_b;
  } cases[] = {
      // The first backend answers: the second is never probed.
      {path(), by_name(), {"gpu", "cpu"}, 1, 0},
      {path(), by_name(), {}, 1, 0},
      // The first cannot run the weights: both, once each.
      {by_name(), path(), {"gpu", "cpu"}, 1, 1},
      // Nothing answers: every backend is probed for the error, once.
      {none(), none(), {"cpu"}, 1, 1},
  };
  // The selection itself is discarded; only the probe counters are checked.
  for (auto& c : cases) {
    (void)SelectFrom({c.a, c.b}, Host({"cpu"}), c.pref);
    EXPECT_EQ(c.a->probes, c.want_a) << c.a->Name() << ", " << c.b->Name();
    EXPECT_EQ(c.b->probes, c.want_b) << c.a->Name() << ", " << c.b->Name();
  }
}

TEST(SelectTest, ByNameOnlyWhenNothingTakesAPath) {
  Backends list{Llama(false), OllamaStub(), Onnx(false)};
  // Only ollama is up, so the model name decides, and the device is reported as auto rather than
  // as a class from the host.
  auto sel = SelectForModel(list, Host({"cpu"}), {"cpu"}, "ollama:llama3.2:3b");
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(sel->backend->Name(), "ollama");
  EXPECT_EQ(sel->device, "auto");

  // A path-taking backend wins even over a model named for Ollama.
  Backends both{Llama(), OllamaStub()};
  sel = SelectForModel(both, Host({"cpu"}), {"cpu"}, "ollama:llama3.2");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->backend->Name(), "llama.cpp");
}

TEST(SelectTest, Errors) {
  struct Case {
    Backends list;
    std::vector<std::string> host;
    std::vector<std::string> pref;
    std::string model_ref;
    // The whole message: a heading, then one indented line per backend in list order, giving its
    // detail, why a backend that is up cannot run the weights, or the devices it drives.
    std::string want;
  } cases[] = {
      {{Llama(false), OllamaStub(), Onnx(false)},
       {"cpu"},
       {"cpu"},
       "ollama:",
       "no execution backend available:\n"
       "  llama.cpp: llama-cli not found in PATH\n"
       "  ollama: addresses models by name, not by path, so it cannot execute this unit's weights\n"
       "  onnxruntime: onnxruntime shared library not found (needed for NPU execution)"},
      {{Llama(false), OllamaStub(false)},
       {"cpu"},
       {},
       "",
       "no execution backend available:\n"
       "  llama.cpp: llama-cli not found in PATH\n"
       "  ollama: no Ollama server at http://127.0.0.1:11434"},
      {{std::make_shared<StubBackend>(
            "llama.cpp",
            Capability{.available = true, .devices = {"gpu"}, .accepts_model_path = true}),
        Onnx()},
       {"cpu"},
       {},
       "",
       "no backend can drive a device this host has (preference was ):\n"
       "  llama.cpp: gpu\n"
       "  onnxruntime: npu, cpu"},
  };
  // The last case: onnxruntime lists cpu, so give the host no CPU at all.
  cases[2].host = {"tpu"};
  // Every case must fail, and the message is compared whole, so both wording and order count.
  for (auto& c : cases) {
    auto sel = SelectForModel(c.list, Host(c.host), c.pref, c.model_ref);
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kelto::engine
