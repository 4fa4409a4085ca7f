#pragma once

// The offline completeness check: whether a stored unit carries everything
// it needs on a machine without network (weights, executables and, for a
// plain export, its inference runtime) for one of the targets its manifest
// declares under installation.targets. The unit's source is unpacked into a
// temporary folder "kelto-offline-check-*" of the system temporary folder,
// removed on every way out; nothing else is written and the store is not
// changed. Every problem found is collected, in the order the rules find
// them, into one error:
//
//   offline package is incomplete for linux/amd64/cpu:
//     - model weights are linked, not sealed (rebuild with --seal)
//     - MCP server web (npm:x) is externally resolved; ...

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "unit/oci.h"

namespace kelto::unit {

// Who asks, which decides the rules applied.
enum class OfflineMode {
  kExport = 0,  // export --offline: a portable file for an air-gapped host
  kBundle = 1,  // a deployment bundle, which brings its own runtime
  kFleet = 2,   // a fleet release, checked for linux/amd64/cpu
};

// True when the manifest has at least one model entry and every entry has
// no candidates, an "ollama:" source and a sha256 pin: a bundle can then
// record the pinned Ollama models instead of carrying weights.
bool LinksOllamaOnly(const manifest::Manifest& m);

// Extracts a unit's source layers into the folder it is given.
using UnpackSourceFn = std::function<base::Status(const std::string& dir)>;

// The check itself, on a unit already resolved: `m` is the unit manifest
// from its config, `image` its image manifest, `unpack` writes its source
// files. `target` is "os/arch" or "os/arch/device", or empty for the single
// declared target. Fails with:
//   "offline export target %q matches multiple declarations; choose a full
//    os/arch/device target"
//   "offline export target %q is not declared in installation.targets"
//   the error of creating the temporary folder or of `unpack`, unchanged;
//   "offline package is incomplete for os/arch[/device]:\n  - ..." with
//   every problem found.
base::Status CheckOffline(const base::Context& ctx, const manifest::Manifest& m,
                          const ImageManifest& image, const UnpackSourceFn& unpack,
                          std::string_view target, OfflineMode mode);

// The check of the unit `ref` (a tag or manifest digest of the unit store
// of `store`) for `export --offline --target <target>`. Errors of resolving
// the reference come back unchanged.
base::Status ValidateOffline(const base::Context& ctx, const store::Store& store,
                             std::string_view ref, std::string_view target);
// The same for a deployment bundle of `target` ("os/arch").
base::Status ValidateOfflineAgent(const base::Context& ctx, const store::Store& store,
                                  std::string_view ref, std::string_view target);
// The same for a fleet release (target "linux/amd64/cpu"), with `store`
// rooted at the release's own folder.
base::Status ValidateFleetAgent(const base::Context& ctx, const store::Store& store,
                                std::string_view ref);

}  // namespace kelto::unit
