#pragma once

// The backend lists, their shutdown, and the choice of backend and device
// class for a unit on this host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/backend.h"
#include "hardware/hardware.h"

namespace kelto::engine {

// Calls Shutdown on every backend of the list that is a Shutdowner, in order.
void ShutdownAll(const Backends& backends);

// Shuts a list down when it goes out of scope.
class ShutdownGuard {
 public:
  explicit ShutdownGuard(Backends backends) : backends_(std::move(backends)) {}
  ~ShutdownGuard() { ShutdownAll(backends_); }
  ShutdownGuard(const ShutdownGuard&) = delete;
  ShutdownGuard& operator=(const ShutdownGuard&) = delete;

 private:
  Backends backends_;
};

// Backend lists; each call makes fresh values owned by the caller, who ends
// with ShutdownAll.
Backends All();             // llama.cpp, ollama, onnxruntime (plain units)
Backends ToolCapable();     // llama.cpp/server, ollama (units with tools)
Backends Conversational();  // llama.cpp/server, ollama (multi-turn sessions)

// Probes a new llama.cpp, llama.cpp/server, ollama and onnxruntime backend,
// in that order.
std::vector<Capability> ProbeAll();
// Probes the same backends in the same order, one at a time, and gives the
// first capability `wanted` takes, leaving the backends after it unprobed;
// none when no backend qualifies.
std::optional<Capability> ProbeFirst(const std::function<bool(const Capability&)>& wanted);

// A chosen backend and device class.
struct Selection {
  BackendPtr backend;
  std::string device;
};

// Picks the backend and device class for a model on this host: preferred
// classes first, then each usable backend's own device order; a backend that
// addresses models by name ("ollama:<name>") only when no backend taking a
// file path can run. Probes each backend at most once (ProbeToSelect), in
// list order and only as far as the choice needs. Fails with "no backend can
// drive a device this host has (preference was ...)" or "no execution backend
// available: ..." listing why.
base::Result<Selection> SelectForModel(const Backends& backends, const hardware::Report& report,
                                       const std::vector<std::string>& preference,
                                       std::string_view model_ref);
// SelectForModel with no model reference.
base::Result<Selection> SelectFrom(const Backends& backends, const hardware::Report& report,
                                   const std::vector<std::string>& preference);

// The backend and device class for a model among `backends` on this host:
// SelectForModel on the device classes the host has, except that with the
// CPU preferred first, which every host has, the host's other devices are
// looked for (a GPU query program run, a backend's devices listed) only
// when no backend runs on the CPU. Every choice of a device for a run,
// measured or evaluated model is made here.
base::Result<Selection> ChooseDevice(const Backends& backends,
                                     const std::vector<std::string>& preference,
                                     std::string_view model_ref);

}  // namespace kelto::engine
