// fuzz-deps: kelto_unit kelto_base
// Reads arbitrary bytes as an OCI image manifest and as an image index, as
// the unit store does with what registries and portable files hand it:
// nothing may crash, and whatever is accepted holds only well-formed
// digests and encodes again to a form that reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/digest.h"
#include "unit/oci.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = kelto::unit::DecodeManifest(bytes)) {
    Check(kelto::base::Digest::Valid(m->config.digest));
    for (const auto& l : m->layers) Check(kelto::base::Digest::Valid(l.digest));
    auto again = kelto::unit::DecodeManifest(kelto::unit::EncodeManifest(*m));
    Check(again.has_value());
    Check(kelto::unit::EncodeManifest(*again) == kelto::unit::EncodeManifest(*m));
  }
  if (auto index = kelto::unit::DecodeIndex(bytes)) {
    for (const auto& d : index->manifests) Check(kelto::base::Digest::Valid(d.digest));
    Check(kelto::unit::DecodeIndex(kelto::unit::EncodeIndex(*index)).has_value());
  }
  return 0;
}
