// The doctor command: detected hardware beside what the installed model
// runtimes can actually drive.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "engine/backends.h"
#include "hardware/hardware.h"
#include "platform/landlock.h"
#include "platform/sandbox.h"

namespace kelto::cmd {

namespace {

// Device classes some available backend drives and the host has, best first.
std::vector<std::string> UsableClasses(const std::vector<engine::Capability>& caps,
                                       const hardware::Report& report) {
  // Classes are tried in the fixed order npu, gpu, cpu, which makes the result best first. A class
  // is added once, at the first available backend that lists it, and the break stops the scan
  // there. For example, a host with a gpu and a cpu, whose only available backend lists just
  // "cpu", gives {"cpu"}.
  std::vector<std::string> out;
  for (const char* cls : {"npu", "gpu", "cpu"}) {
    if (!report.Has(cls)) continue;
    for (const auto& c : caps) {
      if (!c.available) continue;
      bool lists = false;
      // A plain membership test: lists becomes true if any of the backend's device strings equals
      // the class name.
      for (const auto& d : c.devices) lists = lists || d == cls;
      if (lists) {
        out.push_back(cls);
        break;
      }
    }
  }
  return out;
}

std::string DoctorText(const hardware::Report& report, const std::vector<engine::Capability>& caps,
                       const std::string& sandboxing) {
  std::string out = fmt::format("Detected hardware\n{}\n", Indent(report.String()));
  out += "Backend capability\n";
  int width = 0;
  // width is the longest backend name, so every backend row below lines up. With no capabilities
  // it stays 0.
  for (const auto& c : caps) width = std::max(width, static_cast<int>(c.backend.size()));
  for (const auto& c : caps) {
    // The nested "{:<{}}" pads the backend name to width, and the status column is a fixed 12
    // characters. For example, width 9 gives "  llama-cli ready        ..." with the detail
    // starting at the same column on every row.
    out += fmt::format("  {:<{}} {:<12} {}\n", c.backend, width,
                       c.available ? "ready" : "unavailable", c.detail);
    if (!c.version.empty()) {
      // The version goes on its own line, under the detail column: an empty name is padded to
      // width and an empty status to 12.
      out += fmt::format("  {:<{}} {:<12} version {}\n", "", width, "", c.version);
    }
  }

  out += "\nTool calling\n";
  bool any_tools = false;
  // Unavailable backends are left out of this section entirely. So any_tools stays false both when
  // no backend is available and when none of the available ones supports tools.
  for (const auto& c : caps) {
    if (!c.available) continue;
    if (c.supports_tools) {
      any_tools = true;
      out += fmt::format("  {:<{}} {:<12} native tool calls\n", c.backend, width, "ready");
    } else {
      out += fmt::format("  {:<{}} {:<12} no tool-call support in this backend\n", c.backend, width,
                         "unsupported");
    }
  }
  if (!any_tools) {
    out += "  none \u2014 units that declare tools cannot run here.\n";
    out += "  Install llama-server (it ships beside llama-cli) or start Ollama.\n";
  }

  out += fmt::format("\nSandboxing:     {}\n", sandboxing);
  out += "Usable devices: ";
  std::vector<std::string> usable = UsableClasses(caps, report);
  // With no usable class the text ends here, and the per-device notes below are never written.
  if (usable.empty()) {
    out += "none \u2014 install llama.cpp to get started\n";
    return out;
  }
  std::vector<std::string> upper;
  for (const auto& u : usable) upper.push_back(base::ToUpper(u));
  out += base::Join(upper, ", ") + "\n";
  // Each detected device that is not a CPU and whose class is missing from usable gets a note
  // naming its own backend. For example, an NPU detected while usable is {gpu, cpu} gets the
  // onnxruntime line; a GPU with no usable gpu class gets the rebuild line.
  for (const auto& d : report.devices) {
    if (d.device_class == "cpu") continue;
    bool is_usable = false;
    for (const auto& u : usable) is_usable = is_usable || u == d.device_class;
    if (is_usable) continue;
    out += fmt::format("\nNote: {} {} was detected but no installed backend can drive it.\n",
                       d.vendor, d.name);
    if (d.device_class == "npu") {
      out += fmt::format(
          "      NPU execution needs onnxruntime with the {} provider \u2014 see docs/NPU.md\n",
          d.backend);
    } else {
      out +=
          fmt::format("      Rebuild llama.cpp with {} support, or check the driver.\n", d.backend);
    }
  }
  return out;
}

base::Status Doctor(Invocation& inv) {
  hardware::Report report = hardware::Detect();
  std::vector<engine::Capability> caps = engine::ProbeAll();
  // The JSON form holds only the raw capabilities and the hardware report. The tool-calling,
  // sandboxing and usable-device summaries exist only in the text, and ConfinementSummary is
  // called only on that path.
  if (inv.Json()) {
    base::Json doc = base::Json::object();
    base::Json backends = base::Json::array();
    for (const auto& c : caps) backends.push_back(engine::ToJson(c));
    doc["backends"] = std::move(backends);
    doc["hardware"] = hardware::ToJson(report);
    return inv.PrintJSON(doc);
  }
  return inv.Write(DoctorText(report, caps, platform::ConfinementSummary()));
}

}  // namespace

// Registers doctor as a leaf command with only the JSON flag.
extern const Command kDoctorCmd{
    .use = "doctor",
    .short_help = "Report detected hardware and which backends can actually use it",
    .long_help =
        "Doctor separates two things people conflate:\n\n"
        "  detected hardware \u2014 what the machine physically has\n"
        "  backend capability \u2014 what the installed runtimes can actually execute on\n\n"
        "A GPU that llama.cpp was not compiled for, or an NPU with no execution\n"
        "provider installed, shows up in the first list but not the second.",
    .flags = kJsonOnlyFlags,
    .run = Doctor,
};

}  // namespace kelto::cmd
