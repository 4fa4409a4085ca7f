// Helper of bench/workflow-lang and bench/compose-validate.
//   kelto-bench-workflow gen <file> <bytes>
//     writes <bytes> of lower-case ASCII words, blanks and line feeds, with
//     no digits and no upper case;
//   kelto-bench-workflow render <file> <transform>
//     renders the transform with the file's bytes as the output of agent
//     `a` and writes the result to standard output;
//   kelto-bench-workflow eval <file> <condition>
//     evaluates the condition with the file's bytes as the output of agent
//     `a` and prints true or false;
//   kelto-bench-workflow time-render|time-eval <file> <text> <runs>
//     the same, <runs> times over the file's bytes read once (a workflow
//     run holds its agents' outputs in memory), and prints the best time
//     in microseconds;
//   kelto-bench-workflow floor <bytes> <runs>
//     the best time to fill <bytes> of freshly allocated memory, which a
//     rendered text of that size needs at the least;
//   kelto-bench-workflow order <agents>
//     the time to order a chain of <agents> agents (each routed from the
//     one before) and to find the cycle once the last routes back to the
//     first, as "<chain us> <cycle us>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"
#include "lib/driver.h"
#include "workflow/expr.h"
#include "workflow/spec.h"
#include "workflow/transform.h"

namespace {

using kelto::benchlib::Fail;

int Generate(const std::string& path, size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "route", "agent", "output",  "condition", "transform", "workflow", "the",
      "of",    "and",   "summary", "draft",     "review",    "model",    "answer",
      "a",     "to",    "in",      "research",  "writer"};
  std::string text;
  text.reserve(bytes + 16);
  uint32_t seed = 1;
  size_t line = 0;
  while (text.size() < bytes) {
    seed = seed * 1664525 + 1013904223;
    text += kWords[(seed >> 16) % std::size(kWords)];
    if (text.size() - line > 72) {
      text += '\n';
      line = text.size();
    } else {
      text += ' ';
    }
  }
  text.resize(bytes);
  auto st = kelto::base::WriteFileAtomic(path, text, 0644);
  if (!st) return Fail(st.error().message());
  return 0;
}

kelto::base::Result<kelto::workflow::Env> Values(const std::string& path) {
  KELTO_TRY_ASSIGN(std::string text, kelto::base::ReadRegularFile(path, uint64_t{1} << 30));
  kelto::workflow::Env env = kelto::workflow::NewEnv("");
  env["a"] = kelto::workflow::AgentRecord({.output = std::move(text)});
  return env;
}

// The best of `runs` timings of `work`, in microseconds.
template <typename Work>
long long Best(int runs, Work work) {
  long long best = -1;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (best < 0 || us < best) best = us;
  }
  return best;
}

long long Micros(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

int Order(int agents) {
  kelto::workflow::Spec spec;
  auto name = [](int i) { return "agent" + std::to_string(i); };
  for (int i = 0; i < agents; ++i) {
    spec.agents[name(i)] = kelto::workflow::Agent{.unit = "u"};
    if (i > 0) spec.routing.push_back({.from = name(i - 1), .to = name(i)});
  }
  auto start = std::chrono::steady_clock::now();
  auto order = spec.Order();
  const long long chain = Micros(start);
  if (!order || order->size() != static_cast<size_t>(agents))
    return Fail("the chain did not order");
  spec.routing.push_back({.from = name(agents - 1), .to = name(0)});
  start = std::chrono::steady_clock::now();
  auto cycle = spec.OrderOrCycle();
  const long long cycled = Micros(start);
  if (!cycle.cycle) return Fail("the cycle was not found");
  std::printf("%lld %lld\n", chain, cycled);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]).starts_with("time-")) {
    auto env = Values(argv[2]);
    if (!env) return Fail(env.error().message());
    const std::string text = argv[3];
    const bool render = std::string_view(argv[1]) == "time-render";
    std::string failure;
    long long us = Best(std::atoi(argv[4]), [&] {
      if (render) {
        auto out = kelto::workflow::Transform(text, *env);
        if (!out) failure = out.error().message();
        return bool(out);
      }
      auto v = kelto::workflow::Eval(text, *env);
      if (!v) failure = v.error().message();
      return bool(v);
    });
    if (us < 0) return Fail(failure);
    std::printf("%lld\n", us);
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "floor") {
    const size_t bytes = std::strtoull(argv[2], nullptr, 10);
    long long us = Best(std::atoi(argv[3]), [&] {
      std::string fresh;
      fresh.reserve(bytes);
      fresh.append(bytes, 'x');
      return fresh.size() == bytes;
    });
    std::printf("%lld\n", us);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "order") return Order(std::atoi(argv[2]));
  if (argc != 4) return Fail("usage: gen|render|eval <file> <bytes|transform|condition>");
  const std::string mode = argv[1];
  if (mode == "gen") return Generate(argv[2], std::strtoull(argv[3], nullptr, 10));
  auto env = Values(argv[2]);
  if (!env) return Fail(env.error().message());
  if (mode == "render") {
    auto out = kelto::workflow::Transform(argv[3], *env);
    if (!out) return Fail(out.error().message());
    std::fwrite(out->data(), 1, out->size(), stdout);
    return 0;
  }
  if (mode == "eval") {
    auto v = kelto::workflow::Eval(argv[3], *env);
    if (!v) return Fail(v.error().message());
    std::puts(*v ? "true" : "false");
    return 0;
  }
  return Fail("unknown mode " + mode);
}
