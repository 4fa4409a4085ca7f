#pragma once

// The prebuilt llama.cpp releases the program knows by a built-in table,
// one pinned archive per operating system and architecture: finding the
// host's row, asking for an archive's size, and installing a row (download
// with a size cap, digest check, bounded and path-safe extraction, and a
// current.json that makes the engines use the unpacked executables).
//
// The table's download addresses and SHA-256 pins are build settings
// (KELTO_LLAMA_<OS>_<ARCH>_URL and _SHA256); a row whose pin is empty is
// never downloaded. Nothing here prints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::runtimeinstall {

// One pinned release archive.
struct Release {
  std::string name;     // engine name, "llama.cpp"
  std::string version;  // the release tag
  std::string os;       // "linux", "darwin"
  std::string arch;     // "amd64", "arm64"
  std::string url;      // download address of the archive
  std::string sha256;   // 64 lower-case hex digits, "sha256:" optional; empty: unpinned
  int64_t size = 0;     // archive size in bytes; 0 when not known in advance
  std::vector<std::string> devices;  // device classes the build serves
  std::string description;

  // The archive's size as the download site announces it to a HEAD request
  // (redirects followed from https to https): -1 when it announces none,
  // 0 when the request fails or the final status is not 2xx or 3xx.
  int64_t InspectSize(const base::Context& ctx) const;
};

// The built-in table, in the order it is searched. No row is for Windows.
const std::vector<Release>& PinnedReleases();

// The first row built for `os` and `arch`, or nothing.
std::optional<Release> Recommended(std::string_view os, std::string_view arch);
// Recommended for this program's own operating system and architecture.
std::optional<Release> HostRecommendation();

// <root>/runtimes/llama.cpp/current.json, the file the engines read.
std::string CurrentPath(const std::string& root);

// Downloads `release` (refused before any request when it has no pin),
// checks the archive's size (at most 4 GiB) and digest, unpacks it into
// <home>/runtimes/<name>/<version>/ and writes current.json naming its
// llama-cli and, when present, llama-server. `progress` (optional) gets
// the bytes downloaded and the announced total (-1 when none) after each
// piece. The archive goes through a temporary "kelto-runtime-*.tar.gz"
// removed on every way out. Network, status, size and digest failures
// leave the home directory untouched; a failure while unpacking leaves
// what was unpacked, and current.json is written last, so an earlier one
// stays in force until an install completes. Does not compare the
// release's os and arch with the host.
base::Status Install(const base::Context& ctx, const store::Store& home,
                     const store::Progress& progress, Release release);

// Unpacks a gzip tar into `dest`: regular files (type '0' only), folders and
// symbolic links that stay inside; at most 20000 entries and 8 GiB of
// content. An earlier file, or link, at a link's path is replaced.
base::Status ExtractTGZ(const base::Context& ctx, const std::string& archive,
                        const std::string& dest);

// The first entry below `dir`, in lexical order of a depth-first walk,
// that is not a folder and is named exactly `name`; "%s was not present in
// the runtime archive" when there is none.
base::Result<std::string> FindBinary(const std::string& dir, std::string_view name);

}  // namespace kelto::runtimeinstall
