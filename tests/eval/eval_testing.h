#pragma once

// Helpers of the runner tests: a backend whose answers a test scripts, the
// hosts it runs on, a fixed clock and a log that keeps every line.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "engine/backend.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "hardware/hardware.h"
#include "testing/testing.h"

namespace kelto::eval::testing {

// One scripted answer: text and speed, or an error.
struct Answer {
  std::string text;
  double tps = 0;
  std::optional<std::string> error;
};

// A backend whose answers come from a function of the request and the call
// number (from 0); it keeps every request.
class ScriptedBackend : public engine::Backend {
 public:
  using Script = std::function<Answer(const engine::Request&, int call)>;

  ScriptedBackend(std::string name, engine::Capability cap, Script script)
      : name_(std::move(name)), cap_(std::move(cap)), script_(std::move(script)) {}

  base::Result<engine::Result> Generate(const base::Context& ctx,
                                        const engine::Request& req) override {
    requests.push_back(req);
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    Answer a = script_(req, static_cast<int>(requests.size()) - 1);
    if (a.error) return base::Fail(*a.error);
    return engine::Result{
        .text = a.text, .backend = name_, .device = req.device, .eval_tps = a.tps};
  }
  std::string Name() const override { return name_; }
  engine::Capability Probe() override {
    ++probes;
    return cap_;
  }

  std::vector<engine::Request> requests;
  int probes = 0;

 private:
  std::string name_;
  engine::Capability cap_;
  Script script_;
};

// A backend that runs weights files on the given device classes.
inline std::shared_ptr<ScriptedBackend> PathBackend(std::string name,
                                                    std::vector<std::string> devices,
                                                    ScriptedBackend::Script script) {
  engine::Capability cap{.backend = name,
                         .available = true,
                         .devices = std::move(devices),
                         .accepts_model_path = true};
  return std::make_shared<ScriptedBackend>(std::move(name), std::move(cap), std::move(script));
}

// A backend that addresses models by name ("<word>:<model>").
inline std::shared_ptr<ScriptedBackend> NamedBackend(std::string name, std::string word,
                                                     ScriptedBackend::Script script) {
  engine::Capability cap{.backend = std::move(word), .available = true, .devices = {"gpu", "cpu"}};
  return std::make_shared<ScriptedBackend>(std::move(name), std::move(cap), std::move(script));
}

// A backend that is not installed.
inline std::shared_ptr<ScriptedBackend> MissingBackend(std::string name, std::string detail) {
  engine::Capability cap{.backend = name, .available = false, .detail = std::move(detail)};
  return std::make_shared<ScriptedBackend>(std::move(name), std::move(cap),
                                           [](const engine::Request&, int) { return Answer{}; });
}

// Answers every request with the same text.
inline ScriptedBackend::Script Always(std::string text, double tps = 10) {
  return [text, tps](const engine::Request&, int) { return Answer{text, tps}; };
}

inline hardware::Report CPUHost() {
  return {.os = "linux",
          .arch = "amd64",
          .cpu_model = "Test CPU 9000",
          .cpu_cores = 8,
          .total_ram_mb = 16384,
          .devices = {{.device_class = "cpu", .vendor = "generic", .name = "Test CPU 9000"}}};
}

inline hardware::Report GPUHost() {
  hardware::Report host = CPUHost();
  host.devices.insert(
      host.devices.begin(),
      {.device_class = "gpu", .vendor = "nvidia", .name = "Test GPU", .memory_mb = 8192});
  return host;
}

// 2025-01-02T03:04:05.25Z.
inline base::Time FixedStart() { return base::Time::FromUnix(1735787045, 250000000); }

inline RunEnvironment FixedEnvironment(hardware::Report host = CPUHost()) {
  return {.detect = [host] { return host; }, .now = [] { return FixedStart(); }};
}

// Every progress line.
struct LogLines {
  std::vector<std::string> lines;

  LogFn Hook() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// A suite from its YAML text; the test fails when it does not parse.
inline Suite SuiteOf(std::string_view yaml) {
  auto suite = Parse(yaml);
  EXPECT_TRUE(suite) << suite.error().message();
  return suite ? std::move(*suite) : Suite{};
}

// Compares `got` with the file golden/<name> beside the tests; with
// KELTO_UPDATE_GOLDEN=1 the file is rewritten first.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(KELTO_TEST_DATA) + "/golden/" + name;
  if (base::Getenv("KELTO_UPDATE_GOLDEN") == "1") ::kelto::testing::WriteTestFile(path, got);
  EXPECT_EQ(got, ::kelto::testing::ReadTestFile(path)) << name;
}

// A case result of `runs` runs of which `passes` passed.
inline CaseResult CaseOf(std::string name, int64_t runs, int64_t passes) {
  return {.name = std::move(name),
          .runs = runs,
          .passes = passes,
          .flaky = passes > 0 && passes < runs};
}

// A usable target with its cases; the counts follow from them.
inline TargetResult Target(std::string backend, std::string device, std::vector<CaseResult> cases,
                           double tps = 0) {
  TargetResult t{.backend = std::move(backend), .device = std::move(device), .eval_tps = tps};
  for (CaseResult& c : cases) {
    ++t.total;
    t.passed += c.Passed() ? 1 : 0;
    t.flaky += c.flaky ? 1 : 0;
    t.cases.push_back(std::move(c));
  }
  return t;
}

inline TargetResult Unusable(std::string backend, std::string device, std::string error) {
  return {.backend = std::move(backend), .device = std::move(device), .error = std::move(error)};
}

}  // namespace kelto::eval::testing
