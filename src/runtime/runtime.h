#pragma once

// Runtime packages: self-describing, content-verified builds of an inference
// engine (its server executable, an optional one-shot executable and their
// shared libraries) imported from a gzip tar into the home directory, listed,
// verified file by file and activated for ordinary runs.
//
// Layout under the home directory's runtimes/ folder:
//   <engine>/<version>/<os>/<arch>/<hex>/   one installed package, runtime.json on top
//   <engine>/current.json                   the active build of an engine
//   .import-XXXXXX/                         an import in progress
//
// Every operation takes the home directory's root and keeps no state between
// calls; nothing here prints.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"

namespace kelto::runtime {

// The schema tag of runtime.json.
inline constexpr std::string_view kSchema = "keltovan-spec/runtime/v1";

// One declared file of a package's payload.
struct File {
  std::string path;    // package-relative, "/"-separated
  std::string sha256;  // 64 lower-case hex digits, "sha256:" optional
  int64_t size = 0;    // bytes
  uint32_t mode = 0;   // permission bits; carried, never checked

  template <typename V>
  void Fields(V& v) {
    v("path", path);
    v("sha256", sha256);
    v("size", size);
    v("mode", mode, base::kOmitEmpty);
  }
};

// runtime.json. Keys it does not declare are ignored when read.
struct Metadata {
  std::string schema;
  std::string engine;  // "llama.cpp"
  std::string version;
  std::string upstream_revision;
  std::string os;    // "linux", "windows", "darwin"
  std::string arch;  // "amd64", "arm64"
  std::vector<std::string> cpu_features;
  std::string accelerator;
  std::string libc;
  std::vector<std::string> host_dependencies;
  std::string executable;      // the server executable, one of `files`
  std::string cli_executable;  // the one-shot executable, one of `files` when set
  std::vector<std::string> library_paths;
  std::string protocol;
  std::vector<std::string> features;
  std::vector<std::string> licenses;
  std::vector<std::string> notices;
  std::string build_provenance;
  std::string payload_digest;  // SHA-256 of the declared files' contents in order
  std::vector<File> files;

  template <typename V>
  void Fields(V& v) {
    v("schema", schema);
    v("engine", engine);
    v("version", version);
    v("upstream_revision", upstream_revision);
    v("os", os);
    v("arch", arch);
    v("cpu_features", cpu_features, base::kOmitEmpty);
    v("accelerator", accelerator);
    v("libc", libc);
    v("host_dependencies", host_dependencies, base::kOmitEmpty);
    v("executable", executable);
    v("cli_executable", cli_executable, base::kOmitEmpty);
    v("library_paths", library_paths, base::kOmitEmpty);
    v("protocol", protocol);
    v("features", features, base::kOmitEmpty);
    v("licenses", licenses);
    v("notices", notices, base::kOmitEmpty);
    v("build_provenance", build_provenance);
    v("payload_digest", payload_digest);
    v("files", files);
  }

  // The runtime identity: engine, version, os, arch and the payload
  // digest's hex, joined by "/".
  std::string ID() const;
  // Nil or the first problem: missing required keys ("runtime metadata
  // missing: accelerator, files, libc"), "unsupported runtime schema %q",
  // "runtime %s must be one path segment", "runtime payload_digest must be
  // SHA-256", "file %q: <path rule>", "duplicate file metadata %q",
  // "invalid integrity metadata for %q", "server executable %q is not
  // declared in files", "CLI executable %q is not declared in files", or the
  // path rule's message for an executable or library path.
  base::Status Validate() const;
};

// Decodes runtime.json text. Errors are the JSON reader's and the record
// decoder's ("files[0].size: expected an integer").
base::Result<Metadata> ParseMetadata(std::string_view text);
// The text of runtime.json: two-space indent, optional keys left out when
// empty.
std::string FormatMetadata(const Metadata& m);

// An installed package.
struct Installed {
  std::string id;    // the runtime identity
  std::string path;  // the install folder
  Metadata metadata;
};

// The package-path rule for declared files, library paths, executables and
// archive entry names: "path must be relative" for an empty or absolute
// path or one holding a NUL byte; "path escapes package" when it cleans to
// ".", ".." or something below "..".
base::Status CheckPackagePath(std::string_view path);

// <home>/runtimes.
std::string Root(const std::string& home);
// <home>/runtimes/<engine>/<version>/<os>/<arch>/<hex>.
std::string InstallPath(const std::string& home, const Metadata& m);
// <home>/runtimes/<engine>/current.json: the active build of an engine.
// The engines read only llama.cpp's.
std::string CurrentPath(const std::string& home, std::string_view engine);

// Imports a package archive: unpacks it into a staging folder under
// runtimes/ (removed on every way out), validates runtime.json, verifies the
// declared files and moves the folder into place. A package that is already
// installed is verified and kept ("installed runtime is corrupt: %w" when it
// was altered). The archive may hold regular files and folders only, at most
// 4096 entries declaring at most 4 GiB in all, each name once and passing
// the package-path rule, with runtime.json at the top. Stops with the
// context's error once `ctx` is done.
base::Result<Installed> Import(const base::Context& ctx, const std::string& home,
                               const std::string& archive);

// An installed package by identity: its folder and validated metadata.
// Fails with "invalid runtime id" for an identity that leaves runtimes/,
// the read or decoding error of its runtime.json, and "runtime identity
// does not match its path" when the metadata names another identity.
struct Resolved {
  std::string path;
  Metadata metadata;
};
base::Result<Resolved> Resolve(const std::string& home, const std::string& id);

// Resolve, then every declared file and the payload digest checked. The
// result's `id` is `id` as given.
base::Result<Installed> Verify(const base::Context& ctx, const std::string& home,
                               const std::string& id);

// Reads, validates and verifies an unpacked package folder anywhere; needs
// no home directory.
base::Result<Metadata> VerifyDirectory(const base::Context& ctx, const std::string& dir);

// Checks the declared files under `dir` in order, each read once: "required
// file %s: %w" when it cannot be found, "file %s size/type mismatch", "file
// %s digest mismatch", then "runtime payload digest mismatch".
base::Status VerifyDir(const base::Context& ctx, const std::string& dir, const Metadata& m);

// Every valid runtime.json below runtimes/, sorted by identity; what cannot
// be read or validated is left out. Never fails.
std::vector<Installed> List(const std::string& home);

// Nil when the package is built for `os` and `arch`, else "runtime targets
// %s/%s, host is %s/%s".
base::Status Compatible(std::string_view os, std::string_view arch, const Metadata& m);
// Compatible with this program's own operating system and architecture.
base::Status HostCompatible(const Metadata& m);

// Selects an installed package (files not verified) for ordinary runs of
// its engine: runtimes/<engine>/current.json names its executables by
// absolute path, written through a temporary file, flushed and renamed
// (mode 0600). A package for another host fails and leaves the earlier
// file in place.
base::Status Activate(const std::string& home, const std::string& id);

// `dir` joined with a package-relative path, absolute; "" for "".
std::string Abs(const std::string& dir, std::string_view rel);
// Abs of each path, in order.
std::vector<std::string> AbsAll(const std::string& dir, const std::vector<std::string>& rels);

// The notice files of a package in `dir` that exist, in order; notices that
// fail the package-path rule are passed over like missing ones.
std::vector<std::string> NoticeFiles(const std::string& dir, const Metadata& m);

}  // namespace kelto::runtime
