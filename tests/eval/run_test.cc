// The evaluation runner over scripted backends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "eval/report.h"
#include "eval_testing.h"
#include "testing/testing.h"

namespace kelto::eval {
namespace {

using testing::Always;
using testing::Answer;
using testing::FixedEnvironment;
using testing::LogLines;
using testing::MissingBackend;
using testing::NamedBackend;
using testing::PathBackend;
using testing::SuiteOf;

// A two-case suite used by most tests. Its punctuated name exercises the slug in the report ID.
// Its two expectations, "hello" and "Paris", let one reply such as "hello Paris" pass both cases.
constexpr std::string_view kTwoCases = R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: My Suite_v2!
cases:
  - name: greet
    prompt: Say hello
    expect:
      contains: [hello]
  - name: capital
    prompt: Capital of France?
    expect:
      one_of: [Paris]
)";

// A background context shared by every test that does not need cancellation; RunWith hands it to
// Run.
const base::ContextPtr kBackground = base::Context::Background();

// Runs the evaluation with the shared background context. Unless a test supplies its own
// environment, it uses the fixed one, whose clock and host make report IDs, timestamps and host
// fields predictable.
base::Result<Report> RunWith(const EvalOptions& opts,
                             const RunEnvironment& env = FixedEnvironment()) {
  return Run(*kBackground, opts, env);
}

// Checks the defaults Run fills in when options leave them unset, and the fields it copies from
// the options into both the report and each engine request. A single cpu target answers every case
// with the same text.
TEST(Run, DefaultsAndRecordedFields) {
  Suite suite = SuiteOf(kTwoCases);
  // The backend resolves models by path, offers only the cpu device, and answers every request
  // with the same text at 12.5 tokens per second.
  auto cpu = PathBackend("llama.cpp", {"cpu"}, Always("hello from Paris", 12.5));
  // repeats is 0 here to show it is raised to 1 in the report. Temperature and max tokens are left
  // unset; the report then shows 0 and 256.
  EvalOptions opts{.suite = &suite,
                   .suite_path = "evals/suite.yaml",
                   .unit = "helper:1.0",
                   .unit_digest = "sha256:" + std::string(64, 'a'),
                   .model_path = "/models/x.Q4_K_M.gguf",
                   .model = "./x.Q4_K_M.gguf",
                   .model_size = 1234,
                   .system = "unit system",
                   .context = 4096,
                   .chat = true,
                   .repeats = 0,
                   .backends = {cpu}};
  auto r = RunWith(opts);
  ASSERT_TRUE(r) << r.error().message();

  // The ID joins the fixed start time with the slug of the suite name, so "My Suite_v2!" becomes
  // "my-suite-v2".
  EXPECT_EQ(r->id, "20250102T030405Z-my-suite-v2");
  EXPECT_EQ(r->suite, "My Suite_v2!");
  EXPECT_EQ(r->suite_path, "evals/suite.yaml");
  EXPECT_EQ(r->unit, "helper:1.0");
  // The quantization comes from the model path's file name: x.Q4_K_M.gguf gives Q4_K_M.
  EXPECT_EQ(r->model_quant, "Q4_K_M");
  EXPECT_EQ(r->repeats, 1);
  EXPECT_EQ(r->temperature, 0);
  EXPECT_EQ(r->max_tokens, 256);
  // The suite declares no gate, so gate is false and no verdicts are made.
  EXPECT_FALSE(r->gate);
  EXPECT_TRUE(r->verdicts.empty());
  ASSERT_TRUE(r->host);
  EXPECT_EQ(r->host->cpu_model, "Test CPU 9000");
  EXPECT_EQ(r->timestamp, testing::FixedStart());
  // took_ns must be positive even under the fixed clock.
  EXPECT_GT(r->took_ns, 0);

  // One request goes out per case per repeat: two cases times one repeat gives two.
  ASSERT_EQ(cpu->requests.size(), 2u);
  const engine::Request& req = cpu->requests[0];
  EXPECT_EQ(req.model_path, "/models/x.Q4_K_M.gguf");
  EXPECT_EQ(req.model_ref, "./x.Q4_K_M.gguf");
  EXPECT_EQ(req.prompt, "Say hello");
  EXPECT_EQ(req.system, "unit system");
  EXPECT_EQ(req.max_tokens, 256);
  EXPECT_EQ(req.temperature, 0);
  EXPECT_EQ(req.context, 4096);
  EXPECT_EQ(req.device, "cpu");
  EXPECT_TRUE(req.chat);
  // With chat on and no earlier turns, messages stays empty and the prompt carries the text.
  EXPECT_TRUE(req.messages.empty());

  ASSERT_EQ(r->targets.size(), 1u);
  const TargetResult& t = r->targets[0];
  // The label joins the backend name and the device with a slash.
  EXPECT_EQ(t.Label(), "llama.cpp/cpu");
  EXPECT_EQ(t.passed, 2);
  EXPECT_EQ(t.total, 2);
  EXPECT_EQ(t.Rate(), 100);
  // Every answer reports 12.5 tokens per second, so the target's median speed is that same value.
  EXPECT_EQ(t.eval_tps, 12.5);
  EXPECT_EQ(t.cases[0].output, "hello from Paris");
  EXPECT_TRUE(t.cases[0].failures.empty());
}

// Checks precedence. A case's own system text and max_tokens override the suite's values. The
// suite's system text in turn overrides the unit system given in the options. Temperature here
// comes only from the suite.
TEST(Run, SystemTextAndTokenLimitPrecedence) {
  Suite suite = SuiteOf(R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: s
system: suite system
temperature: 0.7
max_tokens: 64
cases:
  - name: own
    prompt: p
    system: case system
    max_tokens: 8
    expect: {contains: [x]}
  - name: inherits
    prompt: p
    expect: {contains: [x]}
)");
  auto cpu = PathBackend("llama.cpp", {"cpu"}, Always("x"));
  // The unit system in the options loses to the suite system for both cases.
  auto r = RunWith({.suite = &suite, .system = "unit system", .backends = {cpu}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(cpu->requests.size(), 2u);
  EXPECT_EQ(cpu->requests[0].system, "case system");
  EXPECT_EQ(cpu->requests[0].max_tokens, 8);
  EXPECT_EQ(cpu->requests[1].system, "suite system");
  EXPECT_EQ(cpu->requests[1].max_tokens, 64);
  EXPECT_EQ(cpu->requests[1].temperature, 0.7);
  // The report records the suite-level temperature and max_tokens, not any single case's override.
  EXPECT_EQ(r->temperature, 0.7);
  EXPECT_EQ(r->max_tokens, 64);
}

// Each of these inputs must be refused with its exact message before any backend is probed.
TEST(Run, RefusesBeforeProbing) {
  Suite invalid = SuiteOf(kTwoCases);
  // Changing only kind after a successful parse is enough to make validation fail.
  invalid.kind = "Other";
  // This case names an input file, but the suite is parsed from text rather than loaded from its
  // file, so the input is never read.
  Suite unattached = SuiteOf(R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: s
cases:
  - name: reads
    prompt: summarise
    input: logs/app.log
    expect: {contains: [x]}
)");
  struct Case {
    const Suite* suite;
    std::string want;
  } cases[] = {
      {nullptr, "no eval suite given"},
      {&invalid, "invalid eval suite:\n  - kind must be \"EvalSuite\", got \"Other\""},
      {&unattached,
       "case reads names input logs/app.log, which was not loaded; load the suite from its file"},
  };
  // A fresh backend per row lets the probe count start at 0 each time.
  for (const auto& c : cases) {
    auto cpu = PathBackend("llama.cpp", {"cpu"}, Always("x"));
    auto r = RunWith({.suite = c.suite, .backends = {cpu}});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // probes staying 0 shows the refusal happens before target discovery.
    EXPECT_EQ(cpu->probes, 0);
  }
}

// When no backend/device pair is usable, the error lists one reason per backend that gave one. A
// backend that lacks only a detected device is logged as a skip instead of being listed.
TEST(Run, NoUsableTargetListsEveryReason) {
  Suite suite = SuiteOf(kTwoCases);
  LogLines log;
  // Three ways to be unusable: the runtime is missing; the backend addresses models by name while
  // the model given is a path; or the only device is not on the host.
  auto r = RunWith({.suite = &suite,
                    .model = "./m.gguf",
                    .backends = {MissingBackend("llama.cpp", "llama-cli not found"),
                                 NamedBackend("ollama", "ollama", Always("x")),
                                 PathBackend("llama.cpp/server", {"gpu"}, Always("x"))},
                    .logf = log.Hook()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no usable backend/device pair to evaluate on:\n"
            "  llama.cpp: llama-cli not found\n"
            "  ollama: addresses models by name, and this unit's source is \"./m.gguf\"\n"
            "run `kelto doctor` for details");
  // The gpu-only backend adds a log line, not an error reason.
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "skip llama.cpp/server/gpu — backend supports it but no such device "
                           "detected"});

  // Without reasons the message is only the heading and the pointer.
  Suite again = SuiteOf(kTwoCases);
  // A backend whose only device, npu, is absent gives no reason. The message is then just the
  // heading and the pointer.
  auto none = RunWith({.suite = &again, .backends = {PathBackend("x", {"npu"}, Always("x"))}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no usable backend/device pair to evaluate on\nrun `kelto doctor` for details");
}

// With a preference list, the first preferred device that both the host has and the backend
// supports is chosen. On a CPU-only host the gpu pair is logged as a skip and cpu is used.
TEST(Run, DevicePreferenceFollowsTheHost) {
  struct Case {
    hardware::Report host;
    std::string want_device;
    std::vector<std::string> want_log;
  } cases[] = {
      {testing::GPUHost(), "gpu", {}},
      {testing::CPUHost(),
       "cpu",
       {"skip llama.cpp/gpu — backend supports it but no such device detected"}},
  };
  for (const auto& c : cases) {
    Suite suite = SuiteOf(kTwoCases);
    // The backend supports both gpu and cpu, so the host decides which one is used.
    auto llama = PathBackend("llama.cpp", {"gpu", "cpu"}, Always("hello Paris"));
    LogLines log;
    auto r = RunWith(
        {.suite = &suite, .prefer = {"gpu", "cpu"}, .backends = {llama}, .logf = log.Hook()},
        FixedEnvironment(c.host));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->targets.size(), 1u) << c.want_device;
    EXPECT_EQ(r->targets[0].device, c.want_device);
    EXPECT_EQ(llama->requests[0].device, c.want_device);
    // Only the skip lines are compared, because the log also carries progress lines.
    std::vector<std::string> skips;
    for (const auto& line : log.lines)
      if (line.starts_with("skip ")) skips.push_back(line);
    EXPECT_EQ(skips, c.want_log);
  }
}

// With all_targets, targets come out in the order backends are listed, and each backend's devices
// in its own order.
TEST(Run, TargetsInBackendAndProbeOrder) {
  Suite suite = SuiteOf(kTwoCases);
  auto llama = PathBackend("llama.cpp", {"gpu", "cpu"}, Always("hello Paris"));
  auto ollama = NamedBackend("ollama", "ollama", Always("hello Paris"));
  auto r = RunWith({.suite = &suite,
                    .model = "ollama:qwen",
                    .all_targets = true,
                    .backends = {llama, ollama, llama, ollama}},
                   FixedEnvironment(testing::GPUHost()));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> labels;
  for (const auto& t : r->targets) labels.push_back(t.Label());
  EXPECT_EQ(labels, (std::vector<std::string>{"llama.cpp/gpu", "llama.cpp/cpu", "ollama/auto",
                                              "ollama/auto"}));
  // A backend that picks its own device gets "auto" in its label and a note. Its requests carry an
  // empty device, and it receives the model reference unchanged.
  EXPECT_EQ(r->targets[2].note, "backend selects its own device");
  EXPECT_EQ(ollama->requests[0].device, "");
  EXPECT_EQ(ollama->requests[0].model_ref, "ollama:qwen");

  // Without all targets and without a matching preference: the first one.
  Suite again = SuiteOf(kTwoCases);
  // Without all_targets, and with no preferred device present, the first usable target in backend
  // order wins. Here that is ollama, listed first.
  auto one = RunWith(
      {.suite = &again, .model = "ollama:qwen", .prefer = {"npu"}, .backends = {ollama, llama}},
      FixedEnvironment(testing::GPUHost()));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->targets.size(), 1u);
  EXPECT_EQ(one->targets[0].Label(), "ollama/auto");
}

// Pinning devices drops backends that choose their own device. If that leaves nothing usable, the
// drop itself becomes the listed reason.
TEST(Run, DeviceFilterLeavesOutBackendsThatPickTheirOwn) {
  Suite suite = SuiteOf(kTwoCases);
  auto llama = PathBackend("llama.cpp", {"gpu", "cpu"}, Always("hello Paris"));
  auto ollama = NamedBackend("ollama", "ollama", Always("hello Paris"));
  // The cpu filter removes ollama and llama.cpp's gpu, leaving only llama.cpp/cpu.
  auto r = RunWith({.suite = &suite,
                    .model = "ollama:qwen",
                    .devices = {"cpu"},
                    .all_targets = true,
                    .backends = {ollama, llama}},
                   FixedEnvironment(testing::GPUHost()));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->targets.size(), 1u);
  EXPECT_EQ(r->targets[0].Label(), "llama.cpp/cpu");

  Suite again = SuiteOf(kTwoCases);
  auto none =
      RunWith({.suite = &again, .model = "ollama:qwen", .devices = {"cpu"}, .backends = {ollama}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no usable backend/device pair to evaluate on:\n"
            "  ollama: chooses its own device, cannot be pinned with --device\n"
            "run `kelto doctor` for details");
}

// A target whose first generation fails is marked unusable. It keeps the full error, sends no
// further requests, reports no cases, and is passed over by Best.
TEST(Run, FirstGenerationFailureMakesTheTargetUnusable) {
  Suite suite = SuiteOf(kTwoCases);
  // Every call fails with a two-line error.
  auto broken = PathBackend("llama.cpp/server", {"cpu"}, [](const engine::Request&, int) {
    return Answer{.error = "llama-server did not start\nlog line two"};
  });
  auto good = PathBackend("llama.cpp", {"cpu"}, Always("hello Paris"));
  LogLines log;
  auto r = RunWith(
      {.suite = &suite, .all_targets = true, .backends = {broken, good}, .logf = log.Hook()});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->targets.size(), 2u);
  const TargetResult& t = r->targets[0];
  EXPECT_EQ(t.error, "llama-server did not start\nlog line two");
  // Only the first request is sent; the second case is never tried on this target.
  EXPECT_EQ(broken->requests.size(), 1u);
  EXPECT_EQ(t.total, 0);
  EXPECT_EQ(t.passed, 0);
  // With no cases run, the encoded cases field is null rather than an empty list.
  base::Json j = base::EncodeJson(t);
  EXPECT_TRUE(j["cases"].is_null());
  EXPECT_EQ(r->targets[1].passed, 2);
  EXPECT_EQ(r->Best(), &r->targets[1]);

  // The log shows only the first line of a multi-line error. The progress heading writes the
  // device as "CPU", while the unusable line writes "cpu".
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "evaluating 2 cases on llama.cpp/server/CPU (1 repeat(s))…",
                           "  llama.cpp/server/cpu unusable: llama-server did not start",
                           "evaluating 2 cases on llama.cpp/CPU (1 repeat(s))…",
                           "  [1/2] greet                                    pass",
                           "  [2/2] capital                                  pass",
                           "  2/2 passed (100.0%)",
                       }));
  // The per-case lines keep a fixed beginning a caller can tell them by.
  EXPECT_TRUE(log.lines[3].starts_with(kCaseLinePrefix));
  // The heading and the summary lines must not start with the case-line prefix, so that filtering
  // on it picks out only per-case lines.
  EXPECT_FALSE(log.lines[2].starts_with(kCaseLinePrefix));
  EXPECT_FALSE(log.lines[5].starts_with(kCaseLinePrefix));
  // The text report lists the unusable target alongside its first error line.
  EXPECT_NE(r->String().find("  CPU      llama.cpp/server unusable: llama-server did not start\n"),
            std::string::npos);
}

// An error on a later generation ends only that case. Its remaining repeats are skipped, it keeps
// the runs completed so far, and it counts as not passed. The next case still runs all its
// repeats.
TEST(Run, LaterFailureStopsOnlyThatCase) {
  Suite suite = SuiteOf(kTwoCases);
  // call counts every request from 0 across the whole run, so call 1 is the second run of the
  // first case.
  auto cpu = PathBackend("llama.cpp", {"cpu"}, [](const engine::Request&, int call) {
    if (call == 1) return Answer{.error = "llama-cli failed: exit status 1"};
    return Answer{"hello Paris", 5};
  });
  auto r = RunWith({.suite = &suite, .repeats = 3, .backends = {cpu}});
  ASSERT_TRUE(r) << r.error().message();
  const TargetResult& t = r->targets[0];
  EXPECT_TRUE(t.error.empty());
  ASSERT_EQ(t.cases.size(), 2u);
  // runs counts only completed generations; the failing second attempt is not included.
  EXPECT_EQ(t.cases[0].runs, 1);
  EXPECT_EQ(t.cases[0].error, "llama-cli failed: exit status 1");
  EXPECT_EQ(t.cases[0].Status(), "error");
  EXPECT_EQ(t.cases[1].runs, 3);
  EXPECT_EQ(t.cases[1].Status(), "pass");
  // Two runs of the first case (the third skipped), three of the second.
  EXPECT_EQ(cpu->requests.size(), 5u);
  // One of two cases passes, because the errored case counts as not passed.
  EXPECT_EQ(t.passed, 1);
  EXPECT_EQ(t.total, 2);
}

// When repeats disagree, the case is flaky. It keeps the output and failed checks of the first
// failing run, not the last run.
TEST(Run, FlakyCaseKeepsTheFirstFailingAnswer) {
  Suite suite = SuiteOf(R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: s
cases:
  - name: capital
    prompt: Capital of France?
    expect: {contains: [paris], max_words: 3}
)");
  // Runs one and three pass: "Paris." matches paris because the suite does not ask for
  // case-sensitive comparison. Run two fails both checks, having no paris and 5 words against a
  // limit of 3.
  const char* answers[] = {"Paris.", "It is Lyon, I think", "paris"};
  auto cpu = PathBackend("llama.cpp", {"cpu"}, [&](const engine::Request&, int call) {
    return Answer{answers[call], 1};
  });
  auto r = RunWith({.suite = &suite, .repeats = 3, .backends = {cpu}});
  ASSERT_TRUE(r) << r.error().message();
  const CaseResult& c = r->targets[0].cases[0];
  EXPECT_EQ(c.runs, 3);
  EXPECT_EQ(c.passes, 2);
  EXPECT_TRUE(c.flaky);
  EXPECT_EQ(c.Status(), "flaky");
  EXPECT_EQ(c.output, "It is Lyon, I think");
  // Each failed check lists its kind, wanted value, pass flag and detail. contains gives no
  // detail, while max_words reports the word count.
  EXPECT_EQ(c.failures, (std::vector<Check>{{"contains", "paris", false, ""},
                                            {"max_words", "<= 3", false, "got 5 words"}}));
  EXPECT_EQ(r->targets[0].flaky, 1);
  EXPECT_NE(r->String().find("  flaky  capital (2/3 repeats passed)\n"), std::string::npos)
      << r->String();
}

// The stored output is trimmed of surrounding blanks and cut to 400 characters plus an ellipsis.
// The text report cuts it further.
TEST(Run, LongAnswersAreCut) {
  Suite suite = SuiteOf(kTwoCases);
  // After the two blanks at each end are trimmed, the answer is 500 characters: 250 + 2 + 248.
  std::string answer = "  " + std::string(250, 'a') + "\n\n" + std::string(248, 'b') + "  ";
  auto cpu = PathBackend("llama.cpp", {"cpu"}, Always(answer));
  auto r = RunWith({.suite = &suite, .backends = {cpu}});
  ASSERT_TRUE(r) << r.error().message();
  const std::string& kept = r->targets[0].cases[0].output;
  // 250 + 2 + 148 = 400 characters are kept, then an ellipsis is added.
  EXPECT_EQ(kept, std::string(250, 'a') + "\n\n" + std::string(148, 'b') + "…");
  std::string text = r->String();
  // The text report shows at most 160 characters of the output, followed by an ellipsis.
  EXPECT_NE(text.find("      got: " + std::string(160, 'a') + "…\n"), std::string::npos) << text;
}

// A case's speed is the median of its repeats' speeds. With an even count it takes the upper
// middle value: 3, 1, 2, 10 sorts to 1, 2, 3, 10 and gives 3, not 2.5.
TEST(Run, MediansOfSpeeds) {
  struct Case {
    std::vector<double> speeds;
    double want;
  } cases[] = {
      {{3, 1, 2, 10}, 3},
      {{7}, 7},
      {{0, 0}, 0},
  };
  for (const auto& c : cases) {
    Suite suite = SuiteOf(kTwoCases);
    // The first case's runs are calls 0 to n-1, so each listed speed is used exactly once. Later
    // calls belong to the second case, which always reports 0.
    auto cpu = PathBackend("llama.cpp", {"cpu"}, [&](const engine::Request& req, int call) {
      // The first case gets the table's speeds; the second always 0.
      double tps = req.prompt == "Say hello" ? c.speeds[call % c.speeds.size()] : 0;
      return Answer{"hello Paris", tps};
    });
    auto r = RunWith(
        {.suite = &suite, .repeats = static_cast<int64_t>(c.speeds.size()), .backends = {cpu}});
    ASSERT_TRUE(r) << r.error().message();
    const TargetResult& t = r->targets[0];
    EXPECT_EQ(t.cases[0].eval_tps, c.want);
    EXPECT_EQ(t.cases[1].eval_tps, 0);
    // A case median of 0 stays out of the target's median.
    EXPECT_EQ(t.eval_tps, c.want);
    base::Json j = base::EncodeJson(t);
    // eval_tokens_per_sec is left out of the JSON whenever it is 0.
    EXPECT_EQ(j.contains("eval_tokens_per_sec"), c.want != 0);
    EXPECT_EQ(j["cases"][1].contains("eval_tokens_per_sec"), false);
  }
}

// A suite loaded from its file reads the case's input relative to the suite file and puts the
// input's text into the prompt. cites_input then checks "line N: quote" citations against that
// text.
TEST(Run, CitationsOfTheAttachedInput) {
  ::kelto::testing::TempHome dir;
  ::kelto::testing::WriteTestFile(dir.Join("app.log"),
                                  "boot completed ok\ndisk is completely full\nshutdown\n");
  ::kelto::testing::WriteTestFile(dir.Join("suite.yaml"), R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: s
cases:
  - name: cites
    prompt: What went wrong?
    input: app.log
    expect: {cites_input: true}
)");
  struct Case {
    std::string answer;
    Check want;
  } cases[] = {
      {"The disk filled up.",
       {"cites_input", "every line N: quote matches the input", false, "no line citations found"}},
      {"line 2: disk is completely full\nline 1: boot completed ok",
       {"cites_input", "every line N: quote matches the input", true, "2 citation(s) match"}},
  };
  for (const auto& c : cases) {
    // Load, unlike SuiteOf, resolves input paths. The suite is loaded afresh for each row.
    auto suite = Load(dir.Join("suite.yaml"));
    ASSERT_TRUE(suite) << suite.error().message();
    auto cpu = PathBackend("llama.cpp", {"cpu"}, Always(c.answer));
    auto r = RunWith({.suite = &*suite, .backends = {cpu}});
    ASSERT_TRUE(r) << r.error().message();
    const CaseResult& cr = r->targets[0].cases[0];
    // The input file's content must reach the prompt.
    EXPECT_NE(cpu->requests[0].prompt.find("disk is completely full"), std::string::npos);
    if (c.want.pass) {
      EXPECT_TRUE(cr.Passed()) << c.answer;
    } else {
      EXPECT_EQ(cr.failures, std::vector<Check>{c.want}) << c.answer;
    }
  }
}

// With a context already cancelled, every case on every target records the cancellation error with
// zero runs. The target itself gets no error, so it is not marked unusable.
TEST(Run, CancelledContextIsRecordedOnEveryCase) {
  Suite suite = SuiteOf(kTwoCases);
  auto a = PathBackend("llama.cpp", {"cpu"}, Always("hello Paris"));
  auto b = PathBackend("llama.cpp/server", {"cpu"}, Always("hello Paris"));
  auto ctx = kBackground->WithCancel();
  ctx->Cancel();
  // Run is called directly here to pass the cancelled context instead of the shared background
  // one.
  auto r = eval::Run(*ctx, {.suite = &suite, .repeats = 2, .all_targets = true, .backends = {a, b}},
                     FixedEnvironment());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->targets.size(), 2u);
  for (const TargetResult& t : r->targets) {
    EXPECT_TRUE(t.error.empty());
    ASSERT_EQ(t.cases.size(), 2u);
    for (const CaseResult& c : t.cases) {
      EXPECT_EQ(c.error, "context canceled");
      EXPECT_EQ(c.runs, 0);
    }
  }
  // One attempt per case on each target.
  EXPECT_EQ(a->requests.size(), 2u);
  EXPECT_EQ(b->requests.size(), 2u);
}

// A generate hook in the options replaces the backend's own generation. It receives the backend
// and the request, and its result is checked like any other answer.
TEST(Run, HookGeneratesInsteadOfTheBackend) {
  Suite suite = SuiteOf(kTwoCases);
  auto cpu = PathBackend("llama.cpp", {"cpu"}, Always("never asked"));
  std::vector<std::string> seen;
  auto r = RunWith({.suite = &suite,
                    .backends = {cpu},
                    .generate = [&](const base::Context&, engine::Backend& backend,
                                    const engine::Request& req) -> base::Result<engine::Result> {
                      seen.push_back(backend.Name() + " " + req.prompt);
                      return engine::Result{.text = "hello Paris", .eval_tps = 4};
                    }});
  ASSERT_TRUE(r) << r.error().message();
  // The backend receives no requests, so its own canned answer is never used.
  EXPECT_TRUE(cpu->requests.empty());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"llama.cpp Say hello", "llama.cpp Capital of France?"}));
  EXPECT_EQ(r->targets[0].passed, 2);
}

// With a gate, every target gets a verdict. The unusable one gets a failing verdict with 0 passing
// cases and is left out of the text report's gate section.
TEST(Run, GateVerdictsPerTarget) {
  Suite suite = SuiteOf(R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: gated
gate:
  min_passed: 2
  required: [a, b]
cases:
  - {name: a, prompt: a, expect: {contains: [yes]}}
  - {name: b, prompt: b, expect: {contains: [yes]}}
  - {name: c, prompt: c, expect: {contains: [yes]}}
)");
  auto broken = PathBackend("llama.cpp/server", {"cpu"}, [](const engine::Request&, int) {
    return Answer{.error = "no server"};
  });
  // Case b gets "no", so cases a and c pass. Two passes meet min_passed, but required case b
  // fails, giving a single reason.
  auto cpu = PathBackend("llama.cpp", {"cpu"}, [](const engine::Request& req, int) {
    return Answer{req.prompt == "b" ? "no" : "yes", 1};
  });
  auto r = RunWith({.suite = &suite, .all_targets = true, .backends = {broken, cpu}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->gate);
  ASSERT_EQ(r->verdicts.size(), 2u);
  EXPECT_FALSE(r->verdicts[0].passed);
  EXPECT_EQ(r->verdicts[0].cases_ok, 0);
  EXPECT_EQ(r->verdicts[1].reasons, std::vector<std::string>{"required case b did not pass"});
  std::string text = r->String();
  EXPECT_NE(text.find("\nGate: at least 2 of 3, including a, b must pass\n"
                      "  llama.cpp/cpu: not passed — required case b did not pass\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("llama.cpp/server/cpu: not passed"), std::string::npos);
}

TEST(Run, DefaultBackendListWhenNoneGiven) {
  // With no backends the runner probes the default list; a model source of
  // an unknown kind on a host without runtimes gives reasons, not a crash.
  ::kelto::testing::ScopedEnv env{{"KELTOVAN_LLAMA_CLI", "/nonexistent/llama-cli"},
                                  {"OLLAMA_HOST", "http://127.0.0.1:1"},
                                  {"KELTOVAN_ONNXRUNTIME_LIB", "/nonexistent/libonnxruntime.so"}};
  Suite suite = SuiteOf(kTwoCases);
  // No backends are given, so the default list is probed, and the environment above points each
  // runtime at nothing usable.
  auto r = RunWith({.suite = &suite, .model = "./m.gguf"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("no usable backend/device pair to evaluate on:\n  "
                                      "llama.cpp: "))
      << r.error().message();
  // Each default backend contributes its own reason line.
  EXPECT_NE(r.error().message().find("\n  ollama: "), std::string::npos);
  EXPECT_NE(r.error().message().find("\n  onnxruntime: "), std::string::npos);
}

// QuantHint looks for a quantization tag in the file name only and returns it upper-cased. A
// directory name never counts, and a name without a tag gives an empty string.
TEST(ReportNames, QuantHintAndSlug) {
  struct {
    std::string path, want;
  } quants[] = {
      {"/m/x.Q4_K_M.gguf", "Q4_K_M"},
      {"model-iq2_xs.gguf", "IQ2_XS"},
      {"m-f16.gguf", "F16"},
      {"Q8_0.gguf", "Q8_0"},
      {"model.gguf", ""},
      {"/q4/model.gguf", ""},
      {"x-bf16-y.bin", "BF16"},
  };
  // "/q4/model.gguf" gives an empty string because only the file name is examined.
  for (const auto& q : quants) EXPECT_EQ(QuantHint(q.path), q.want) << q.path;

  // Slug lower-cases the name and turns blanks and underscores into dashes without collapsing
  // runs, so "  a  b " gives "a--b". It drops other punctuation and trims dashes from the ends. An
  // empty result becomes "suite".
  struct {
    std::string name, want;
  } slugs[] = {
      {"My Suite_v2!", "my-suite-v2"}, {"!!!", "suite"}, {"  a  b ", "a--b"},
      {"Ärger-Test", "rger-test"},     {"--x--", "x"},   {"KELVIN", "kelvin"},
  };
  for (const auto& s : slugs) EXPECT_EQ(Slug(s.name), s.want) << s.name;
  // ReportID joins the compact UTC start time with the slug.
  EXPECT_EQ(ReportID(testing::FixedStart(), "My Suite_v2!"), "20250102T030405Z-my-suite-v2");
}

}  // namespace
}  // namespace kelto::eval
