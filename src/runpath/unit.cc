/*
 * Finds the unit a caller names. A directory is read where it lies. Anything else is resolved in
 * the local store and unpacked into an owned temporary folder whose removal is registered with the
 * caller's Cleanups. ReadManifest does the same lookup without unpacking, while FirstModel and
 * AnswersFromDocuments build the refusals the run paths share.
 */
#include "runpath/unit.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/file.h"
#include "base/path.h"

namespace kelto::runpath {

namespace {

constexpr std::string_view kCommandWord = "kelto";

}  // namespace

base::Result<LoadedUnit> LoadUnit(const base::Context& ctx, const store::Store& st,
                                  const std::string& arg, platform::OwnedTemp tmp,
                                  Cleanups& cleanups) {
  LoadedUnit u;
  // An existing directory wins over a store reference spelled the same way; for it, digest and
  // unpacked stay empty.
  if (base::IsDir(arg)) {
    KELTO_TRY_ASSIGN(u.manifest, manifest::Load(arg));
    u.dir = base::AbsPath(arg);
    return u;
  }
  KELTO_TRY_ASSIGN(unit::Resolved resolved, unit::Resolve(ctx, st, arg));
  u.manifest = std::move(resolved.manifest);
  u.digest = resolved.descriptor.digest;
  KELTO_TRY_ASSIGN(base::TempDir made, platform::MakeOwnedTempDir(tmp));
  auto owned = std::make_shared<base::TempDir>(std::move(made));
  // Removal is registered as soon as the folder exists, so a failing Unpack still has its folder
  // removed when the caller's cleanups run.
  cleanups.Add([owned]() mutable { owned.reset(); });
  KELTO_TRY_ASSIGN(u.unpacked, unit::Unpack(ctx, st, u.digest, owned->path()));
  u.dir = owned->path();
  return u;
}

base::Result<manifest::Manifest> ReadManifest(const base::Context& ctx, const store::Store& st,
                                              const std::string& unit) {
  if (base::IsDir(unit)) return manifest::Load(unit);
  KELTO_TRY_ASSIGN(unit::Resolved resolved, unit::Resolve(ctx, st, unit));
  return std::move(resolved.manifest);
}

base::Result<manifest::Model> FirstModel(const manifest::Manifest& m) {
  if (m.models.empty()) return base::Errorf("unit {} declares no models", m.Ref());
  // The entry is returned as a copy, independent of the manifest.
  return m.models.front();
}

base::UnexpectedError AnswersFromDocuments(const manifest::Manifest& m, std::string_view unit) {
  return base::Errorf(
      "{} answers from documents; ask it with: {} docs ask <collection> \"<question>\" --app {}",
      m.Ref(), kCommandWord, unit);
}

}  // namespace kelto::runpath
