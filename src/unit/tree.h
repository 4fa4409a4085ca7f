#pragma once

// A folder tree written into a tar, walked without following links: depth
// first, each folder's entries in byte order of their names, a folder's own
// entry before its contents, names relative to the folder without "./" in
// front or "/" after a folder. The folder itself has no entry. Used for the
// source layer and for portable files.

#include <string>
#include <string_view>

#include "archive/tar.h"
#include "base/context.h"
#include "base/error.h"

namespace kelto::unit {

struct TreeOptions {
  // With true, headers carry the modification time, owner ids and owner
  // names as the system reports them; otherwise all are zero or empty.
  bool owners_and_times = false;
  // Entries whose name this answers true for are left out, and a folder so
  // named is not entered.
  bool (*skip)(std::string_view name) = nullptr;
  // With true, a folder's entry name ends in "/" (its contents' names do
  // not carry it twice).
  bool folder_slash = false;
};

// Writes one entry per file, folder, link, pipe and device below `dir` to
// `tar` (not closed): symbolic links with an empty target, regular files
// with their content, exactly the size they had when opened. Fails with the
// file system's error naming the path, for a socket ("<path>: a socket
// cannot be packed"), for a file that shrinks while it is read ("<path>:
// file changed size while it was packed"), or with the context's error.
base::Status WriteTree(const base::Context& ctx, const std::string& dir, archive::TarWriter& tar,
                       const TreeOptions& options);

}  // namespace kelto::unit
