/*
 * Prepares and runs a fleet release on this host: it checks the release's pinned runtime, fetches
 * the release's unit into its release home with only the model layers chosen for this host, opens
 * each chosen model as an agent on the CPU runtime, runs the unit's acceptance suite and turns
 * what happened into an Outcome. NativePrepare builds that preparation step: PinnedRuntime, then a
 * pull whose choose callback picks the layers, CheckCandidate, then TestCandidate for one model or
 * MeasureCandidates for an automatic choice. Both testers open models through OpenAgent and judge
 * them with Agent::Test. Every outcome the preparation returns passes through Ended, so a step
 * that ran while the context ended becomes an unjudged "cancelled".
 */
#include "fleet/native.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/llamaserver.h"
#include "fleet/state.h"
#include "hardware/hardware.h"
#include "platform/host.h"
#include "platform/owned_temp.h"
#include "platform/process.h"
#include "unit/local.h"
#include "unit/offline.h"
#include "unit/pinned.h"

namespace kelto::fleet {
namespace {

constexpr std::string_view kErrPlatform = "fleet execution requires Linux amd64";
constexpr std::string_view kErrRuntime = "pinned fleet runtime is unavailable or corrupt";
constexpr std::string_view kErrIntegrity = "local fleet artifact integrity failure";
constexpr std::string_view kErrNoDocuments =
    "the acceptance suite lists no documents and the release ships none";
constexpr std::string_view kErrNotCPU = "acceptance tests did not run on the CPU runtime";
constexpr std::string_view kErrNoTests = "the acceptance suite has no tests";
// The only device used: agents open on it and evaluation is limited to it and prefers it, which is
// why Test expects exactly one target.
constexpr std::string_view kDevice = "cpu";

// Used both by AnswersFromDocuments and by Test's check for a release that has nothing to answer
// from.
bool DeclaresDocuments(const manifest::Manifest& m) { return m.Declares("documents"); }

// The error of a step that ran while `ctx` ended is no finding about the
// release: the outcome is "cancelled", without detail.
Outcome Ended(const base::Context& ctx, Outcome outcome) {
  // Only the context is consulted, not the outcome, so even a pass that returns after the context
  // ended is reported as "cancelled".
  if (ctx.Done()) {
    outcome.code = std::string(kCodeCancelled);
    outcome.detail.clear();
    outcome.judged = false;
  }
  return outcome;
}

}  // namespace

HostPlatform HostPlatform::Current() { return {platform::HostOS(), platform::HostArch()}; }

// ram_mb is the usable memory UsableMemoryMB derives from the detected total, not the raw total,
// so memory fits are judged on what a model may actually use.
Hardware HostHardware() {
  hardware::Report r = hardware::Detect();
  return Hardware{
      .os = r.os, .arch = r.arch, .cores = r.cpu_cores, .ram_mb = UsableMemoryMB(r.total_ram_mb)};
}

base::Result<runtime::Installed> PinnedRuntime(const base::Context& ctx, std::string_view home,
                                               const Release& release,
                                               const HostPlatform& platform) {
  // The platform is refused before the runtime is looked up on disk, with the runtime code rather
  // than a separate one.
  if (!platform.Supported()) return Fail(kCodeRuntime, std::string(kErrPlatform));
  auto rt = runtime::Verify(ctx, std::string(home), release.runtime_id);
  // A check cut short says nothing of the runtime.
  if (auto ended = ctx.Err()) return Fail(kCodeCancelled, *ended);
  // A runtime that does not verify and one whose metadata does not suit this host give the same
  // error, so callers cannot tell them apart.
  if (!rt || !runtime::HostCompatible(rt->metadata))
    return Fail(kCodeRuntime, std::string(kErrRuntime));
  return rt;
}

// Each input is framed by NUL bytes and a header giving the path length, path and data length, so
// different splits of the same bytes hash differently: path "a" with data "bc" writes "input 1 a
// 2", path "ab" with data "c" writes "input 2 ab 1". Inputs are hashed in the order given. Write
// errors are ignored; a Finish that fails gives an empty digest.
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

// The suite file is found in the unit folder, read up to eval::kMaxSuiteBytes, parsed, and its
// inputs resolved against the suite file's own folder; the digest covers exactly the bytes read
// plus those inputs. The first failing step's error is returned.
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

Agent::Agent(Release release, runpath::Agent agent)
    : release_(std::move(release)), agent_(std::move(agent)) {}

Agent::~Agent() { Close(); }

// Clearing open_ makes Answer and Test refuse from here on; the destructor also calls this, so an
// agent closed explicitly is closed again when it goes.
void Agent::Close() {
  open_ = false;
  agent_.Close();
}

base::Result<std::unique_ptr<Agent>> OpenAgent(const base::Context& ctx, std::string_view home,
                                               const Release& release, std::string_view layer,
                                               int slots) {
  auto rt = PinnedRuntime(ctx, home, release);
  // A cancelled check keeps its own error; every other runtime error, including the platform
  // refusal, becomes the generic runtime error.
  if (!rt && Code(rt.error()) == kCodeCancelled) return base::Unexpected(rt.error());
  if (!rt) return Fail(kCodeRuntime, std::string(kErrRuntime));
  // The release home is opened as a store root; failing to open it is a storage failure, not a
  // runtime one.
  auto opened = store::OpenRoot(ReleaseHome(home, release.id));
  if (!opened) return Fail(kCodeStorage, opened.error());
  const store::Store& st = *opened;
  KELTO_TRY_ASSIGN(unit::Resolved unit, unit::Resolve(ctx, st, release.digest));
  KELTO_TRY_ASSIGN(ReleaseChoices release_models, ReleaseModels(unit.manifest, unit.image));
  const ModelChoice* choice = nullptr;
  // With no layer asked for, a model is picked only when the release has exactly one; otherwise
  // the layer digest must match. Two models and an empty layer leave choice null and give "(none
  // chosen)".
  for (const ModelChoice& c : release_models.choices) {
    if (layer.empty() ? release_models.choices.size() == 1 : c.layer.digest == layer) choice = &c;
  }
  if (choice == nullptr)
    return base::Errorf("model layer {} is not one of the release's models",
                        layer.empty() ? "(none chosen)" : std::string(layer));
  KELTO_TRY_ASSIGN(base::Digest layer_digest, choice->layer.Digest());

  // The agent's working folder, named after this process so that what a
  // killed command leaves is swept: the unit's files without its weights
  // (which the model's layer holds) in unit/, and its engine's logs.
  KELTO_TRY_ASSIGN(base::TempDir made,
                   platform::MakeOwnedTempDir(platform::OwnedTemp::kFleetAgent));
  // Shared so that the closure given to agent.Own below keeps the temporary folder alive with the
  // agent; running that closure drops this reference.
  auto dir = std::make_shared<base::TempDir>(std::move(made));
  const std::string unit_dir = base::JoinPath(dir->path(), "unit");
  KELTO_TRY(unit::UnpackSource(ctx, st, release.digest, unit_dir));

  // The engine runs the runtime's executable with its libraries, writes logs into the temporary
  // folder, and takes `slots` requests in parallel.
  auto backend = std::make_shared<engine::LlamaServer>();
  backend->set_binary(runtime::Abs(rt->path, rt->metadata.executable));
  backend->set_libraries(runtime::AbsAll(rt->path, rt->metadata.library_paths));
  backend->set_log_dir(dir->path());
  backend->set_parallel(slots);
  runpath::AgentSpec spec;
  spec.weights = runpath::WeightsChoice::kGiven;
  spec.model.source = choice->source;
  spec.model.path = unit::LayerPath(st, layer_digest);
  spec.model.context = choice->context;
  spec.backend_choice = runpath::BackendChoice::kGiven;
  spec.backend = std::move(backend);
  spec.device = std::string(kDevice);
  spec.tools = runpath::Tools::kOn;
  // The unit's secrets and configuration, from the host's own home.
  spec.secrets_home = std::string(home);
  // Read from the environment on each open; unset gives whatever base::Getenv returns for a
  // missing variable.
  spec.device_id = base::Getenv("KELTO_DEVICE_ID");
  spec.documents = runpath::Documents::kShipped;
  runpath::LoadedUnit loaded{
      .manifest = std::move(unit.manifest), .dir = unit_dir, .digest = release.digest};
  KELTO_TRY_ASSIGN(runpath::Agent agent, runpath::OpenAgent(ctx, st, loaded, spec));
  agent.Own([dir]() mutable { dir.reset(); });
  auto opened_agent = std::unique_ptr<Agent>(new Agent(release, std::move(agent)));
  // Set after construction from the chosen layer's size, so MemoryMB reports the need of the model
  // actually opened.
  opened_agent->memory_mb_ = MemoryNeedMB(choice->layer.size);
  return opened_agent;
}

base::Result<agent::Result> Agent::Answer(const base::Context& ctx,
                                          std::vector<chat::Message> messages, const Asked& asked,
                                          const std::function<void(std::string_view)>& stream) {
  // Refused once Close has run; otherwise the manifest's system prompt is put in front of the
  // caller's messages.
  if (!open_) return base::Fail("the release's agent is closed");
  return agent_
      .Answer(ctx, {.messages = runpath::WithSystemPrompt(manifest().entrypoint.system_prompt,
                                                          std::move(messages)),
                    .max_tokens = asked.max_tokens,
                    .stream = stream,
                    .stop = asked.stop,
                    .json_schema = asked.json_schema})
      .ToResult();
}

bool Agent::AnswersFromDocuments() const { return DeclaresDocuments(manifest()); }

int64_t Agent::MemoryMB() const { return memory_mb_; }

base::Result<TestResult> Agent::Test(const base::Context& ctx, const eval::Suite& suite,
                                     const std::string& suite_digest) {
  if (!open_) return base::Fail("the release's agent is closed");
  const manifest::Manifest& m = manifest();
  // A release ships documents only when it has a documents section with at least one source.
  const bool ships = m.documents && !m.documents->sources.empty();
  // Judged as a hard failure without starting evaluation, only when the manifest declares
  // documents, the suite names no document files and the release ships none.
  if (DeclaresDocuments(m) && suite.DocumentFiles().empty() && !ships) {
    // Nothing to answer from, whatever engine runs it: a finding about the
    // release itself.
    TestResult out{.outcome = Outcome::Of(kCodeEvaluation, std::string(kErrNoDocuments)),
                   .hard_failure = true};
    out.outcome.judged = true;
    return out;
  }
  KELTO_TRY_ASSIGN(eval::Report report, agent_.Evaluate(ctx, suite,
                                                        {.repeats = 1,
                                                         .devices = {std::string(kDevice)},
                                                         .prefer = {std::string(kDevice)}}));
  // Any target count other than one is an error, not a TestResult; TestCandidate turns it into an
  // unjudged hard failure.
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
  // The code is chosen in this order: an engine error, then an empty suite, then failing cases.
  // Example: 3 cases with "b" failing gives passed 2, total 3, code evaluation, detail "failed:
  // b", and no hard failure.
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
  // Judged only when every case got its answers: a case the engine failed
  // (a transient error after the first answer) says nothing of the release.
  out.outcome.judged = target.error.empty() &&
                       std::none_of(target.cases.begin(), target.cases.end(),
                                    [](const eval::CaseResult& c) { return !c.error.empty(); });
  out.tok_per_sec = target.eval_tps;
  return out;
}

// ---------------------------------------------------------------- preparation

base::Status CheckCandidate(const base::Context& ctx, const store::Store& release_home,
                            const std::vector<std::string>& layers, const Release& release) {
  // The chosen layers are verified first, then the stored unit's digest must equal the release
  // digest, then it is validated as a fleet agent; the first failure is returned.
  KELTO_TRY(unit::VerifyModels(ctx, release_home, release.digest, layers));
  auto stored = unit::Digest(ctx, release_home, release.digest);
  // A digest that cannot be computed counts as an integrity failure too.
  if (!stored || *stored != release.digest) return base::Fail(std::string(kErrIntegrity));
  return unit::ValidateFleetAgent(ctx, release_home, release.digest);
}

namespace {

// What testing one model ended with when it got no result: the measurement
// stops there.
using Stopped = std::unexpected<Outcome>;

// Tests the model of one layer (the release's only one when empty):
// opened, its suite loaded, tested, closed. A failure to open stops with
// its error's outcome; a suite that cannot be found or read stops with a
// judged "evaluation", as the suite is the artifact's own. A test that
// fails to run is a hard failure that judges nothing.
std::expected<TestResult, Outcome> TestCandidate(const base::Context& ctx, std::string_view home,
                                                 const Release& release, const std::string& layer,
                                                 const std::function<void()>& before_test) {
  auto a = OpenAgent(ctx, home, release, layer);
  // An open failure carries its error's outcome and is not marked judged here.
  if (!a) return Stopped(Outcome::Of(a.error()));
  auto suite = LoadAcceptanceSuite((*a)->Dir());
  if (!suite) {
    Outcome o = Outcome::Of(kCodeEvaluation, suite.error().message());
    o.judged = true;
    return Stopped(std::move(o));
  }
  // Called only after the agent opened and its suite loaded, right before the test starts.
  if (before_test) before_test();
  auto tested = (*a)->Test(ctx, suite->suite, suite->digest);
  (*a)->Close();
  if (!tested)
    return TestResult{.outcome = Outcome::Of(kCodeEvaluation, tested.error().message()),
                      .hard_failure = true};
  return std::move(*tested);
}

// Removes one model layer's file from the release home; a layer that does not parse as a digest is
// skipped, and a failed removal is ignored.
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
                          Selection selection, const Release& release,
                          const std::function<void()>& before_test) {
  // Indexed like `choices`; an entry stays empty for a candidate that was skipped or never
  // reached.
  std::vector<std::optional<Outcome>> outcomes(choices.size());
  auto ended = [&](Outcome o) {
    o.selection = selection;
    return o;
  };
  // Bounded by both lists, so surplus entries in either are never tested.
  for (size_t i = 0; i < choices.size() && i < selection.candidates.size(); ++i) {
    CandidateResult& c = selection.candidates[i];
    // A candidate already given a status while the selection was planned is not tested.
    if (!c.status.empty()) continue;  // skipped
    auto tested = TestCandidate(ctx, home, release, choices[i].layer.digest, before_test);
    // Cancellation is checked after each test and before its result is used; the selection
    // recorded so far still goes with the outcome.
    if (ctx.Done()) return ended(Outcome::Of(kCodeCancelled));
    if (!tested) return ended(std::move(tested.error()));
    const Outcome& o = tested->outcome;
    c.passed = o.passed;
    c.total = o.total;
    c.tok_per_sec = tested->tok_per_sec;
    // A hard failure marks the candidate "failed" for "error", a clean pass "passed", and any
    // other result "failed" for "tests".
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
  // The layer of every tested candidate except the winner is removed, so only the chosen model's
  // weights stay in the release home.
  for (size_t i = 0; i < choices.size(); ++i) {
    if (outcomes[i] && !(winner && *winner == i))
      DeleteLayer(home, release, choices[i].layer.digest);
  }
  if (winner) {
    Outcome o = *outcomes[*winner];
    return ended(std::move(o));
  }
  Outcome o = Outcome::Of(kCodeEvaluation, winner.error().message());
  // No candidate passed: a finding only when each one tested was judged.
  o.judged =
      std::any_of(outcomes.begin(), outcomes.end(), [](const auto& t) { return t; }) &&
      std::all_of(outcomes.begin(), outcomes.end(), [](const auto& t) { return !t || t->judged; });
  const Outcome* best = nullptr;
  // The most cases passed wins and ties keep the earlier candidate: 3 of 5 and then 4 of 5 report
  // 4 of 5 with that candidate's suite.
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
                                         const Release& release,
                                         const BeforeTest& before_test) -> Outcome {
    // The runtime is checked before any folder is made, so an unsupported host or broken runtime
    // leaves no release home behind.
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
    // No candidate fits: a finding about the release on this memory.
    bool no_fit = false;
    // Called by the pull with the manifest and image before any layer is fetched; it records the
    // models, the selection and the chosen layers that later steps need.
    auto choose = [&](const manifest::Manifest& m,
                      const unit::ImageManifest& image) -> base::Result<unit::Selection> {
      auto found = ReleaseModels(m, image);
      if (!found) return Fail(kCodeArtifact, found.error());
      models = std::move(*found);
      std::set<std::string> fetch;
      if (models->model.Auto()) {
        // For an automatic model, the plan is made against the memory the host's cgroup allows,
        // and only fitting layers are fetched; otherwise only the first choice's layer is fetched.
        Plan plan = PlanSelection(models->model, models->choices, HostMemoryMB(facts.cgroup));
        selection = plan.selection;
        no_fit = plan.fitting.empty();
        if (no_fit)
          return Fail(NoFitCode(plan.selection),
                      "no candidate model can run on this host: " + Summary(plan.selection));
        fetch = std::move(plan.fitting);
      } else {
        fetch.insert(models->choices.front().layer.digest);
      }
      // The layers are kept in the set's sorted order.
      selected.assign(fetch.begin(), fetch.end());
      return unit::Selection(std::move(fetch));
    };
    auto pull = [&]() -> std::optional<Outcome> {
      auto pulled = unit::PullPinnedSelect(ctx, st, enrollment.repository, release.digest,
                                           enrollment.token, choose);
      if (pulled) return std::nullopt;
      Outcome o = Outcome::Of(pulled.error());
      o.selection = selection;
      // Among pull failures only "no candidate fits" is a finding about the release; fetch and
      // network failures stay unjudged.
      o.judged = no_fit;
      return Ended(ctx, std::move(o));
    };
    if (auto failed = pull()) return *failed;
    auto checked = CheckCandidate(ctx, st, selected, release);
    // Retried once, only for that exact integrity message and only while the context is live.
    if (!checked && checked.error().message() == unit::kErrFleetIntegrity && !ctx.Done()) {
      // A blob held from an earlier attempt was damaged; the check removed
      // it, so one more pull fetches it again.
      if (auto failed = pull()) return *failed;
      checked = CheckCandidate(ctx, st, selected, release);
    }
    if (!checked) {
      Outcome o = Outcome::Of(kCodeArtifact, checked.error().message());
      o.selection = selection;
      return Ended(ctx, std::move(o));
    }
    // models stays empty when the pull succeeded without calling choose.
    if (!models) return Ended(ctx, Outcome::Of(kCodeArtifact, "fleet artifact is not a unit"));
    // Told once, as the first test is about to start (the release opened,
    // its secrets found), of the largest model the tests load, one at a
    // time.
    bool told = false;
    auto first_test = [&] {
      if (told || !before_test) return;
      told = true;
      // The need is the largest MemoryNeedMB among the selected layers: layers needing 3000 and
      // 5000 give before_test(5000). It runs at most once, though MeasureCandidates calls it
      // before each candidate.
      int64_t need = 0;
      for (const ModelChoice& c : models->choices)
        if (std::find(selected.begin(), selected.end(), c.layer.digest) != selected.end())
          need = std::max(need, MemoryNeedMB(c.layer.size));
      before_test(need);
    };
    // An automatic model goes through measurement, which takes the planned selection by move.
    if (models->model.Auto())
      return Ended(ctx, MeasureCandidates(ctx, home, models->model, models->choices,
                                          std::move(*selection), release, first_test));

    // An empty layer makes OpenAgent pick the release's only model and refuse a release with more
    // than one.
    auto tested = TestCandidate(ctx, home, release, "", first_test);
    if (!tested) return Ended(ctx, std::move(tested.error()));
    return Ended(ctx, std::move(tested->outcome));
  };
}

}  // namespace kelto::fleet
