// The JSON form of a manifest, carried in a built unit's config: every field
// present under its record field name, in declared order.

#include "base/json_fields.h"
#include "manifest/manifest.h"

namespace kelto::manifest {

base::Json ToJson(const Manifest& m) { return base::EncodeJson(m); }

base::Result<Manifest> FromJson(const base::Json& j) {
  Manifest m;
  KELTO_TRY_WRAP(base::DecodeJson(j, &m), "manifest JSON");
  return m;
}

}  // namespace kelto::manifest
