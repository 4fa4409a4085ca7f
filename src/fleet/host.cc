#include "fleet/host.h"

#include <fmt/format.h>

#include <set>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "fleet/attest.h"
#include "fleet/state.h"
#include "unit/local.h"

namespace kelto::fleet {
namespace {

constexpr std::string_view kErrAssignment = "invalid fleet release or assignment";
constexpr std::string_view kErrNoActive = "no fleet release is active on this host";

// The service's answer to an enrollment.
struct Enrolled {
  std::string host_id;
  std::string token;

  template <typename V>
  void Fields(V& v) {
    v("hostID", host_id);
    v("token", token);
  }
};

// The status a report gives for an outcome.
std::string ReportStatus(const Outcome& o) { return o.code == kCodeOK ? "passed" : "failed"; }

// The model layers a kept outcome ran with: the selected candidate's, or
// every model layer of a release without candidates.
base::Result<std::vector<std::string>> KeptLayers(const base::Context& ctx, const store::Store& st,
                                                  const Release& release, const Outcome& kept) {
  if (kept.selection) return std::vector<std::string>{kept.selection->layer};
  KELTO_TRY_ASSIGN(unit::Resolved unit, unit::Resolve(ctx, st, release.digest));
  KELTO_TRY_ASSIGN(ReleaseChoices models, ReleaseModels(unit.manifest, unit.image));
  std::vector<std::string> layers;
  for (const ModelChoice& c : models.choices) layers.push_back(c.layer.digest);
  return layers;
}

// What preparing `release` on this host found before, when it still holds:
// a pass, once the release home checks out again offline, or a failure of
// the release itself on this host (its tests, or no candidate fitting),
// which a new attempt would only repeat. None otherwise: prepare it anew.
std::optional<Outcome> KeptOutcome(const base::Context& ctx, std::string_view home,
                                   const Release& release) {
  Outcome kept;
  if (!ReadPrivate(OutcomePath(home, release.id), &kept)) return std::nullopt;
  if (kept.code == kCodeEvaluation || kept.code == kCodeHardware) return kept;
  if (kept.code != kCodeOK) return std::nullopt;
  auto st = store::OpenRoot(ReleaseHome(home, release.id));
  if (!st) return std::nullopt;
  auto layers = KeptLayers(ctx, *st, release, kept);
  if (!layers || !CheckCandidate(ctx, *st, *layers, release)) return std::nullopt;
  return kept;
}

// Removes the release homes of every release but `keep`.
void PruneReleases(std::string_view home, const std::set<std::string>& keep) {
  const std::string dir = base::JoinPath(Root(home), "releases");
  auto names = base::ReadDirNamesIfAny(dir);
  if (!names) return;
  for (const std::string& name : *names)
    if (!keep.count(name)) (void)base::RemoveAll(base::JoinPath(dir, name));
}

}  // namespace

base::Result<platform::FileLock> Lock(std::string_view home, const HostPlatform& platform) {
  if (!platform.Supported()) return base::Fail(std::string(kErrHostPlatform));
  const std::string root = Root(home);
  KELTO_TRY(base::MakeDirs(root, 0700));
  const std::string path = base::JoinPath(root, "lock");
  auto lock = platform::FileLock::Acquire(path, platform::FileLock::Wait::kNo);
  if (!lock && lock.error().Is(base::Code::kExists))
    return base::Fail(fmt::format("another fleet command is using this host's fleet files ({}); "
                                  "try again when it has finished",
                                  path),
                      base::Code::kExists);
  return lock;
}

base::Status CheckJoin(const JoinRequest& request) {
  if (!ValidName(request.name) || !ValidChannel(request.channel))
    return base::Fail("a valid --name and --channel are required", base::Code::kInvalid);
  if (request.hardware.os != "linux" || request.hardware.arch != "amd64")
    return base::Fail("fleet enrollment requires Linux amd64");
  return base::Ok();
}

base::Result<Enrollment> Join(const base::Context& ctx, std::string_view home, const Client& admin,
                              std::string_view reference, const JoinRequest& request,
                              const HostPlatform& platform) {
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home, platform));
  KELTO_TRY_ASSIGN(crypto::Ed25519KeyPair pair, crypto::Ed25519Generate());
  base::Json body = base::Json::object();
  body["name"] = request.name;
  body["channel"] = request.channel;
  body["repository"] = admin.repository;
  body["publicKey"] = EncodePublicKey(pair.public_key);
  body["hardware"] = base::EncodeJson(request.hardware);
  Enrolled enrolled;
  KELTO_TRY(admin.Admin(ctx, "POST", "hosts", &body, DecodeInto(&enrolled)));

  Enrollment e{.host_id = enrolled.host_id,
               .name = request.name,
               .repository = std::string(reference),
               .channel = request.channel,
               .token = enrolled.token};
  if (!Validate(e)) return base::Fail("invalid fleet response");
  base::Json key = base::Json::object();
  key["seed"] = base::Base64Encode(pair.seed);
  KELTO_TRY(WritePrivateJson(HostKeyPath(home), key));
  KELTO_TRY(WritePrivate(EnrollmentPath(home), e));
  return e;
}

std::string OutcomePath(std::string_view home, std::string_view release_id) {
  return base::JoinPath(ReleaseHome(home, release_id), "outcome.json");
}

base::Result<Result> Cycle(const base::Context& ctx, std::string_view home, Control& control,
                           const Hardware& hardware, const PrepareFn& prepare,
                           const std::function<void()>& before_prepare) {
  KELTO_TRY_ASSIGN(Enrollment enrollment, LoadEnrollment(home));
  KELTO_TRY_ASSIGN(State state, LoadState(home));

  Checkin checkin{.hardware = hardware,
                  .report = state.pending,
                  .attestation = state.pending ? state.proof : std::nullopt};
  if (state.active) checkin.current_release_id = state.active->release.id;
  Desired desired;
  KELTO_TRY(control.Checkin(ctx, checkin, &desired));
  if (state.pending) {
    // Delivered: the service has the report now.
    state.pending.reset();
    state.proof.reset();
    KELTO_TRY(WritePrivate(StatePath(home), state));
  }

  std::set<std::string> keep;
  if (state.active) keep.insert(state.active->release.id);
  if (state.previous) keep.insert(state.previous->release.id);
  auto done = [&](Result r) {
    PruneReleases(home, keep);
    return r;
  };
  const std::string active_id = state.active ? state.active->release.id : "";
  if (!desired.release || desired.release->id == active_id)
    return done(Result{.status = "current", .release_id = active_id});
  const Release release = *desired.release;
  if (release.channel != enrollment.channel)
    return base::Fail(std::string(kErrAssignment), base::Code::kInvalid);
  keep.insert(release.id);

  std::optional<Outcome> outcome = KeptOutcome(ctx, home, release);
  const bool fresh = !outcome;
  if (fresh) {
    if (before_prepare) before_prepare();
    outcome = prepare(ctx, enrollment, release);
    if (outcome->code != kCodeCancelled)
      (void)WritePrivate(OutcomePath(home, release.id), *outcome);
  }
  const Outcome& o = *outcome;

  if (fresh) {
    Evaluation report{.release_id = release.id,
                      .status = ReportStatus(o),
                      .passed = o.passed,
                      .total = o.total,
                      .code = o.code};
    Statement statement{.type = std::string(kStatementType),
                        .host_id = enrollment.host_id,
                        .repository = enrollment.repository,
                        .channel = release.channel,
                        .release_id = release.id,
                        .digest = release.digest,
                        .runtime_id = release.runtime_id,
                        .status = report.status,
                        .passed = o.passed,
                        .total = o.total,
                        .code = o.code,
                        .suite = o.suite,
                        .selection = o.selection,
                        .time = base::FormatRFC3339(base::Time::Now())};
    state.pending = report;
    state.proof.reset();
    if (auto key = LoadHostKey(home)) {
      if (auto signed_statement = Sign(*key, statement)) state.proof = *signed_statement;
    }
    state.last_code = o.code;
  }

  Result r{.release_id = release.id, .code = o.code, .detail = o.detail};
  if (o.code != kCodeOK) {
    r.status = "failed";
  } else if (!desired.activate) {
    r.status = "waiting";
  } else {
    state.previous = std::move(state.active);
    state.active = Activation{.release = release,
                              .passed = o.passed,
                              .total = o.total,
                              .suite = o.suite,
                              .selection = o.selection};
    keep.insert(release.id);
    r.status = "activated";
  }
  KELTO_TRY(WritePrivate(StatePath(home), state));
  if (r.status == "activated") {
    keep.clear();
    keep.insert(state.active->release.id);
    if (state.previous) keep.insert(state.previous->release.id);
  }
  return done(std::move(r));
}

base::Outcome<Result> Sync(const base::Context& ctx, std::string_view home, Control& control,
                           const Hardware& hardware, const PrepareFn& prepare,
                           const HostPlatform& platform) {
  auto lock = Lock(home, platform);
  if (!lock) return {Result{}, lock.error()};
  auto r = Cycle(ctx, home, control, hardware, prepare);
  if (!r) return {Result{}, r.error()};
  return *r;
}

base::Result<std::unique_ptr<Agent>> OpenActive(const base::Context& ctx, std::string_view home) {
  KELTO_TRY_ASSIGN(State state, LoadState(home));
  if (!state.active) return base::Fail(std::string(kErrNoActive), base::Code::kNotFound);
  const Activation& a = *state.active;
  return OpenAgent(ctx, home, a.release, a.selection ? a.selection->layer : "");
}

base::Result<agent::Result> Run(const base::Context& ctx, std::string_view home,
                                std::string_view prompt, int64_t max_tokens,
                                const HostPlatform& platform) {
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home, platform));
  KELTO_TRY_ASSIGN(std::unique_ptr<Agent> agent, OpenActive(ctx, home));
  return agent->Answer(ctx, {chat::Message{.role = "user", .content = std::string(prompt)}},
                       max_tokens);
}

}  // namespace kelto::fleet
