/*
 * Turns a `--model` argument into a manifest model source and fills a fixed YAML template with a
 * unit name and that source. The two functions do not call each other; a caller passes the first's
 * result to the second.
 */
#include "unit/scaffold.h"

#include <fmt/format.h>

namespace kelto::unit {

std::string ScaffoldModelSource(std::string_view model) {
  // Any matching prefix returns the argument unchanged, so "./x.gguf" is kept through ".".
  for (std::string_view prefix : {"ollama:", "hf:", "http://", "https://", ".", "/"})
    if (model.starts_with(prefix)) return std::string(model);
  // A backslash marks a Windows path, and ".gguf" marks a local file named without "./":
  // "model.gguf" stays as given.
  if (model.find('\\') != std::string_view::npos || model.ends_with(".gguf"))
    return std::string(model);
  return "ollama:" + std::string(model);
}

std::string ScaffoldManifest(std::string_view name, std::string_view source) {
  // The template holds no other braces, so fmt fills exactly two fields, name first and source
  // second.
  return fmt::format(
      "apiVersion: keltovan-spec/v1\n"
      "name: {}\n"
      "version: 0.1.0\n"
      "description: A KeltoVan unit\n"
      "license: MIT\n"
      "\n"
      "models:\n"
      "  - id: main\n"
      "    # Reuses a model already pulled by Ollama \u2014 no second download.\n"
      "    # Other sources: hf:<org>/<repo>/<file>.gguf, https://\u2026, ./local.gguf\n"
      "    source: {}\n"
      "    context: 4096\n"
      "\n"
      "entrypoint:\n"
      "  type: chat\n"
      "  system_prompt: |\n"
      "    You are a helpful assistant.\n"
      "\n"
      "hardware:\n"
      "  # Try the NPU first, then GPU, then CPU.\n"
      "  prefer: [npu, gpu, cpu]\n",
      name, source);
}

}  // namespace kelto::unit
