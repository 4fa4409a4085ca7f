// The choice of backend and device class for a run, on a host whose GPU
// query program (the nvidia-smi stand-in) lists two GPUs.

#include "runpath/choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "engine/backend.h"
#include "manifest/manifest.h"
#include "testing/testing.h"

namespace kelto::runpath {
namespace {

// A backend that runs on the device classes it is given and records the
// device classes of every host report it is probed against.
class ListingBackend : public engine::Backend {
 public:
  explicit ListingBackend(std::vector<std::string> devices) : devices_(std::move(devices)) {}

  base::Result<engine::Result> Generate(const base::Context&, const engine::Request&) override {
    return base::Fail("not run here");
  }
  std::string Name() const override { return "listing"; }
  engine::Capability Probe() override {
    return {
        .backend = "listing", .available = true, .devices = devices_, .accepts_model_path = true};
  }
  engine::Capability ProbeToSelect(const hardware::Report& report) override {
    std::vector<std::string> classes;
    for (const auto& d : report.devices) classes.push_back(d.device_class);
    reports.push_back(classes);
    return Probe();
  }

  std::vector<std::vector<std::string>> reports;

 private:
  std::vector<std::string> devices_;
};

class ChooseBackendTest : public ::testing::Test {
 protected:
  kelto::testing::ScopedEnv path_{"PATH", kelto::testing::FakesDir() + ":" + base::Getenv("PATH")};
  kelto::testing::ScopedEnv rows_{"KELTO_FAKE_NVIDIA_SMI_ROWS", nullptr};
};

TEST_F(ChooseBackendTest, PreferenceOfTheCPUNeedsNoOtherDevices) {
  struct Case {
    std::vector<std::string> prefer;
    std::vector<std::string> backend_devices;
    std::string want_device;
    // The device classes of each host report the backend was probed against.
    std::vector<std::vector<std::string>> want_reports;
  } cases[] = {
      // The CPU comes first: the host's GPUs are not looked for.
      {{"cpu"}, {"gpu", "cpu"}, "cpu", {{"cpu"}}},
      {{"cpu", "gpu"}, {"gpu", "cpu"}, "cpu", {{"cpu"}}},
      // A GPU first, or no preference: the host is described.
      {{"gpu", "cpu"}, {"gpu", "cpu"}, "gpu", {{"gpu", "gpu", "cpu"}}},
      {{}, {"gpu", "cpu"}, "gpu", {{"gpu", "gpu", "cpu"}}},
      // No backend runs on the CPU: the choice falls to what the host has.
      {{"cpu"}, {"gpu"}, "gpu", {{"cpu"}, {"gpu", "gpu", "cpu"}}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<ListingBackend>(c.backend_devices);
    auto chosen = ChooseBackend(manifest::Manifest{}, {backend}, BackendNeeds{}, "", c.prefer, "");
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(chosen->device, c.want_device) << ::testing::PrintToString(c.prefer);
    EXPECT_EQ(backend->reports, c.want_reports) << ::testing::PrintToString(c.prefer);
  }
}

}  // namespace
}  // namespace kelto::runpath
