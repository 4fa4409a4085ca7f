#pragma once

// runtimes/<engine>/current.json: the build of an engine that ordinary runs
// use, declared once. Two writers fill it: activating an imported package
// (every field) and installing a pinned llama.cpp release (name, version
// and the two executables). The engines read "cli" and "server" of
// llama.cpp's; other readers read "version".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"

namespace kelto::runtime {

struct Current {
  std::string name;     // the engine
  std::string version;  // the engine's version
  std::string cli;      // absolute path of the one-shot executable; "" for none
  std::string server;   // absolute path of the server executable; left out when ""
  // Written by activation only.
  std::optional<base::Time> activated_at;                 // UTC
  std::optional<std::string> id;                          // the runtime identity
  std::optional<std::vector<std::string>> library_paths;  // absolute; [] for none

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("cli", cli);
    v("server", server, base::kOmitEmpty);
    v("activated_at", activated_at, base::kOmitEmpty | base::kUtc);
    v("id", id, base::kOmitEmpty);
    v("library_paths", library_paths, base::kOmitEmpty);
  }
};

// Who writes the file, which decides its form: an activation writes its
// keys in ascending order with the owner-only mode 0600, flushed to disk;
// an install writes them in declared order with mode 0644.
enum class CurrentWriter { kActivate, kInstall };

// Writes <home>/runtimes/<engine>/current.json (the folder made 0755 when
// missing) whole through a temporary ".current-*" file renamed over the
// earlier one, so a reader sees one or the other, never a partial file;
// indented by two spaces, no final line break. The file or encoding error
// comes back unchanged.
base::Status WriteCurrent(const std::string& home, std::string_view engine, const Current& current,
                          CurrentWriter writer);

// Reads <home>/runtimes/<engine>/current.json. Fails with the read error
// (code kNotFound when missing), "<path>: invalid JSON: ..." or the record
// decoder's error ("<path>: cli: expected a string") for a file of another
// shape. Keys it does not declare are ignored.
base::Result<Current> ReadCurrent(const std::string& home, std::string_view engine);

}  // namespace kelto::runtime
