/*
 * Builds the host Report from the platform layer, /proc/cpuinfo, /sys/class/accel and an
 * nvidia-smi query. Detect first fills the OS, architecture and core count. DetectCPU then sets
 * the model, features and memory, and the devices are appended as NPUs, then GPUs, then the CPU
 * device last; Best's fallback to the last entry depends on that order. DetectDevices skips the
 * CPU and memory reads and appends an unnamed CPU device. A file that cannot be read or a tool
 * that fails only leaves fields empty. String, ToJson and ReportFromJson render or decode that
 * same Report.
 */
#include "hardware/hardware.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/cpus.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"

namespace kelto::hardware {

namespace {

constexpr int64_t kMiB = 1048576;
// /proc and /sys files are small; /proc/cpuinfo grows with the cores.
constexpr uint64_t kMaxSystemFileBytes = 16 << 20;

// The feature names worth reporting for inference, as /proc/cpuinfo spells
// them, and the short name we show.
struct FeatureName {
  const char* kernel;
  const char* shown;
};
constexpr FeatureName kFeatures[] = {
    // x86-64
    {"sse4_2", "sse4.2"},
    {"avx", "avx"},
    {"avx2", "avx2"},
    {"fma", "fma"},
    {"f16c", "f16c"},
    {"avx512f", "avx512f"},
    {"avx512bw", "avx512bw"},
    {"avx512vl", "avx512vl"},
    {"avx512_vnni", "avx512vnni"},
    {"avx512_bf16", "avx512bf16"},
    {"avx_vnni", "avxvnni"},
    {"amx_tile", "amx"},
    // arm64
    {"asimd", "neon"},
    {"asimdhp", "fp16"},
    {"asimddp", "dotprod"},
    {"i8mm", "i8mm"},
    {"sve", "sve"},
    {"sve2", "sve2"},
};

// The value of a "key : value" line of /proc/cpuinfo, or nothing.
std::optional<std::string> CPUInfoValue(const std::string& line, std::string_view key) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The key is compared after trimming both sides, so "model name\t: Intel Xeon" gives key "model
  // name" and value "Intel Xeon". A line whose text before its first colon is not exactly the key
  // gives nothing.
  if (base::TrimSpace(std::string_view(line).substr(0, colon)) != key) return std::nullopt;
  return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
}

void DetectCPU(Report& r) {
  r.cpu_model = r.arch;
  auto info = base::ReadRegularFile("/proc/cpuinfo", kMaxSystemFileBytes);
  if (info) {
    std::string model;
    std::string flags;
    for (const auto& line : base::Split(*info, "\n")) {
      // Once a model is set, the break stops every later line from changing it. On x86, where
      // "model name" repeats for each core, the first core's value is kept.
      for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
        if (!model.empty()) break;
        if (auto v = CPUInfoValue(line, key); v && !v->empty()) model = *v;
      }
      // Only the first non-empty flags or Features line is used, so the features are those of the
      // first processor listed.
      if (flags.empty()) {
        for (const char* key : {"flags", "Features"}) {
          if (auto v = CPUInfoValue(line, key); v && !v->empty()) flags = *v;
        }
      }
    }
    if (!model.empty()) r.cpu_model = model;
    // Features are matched as whole words and reported in kFeatures order, not cpuinfo order. For
    // example, "avx2" in the flags does not also match "avx".
    auto have = base::Fields(flags);
    for (const auto& f : kFeatures) {
      if (std::find(have.begin(), have.end(), f.kernel) != have.end()) {
        r.cpu_features.emplace_back(f.shown);
      }
    }
  }
  // Runs even when cpuinfo could not be read. Bytes are divided into whole MiB and truncated, e.g.
  // 8,589,934,592 bytes gives 8192.
  r.total_ram_mb = static_cast<int64_t>(platform::TotalMemory() / kMiB);
}

// NPUs appear as compute accelerators under /sys/class/accel; the driver
// named in each one's uevent tells what it is.
void DetectNPU(Report& r) {
  auto names = base::ReadDirNames("/sys/class/accel");
  if (!names) return;
  for (const auto& name : *names) {
    auto uevent = base::ReadRegularFile(base::JoinPath("/sys/class/accel", name, "device/uevent"),
                                        kMaxSystemFileBytes);
    if (!uevent) continue;
    std::string driver;
    for (const auto& line : base::Split(*uevent, "\n")) {
      // substr(7) drops the seven characters of "DRIVER=". If several DRIVER lines appear, the
      // last one wins.
      if (line.starts_with("DRIVER=")) driver = line.substr(7);
    }
    // Accelerators with any other driver, or with no readable uevent, are skipped. Memory 0 keeps
    // memory_mb out of the JSON.
    if (driver == "intel_vpu") {
      r.devices.push_back({"npu", "intel", "Intel NPU", 0, driver, "onnxruntime/openvino"});
    } else if (driver == "amdxdna") {
      r.devices.push_back({"npu", "amd", "AMD NPU", 0, driver, "onnxruntime/vitisai"});
    }
  }
}

void DetectGPU(Report& r, const DetectOptions& options) {
  // Most hosts have no NVIDIA tools: nothing to start and no time limit to
  // keep, which would start the process's timer thread.
  auto program = platform::LookPath(options.nvidia_smi);
  if (!program) return;
  platform::SpawnOptions spawn;
  // With noheader and nounits each line reads like "NVIDIA RTX 4090, 24564", which is what
  // ParseGPUQuery expects.
  spawn.argv = {*program, "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  spawn.out = platform::Stdio::kPipe;
  spawn.err = platform::Stdio::kNull;
  auto ctx = base::Context::Background()->WithTimeout(options.gpu_query_timeout);
  base::StringSink out;
  auto ran = platform::Run(*ctx, spawn, {.out = &out});
  // A failed start, a timeout or a non-zero exit adds no GPU entries at all, even if some output
  // was produced.
  if (!ran || !ran->Success()) return;
  auto gpus = ParseGPUQuery(out.data());
  r.devices.insert(r.devices.end(), gpus.begin(), gpus.end());
}

// MiB to GiB with one decimal: 24564 gives "24.0", 15872 gives "15.5".
std::string GiB(int64_t mib) { return fmt::format("{:.1f}", static_cast<double>(mib) / 1024); }

}  // namespace

std::vector<Device> ParseGPUQuery(std::string_view output) {
  std::vector<Device> out;
  std::string_view text = base::TrimSpace(output);
  if (text.empty()) return out;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view l = line;
    std::string_view name = l;
    int64_t memory = 0;
    // The memory is what follows the first comma. Text that is not a number gives 0, and a line
    // without a comma becomes a name with memory 0.
    if (auto comma = l.find(','); comma != std::string_view::npos) {
      name = l.substr(0, comma);
      memory = base::ParseInt(base::TrimSpace(l.substr(comma + 1))).value_or(0);
    }
    name = base::TrimSpace(name);
    // Blank lines and lines with an empty name are skipped rather than producing nameless devices.
    if (name.empty()) continue;
    out.push_back({"gpu", "nvidia", std::string(name), memory, "nvidia", "llama.cpp/cuda"});
  }
  return out;
}

std::string CPUVendor(std::string_view model) {
  // Lower-cased so that "AMD Ryzen" or "Intel(R)" match. A text containing both "intel" and "amd"
  // is reported as intel.
  std::string m = base::ToLower(model);
  if (base::Contains(m, "intel")) return "intel";
  if (base::Contains(m, "amd")) return "amd";
  if (base::Contains(m, "apple")) return "apple";
  return "generic";
}

Report Detect() { return Detect(DetectOptions{}); }

Report Detect(const DetectOptions& options) {
  Report r;
  r.os = platform::HostOS();
  // The architecture must be set before DetectCPU, which uses it as the model when cpuinfo names
  // none.
  r.arch = platform::HostArch();
  r.cpu_cores = platform::AffinityCPUs();
  DetectCPU(r);
  DetectNPU(r);
  DetectGPU(r, options);
  // Appended last, after NPUs and GPUs, so Best's fallback picks the CPU device.
  r.devices.push_back(CpuDevice(r.cpu_model));
  return r;
}

Device CpuDevice(const std::string& model) {
  return {"cpu", CPUVendor(model), model, 0, "", "llama.cpp/cpu"};
}

Report DetectDevices(const DetectOptions& options) {
  Report r;
  DetectNPU(r);
  DetectGPU(r, options);
  // DetectCPU is not run here, so the CPU device has an empty name, the vendor "generic", and the
  // os, arch, cores and memory fields stay empty.
  r.devices.push_back(CpuDevice());
  return r;
}

// The classes are a preference order. For {"npu", "gpu"} on a host with a GPU and a CPU, the first
// GPU is returned. Within a class, the earliest device in report order wins.
Device Report::Best(const std::vector<std::string>& classes) const {
  for (const auto& c : classes) {
    for (const auto& d : devices) {
      if (d.device_class == c) return d;
    }
  }
  // With no match, the last device is returned; with no devices at all, an empty Device.
  return devices.empty() ? Device{} : devices.back();
}

bool Report::Has(std::string_view device_class) const {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const Device& d) { return d.device_class == device_class; });
}

std::string Report::String() const {
  std::string s = fmt::format("{}/{} \u00b7 {} ({} cores", os, arch, cpu_model, cpu_cores);
  if (!cpu_features.empty()) s += ", " + base::Join(cpu_features, "/");
  s += ") \u00b7 " + GiB(total_ram_mb) + " GB RAM\n";
  for (const auto& d : devices) {
    s += fmt::format("  [{}] {} {}", base::ToUpper(d.device_class), d.vendor, d.name);
    // Devices with no known memory (0) show no size.
    if (d.memory_mb > 0) s += " (" + GiB(d.memory_mb) + " GB)";
    if (!d.backend.empty()) s += " \u2192 " + d.backend;
    s += "\n";
  }
  return s;
}

base::Json ToJson(const Device& d) { return base::EncodeJson(d); }
base::Json ToJson(const Report& r) { return base::EncodeJson(r); }

base::Result<Report> ReportFromJson(const base::Json& j) {
  Report r;
  KELTO_TRY_WRAP(base::DecodeJson(j, &r), "hardware report");
  return r;
}

}  // namespace kelto::hardware
