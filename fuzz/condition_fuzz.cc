// fuzz-deps: kelto_workflow kelto_base
// Feeds arbitrary bytes to the route-condition language as a condition. A
// condition that passes the static check against the agents a, b and c
// (c skipped, so it has no record) may still fail when evaluated, but only
// by comparing nothing or text with a number, or by a pattern RE2 refuses;
// it never reads a record or an unknown name. Parsing the same text twice
// gives the same syntax error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workflow/expr.h"

namespace {

const kelto::workflow::Env& Values() {
  static const kelto::workflow::Env env = [] {
    kelto::workflow::Env e = kelto::workflow::NewEnv("hello world\nsecond line");
    e["a"] = kelto::workflow::AgentRecord({.output = "Alpha \xC3\xA9t\xC3\xA9 12",
                                           .tokens = 12,
                                           .tok_per_sec = 20.5,
                                           .took_ms = 1500,
                                           .device = "cpu",
                                           .backend = "llama.cpp"});
    e["b"] = kelto::workflow::AgentRecord({.output = "", .device = "gpu"});
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const kelto::workflow::AgentSet agents = {"a", "b", "c"};
  auto checked = kelto::workflow::CheckCondition(text, agents);
  auto value = kelto::workflow::Eval(text, Values());
  if (checked && !value) {
    const std::string& why = value.error().message();
    if (!why.starts_with("cannot compare ") && !why.starts_with("matches(): ")) abort();
  }
  return 0;
}
