#pragma once

// The portable .klv file: an uncompressed tar of an OCI image layout that
// holds exactly one artifact and its blobs, listed in index.json with the
// tag it had where it was exported from.
//
//   blobs, blobs/sha256, blobs/sha256/<hex>..., index.json, ingest, oci-layout
//
// Entries in walk order (see unit/tree.h); headers keep the type,
// permission bits, size, modification time and owners the system reports,
// so two exports of one artifact hold the same artifact, not the same bytes.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "store/store.h"

namespace kelto::unit {

// Writes the portable file of `ref` (a tag or manifest digest of the home's
// unit store, of any artifact type) to `path`, tagged `tag` inside (`ref`
// when `tag` is empty); gives the number of bytes written. `path` is
// written as base::OutputFile writes a user's output: a plain file beside
// `path` under a temporary name and renamed into place when whole, so a
// failed export leaves no partial file and an earlier file at `path`
// unchanged; a symbolic link through to its target; a device or pipe in
// place. Errors of the store, the copy and the file system come back
// unchanged.
base::Result<uint64_t> ExportFile(const base::Context& ctx, const store::Store& store,
                                  std::string_view ref, const std::string& path,
                                  std::string_view tag = {});

// Imports every tagged artifact of the portable file at `path` into the
// home's unit store, moving tags that exist there already; gives the tags in
// byte order (none for a file whose artifact carries no tag). Every tag is
// checked before anything is copied: "refusing to import %q: not a valid
// unit reference". Digests in the file are checked before they name a
// path; every blob is checked against its digest and size as it is stored.
// The file is unpacked into a folder of the store's ingest/ (see
// Layout::NewIngestFolder). Errors of reading, extraction (unit/extract.h)
// and the copy name the file: "<path>: unexpected EOF"; tags copied before
// a failing one stay imported.
base::Result<std::vector<std::string>> ImportFile(const base::Context& ctx,
                                                  const store::Store& store,
                                                  const std::string& path);

// Whether `tag` may be imported: 1 to 255 characters, the first a letter or
// digit, the others letters, digits or one of . _ / : @ + -.
bool ValidImportTag(std::string_view tag);

// A plain tar of the folder `dir` (see unit/tree.h), with times, owner ids
// and owner names as the system reports them; `out` is not closed. With
// FolderSlash::kYes folder entries are named with a final "/".
enum class FolderSlash { kNo, kYes };
base::Status TarDirTo(const base::Context& ctx, const std::string& dir, base::Sink& out,
                      FolderSlash slash = FolderSlash::kNo);

}  // namespace kelto::unit
