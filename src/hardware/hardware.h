#pragma once

// What the host offers for inference: operating system, architecture, CPU,
// memory and the compute devices a backend could drive. The JSON form is a
// wire format (printed by commands, served by the local API, sent by the
// fleet check-in), so its keys are fixed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"

namespace kelto::hardware {

// One compute device.
struct Device {
  std::string device_class;  // "npu", "gpu" or "cpu"             JSON "class"
  std::string vendor;        // "nvidia", "intel", "amd", "apple", "generic"
  std::string name;          // device or CPU model name
  int64_t memory_mb = 0;     // MiB; left out of the JSON when 0
  std::string driver;        // driver family; left out when empty
  std::string backend;       // "llama.cpp/cuda", "llama.cpp/cpu", or an NPU's
                             // execution-provider target; left out when empty

  template <typename V>
  void Fields(V& v) {
    v("class", device_class);
    v("vendor", vendor);
    v("name", name);
    v("memory_mb", memory_mb, base::kOmitEmpty);
    v("driver", driver, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
  }
};

// The host. A report from Detect lists the NPUs, then the GPUs in the order
// the GPU query tool gave them, then the one CPU device last.
struct Report {
  std::string os;                         // "linux", "windows"
  std::string arch;                       // "amd64", "arm64"
  std::string cpu_model;                  // CPU model text
  int64_t cpu_cores = 0;                  // logical processors available to us
  std::vector<std::string> cpu_features;  // short names; JSON key left out when empty
  int64_t total_ram_mb = 0;               // MiB; 0 when not detected
  std::vector<Device> devices;

  template <typename V>
  void Fields(V& v) {
    v("os", os);
    v("arch", arch);
    v("cpu_model", cpu_model);
    v("cpu_cores", cpu_cores);
    v("cpu_features", cpu_features, base::kOmitEmpty);
    v("total_ram_mb", total_ram_mb);
    v("devices", devices);
  }

  // The first device of the first class in `classes` that has one, else the
  // last device (the CPU device of a detected report). The report must have
  // at least one device.
  Device Best(const std::vector<std::string>& classes) const;
  // Whether some device's class is exactly `device_class` (case-sensitive).
  bool Has(std::string_view device_class) const;
  // A multi-line summary, e.g.
  //   linux/amd64 · Intel(R) Xeon(R) (8 cores, avx2/fma) · 15.5 GB RAM
  //     [GPU] nvidia NVIDIA RTX 4090 (24.0 GB) → llama.cpp/cuda
  //     [CPU] intel Intel(R) Xeon(R) → llama.cpp/cpu
  std::string String() const;
};

// Describes the host afresh (never cached). Never fails: what cannot be
// detected stays empty. Runs `nvidia-smi` from PATH with a 10 second
// deadline; a missing, failing or hanging tool means no GPU entries.
// Safe to call from several threads.
Report Detect();

// Detect with its knobs, for callers and tests that need them.
struct DetectOptions {
  // The GPU query program; looked up on PATH when it has no slash.
  std::string nvidia_smi = "nvidia-smi";
  // How long the query may run before it is killed.
  std::chrono::milliseconds gpu_query_timeout{10000};
};
Report Detect(const DetectOptions& options);

// The host's CPU as a device of a report, named by its model ("" when it
// is not described): every host has one.
Device CpuDevice(const std::string& model = "");

// The compute devices alone, found as Detect finds them, for a choice among
// device classes: the NPUs, the GPUs, then the CPU undescribed
// (CpuDevice()), as is everything else of the report. Spares the reads
// that only describe the CPU and the memory.
Report DetectDevices(const DetectOptions& options = {});

// The JSON forms (keys os, arch, cpu_model, cpu_cores, cpu_features,
// total_ram_mb, devices; class, vendor, name, memory_mb, driver, backend).
base::Json ToJson(const Device& d);
base::Json ToJson(const Report& r);
base::Result<Report> ReportFromJson(const base::Json& j);

// The vendor word of a CPU model text: "intel", "amd", "apple" or "generic",
// tested in that order on the lower-cased text.
std::string CPUVendor(std::string_view model);

// The GPU devices in the output of
// `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`.
std::vector<Device> ParseGPUQuery(std::string_view output);

}  // namespace kelto::hardware
