#pragma once

// Where an MCP server comes from: the source text of a manifest entry
// parsed into a record, whether it names an immutable version, where its
// installed copy lives under the home directory's mcp/ folder, and the
// fetch with git or npm.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"
#include "store/store.h"

namespace kelto::mcp {

enum class Force { kNo, kYes };

// A parsed source. Kinds: "github", "file", "npm", "exec", "oci".
struct Source {
  std::string kind;
  std::string raw;      // the source text exactly as written
  std::string org;      // github
  std::string repo;     // github
  std::string ref;      // github: branch, tag or commit id; "main" when none is named
  std::string subpath;  // github: the path after the ref (kept, not used)
  std::string path;     // file: the absolute folder; exec: the command line, trimmed
  std::string package;  // npm: [@scope/]name[@version]

  // Whether the source names an immutable version: a github commit id (40
  // hex digits), an npm package with an exact version (MAJOR.MINOR.PATCH,
  // optionally with pre-release and build parts), an OCI reference with
  // "@sha256:"; file and exec sources always.
  bool Pinned() const;

  // The installed copy: mcp/github/<org>/<repo>/<ref made safe>-<16 hex>,
  // mcp/npm/<package made safe>-<16 hex>, mcp/<kind>/<16 hex> for exec and
  // oci, where the hex digits are the first 8 bytes of the SHA-256 of the
  // source text: two texts never share a folder, whatever their readable
  // part; a file source's own folder.
  base::Result<std::string> InstallDir(const store::Store& st) const;

  // Whether the server is present: exec always; file when its folder
  // exists; every other kind when its install folder is a folder.
  bool Installed(const store::Store& st) const;

  // Fetches the server (npm or git run with our environment and working
  // folder, killed when `ctx` ends). An installed source is left alone
  // unless `force`, which removes it first. The fetch goes to a hidden
  // sibling folder that is renamed into place only when it succeeded, so
  // a failed fetch leaves nothing behind. Progress goes to `log` (may be
  // null).
  //
  // An npm or github install records the source text and the digest of
  // what it fetched in the install folder (kInstallRecord), checked by
  // Verify before each start.
  base::Status Install(const base::Context& ctx, const store::Store& st, Force force,
                       const LogFn& log) const;

  // Whether the installed copy of an npm or github source is this source's
  // and still what its install fetched: the source text its record names,
  // then its files, links and execute bits against the digest recorded.
  // Other kinds have nothing to check. Fails with "the installed copy at
  // <folder> was fetched for \"<other source>\", not for \"<source>\"",
  // "the installed copy at <folder> has changed since it was installed",
  // "the installed copy at <folder> has no record of what was installed"
  // (an install made before records named their source), or the error of
  // reading it.
  base::Status Verify(const store::Store& st) const;

  // Whether the install folder is shared by every unit that names the
  // source (npm and github), and so is checked by Verify.
  bool SharedInstall() const { return kind == "npm" || kind == "github"; }

  // Whether a server is given its folder for reading only, with a private
  // writable folder of its own as HOME and TMPDIR: a shared install, and a
  // file source's folder, which is no unit's own. An exec server's folder
  // is its unit's.
  bool ReadOnlyFolder() const { return SharedInstall() || kind == "file"; }
};

// The file in an npm or github install folder that records what was
// installed there: a JSON object with "source" (the source text) and
// "digest" (of the rest of the folder), written by Install.
inline constexpr char kInstallRecord[] = ".kelto-install.json";

// Parses a source text. Errors name the text, e.g. "npm source needs a
// package name, got \"npm:\"".
base::Result<Source> ParseSource(std::string_view text);

// Letters, digits, "-", "." and "_" stay; every other character (an
// invalid UTF-8 byte counts as one) becomes "-".
std::string SanitizeName(std::string_view text);

// Whether a path inside a GitHub repository is acceptable: empty, or
// relative without ".." pieces, backslashes or NUL bytes.
bool ValidSubpath(std::string_view path);

// Folders directly inside the mcp/ folder's kind folders, as "kind/name",
// in name order. A missing folder gives an empty list; hidden names (a
// fetch in progress) and files are passed over.
base::Result<std::vector<std::string>> CollectCached(const std::string& mcp_dir);

}  // namespace kelto::mcp
