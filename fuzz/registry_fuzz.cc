// fuzz-deps: kelto_registry kelto_base
// Reads arbitrary text as a registry reference and as a WWW-Authenticate
// challenge, as push and pull do with what users and registries hand them:
// nothing may crash, and an accepted reference prints back as it was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/client.h"
#include "registry/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ref = kelto::registry::ParseReference(text)) {
    if (ref->String() != text) std::abort();
    auto again = kelto::registry::ParseReference(ref->String());
    if (!again || again->repository != ref->repository || again->tag != ref->tag) std::abort();
  }
  (void)kelto::registry::ParseChallenge(text);
  (void)kelto::registry::SplitHostPort(text);
  return 0;
}
