#pragma once

// The app the Hub benches install and stage: a chat unit pinned to a model
// that is never fetched.

#include <string>
#include <string_view>

#include "hub/catalog.h"

namespace kelto::benchlib {

inline const hub::Model kHubModel{
    .name = "Bench model",
    .source = "hf:bench/model@" + std::string(40, 'c') + "/model.gguf",
    .digest = "sha256:" + std::string(64, 'b'),
    .bytes = 1 << 30,
    .license = "MIT"};

// The kelto.yaml of the bench unit `name` 1.0.0, pinned to kHubModel.
inline std::string HubUnitManifest(std::string_view name) {
  return "apiVersion: keltovan-spec/v1\nname: " + std::string(name) +
         "\nversion: 1.0.0\nmodels:\n  - source: " + kHubModel.source +
         "\n    sha256: " + kHubModel.digest.substr(7) +
         "\nentrypoint:\n  type: chat\n  system_prompt: Be brief.\n";
}

}  // namespace kelto::benchlib
