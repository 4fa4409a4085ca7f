#pragma once

// Moving an artifact between layouts, and the portable .klv file: an
// uncompressed tar of a layout that holds exactly one artifact and its
// blobs, with the tag it had where it was exported from.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "store/store.h"
#include "unit/layout.h"

namespace kelto::unit {

// Copies the artifact `ref` names in `src` (its manifest, config and
// layers) into `dst` and tags it `dst_ref` there; when `dst_ref` is the
// manifest's own digest it is listed without a tag. Blobs `dst` holds are
// not copied again; every blob is checked against its digest and size as it
// is written, and before the manifest that names it. A manifest larger than
// 4 MiB is refused. Gives the manifest's descriptor.
base::Result<Descriptor> CopyArtifact(const base::Context& ctx, const Layout& src,
                                      std::string_view ref, Layout& dst, std::string_view dst_ref);

// Writes the portable file of `ref` (a tag or manifest digest of the home's
// unit store) to `path`. The file is written beside `path` under a
// temporary name and renamed into place when whole, so a failed export
// leaves no partial file and an earlier file at `path` unchanged.
base::Status ExportFile(const base::Context& ctx, const store::Store& store, std::string_view ref,
                        const std::string& path);

// A plain tar of the folder `dir` (see unit/tree.h), with times, owner ids
// and owner names as the system reports them; `out` is not closed.
base::Status TarDirTo(const base::Context& ctx, const std::string& dir, base::Sink& out);

}  // namespace kelto::unit
