// fuzz-deps: kelto_manifest kelto_strictyaml kelto_base
// Feeds arbitrary bytes to the manifest reader. A manifest that loads must
// also survive its YAML and JSON forms unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = kelto::manifest::Parse(text);
  if (!m) return 0;
  auto yaml = m->Marshal();
  if (!yaml) abort();
  auto again = kelto::manifest::Parse(*yaml);
  if (!again || !(*again == *m)) abort();
  auto json = kelto::base::ParseJSON(kelto::base::ToJSON(kelto::manifest::ToJson(*m)));
  if (!json) abort();
  auto back = kelto::manifest::FromJson(*json);
  if (!back || !(*back == *m)) abort();
  return 0;
}
