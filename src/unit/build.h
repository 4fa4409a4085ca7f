#pragma once

// Packing a unit directory into an artifact of the home's unit store, and
// the store itself.
//
// The artifact is one OCI image manifest (artifact type
// "application/vnd.keltovan.unit.v1") naming a config blob (the unit's
// manifest as compact JSON), the source layer (see unit/source.h) and, when
// sealed, one model layer per model, or per candidate of a model that has
// candidates, holding the weights unchanged. Linked builds carry no weights:
// models stay named by source and are resolved where the unit runs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "unit/layout.h"

namespace kelto::unit {

// One progress line (no line break); an empty function drops them.
using LogFn = base::LogFn;

// What a build made.
struct Built {
  std::string ref;     // "name:version", the tag
  std::string digest;  // the image manifest's digest
  int64_t size = 0;    // the image manifest's size in bytes
  bool sealed = false;
  int layer_count = 0;  // the source layer plus one per model layer
};

struct BuildOptions {
  // Embed the weights of every model (every candidate) as layers.
  bool seal = false;
  // When not empty, a portable file written after the build (ExportFile).
  std::string output;
  LogFn log;
};

// Opens the home's unit store, units/ (see Layout::Open), and removes
// what writers that were killed left in its ingest/ (Layout::RemoveStaleIngest).
base::Result<Layout> OpenUnitStore(const store::Store& store);

// Builds the unit directory `dir` into the home's unit store and tags the
// artifact "name:version", moving an existing tag of that name. Errors:
// those of loading the manifest and reading its documents, unchanged;
// "documents: %s is in a folder the unit packer leaves out; move it";
// "open unit store: %w"; "seal model %q: %w" when a sealed model does not
// resolve; "pack manifest: %w"; "tag %s: %w"; and those of packing the
// source, storing blobs and exporting, unchanged. Nothing is rolled back:
// blobs already stored stay (they are shared by digest), and a failed export
// leaves the unit built and tagged.
base::Result<Built> Build(const base::Context& ctx, const store::Store& store,
                          const std::string& dir, const BuildOptions& options);

// The config blob: the manifest's JSON form, compact, no final line break.
std::string EncodeConfig(const manifest::Manifest& m);

}  // namespace kelto::unit
