#pragma once

// Workflows as OCI artifacts in the home's unit store (units/), beside the
// units they name:
//
//   manifest  image manifest 1.1, artifact type
//             "application/vnd.keltovan.workflow.v1", annotated with the
//             title (the name), version, description (always, maybe empty),
//             creation time, agent count, and authors and licenses when set
//   config    "application/vnd.keltovan.workflow.config.v1+json": the
//             loaded, defaulted workflow as compact JSON
//   layer     "application/vnd.keltovan.workflow.compose.v1+yaml": the
//             workflow file's bytes as they are on disk, titled
//             "kelto-compose.yaml" whatever the file is called
//
// The units a workflow names are not packed: they travel on their own and
// are resolved where the workflow runs. A built workflow is tagged with its
// name:version, and Resolve reads it back from its config.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"
#include "unit/layout.h"
#include "workflow/spec.h"

namespace kelto::workflow {

inline constexpr std::string_view kConfigMediaType =
    "application/vnd.keltovan.workflow.config.v1+json";
inline constexpr std::string_view kComposeMediaType =
    "application/vnd.keltovan.workflow.compose.v1+yaml";
inline constexpr std::string_view kAnnotationAgents = "spec-keltovan.workflow.agents";
// The largest manifest or config Resolve reads: a pulled artifact is input
// from elsewhere.
inline constexpr int64_t kMaxConfigBytes = 4 << 20;

// What a build stored.
struct Built {
  std::string ref;     // name:version, the tag
  std::string digest;  // the image manifest's digest
  int64_t size = 0;    // the image manifest's size in bytes
  int64_t agents = 0;
};

// Packs the workflow at `location` (a file, or a folder's
// kelto-compose.yaml) into the home's unit store and tags it name:version,
// moving the tag from an earlier build. Blobs already held are not written
// again, so a rebuild of an unchanged file stores only a new manifest.
// Errors: those of Load and of reading the file, unchanged; "open unit
// store: %w"; "pack manifest: %w"; "tag %s: %w"; the store's, unchanged.
// A file that does not parse or validate is never packed.
base::Result<Built> Build(const base::Context& ctx, const store::Store& store,
                          const std::string& location);

// The built workflow `ref` names (a tag or a manifest digest), validated and
// defaulted. Errors:
//   "workflow %q not found locally: %w"             unknown reference
//   "%s is not a workflow (artifact type %s) — `kelto run` handles units,
//    `kelto compose up` handles workflows"           any other artifact
//   "workflow config is larger than 4 MiB"
//   "decode workflow config: %w"                    a config that does not
//                                                   decode (unknown keys are
//                                                   ignored)
//   Validate's error                                a config that no longer
//                                                   validates
// and the store's read and decode errors unchanged. The YAML layer is not
// read.
base::Result<Spec> Resolve(const base::Context& ctx, const store::Store& store,
                           std::string_view ref);
// The same in a unit store already open.
base::Result<Spec> Resolve(const base::Context& ctx, const unit::Layout& layout,
                           std::string_view ref);

}  // namespace kelto::workflow
