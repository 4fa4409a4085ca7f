#pragma once

// Reading the home's unit store: what a reference names, its digest, its
// files unpacked for a run, and the store's tags. Every call opens the
// store afresh (see unit/layout.h) and passes its opening error on as it is.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "unit/layout.h"
#include "unit/oci.h"

namespace kelto::unit {

// A unit of the store.
struct Resolved {
  manifest::Manifest manifest;  // decoded from the config, as the build stored it
  ImageManifest image;          // the artifact's image manifest
  Descriptor descriptor;        // the image manifest's own descriptor
};

// Reads the unit `ref` names (a tag, or the digest of a listed manifest).
// The only gate on what is a unit. Errors:
//   "unit %q not found locally: %w"                 unknown reference
//   "%s is a workflow, not a unit — run it with `kelto compose up -f %s`"
//   "%s is not a KeltoVan unit (artifact type %s)"  any other artifact type
//                                                   (none at all is a unit)
//   "decode unit config: %w"                        a config that does not decode
// and the store's read and decode errors unchanged.
base::Result<Resolved> Resolve(const base::Context& ctx, const store::Store& store,
                               std::string_view ref);
// The same in a unit store already open, for callers that read many tags
// and so read the index only once.
base::Result<Resolved> Resolve(const base::Context& ctx, const Layout& layout,
                               std::string_view ref);

// The digest "sha256:<hex>" of the image manifest `ref` names, of any
// artifact type; the digest of any other blob of the store gives itself
// back. An unknown reference fails as Resolve does.
base::Result<std::string> Digest(const base::Context& ctx, const store::Store& store,
                                 std::string_view ref);

// Model id (a layer's model id annotation, "main" when it has none) to the
// weights file under the home's blobs/sha256.
using ModelMap = std::map<std::string, std::string>;

// Extracts the unit's source layers into `dir` (made when missing; the
// caller owns and removes it) and puts each model layer into the home's
// blob store: nothing is written when the blob is there already; otherwise
// it is hard-linked from the unit store where both share a file system and
// copied through a temporary ".unpack-*" file and a rename elsewhere. Gives
// the model map (empty for a linked unit). Errors: those of Resolve and of
// extraction (see unit/extract.h), unchanged.
base::Result<ModelMap> Unpack(const base::Context& ctx, const store::Store& store,
                              std::string_view ref, const std::string& dir);

// Extracts only the unit's source layers into `dir`.
base::Status UnpackSource(const base::Context& ctx, const store::Store& store, std::string_view ref,
                          const std::string& dir);

// Every tag of the store, workflows' included, in byte order.
base::Result<std::vector<std::string>> List(const base::Context& ctx, const store::Store& store);

}  // namespace kelto::unit
