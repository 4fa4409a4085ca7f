#pragma once

// Deployment bundles: one gzip tar that carries a stored unit to a Linux
// machine with neither network nor kelto installed. Unpacked anywhere and
// started with ./run, it verifies its runtime, imports the unit into a home
// folder inside the bundle and runs it on the llama.cpp server it carries.
//
//   agent/               folders are named with a final "/" (0755)
//   agent/<name>.klv     the unit as a portable file, tagged name:version
//   bin/kelto            kelto for the target, byte for byte (0755)
//   bundle.json          the bundle manifest below (0644)
//   licenses/<base>      the runtime's notices that exist (0644)
//   run                  the launcher (0755)
//   runtime/...          the installed runtime package (files at most 0755)
//
// Entry names are relative to the bundle's root, which has no entry; the
// entries come in lexical order with the headers the file system reports.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelto::bundle {

inline constexpr std::string_view kSchema = "keltovan-spec/bundle/v1";

// A model an unsealed unit expects in the target's Ollama store.
struct Model {
  std::string id;
  std::string source;  // an "ollama:" reference
  std::string digest;  // "sha256:<hex>"

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("source", source);
    v("digest", digest);
  }
};

// bundle.json. Nothing reads it back.
struct Manifest {
  std::string schema;
  std::string unit;            // "name:version"
  std::string unit_digest;     // the unit's image manifest digest
  std::string runtime_id;      // the runtime package's identity
  std::string runtime_digest;  // its payload_digest
  std::string target;          // "os/arch" as given
  std::string kelto_sha256;    // 64 lower-case hex digits of bin/kelto
  std::string created;         // RFC 3339, UTC, to the second
  std::vector<std::string> host_dependencies;
  std::vector<Model> models;  // only for a unit that is not sealed

  template <typename V>
  void Fields(V& v) {
    v("schema", schema);
    v("unit", unit);
    v("unit_digest", unit_digest);
    v("runtime_id", runtime_id);
    v("runtime_digest", runtime_digest);
    v("target", target);
    v("kelto_sha256", kelto_sha256);
    v("created", created);
    v("host_dependencies", host_dependencies, base::kOmitEmpty);
    v("models", models, base::kOmitEmpty);
  }
};

// The text of bundle.json: two-space indent, no final line break.
std::string FormatManifest(const Manifest& m);

// Builds the bundle of the unit `ref` (a tag or manifest digest of the home
// store) for `target` ("os/arch") with the installed runtime `runtime_id`
// and the kelto executable `kelto` for the target, and writes it to
// `output` through a temporary file beside it, renamed into place when
// whole: a failure leaves neither a partial bundle nor a changed earlier
// file. Nothing is written before every check passed. Errors:
//   "output and target KeltoVan binary are required"
//   "target must be os/arch"
//   those of CheckKeltoBinary
//   "resolve runtime: %w"; runtime::Compatible's error unchanged
//   "runtime path %q cannot be used in a bundle" for an executable or
//     library path outside [A-Za-z0-9._/:@+-]
//   the offline check's error (bundle mode) unchanged
//   "unit name %q cannot be used in a bundle" (not a valid unit name),
//   "unit version %q cannot be used in a bundle" (outside [A-Za-z0-9._/:@+-])
//   "runtime contains unsupported file %s" for a link or device in the
//     runtime folder, named relative to it
//   and the errors of the store, the copies and the file system, unchanged.
base::Result<Manifest> Export(const base::Context& ctx, const store::Store& store,
                              std::string_view ref, std::string_view target,
                              std::string_view runtime_id, const std::string& kelto,
                              const std::string& output);

// Checks that `path` is a Linux ELF executable for `arch` ("amd64" or
// "arm64"), reading only its header. Errors, in this order:
//   "deployment bundles currently support linux targets, got %s"
//   "target KeltoVan binary is not Linux ELF: %w"
//   "unsupported Linux bundle architecture %s"
//   "target KeltoVan binary architecture is %s, expected %s" with the
//     file's machine under its ELF name (EM_AARCH64) and `arch`
base::Status CheckKeltoBinary(const std::string& path, std::string_view os, std::string_view arch);

// The ELF name of a machine number ("EM_X86_64"), or the number in decimal
// when it has none here.
std::string MachineName(uint16_t machine);

// The launcher `run` for the unit `ref` ("name:version") and the runtime
// `m`. Its values come from stored files: the caller checks them first.
std::string LauncherScript(std::string_view ref, const runtime::Metadata& m);

// Whether `text` may be written into the launcher: not empty, and only
// letters, digits and . _ / : @ + -.
bool LauncherSafe(std::string_view text);

// Lower-case hex SHA-256 of a file's bytes.
base::Result<std::string> FileSHA(const base::Context& ctx, const std::string& path);

// Copies the regular file `from` to the new file `to` with exactly `mode`;
// an existing `to` is an error (code kExists) and is left as it was.
base::Status CopyFile(const base::Context& ctx, const std::string& from, const std::string& to,
                      uint32_t mode);

// Writes the gzip tar of the folder `dir` to `output` as base::OutputFile
// writes a user's output (a plain file through a temporary file beside it,
// a device or pipe in place).
base::Status WriteTGZ(const base::Context& ctx, const std::string& dir, const std::string& output);

}  // namespace kelto::bundle
