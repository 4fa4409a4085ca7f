#pragma once

// The Ollama backend (models by name, over the daemon's HTTP API) and the
// ONNX Runtime probe.

#include <string>
#include <string_view>

#include "engine/backend.h"

namespace kelto::engine {

class Ollama : public Backend {
 public:
  // Needs a model reference "ollama:<name>".
  base::Result<Result> Generate(const base::Context& ctx, const Request& req) override;
  std::string Name() const override { return "ollama"; }
  // Asks the daemon for its version (2-second limit).
  Capability Probe() override;
  // The daemon's base address from OLLAMA_HOST, default
  // "http://127.0.0.1:11434".
  static std::string Host();
};

class ONNXRuntime : public Backend {
 public:
  // Always fails: generation through ONNX Runtime is not available.
  base::Result<Result> Generate(const base::Context& ctx, const Request& req) override;
  std::string Name() const override { return "onnxruntime"; }
  Capability Probe() override;
};

// The ONNX Runtime library's path, or "".
std::string FindONNXRuntime();

// The string value after `"key"`, by plain text search; "" when absent.
std::string ExtractJSONString(std::string_view text, std::string_view key);

}  // namespace kelto::engine
