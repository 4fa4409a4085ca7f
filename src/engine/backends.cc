/*
 * Builds the backend lists, shuts down the backends that own child processes, probes backends for
 * reports, and picks a backend and device class for a model. SelectForModel does the picking: it
 * probes each backend lazily and caches the result, tries the preferred classes, then each
 * backend's own device order, then a backend that addresses models by name. When none of these
 * fits, it builds an error saying why each backend cannot serve. ChooseDevice wraps it and tries a
 * report holding only the CPU first, so hardware detection runs only when that fails.
 */
#include "engine/backends.h"

#include <fmt/format.h>

#include <optional>

#include "base/strings.h"
#include "engine/llamacpp.h"
#include "engine/llamaserver.h"
#include "engine/ollama.h"

namespace kelto::engine {

void ShutdownAll(const Backends& backends) {
  for (const auto& b : backends) {
    // Only backends that are also Shutdowners are shut down; the others are skipped.
    if (auto* s = dynamic_cast<Shutdowner*>(b.get())) s->Shutdown();
  }
}

Backends All() {
  return {std::make_shared<LlamaCPP>(), std::make_shared<Ollama>(),
          std::make_shared<ONNXRuntime>()};
}

Backends ToolCapable() { return {std::make_shared<LlamaServer>(), std::make_shared<Ollama>()}; }

Backends Conversational() { return {std::make_shared<LlamaServer>(), std::make_shared<Ollama>()}; }

namespace {

// Probes each backend in turn until `visit` says to stop.
void ProbeEach(const std::function<bool(Capability)>& visit) {
  // Each backend is built only after the previous visit asked to continue, so stopping leaves the
  // later ones unbuilt and unprobed.
  LlamaCPP cli;
  if (!visit(cli.Probe())) return;
  LlamaServer server;
  if (!visit(server.Probe())) return;
  Ollama ollama;
  if (!visit(ollama.Probe())) return;
  ONNXRuntime onnx;
  (void)visit(onnx.Probe());
}

}  // namespace

std::vector<Capability> ProbeAll() {
  std::vector<Capability> out;
  ProbeEach([&](Capability c) {
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

std::optional<Capability> ProbeFirst(const std::function<bool(const Capability&)>& wanted) {
  std::optional<Capability> found;
  ProbeEach([&](Capability c) {
    if (!wanted(c)) return true;
    found = std::move(c);
    return false;
  });
  return found;
}

namespace {

bool ListsClass(const Capability& c, std::string_view cls) {
  for (const auto& d : c.devices) {
    if (d == cls) return true;
  }
  return false;
}

}  // namespace

base::Result<Selection> SelectForModel(const Backends& backends, const hardware::Report& report,
                                       const std::vector<std::string>& preference,
                                       std::string_view model_ref) {
  // Each backend is probed once, in list order, and only when the choice
  // gets to it: the passes below look at the backends in list order, so a
  // backend found earlier spares the later ones their probes (the HTTP
  // client an Ollama probe loads, for one).
  std::vector<std::optional<Capability>> caps(backends.size());
  // Caches each probe, so all the passes below together cost at most one probe per backend.
  auto cap = [&](size_t i) -> const Capability& {
    if (!caps[i]) caps[i] = backends[i]->ProbeToSelect(report);
    return *caps[i];
  };
  // Usable means the backend is available and takes a weights file path; backends that address
  // models by name are left to the fallback.
  auto usable = [&](size_t i) { return cap(i).available && cap(i).accepts_model_path; };

  // Preference pass, then each usable backend's own device order.
  for (const auto& cls : preference) {
    // A preferred class the host lacks is skipped: with preference gpu, cpu on a CPU-only host,
    // the first usable backend that lists cpu wins.
    if (!report.Has(cls)) continue;
    for (size_t i = 0; i < backends.size(); ++i) {
      if (usable(i) && ListsClass(cap(i), cls)) return Selection{backends[i], cls};
    }
  }
  // List order beats device order here: the first usable backend's first device class that the
  // host has is taken.
  for (size_t i = 0; i < backends.size(); ++i) {
    if (!usable(i)) continue;
    for (const auto& cls : cap(i).devices) {
      if (report.Has(cls)) return Selection{backends[i], cls};
    }
  }

  // Neither pass answered: every backend has been probed by now.
  std::vector<size_t> usable_list, by_name;
  for (size_t i = 0; i < backends.size(); ++i) {
    if (usable(i)) {
      usable_list.push_back(i);
      continue;
    }
    std::string prefix = backends[i]->Name() + ":";
    // Only available, non-usable backends whose name plus ":" prefixes a longer model_ref, as in
    // ollama:<name>, qualify; the device is left as auto.
    if (cap(i).available && model_ref.size() > prefix.size() && model_ref.starts_with(prefix)) {
      by_name.push_back(i);
    }
  }
  if (!by_name.empty()) return Selection{backends[by_name.front()], "auto"};
  if (!usable_list.empty()) {
    std::vector<std::string> lines;
    for (size_t i : usable_list) {
      lines.push_back(fmt::format("{}: {}", backends[i]->Name(), base::Join(cap(i).devices, ", ")));
    }
    return base::Errorf("no backend can drive a device this host has (preference was {}):\n  {}",
                        base::Join(preference, ", "), base::Join(lines, "\n  "));
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < backends.size(); ++i) {
    if (cap(i).available) {
      lines.push_back(fmt::format(
          "{}: addresses models by name, not by path, so it cannot execute this unit's weights",
          backends[i]->Name()));
    } else {
      lines.push_back(fmt::format("{}: {}", backends[i]->Name(), cap(i).detail));
    }
  }
  return base::Errorf("no execution backend available:\n  {}", base::Join(lines, "\n  "));
}

base::Result<Selection> SelectFrom(const Backends& backends, const hardware::Report& report,
                                   const std::vector<std::string>& preference) {
  return SelectForModel(backends, report, preference, "");
}

base::Result<Selection> ChooseDevice(const Backends& backends,
                                     const std::vector<std::string>& preference,
                                     std::string_view model_ref) {
  // The CPU-only result is kept only when it lands on cpu; a name-addressed pick with device auto
  // falls through to full detection.
  if (!preference.empty() && preference.front() == "cpu") {
    hardware::Report cpu_only;
    cpu_only.devices.push_back(hardware::CpuDevice());
    auto on_cpu = SelectForModel(backends, cpu_only, preference, model_ref);
    if (on_cpu && on_cpu->device == "cpu") return on_cpu;
  }
  return SelectForModel(backends, hardware::DetectDevices(), preference, model_ref);
}

}  // namespace kelto::engine
