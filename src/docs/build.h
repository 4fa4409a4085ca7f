#pragma once

// A collection built whole from files held in memory: what evaluations and
// acceptance tests index their documents into.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "docs/collection.h"
#include "docs/snapshot.h"
#include "unitdocs/sources.h"

namespace kelto::docs {

using unitdocs::SourceFile;

// Parses `files` and imports them into a new collection `name` of `store`,
// in file order (files of equal content once). Fails with "documents:
// <path>: <cause>" for the first file that does not parse (its code stays
// reachable through CodeOf), or with the import's error, after deleting the
// new collection.
base::Result<Snapshot> BuildCollection(const Store& store, std::string_view name,
                                       const std::vector<SourceFile>& files);

}  // namespace kelto::docs
