#pragma once

// The starter manifest `kelto init` writes.

#include <string>
#include <string_view>

namespace kelto::unit {

// The model source for `--model`: kept as given when it already reads as a
// source (begins with "ollama:", "hf:", "http://", "https://", "." or "/",
// holds a backslash or ends in ".gguf"), else taken as an Ollama model name
// ("llama3.1:8b" gives "ollama:llama3.1:8b").
std::string ScaffoldModelSource(std::string_view model);

// The text of a starter kelto.yaml for a unit called `name` whose one model
// has the source `source`. Neither is checked here; a name the manifest
// rules refuse fails when the unit is built.
std::string ScaffoldManifest(std::string_view name, std::string_view source);

}  // namespace kelto::unit
