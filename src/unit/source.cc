/*
 * Packs a unit folder into the gzip tar source layer. IsIgnored tests each component of a path
 * against a fixed set of names. WriteSourceLayer streams the tree through a TarWriter into a
 * GzipWriter, dropping owners and times and using the same name test as the skip filter.
 */
#include "unit/source.h"

#include <algorithm>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "unit/tree.h"

namespace kelto::unit {
namespace {

bool IgnoredName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      ".git", "venv", ".venv", ".DS_Store", ".keltovan", "__pycache__", "node_modules"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  return name.ends_with(".klv");
}

}  // namespace

bool IsIgnored(std::string_view path) {
  size_t start = 0;
  // Uses <= so an empty last component after a trailing separator is still tested; an empty path
  // tests one empty name, which matches nothing.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (IgnoredName(path.substr(start, end - start))) return true;
    // After the last component, end + 1 passes size and the loop ends.
    start = end + 1;
  }
  return false;
}

base::Status WriteSourceLayer(const base::Context& ctx, const std::string& dir, base::Sink& out) {
  archive::GzipWriter gz(out, archive::kDefaultCompression);
  archive::TarWriter tar(gz);
  // The skip filter is handed single entry names, so IgnoredName fits it directly.
  KELTO_TRY(WriteTree(ctx, dir, tar, {.owners_and_times = false, .skip = IgnoredName}));
  // The tar is closed before the gzip, so the tar's end blocks are compressed before the gzip
  // trailer is written.
  KELTO_TRY(tar.Close());
  return gz.Close();
}

}  // namespace kelto::unit
