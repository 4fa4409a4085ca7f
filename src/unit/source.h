#pragma once

// The source layer: a unit directory as a gzip tar whose bytes depend only
// on the names, kinds, permission bits and contents of what it holds.
//
//   - entries depth first, each folder's entries in byte order of their
//     names, a folder's own entry before its contents; the unit folder
//     itself has no entry;
//   - names relative to the unit folder, "/"-separated, no "./" in front and
//     no "/" after a folder;
//   - the kind as the file system reports it without following links
//     (regular file, folder, symbolic link, named pipe, device), permission
//     and set-id/sticky bits as reported, times, owner ids and owner names
//     all zero or empty; a symbolic link is a link entry with an empty
//     target; only regular files have content;
//   - ustar headers, PAX where an entry does not fit them; two zero blocks
//     at the end and nothing after;
//   - gzip at the default level, with a header that names no file and
//     holds no time (see archive/gzip.h).
//
// Version control, virtual environments, package caches and portable unit
// files are left out (IsIgnored). Links are recorded, never followed, so
// the walk cannot leave the unit folder.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace kelto::unit {

// Whether the packer leaves `path` out: any of its components (separated
// by "/" or "\") is ".git", "venv", ".venv", ".DS_Store", ".keltovan",
// "__pycache__" or "node_modules", or ends in ".klv".
bool IsIgnored(std::string_view path);

// Writes the source layer of the folder `dir` to `out` (not closed) as it
// walks: nothing is held whole, whatever the size of the files. Fails with
// the file system's error naming the path, for a socket ("<path>: a socket
// cannot be packed"), for a regular file that shrinks while it is read
// ("<path>: file changed size while it was packed"), or with the context's
// error once `ctx` is done.
base::Status WriteSourceLayer(const base::Context& ctx, const std::string& dir, base::Sink& out);

}  // namespace kelto::unit
