#pragma once

// Helpers shared by the model-source files of this package; not for use
// outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::store {

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
};

// Looks a path up (following links). Fails with "stat <path>: <cause>".
base::Result<FileInfo> Lookup(const std::string& path);

// The blob of `digest` when a digest is given and its file exists.
std::optional<ResolvedModel> PresentBlob(const Store& store, std::string_view source,
                                         const std::optional<base::Digest>& digest);

// The pin when given, else the digest downloads.json records for `source`.
std::optional<base::Digest> CachedDigest(const Store& store, std::string_view source,
                                         const std::optional<base::Digest>& pin);

// Downloads `address` into the blob store for `source` (see ResolveContext):
// blob first, then one GET streamed piece by piece into a temporary file,
// hashed on the way, checked against `pin`, renamed into place and, without
// a pin, recorded.
base::Result<ResolvedModel> Download(const Store& store, const base::Context& ctx,
                                     std::string_view address, std::string_view pin,
                                     std::string_view source, const Progress& progress,
                                     const http::Headers& headers);

}  // namespace kelto::store
