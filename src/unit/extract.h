#pragma once

// Extraction of a unit's tar (or gzip tar) into a folder, confined to it:
// only regular files and folders are created; links, devices and pipes are
// skipped without a message; a name that would land outside the folder, or
// on the folder itself, stops the extraction with "refusing to extract %q
// outside destination" (what came before it stays). A name listed again
// replaces the file made before.

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace kelto::unit {

struct ExtractLimits {
  // The most bytes of regular files unpacked (and, for UntarGz, of tar
  // stream read); an archive that declares or holds more stops with
  // "<what>: archive expands beyond N bytes" before anything past the limit
  // is written.
  int64_t max_bytes = INT64_MAX;
  // Names the archive in that message.
  std::string what = "archive";
  // When set, receives the digest ("sha256:<hex>") of every regular file
  // written, by its path, hashed from the bytes as they were written.
  std::map<std::string, std::string>* digests = nullptr;
};

// Extracts the tar `in` into `dir` (made with its parents, 0755). Regular
// files get the low nine bits of their mode. Errors of the stream and the
// tar reader come back unchanged.
base::Status Untar(const base::Context& ctx, base::Source& in, const std::string& dir,
                   const ExtractLimits& limits = {});

// Gunzips `in`, then Untar. The limit counts decompressed bytes.
base::Status UntarGz(const base::Context& ctx, base::Source& in, const std::string& dir,
                     const ExtractLimits& limits = {});

}  // namespace kelto::unit
