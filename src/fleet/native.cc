#include "fleet/native.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/executors.h"
#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "docs/build.h"
#include "engine/llamaserver.h"
#include "fleet/state.h"
#include "hardware/hardware.h"
#include "platform/host.h"
#include "platform/process.h"
#include "runpath/evalgen.h"
#include "runpath/inject.h"
#include "secrets/secrets.h"
#include "unit/local.h"
#include "unit/offline.h"
#include "unit/pinned.h"
#include "unitdocs/sources.h"

namespace kelto::fleet {
namespace {

constexpr std::string_view kErrPlatform = "fleet execution requires Linux amd64";
constexpr std::string_view kErrRuntime = "pinned fleet runtime is unavailable or corrupt";
constexpr std::string_view kErrIntegrity = "local fleet artifact integrity failure";
constexpr std::string_view kErrNoDocuments =
    "the acceptance suite lists no documents and the release ships none";
constexpr std::string_view kErrNotCPU = "acceptance tests did not run on the CPU runtime";
constexpr std::string_view kErrNoTests = "the acceptance suite has no tests";
constexpr std::string_view kDevice = "cpu";

bool AnswersFromDocuments(const manifest::Manifest& m) { return m.Declares("documents"); }

// The error of a step that ran while `ctx` ended is no finding about the
// release: the outcome is "cancelled", without detail.
Outcome Ended(const base::Context& ctx, Outcome outcome) {
  if (ctx.Done()) {
    outcome.code = std::string(kCodeCancelled);
    outcome.detail.clear();
  }
  return outcome;
}

}  // namespace

HostPlatform HostPlatform::Current() { return {platform::HostOS(), platform::HostArch()}; }

Hardware HostHardware() {
  hardware::Report r = hardware::Detect();
  return Hardware{
      .os = r.os, .arch = r.arch, .cores = r.cpu_cores, .ram_mb = UsableMemoryMB(r.total_ram_mb)};
}

base::Result<runtime::Installed> PinnedRuntime(const base::Context& ctx, std::string_view home,
                                               const Release& release,
                                               const HostPlatform& platform) {
  if (!platform.Supported()) return Fail(kCodeRuntime, std::string(kErrPlatform));
  auto rt = runtime::Verify(ctx, std::string(home), release.runtime_id);
  if (!rt || !runtime::HostCompatible(rt->metadata))
    return Fail(kCodeRuntime, std::string(kErrRuntime));
  return rt;
}

std::string SuiteDigest(std::string_view suite_bytes, const std::vector<eval::InputFile>& inputs) {
  crypto::HashingSink sum;
  (void)sum.Write(suite_bytes);
  for (const eval::InputFile& in : inputs) {
    (void)sum.Write(std::string_view("\0", 1));
    (void)sum.Write(fmt::format("input {} {} {}", in.path.size(), in.path, in.data.size()));
    (void)sum.Write(std::string_view("\0", 1));
    (void)sum.Write(in.data);
  }
  auto digest = sum.Finish();
  return digest ? digest->str() : std::string();
}

base::Result<AcceptanceSuite> LoadAcceptanceSuite(const std::string& unit_dir) {
  KELTO_TRY_ASSIGN(std::string path, eval::Discover(unit_dir));
  KELTO_TRY_ASSIGN(std::string bytes, base::ReadRegularFile(path, eval::kMaxSuiteBytes));
  AcceptanceSuite out;
  KELTO_TRY_ASSIGN(out.suite, eval::Parse(bytes));
  KELTO_TRY_ASSIGN(std::vector<eval::InputFile> inputs,
                   out.suite.ResolveInputs(base::DirPath(path)));
  out.digest = SuiteDigest(bytes, inputs);
  return out;
}

// ---------------------------------------------------------------- Agent

struct Agent::Held {
  std::shared_ptr<engine::LlamaServer> backend;
  std::optional<secrets::Injection> injection;
  std::shared_ptr<agent::ScriptTools> scripts;
  std::optional<docs::Snapshot> docs;
  std::optional<base::TempDir> docs_dir;
  std::optional<base::TempDir> dir;
};

Agent::Agent() : held_(std::make_unique<Held>()) {}

Agent::~Agent() { Close(); }

void Agent::Close() {
  if (!held_) return;
  if (held_->backend) held_->backend->Shutdown();
  if (held_->injection) held_->injection->Close();
  held_.reset();
}

base::Result<std::unique_ptr<Agent>> OpenAgent(const base::Context& ctx, std::string_view home,
                                               const Release& release, std::string_view layer) {
  auto rt = PinnedRuntime(ctx, home, release);
  if (!rt) return Fail(kCodeRuntime, std::string(kErrRuntime));
  auto opened = store::OpenRoot(ReleaseHome(home, release.id));
  if (!opened) return Fail(kCodeStorage, opened.error());
  const store::Store& st = *opened;
  KELTO_TRY_ASSIGN(unit::Resolved unit, unit::Resolve(ctx, st, release.digest));
  KELTO_TRY_ASSIGN(ReleaseChoices release_models, ReleaseModels(unit.manifest, unit.image));
  const ModelChoice* choice = nullptr;
  for (const ModelChoice& c : release_models.choices) {
    if (layer.empty() ? release_models.choices.size() == 1 : c.layer.digest == layer) choice = &c;
  }
  if (choice == nullptr)
    return base::Errorf("model layer {} is not one of the release's models",
                        layer.empty() ? "(none chosen)" : std::string(layer));
  KELTO_TRY_ASSIGN(base::Digest layer_digest, choice->layer.Digest());

  std::unique_ptr<Agent> a(new Agent());
  a->release_ = release;
  a->manifest_ = std::move(unit.manifest);
  const manifest::Model& model = release_models.model;
  a->model_ = unit::LayerPath(st, layer_digest);
  a->source_ = choice->source;
  a->context_ = choice->context;
  a->temperature_ = model.temperature.value_or(manifest::kDefaultTemperature);
  a->docs_temperature_ = model.temperature.value_or(0);

  KELTO_TRY_ASSIGN(base::TempDir dir, base::TempDir::Make("kelto-fleet-agent-"));
  a->dir_ = dir.path();
  a->held_->dir.emplace(std::move(dir));
  KELTO_TRY(unit::UnpackSource(ctx, st, release.digest, a->dir_));

  // The unit's secrets and configuration, from the host's own home.
  const manifest::Manifest& m = a->manifest_;
  store::Store host;
  host.root = std::string(home);
  KELTO_TRY_ASSIGN(secrets::Injection injection,
                   runpath::InjectFor(host, m, base::Getenv("KELTO_DEVICE_ID")));
  a->held_->injection.emplace(std::move(injection));
  if (!m.tools.empty()) {
    a->tools_ = agent::ToolDefs(m.tools);
    a->held_->scripts = std::make_shared<agent::ScriptTools>(
        m, agent::ScriptToolsOptions{.work_dir = a->dir_,
                                     .home_dir = base::HomeDir(),
                                     .self_exe = platform::SelfExecPath().value_or(""),
                                     .env = a->held_->injection->env,
                                     .files = a->held_->injection->files});
  }
  if (AnswersFromDocuments(m) && m.documents && !m.documents->sources.empty()) {
    std::vector<std::string> entries(m.documents->sources.begin(), m.documents->sources.end());
    KELTO_TRY_ASSIGN(std::vector<unitdocs::SourceFile> files,
                     unitdocs::ReadSources(a->dir_, entries));
    KELTO_TRY_ASSIGN(base::TempDir docs_dir, base::TempDir::Make("kelto-fleet-docs-"));
    a->held_->docs_dir.emplace(std::move(docs_dir));
    KELTO_TRY_ASSIGN(a->held_->docs, docs::BuildCollection(docs::Store(a->held_->docs_dir->path()),
                                                           "release", files));
  }

  auto backend = std::make_shared<engine::LlamaServer>();
  backend->set_binary(runtime::Abs(rt->path, rt->metadata.executable));
  backend->set_libraries(runtime::AbsAll(rt->path, rt->metadata.library_paths));
  a->held_->backend = std::move(backend);
  return a;
}

base::Outcome<agent::Result> Agent::Run(const base::Context& ctx,
                                        const std::function<void(std::string_view)>& stream,
                                        engine::Request request) {
  if (!held_) return {agent::Result{}, base::Error("the release's agent is closed")};
  request.model_path = model_;
  request.model_ref = source_;
  request.context = context_;
  request.device = std::string(kDevice);
  request.chat = true;
  agent::AgentOptions options{.backend = held_->backend, .request = std::move(request)};
  if (held_->scripts) {
    options.tools = tools_;
    options.executors = {held_->scripts};
  }
  options.stream = stream;
  return agent::Run(ctx, options);
}

base::Result<agent::Result> Agent::Answer(const base::Context& ctx,
                                          std::vector<chat::Message> messages, int64_t max_tokens,
                                          const std::function<void(std::string_view)>& stream) {
  if (!held_) return base::Fail("the release's agent is closed");
  const std::string& system = manifest_.entrypoint.system_prompt;
  if (held_->docs && !messages.empty()) {
    engine::Request req{.model_path = model_,
                        .prompt = messages.back().content,
                        .max_tokens = max_tokens,
                        .temperature = docs_temperature_,
                        .context = context_,
                        .device = std::string(kDevice),
                        .model_ref = source_,
                        .chat = true};
    auto generate = runpath::SnapshotGenerator(*held_->docs, system);
    KELTO_TRY_ASSIGN(engine::Result r, generate(ctx, *held_->backend, req));
    if (stream) stream(r.text);
    return agent::Result{.text = r.text,
                         .messages = {chat::Message{.role = "assistant", .content = r.text}},
                         .turns = 1,
                         .tokens_out = r.tokens_out,
                         .eval_tps = r.eval_tps,
                         .backend = r.backend,
                         .device = r.device};
  }
  // One system message first: the release's own prompt, then whatever
  // system text the conversation brings.
  std::string instructions = system;
  std::vector<chat::Message> turns;
  for (chat::Message& m : messages) {
    if (m.role != "system") {
      turns.push_back(std::move(m));
      continue;
    }
    if (!instructions.empty() && !m.content.empty()) instructions += "\n\n";
    instructions += m.content;
  }
  messages = std::move(turns);
  if (!instructions.empty())
    messages.insert(messages.begin(), chat::Message{.role = "system", .content = instructions});
  engine::Request req{
      .max_tokens = max_tokens, .temperature = temperature_, .messages = std::move(messages)};
  return Run(ctx, stream, std::move(req)).ToResult();
}

base::Result<engine::Result> Agent::Generate(const base::Context& ctx, engine::Backend&,
                                             const engine::Request& request) {
  KELTO_TRY_ASSIGN(agent::Result r, Run(ctx, {}, request).ToResult());
  engine::Result out;
  out.text = r.text;
  out.tokens_out = r.tokens_out;
  out.eval_tps = r.eval_tps;
  out.backend = r.backend;
  out.device = r.device;
  return out;
}

base::Result<Agent::DocsHook> Agent::DocsEvalGenerator(const eval::Suite& suite) {
  if (!suite.DocumentFiles().empty()) {
    KELTO_TRY_ASSIGN(runpath::EvalHook hook, runpath::EvalGenerator(suite, manifest_, dir_));
    return DocsHook{hook.generate, [cleanup = hook.cleanup] { (void)cleanup(); }};
  }
  if (held_ && held_->docs)
    return DocsHook{runpath::SnapshotGenerator(*held_->docs, manifest_.entrypoint.system_prompt),
                    [] {}};
  return base::Fail(std::string(kErrNoDocuments));
}

base::Result<TestResult> Agent::Test(const base::Context& ctx, const eval::Suite& suite,
                                     const std::string& suite_digest) {
  if (!held_) return base::Fail("the release's agent is closed");
  eval::GenerateFn hook = [this](const base::Context& c, engine::Backend& b,
                                 const engine::Request& r) { return Generate(c, b, r); };
  std::function<void()> cleanup;
  if (AnswersFromDocuments(manifest_)) {
    KELTO_TRY_ASSIGN(DocsHook docs_hook, DocsEvalGenerator(suite));
    hook = std::move(docs_hook.generate);
    cleanup = std::move(docs_hook.cleanup);
  }
  struct Done {
    std::function<void()> fn;
    ~Done() {
      if (fn) fn();
    }
  } done{cleanup};

  eval::EvalOptions options{.suite = &suite,
                            .unit = manifest_.Ref(),
                            .unit_digest = release_.digest,
                            .model_path = model_,
                            .model = source_,
                            .system = manifest_.entrypoint.system_prompt,
                            .context = context_,
                            .chat = true,
                            .repeats = 1,
                            .devices = {std::string(kDevice)},
                            .prefer = {std::string(kDevice)},
                            .backends = {held_->backend},
                            .generate = std::move(hook)};
  KELTO_TRY_ASSIGN(eval::Report report, eval::Run(ctx, options));
  if (report.targets.size() != 1) return base::Fail(std::string(kErrNotCPU));
  const eval::TargetResult& target = report.targets.front();

  SuiteOutcome suite_outcome{.digest = suite_digest};
  suite_outcome.cases.set_given(true);
  std::vector<std::string> failed;
  for (const eval::CaseResult& c : target.cases) {
    suite_outcome.cases.push_back(CaseOutcome{.name = c.name, .passed = c.Passed()});
    if (!c.Passed()) failed.push_back(c.name);
  }
  TestResult out;
  out.outcome = Outcome{.passed = target.passed,
                        .total = target.total,
                        .code = std::string(kCodeOK),
                        .suite = std::move(suite_outcome)};
  if (!target.error.empty()) {
    out.outcome.code = std::string(kCodeEvaluation);
    out.outcome.detail = target.error;
  } else if (target.total == 0) {
    out.outcome.code = std::string(kCodeEvaluation);
    out.outcome.detail = std::string(kErrNoTests);
  } else if (target.passed != target.total) {
    out.outcome.code = std::string(kCodeEvaluation);
    out.outcome.detail = "failed: " + base::Join(failed, ", ");
  }
  out.hard_failure = !target.error.empty() || target.total == 0;
  out.tok_per_sec = target.eval_tps;
  return out;
}

// ---------------------------------------------------------------- preparation

base::Status CheckCandidate(const base::Context& ctx, const store::Store& release_home,
                            const std::vector<std::string>& layers, const Release& release) {
  KELTO_TRY(unit::VerifyModels(ctx, release_home, release.digest, layers));
  auto stored = unit::Digest(ctx, release_home, release.digest);
  if (!stored || *stored != release.digest) return base::Fail(std::string(kErrIntegrity));
  return unit::ValidateFleetAgent(ctx, release_home, release.digest);
}

namespace {

// Tests the model of one layer: opened, its suite loaded, tested, closed.
// A failure to open ends the measurement (its error comes back); a suite
// that cannot be loaded too, as "evaluation".
base::Result<TestResult> TestCandidate(const base::Context& ctx, std::string_view home,
                                       const Release& release, const std::string& layer) {
  KELTO_TRY_ASSIGN(std::unique_ptr<Agent> a, OpenAgent(ctx, home, release, layer));
  auto suite = LoadAcceptanceSuite(a->Dir());
  if (!suite) return Fail(kCodeEvaluation, suite.error());
  auto tested = a->Test(ctx, suite->suite, suite->digest);
  a->Close();
  if (!tested) {
    TestResult hard;
    hard.outcome = Outcome::Of(kCodeEvaluation, tested.error().message());
    hard.hard_failure = true;
    return hard;
  }
  return tested;
}

void DeleteLayer(std::string_view home, const Release& release, const std::string& layer) {
  auto digest = base::Digest::Parse(layer);
  if (!digest) return;
  store::Store st;
  st.root = ReleaseHome(home, release.id);
  (void)base::RemoveFile(unit::LayerPath(st, *digest));
}

}  // namespace

Outcome MeasureCandidates(const base::Context& ctx, std::string_view home,
                          const manifest::Model& model, const std::vector<ModelChoice>& choices,
                          Selection selection, const Release& release) {
  std::vector<std::optional<Outcome>> outcomes(choices.size());
  auto ended = [&](Outcome o) {
    o.selection = selection;
    return o;
  };
  for (size_t i = 0; i < choices.size() && i < selection.candidates.size(); ++i) {
    CandidateResult& c = selection.candidates[i];
    if (!c.status.empty()) continue;  // skipped
    auto tested = TestCandidate(ctx, home, release, choices[i].layer.digest);
    if (ctx.Done()) return ended(Outcome::Of(kCodeCancelled));
    if (!tested) return ended(Outcome::Of(tested.error()));
    const Outcome& o = tested->outcome;
    c.passed = o.passed;
    c.total = o.total;
    c.tok_per_sec = tested->tok_per_sec;
    if (tested->hard_failure) {
      c.status = "failed";
      c.reason = "error";
    } else if (o.code == kCodeOK) {
      c.status = "passed";
    } else {
      c.status = "failed";
      c.reason = "tests";
    }
    outcomes[i] = o;
  }

  auto winner = Choose(selection, model, choices);
  for (size_t i = 0; i < choices.size(); ++i) {
    if (outcomes[i] && !(winner && *winner == i))
      DeleteLayer(home, release, choices[i].layer.digest);
  }
  if (winner) {
    Outcome o = *outcomes[*winner];
    return ended(std::move(o));
  }
  Outcome o = Outcome::Of(kCodeEvaluation, winner.error().message());
  const Outcome* best = nullptr;
  for (const auto& tested : outcomes)
    if (tested && (best == nullptr || tested->passed > best->passed)) best = &*tested;
  if (best != nullptr) {
    o.passed = best->passed;
    o.total = best->total;
    o.suite = best->suite;
  }
  return ended(std::move(o));
}

PrepareFn NativePrepare(std::string home, HostFacts facts) {
  return [home = std::move(home), facts](const base::Context& ctx, const Enrollment& enrollment,
                                         const Release& release) -> Outcome {
    if (auto rt = PinnedRuntime(ctx, home, release, facts.platform); !rt)
      return Ended(ctx, Outcome::Of(rt.error()));

    const std::string release_home = ReleaseHome(home, release.id);
    if (auto made = base::MakeDirs(release_home, 0700); !made)
      return Ended(ctx, Outcome::Of(kCodeStorage, made.error().message()));
    auto opened = store::OpenRoot(release_home);
    if (!opened) return Ended(ctx, Outcome::Of(kCodeStorage, opened.error().message()));
    const store::Store& st = *opened;

    // The layer choice, before any layer is fetched.
    std::optional<ReleaseChoices> models;
    std::optional<Selection> selection;
    std::vector<std::string> selected;
    auto choose = [&](const manifest::Manifest& m,
                      const unit::ImageManifest& image) -> base::Result<unit::Selection> {
      auto found = ReleaseModels(m, image);
      if (!found) return Fail(kCodeArtifact, found.error());
      models = std::move(*found);
      std::set<std::string> fetch;
      if (models->model.Auto()) {
        Plan plan = PlanSelection(models->model, models->choices, HostMemoryMB(facts.cgroup));
        selection = plan.selection;
        if (plan.fitting.empty())
          return Fail(NoFitCode(plan.selection),
                      "no candidate model can run on this host: " + Summary(plan.selection));
        fetch = std::move(plan.fitting);
      } else {
        fetch.insert(models->choices.front().layer.digest);
      }
      selected.assign(fetch.begin(), fetch.end());
      return unit::Selection(std::move(fetch));
    };
    if (auto pulled = unit::PullPinnedSelect(ctx, st, enrollment.repository, release.digest,
                                             enrollment.token, choose);
        !pulled) {
      Outcome o = Outcome::Of(pulled.error());
      o.selection = selection;
      return Ended(ctx, std::move(o));
    }
    if (auto checked = CheckCandidate(ctx, st, selected, release); !checked) {
      Outcome o = Outcome::Of(kCodeArtifact, checked.error().message());
      o.selection = selection;
      return Ended(ctx, std::move(o));
    }
    if (!models) return Ended(ctx, Outcome::Of(kCodeArtifact, "fleet artifact is not a unit"));
    if (models->model.Auto())
      return Ended(ctx, MeasureCandidates(ctx, home, models->model, models->choices,
                                          std::move(*selection), release));

    auto a = OpenAgent(ctx, home, release, "");
    if (!a) return Ended(ctx, Outcome::Of(a.error()));
    auto suite = LoadAcceptanceSuite((*a)->Dir());
    if (!suite) return Ended(ctx, Outcome::Of(kCodeEvaluation, suite.error().message()));
    auto tested = (*a)->Test(ctx, suite->suite, suite->digest);
    (*a)->Close();
    if (!tested) return Ended(ctx, Outcome::Of(kCodeEvaluation, tested.error().message()));
    return Ended(ctx, std::move(tested->outcome));
  };
}

}  // namespace kelto::fleet
