// Helper of bench/eval.
//   kelto-bench-eval overhead <cases> <repeats>
//     runs a suite of <cases> cases <repeats> times each on a backend that
//     answers at once, best of three rounds, and prints
//     "<case runs> <seconds>";
//   kelto-bench-eval save <home> <count>
//     saves <count> reports of a few targets and cases under <home>/evals;
//   kelto-bench-eval list <home>
//     prints the IDs of the saved reports under <home>, newest first, the
//     way the eval list command reads them.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "eval/record.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "lib/driver.h"
#include "store/store.h"

namespace {

using kelto::eval::Report;

// Answers every request at once with the same text.
class InstantBackend : public kelto::engine::Backend {
 public:
  // Ignores the context and the prompt and returns the same reply on each call, echoing only the
  // requested device, so a timed round measures the eval machinery without any model work. The
  // reply has to meet every case's expectation, since Overhead fails unless all cases pass.
  kelto::base::Result<kelto::engine::Result> Generate(const kelto::base::Context&,
                                                      const kelto::engine::Request& req) override {
    return kelto::engine::Result{.text = "hello from Paris",
                                 .backend = "llama.cpp",
                                 .device = req.device,
                                 .tokens_out = 4,
                                 .eval_tps = 50};
  }
  std::string Name() const override { return "llama.cpp"; }
  kelto::engine::Capability Probe() override {
    return {
        .backend = "llama.cpp", .available = true, .devices = {"cpu"}, .accepts_model_path = true};
  }
};

using kelto::benchlib::Fail;

int Overhead(int cases, int repeats) {
  // The suite is built as YAML text so that Parse reads it as it would a user's file; the doubled
  // braces come out as single ones, so cases = 2 gives "case 0" and "case 1", each expecting
  // "paris" within 10 words.
  std::string yaml = "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: bench\ncases:\n";
  for (int i = 0; i < cases; ++i) {
    yaml += fmt::format(
        "  - name: case {}\n    prompt: Question {}?\n    expect: {{contains: [paris], "
        "max_words: 10}}\n",
        i, i);
  }
  auto suite = kelto::eval::Parse(yaml);
  if (!suite) return Fail(suite.error().message());
  // InstantBackend never reads model_path or model, so neither file needs to exist.
  kelto::eval::EvalOptions opts{.suite = &*suite,
                                .model_path = "/models/m.Q4_K_M.gguf",
                                .model = "./m.Q4_K_M.gguf",
                                .repeats = repeats,
                                .backends = {std::make_shared<InstantBackend>()}};
  // The host is described once, outside the timed part.
  kelto::hardware::Report host = kelto::hardware::Detect();
  // detect hands back the host captured above on every call, keeping hardware detection out of the
  // measured time.
  kelto::eval::RunEnvironment env{.detect = [&] { return host; }};
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    // One round runs the whole suite, cases × repeats generations, and only the fastest of the
    // three rounds is kept.
    auto report = kelto::eval::Run(*kelto::base::Context::Background(), opts, env);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!report) return Fail(report.error().message());
    // A round counts only when the first target passed every case; anything else stops the bench
    // rather than print a time.
    if (report->targets.empty() || report->targets[0].passed != cases) {
      return Fail("the suite did not pass");
    }
    if (round == 0 || took.count() < best) best = took.count();
  }
  // For example, 50 cases with 3 repeats prints "150 " and then the best round in seconds.
  std::printf("%d %.9f\n", cases * repeats, best);
  return 0;
}

int Save(const std::string& home, int count) {
  kelto::store::Store store{home};
  for (int i = 0; i < count; ++i) {
    Report r;
    // The minute is i % 60 and the second is (i / 60) % 60, so IDs stay distinct for up to 3,600
    // reports. For example, i = 61 gives "20250206T130101Z-support".
    r.id = fmt::format("2025{:02d}{:02d}T{:02d}{:02d}{:02d}Z-support", 1 + i % 12, 1 + i % 28,
                       i % 24, i % 60, (i / 60) % 60);
    r.suite = "support";
    r.unit = fmt::format("helper:1.{}", i % 7);
    r.model = "hf:org/repo/model.Q4_K_M.gguf";
    r.model_quant = "Q4_K_M";
    r.host = kelto::hardware::Report{.os = "linux", .arch = "amd64", .cpu_model = "Bench CPU"};
    r.repeats = 3;
    r.max_tokens = 256;
    // Each report gets two targets, gpu and cpu, of 12 cases each.
    for (const char* device : {"gpu", "cpu"}) {
      kelto::eval::TargetResult t{.backend = "llama.cpp", .device = device, .eval_tps = 42.5};
      for (int c = 0; c < 12; ++c) {
        kelto::eval::CaseResult cr{.name = fmt::format("case {}", c),
                                   .runs = 3,
                                   .passes = c % 5 == 0 ? 2 : 3,
                                   .eval_tps = 40.0 + c};
        cr.flaky = cr.passes < cr.runs;
        cr.output = "The capital of France is Paris.";
        if (cr.flaky) cr.failures = {{"contains", "Paris", false, ""}};
        ++t.total;
        t.passed += cr.Passed() ? 1 : 0;
        t.flaky += cr.flaky ? 1 : 0;
        t.cases.push_back(std::move(cr));
      }
      r.targets.push_back(std::move(t));
    }
    if (auto saved = kelto::eval::Save(store, &r); !saved) return Fail(saved.error().message());
  }
  return 0;
}

int List(const std::string& home) {
  // The IDs go to standard output in the order List returns them. They are gathered into one
  // string and written with a single fwrite.
  auto reports = kelto::eval::List(kelto::store::Store{home});
  if (!reports) return Fail(reports.error().message());
  std::string out;
  for (const Report& r : *reports) out += r.id + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the mode is empty and falls through to the usage message.
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "overhead" && argc == 4) return Overhead(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "save" && argc == 4) return Save(argv[2], std::atoi(argv[3]));
  if (mode == "list" && argc == 3) return List(argv[2]);
  return Fail(
      "usage: kelto-bench-eval overhead <cases> <repeats> | save <home> <count> | list <home>");
}
