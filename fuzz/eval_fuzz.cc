// fuzz-deps: kelto_eval kelto_attach kelto_strictyaml kelto_platform kelto_base
// Feeds arbitrary bytes to the suite reader. A suite that parses must check
// answers (the input itself) without failing, and its gate must refuse a
// target with no case results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eval/suite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto suite = kelto::eval::Parse(text);
  if (!suite) return 0;
  if (!suite->Validate()) abort();
  for (const auto& c : suite->cases) {
    for (auto sensitive : {kelto::eval::CaseSensitive::kNo, kelto::eval::CaseSensitive::kYes}) {
      for (const auto& check : c.expect.Check(text, sensitive)) {
        if (check.kind.empty()) abort();
      }
    }
  }
  if (suite->Judge({}).passed) abort();
  return 0;
}
