#pragma once

// The documents a unit ships: the files and folders its manifest lists under
// documents.sources, read from inside the unit directory only. The build and
// the offline check of units read them here, without the document model.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelto::unitdocs {

// One shipped document held in memory.
struct SourceFile {
  std::string path;  // relative to the unit directory, cleaned, "/"-separated
  std::string data;  // the whole file
};

// A unit ships at most this many documents, each no larger than the largest
// PDF a collection takes (whatever its format): 50 MiB.
inline constexpr size_t kMaxSourceFiles = 100;
inline constexpr int64_t kMaxSourceBytes = 52'428'800;

// Reads the documents that `entries` (paths of files or folders relative to
// `unit_dir`, with either separator) list: listed files, and the files found
// in listed folders (hidden entries skipped). Only .pdf, .md, .markdown and
// .txt files may be listed. Every lookup, listing and read stays inside
// `unit_dir`: a path that climbs out or passes through a symbolic link is
// refused, and a link is never followed. Gives the files sorted by path, or
// the first problem ("documents: ..."); never a partial list. A failure to
// open `unit_dir` is passed on unchanged.
base::Result<std::vector<SourceFile>> ReadSources(const std::string& unit_dir,
                                                  const std::vector<std::string>& entries);

}  // namespace kelto::unitdocs
