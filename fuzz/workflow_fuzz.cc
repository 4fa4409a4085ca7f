// fuzz-deps: kelto_workflow kelto_strictyaml kelto_base
// Feeds arbitrary bytes to the workflow reader. Diagnose never fails; a
// text it finds no problem in comes with a workflow that Parse gives as well,
// that orders without a cycle, and whose YAML and JSON forms read back to
// the same workflow. A text with problems is refused by Parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "workflow/spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelto::workflow::Diagnosis d = kelto::workflow::Diagnose(text);
  auto parsed = kelto::workflow::Parse(text);
  if (!d.diagnostics.empty()) {
    if (parsed) abort();
    for (const auto& diag : d.diagnostics)
      if (diag.message.empty() || diag.line < 0) abort();
    return 0;
  }
  if (!d.spec || !parsed || !(*parsed == *d.spec)) abort();
  auto order = d.spec->Order();
  if (!order || order->size() != d.spec->agents.size()) abort();
  auto yaml = d.spec->Marshal();
  if (!yaml) abort();
  auto again = kelto::workflow::Parse(*yaml);
  if (!again || !(*again == *d.spec)) abort();
  auto back = kelto::workflow::FromJson(kelto::workflow::ToJson(*d.spec));
  if (!back || !(*back == *d.spec)) abort();
  return 0;
}
