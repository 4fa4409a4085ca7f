#pragma once

// The unit that a run, an evaluation or a single model call works on: a unit
// directory, or a unit of the local unit store (read, and unpacked when the
// caller needs its files), with what the caller releases afterwards.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "platform/owned_temp.h"
#include "store/store.h"
#include "unit/local.h"

namespace kelto::runpath {

// What a caller releases when it returns, whichever way: registered as it
// reaches each resource, released in the reverse order.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Releases what is registered so far, in reverse order; nothing stays
  // registered.
  void Run() {
    std::vector<std::function<void()>> steps = std::move(steps_);
    steps_.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// A unit as a caller found it: a unit directory, or a unit of the local
// unit store unpacked into a temporary folder.
struct LoadedUnit {
  manifest::Manifest manifest;
  std::string dir;          // absolute: the unit directory, or the unpack folder
  std::string digest;       // the built unit's manifest digest; empty for a directory
  unit::ModelMap unpacked;  // weights unpacked from a built unit, by model id
};

// An existing directory `arg` is read in place (manifest::Load); anything
// else is a reference that unit::Resolve reads and unit::Unpack extracts into
// a new owned folder of the kind `tmp` in the system's temporary folder
// (platform::MakeOwnedTempDir), whose removal joins `cleanups`. Their
// errors come back unchanged, and no folder remains after one.
base::Result<LoadedUnit> LoadUnit(const base::Context& ctx, const store::Store& st,
                                  const std::string& arg, platform::OwnedTemp tmp,
                                  Cleanups& cleanups);

// The manifest of `unit` with nothing unpacked: an existing directory's
// (manifest::Load), else that of the unit of the local unit store the
// reference names (unit::Resolve). Their errors come back unchanged.
base::Result<manifest::Manifest> ReadManifest(const base::Context& ctx, const store::Store& st,
                                              const std::string& unit);

// The model entry every run path uses: the unit's first. Fails with "unit
// <name:version> declares no models" when it has none.
base::Result<manifest::Model> FirstModel(const manifest::Manifest& m);

// The refusal of a unit that answers from documents, whose questions go to
// `docs ask` instead: "<name:version> answers from documents; ask it with:
// kelto docs ask <collection> "<question>" --app <unit>", with the unit as
// the caller was given it.
base::UnexpectedError AnswersFromDocuments(const manifest::Manifest& m, std::string_view unit);

}  // namespace kelto::runpath
