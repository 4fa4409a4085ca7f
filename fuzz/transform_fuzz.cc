// fuzz-deps: kelto_workflow kelto_base
// Feeds arbitrary bytes to the payload-transform language as a template. A
// transform either fails to compile, exactly as CheckTransform reports, or
// renders to at most 64 MiB without a trailing line feed, or fails with a
// "render transform: " error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workflow/transform.h"

namespace {

const kelto::workflow::Env& Values() {
  static const kelto::workflow::Env env = [] {
    kelto::workflow::Env e = kelto::workflow::NewEnv("hello world\nsecond line\n");
    e["a"] =
        kelto::workflow::AgentRecord({.output = "Alpha. \xC3\xA9t\xC3\xA9 \"quoted\" \\ 12\n\nend",
                                      .tokens = 12,
                                      .tok_per_sec = 20.5,
                                      .took_ms = 1500,
                                      .device = "cpu",
                                      .backend = "llama.cpp"});
    e["b"] = kelto::workflow::AgentRecord({.output = "  \t\n", .device = "gpu"});
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = kelto::workflow::CheckTransform(text);
  auto out = kelto::workflow::Transform(text, Values());
  if (!checked) {
    if (out || out.error().message() != checked.error().message()) abort();
    return 0;
  }
  if (!out) {
    if (!out.error().message().starts_with("render transform: ")) abort();
    return 0;
  }
  if (out->size() > kelto::workflow::kMaxTransformOutput) abort();
  if (!out->empty() && out->back() == '\n') abort();
  return 0;
}
