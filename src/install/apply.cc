// Carrying an install plan out: the runtime, the models, the MCP servers and
// the secrets the caller approved, then the unit's acceptance tests.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/io.h"
#include "base/strings.h"
#include "eval/record.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "install/install.h"
#include "mcp/source.h"
#include "platform/process.h"
#include "runpath/agent.h"
#include "runpath/choice.h"
#include "runtimeinstall/runtimeinstall.h"
#include "secrets/secrets.h"
#include "store/resolve.h"

namespace kelto::install {

namespace {

// Progress is optional; an empty function makes every report a no-op.
void Report(const ProgressFn& progress, std::string_view stage, std::string_view message,
            int64_t done, int64_t total) {
  if (progress) progress(stage, message, done, total);
}

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// One piece of an Ollama model name: begins with a letter or digit, then
// letters, digits, ".", "_" and "-".
bool NamePiece(std::string_view s) {
  // The cast to unsigned char keeps isalnum defined for bytes above 0x7f.
  return !s.empty() && std::isalnum(static_cast<unsigned char>(s[0])) &&
         std::all_of(s.begin(), s.end(), NameChar);
}

// name segments separated by "/", and an optional ":" tag.
bool ValidOllamaName(std::string_view ref) {
  // The tag follows the first ":": "llama3:8b" gives the name "llama3" and the tag "8b". "a:b:c"
  // fails, because its tag "b:c" holds a ":".
  std::string_view name = ref;
  if (size_t colon = ref.find(':'); colon != std::string_view::npos) {
    if (!NamePiece(ref.substr(colon + 1))) return false;
    name = ref.substr(0, colon);
  }
  // Every "/"-separated segment of the name must itself be a valid piece.
  for (std::string_view seg : base::Split(name, "/")) {
    if (!NamePiece(seg)) return false;
  }
  return true;
}

base::Status PullOllama(const base::Context& ctx, std::string_view source, base::Sink* output) {
  // Drops the seven characters of "ollama:"; Apply only calls this for sources with that prefix,
  // so "ollama:llama3" gives "llama3".
  std::string ref(source.substr(7));
  if (!ValidOllamaName(ref)) {
    return base::Errorf("model source {} is not a valid Ollama model name", base::Quote(source));
  }
  // Ollama is looked up on the search path; without it the error gives the command to run by hand.
  auto program = platform::LookPath("ollama");
  if (!program) {
    return base::Errorf(
        "{} needs Ollama to download it; install the pinned Ollama runtime, then rerun: ollama "
        "pull {}",
        source, ref);
  }
  // The pull's output and errors go to the caller's one sink, so that its
  // standard output keeps only what it prints itself (one JSON document).
  // What cannot be shown is no reason to stop the download.
  base::FunctionSink shown([output](std::string_view text) -> base::Status {
    (void)output->Write(text);
    return {};
  });
  // Without a caller sink, null is passed for both streams rather than the wrapper.
  base::Sink* to = output != nullptr ? &shown : nullptr;
  KELTO_TRY_ASSIGN(platform::ExitStatus status,
                   platform::Run(ctx, {.argv = {*program, "pull", ref}}, {.out = to, .err = to}));
  // A pull that exits unsuccessfully fails with the exit status text.
  if (!status.Success()) return base::Errorf("ollama pull {}: {}", ref, status.Text());
  return base::Ok();
}

// The sources to fetch of each model: its candidates, else itself.
std::vector<std::pair<std::string, std::string>> Sources(const manifest::Manifest& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const manifest::Model& model : m.models) {
    // An automatic model contributes every candidate, each with its own pinned digest, so all of
    // them are fetched; a fixed model contributes only its own source.
    if (model.Auto()) {
      for (const manifest::Candidate& c : model.candidates) out.emplace_back(c.source, c.sha256);
    } else {
      out.emplace_back(model.source, model.sha256);
    }
  }
  return out;
}

bool ReadyForTests(const Plan& plan) {
  // Tests run only while they are pending and no check is blocked or awaits action.
  if (!plan.acceptance_tests || plan.acceptance_tests->status != "pending") return false;
  return std::none_of(plan.checks.begin(), plan.checks.end(), [](const Check& c) {
    return c.status == "action_required" || c.status == "blocked";
  });
}

std::string CaseStatus(const eval::CaseResult& r) {
  // Precedence is error, then "pass" (at least one run, all passed), then "flaky" (some passed),
  // else "fail". Runs 3 with passes 2 gives "flaky"; runs 0 gives "fail".
  if (!r.error.empty()) return "error";
  if (r.runs > 0 && r.passes == r.runs) return "pass";
  if (r.passes > 0) return "flaky";
  return "fail";
}

std::string CaseDetail(const eval::CaseResult& r) {
  if (!r.error.empty()) return r.error;
  // Only the first failure is described: its kind and wanted value, then its detail when it has
  // one.
  if (r.failures.empty()) return "";
  const eval::Check& f = r.failures.front();
  std::string out = f.kind + " " + f.want;
  if (!f.detail.empty()) out += ": " + f.detail;
  return out;
}

}  // namespace

std::function<void(std::string_view)> TestsProgress(int64_t cases, ProgressFn progress) {
  // The counter is shared, so every copy of the returned function counts together. It stops at
  // `cases`, so the done value never exceeds the total.
  auto counter = std::make_shared<int64_t>(0);
  return [cases, counter, progress = std::move(progress)](std::string_view line) {
    if (line.starts_with(eval::kCaseLinePrefix) && *counter < cases) ++*counter;
    // Runs of whitespace collapse to single spaces, so a padded or multi-line log line reports as
    // one line.
    std::string collapsed = base::Join(base::Fields(line), " ");
    Report(progress, "tests", collapsed, *counter, cases);
  };
}

base::Result<Tests> RunTests(const base::Context& ctx, const store::Store& st, const Loaded& unit,
                             const std::optional<Configuration>& config,
                             const ProgressFn& progress) {
  const manifest::Manifest& m = unit.unit.manifest;
  auto path = eval::Discover(unit.unit.dir);
  // A unit with no suite is "skipped", not an error. The model check comes after the suite loads,
  // so a broken suite fails first.
  if (!path) return Tests{.status = "skipped"};
  KELTO_TRY_ASSIGN(eval::Suite suite, eval::Load(*path));
  if (m.models.empty()) return base::Errorf("acceptance tests require a model");

  manifest::Model model = m.models[0];
  std::string key = model.id;
  // An automatic model is tested with its first candidate, looked up under "<id>.0". The
  // candidate's context replaces the model's only when it is positive.
  if (model.Auto()) {
    const manifest::Candidate& c = model.candidates[0];
    key = model.id + ".0";
    model.source = c.source;
    model.sha256 = c.sha256;
    if (c.context > 0) model.context = c.context;
  }
  std::string weights;
  std::string digest;
  // Weights already unpacked with the unit are used as they are and leave the digest empty;
  // otherwise the store resolves them.
  if (auto sealed = unit.unit.unpacked.find(key); sealed != unit.unit.unpacked.end()) {
    weights = sealed->second;
  } else {
    KELTO_TRY_ASSIGN(
        store::ResolvedModel r,
        store::ResolveContext(st, ctx, SourceForStore(model.source, unit.unit.dir), model.sha256));
    weights = r.path;
    if (r.digest) digest = r.digest->str();
  }

  const int64_t n = static_cast<int64_t>(suite.cases.size());
  Report(progress, "tests", "Running " + suite.name, 0, n);
  runpath::AgentSpec spec;
  spec.weights = runpath::WeightsChoice::kGiven;
  spec.model = {
      .source = model.source, .path = weights, .context = model.context, .digest = digest};
  spec.backend_choice = runpath::BackendChoice::kNone;
  spec.documents = runpath::Documents::kSuite;
  spec.suite = &suite;
  KELTO_TRY_ASSIGN(runpath::Agent agent, runpath::OpenAgent(ctx, st, unit.unit, spec));
  runpath::EvalSpec evaluation{.suite_path = eval::SuitePath(*path, unit.unit.dir),
                               .logf = TestsProgress(n, progress)};
  // A tested configuration naming a device both limits the run to that device and prefers it;
  // otherwise the preference comes from the manifest.
  if (config && !config->device.empty()) {
    evaluation.devices = {config->device};
    evaluation.prefer = {config->device};
  } else {
    evaluation.prefer = runpath::Preference(m, "");
  }
  KELTO_TRY_ASSIGN(eval::Report report, agent.Evaluate(ctx, suite, evaluation));

  Tests tests{.suite = suite.name, .status = "passed"};
  // The record id is set only when saving succeeded; a failed save does not fail the tests.
  if (eval::Save(st, &report)) tests.record = report.id;

  const eval::TargetResult* best = report.Best();
  // In Apply this error becomes a failed "setup" case rather than a failed apply.
  if (best == nullptr) return base::Errorf("no target could execute acceptance tests");
  tests.backend = best->backend;
  tests.device = best->device;
  for (const eval::CaseResult& r : best->cases) {
    TestCase c{.name = r.name, .status = CaseStatus(r), .detail = CaseDetail(r)};
    (c.status == "pass" ? tests.passed : tests.failed) += 1;
    tests.cases.push_back(std::move(c));
  }
  // The suite's gate alone decides the status, so the tests can pass with some failed cases if the
  // gate allows it.
  tests.gate = suite.Judge(best->cases);
  if (!tests.gate->passed) tests.status = "failed";
  const int64_t counted = static_cast<int64_t>(best->cases.size());
  Report(progress, "tests", fmt::format("{} passed, {} failed", tests.passed, tests.failed),
         counted, counted);
  return tests;
}

base::Result<Plan> Apply(const base::Context& ctx, const store::Store& st,
                         const std::string& target, const Request& request) {
  KELTO_TRY_ASSIGN(Loaded unit, Load(ctx, st, target));
  const manifest::Manifest& m = unit.unit.manifest;

  // The runtime is installed only for a chat entrypoint, and only when the host has a recommended
  // release.
  if (request.runtime && m.entrypoint.type == "chat") {
    if (auto release = runtimeinstall::HostRecommendation()) {
      std::string message = "Downloading " + release->name + " " + release->version;
      Report(request.progress, "runtime", message, 0, release->size);
      KELTO_TRY(runtimeinstall::Install(
          ctx, st,
          [&](int64_t done, int64_t total) {
            Report(request.progress, "runtime", message, done, total);
          },
          *release));
    }
  }

  if (request.models) {
    for (const auto& [written, pin] : Sources(m)) {
      std::string source = SourceForStore(written, unit.unit.dir);
      // A model already cached under its pin is skipped without any progress report.
      if (store::Cached(st, source, pin)) continue;
      std::string message = "Downloading " + written;
      Report(request.progress, "model", message, 0, 0);
      // Ollama sources are pulled by Ollama itself, so the pin is not checked here.
      if (source.starts_with("ollama:")) {
        KELTO_TRY(PullOllama(ctx, source, request.pull_output));
        continue;
      }
      KELTO_TRY(store::ResolveContext(st, ctx, source, pin, [&](int64_t done, int64_t total) {
        Report(request.progress, "model", message, done, total);
      }));
    }
  }

  if (request.tools) {
    for (const std::string& name : m.MCPNames()) {
      // A source that does not parse stops Apply, and servers installed earlier stay installed.
      KELTO_TRY_ASSIGN(mcp::Source source, mcp::ParseSource(m.mcp_servers.at(name).source));
      Report(request.progress, "tool", "Installing " + name, 0, 0);
      KELTO_TRY(source.Install(ctx, st, mcp::Force::kNo, [&](std::string_view line) {
        Report(request.progress, "tool", line, 0, 0);
      }));
    }
  }

  // Every secret is validated before any is stored, so an undeclared name or an empty value leaves
  // none stored.
  if (!request.secrets.empty()) {
    KELTO_TRY_ASSIGN(secrets::Store secret_store, secrets::OpenRoot(st.root));
    for (const auto& [name, value] : request.secrets) {
      bool declared =
          std::any_of(m.secrets.begin(), m.secrets.end(),
                      [&key = name](const manifest::SecretRef& s) { return s.name == key; });
      if (!declared) return base::Errorf("secret {} is not declared by {}", name, m.Ref());
      if (value.empty()) return base::Errorf("secret {} cannot be empty", name);
    }
    for (const auto& [name, value] : request.secrets) {
      KELTO_TRY(secret_store.Set(m.name, name, value, "", std::nullopt));
      Report(request.progress, "secret", "Stored " + name, 1, 1);
    }
  }

  // The plan is inspected after the installs above, so its checks reflect what was just put in
  // place.
  KELTO_TRY_ASSIGN(Plan plan, InspectLoaded(ctx, st, unit, false));
  // When tests were not requested, pending becomes "skipped" and completeness is recomputed; other
  // statuses stay as they are.
  if (!request.run_tests && plan.acceptance_tests && plan.acceptance_tests->status == "pending") {
    plan.acceptance_tests->status = "skipped";
    plan.complete = Complete(plan);
  } else if (request.run_tests && ReadyForTests(plan)) {
    auto tests = RunTests(ctx, st, unit, plan.tested_configuration, request.progress);
    if (tests) {
      plan.acceptance_tests = std::move(*tests);
    } else if (ctx.Err()) {
      // Interrupted tests are no verdict on the unit.
      return base::Unexpected(tests.error());
    } else {
      // A setup error becomes a one-case failed result, so Apply still returns the plan with the
      // reason in it.
      plan.acceptance_tests = Tests{
          .status = "failed",
          .failed = 1,
          .cases = {{.name = "setup", .status = "failed", .detail = tests.error().message()}}};
    }
    plan.complete = Complete(plan);
  }
  return plan;
}

std::string GateFailure(const std::optional<Tests>& tests) {
  // Falls back in order: no tests, then passed, then the gate's reasons joined by "; ", then the
  // first case's detail, then the generic message.
  if (!tests) return "the acceptance tests did not run";
  if (tests->status == "passed") return "";
  if (tests->gate && !tests->gate->reasons.empty()) return base::Join(tests->gate->reasons, "; ");
  if (!tests->cases.empty() && !tests->cases.front().detail.empty()) {
    return tests->cases.front().detail;
  }
  return "the acceptance tests did not run";
}

hub::LocalEvaluation HubEvaluation(const Tests& tests, std::string_view model_digest,
                                   std::string_view runtime) {
  // The total is passed plus failed, and ran_at is the current time in UTC.
  hub::LocalEvaluation e{.record = tests.record,
                         .suite = tests.suite,
                         .passed = tests.passed,
                         .total = tests.passed + tests.failed,
                         .backend = tests.backend,
                         .device = tests.device,
                         .runtime = std::string(runtime),
                         .model_digest = std::string(model_digest),
                         .ran_at = base::Time::Now().UTC()};
  if (tests.gate) {
    e.gate_passed = tests.gate->passed;
    e.min_passed = tests.gate->min_passed;
    e.required = tests.gate->required;
    e.reasons = tests.gate->reasons;
  }
  for (const TestCase& c : tests.cases) {
    // The failed list names every case that is not "pass", flaky and error cases included.
    if (c.status != "pass") e.failed.push_back(c.name);
  }
  return e;
}

}  // namespace kelto::install
