// fuzz-deps: kelto_modelscan kelto_base
// The GGUF header reader over arbitrary bytes: it must fail cleanly or give
// a header, never crash, overrun or allocate what a hostile header declares.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modelscan/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = kelto::modelscan::ParseHeader(bytes);
  if (header) (void)header->Quantization();
  return 0;
}
