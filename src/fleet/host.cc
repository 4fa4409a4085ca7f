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
#include "platform/owned_temp.h"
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

// What preparing a release came to on this host, kept in its release home
// (outcome.json) with the inputs it was found on.
struct Kept {
  Outcome outcome;
  std::string digest;      // the artifact prepared
  std::string runtime_id;  // the runtime it ran on
  int64_t ram_mb = 0;      // the usable memory it was planned for
  // The last report of this release the service was sent, as the SHA-256
  // of its signed statement without the time: a new preparation that finds
  // the same is not reported again.
  std::string reported;
  // A preparation that found nothing about the release: the SHA-256 of
  // what it would report (as `reported`), how many preparations in a row
  // failed so, and when it may be prepared again (RFC 3339; empty: at
  // once).
  std::string cause;
  int64_t failures = 0;
  std::string retry_at;

  template <typename V>
  void Fields(V& v) {
    outcome.Fields(v);
    v("digest", digest, base::kOmitEmpty);
    v("runtimeID", runtime_id, base::kOmitEmpty);
    v("ramMB", ram_mb, base::kOmitEmpty);
    v("reported", reported, base::kOmitEmpty);
    v("cause", cause, base::kOmitEmpty);
    v("failures", failures, base::kOmitEmpty);
    v("retryAt", retry_at, base::kOmitEmpty);
  }
};

// The kept outcome of `release`, when it was found on its artifact and
// runtime.
std::optional<Kept> ReadKept(std::string_view home, const Release& release) {
  Kept kept;
  if (!ReadPrivate(OutcomePath(home, release.id), &kept)) return std::nullopt;
  // A record without inputs was written before they were recorded: it
  // speaks of this release all the same.
  if (!kept.digest.empty() &&
      (kept.digest != release.digest || kept.runtime_id != release.runtime_id)) {
    // Found on other inputs: nothing of it holds but what was reported.
    return Kept{.reported = kept.reported};
  }
  return kept;
}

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

// Whether the release home of a release that passed here still checks out
// offline. A blob that does not is removed, so the preparation that follows
// fetches it again.
bool StillIntact(const base::Context& ctx, std::string_view home, const Release& release,
                 const Outcome& kept) {
  auto st = store::OpenRoot(ReleaseHome(home, release.id));
  if (!st) return false;
  auto layers = KeptLayers(ctx, *st, release, kept);
  return layers && CheckCandidate(ctx, *st, *layers, release);
}

// Whether an outcome is a finding about the release on this host, which
// preparing it again on the same memory would only repeat: a pass, a
// judged failure, or no candidate fitting.
bool IsFinding(const Outcome& o) {
  return o.code == kCodeOK || (o.code == kCodeEvaluation && o.judged) || o.code == kCodeHardware;
}

// What a kept result still tells, on a host of `hardware` that may now
// `activate` the release: a pass (checked offline again only when it is
// to be activated), a judged failure (of a release choosing among
// candidates only on the same memory, which decides the candidates tried),
// or no candidate fitting the same memory. None otherwise: the release is
// prepared anew (an engine that did not start, a missing runtime, a failed
// download are not findings about the release).
std::optional<Outcome> StillHolds(const base::Context& ctx, std::string_view home,
                                  const Release& release, const Kept& kept,
                                  const Hardware& hardware, bool activate) {
  const Outcome& o = kept.outcome;
  if (o.code == kCodeOK) {
    if (activate && !StillIntact(ctx, home, release, o)) return std::nullopt;
    return o;
  }
  const bool same_memory = kept.ram_mb == hardware.ram_mb;
  if (o.code == kCodeEvaluation && o.judged && (!o.selection || same_memory)) return o;
  if (o.code == kCodeHardware && same_memory) return o;
  return std::nullopt;
}

// How long a release that failed `failures` times in a row for one cause
// waits: `first`, doubled for each failure after the first, at most
// kMaxRetryWait.
base::Duration RetryWait(base::Duration first, int64_t failures) {
  base::Duration wait = first;
  for (int64_t i = 1; i < failures && wait < kMaxRetryWait; ++i) wait *= 2;
  return std::min(wait, kMaxRetryWait);
}

// The time a kept record holds a release back until, when it does.
std::optional<base::Time> HeldUntil(const Kept& kept) {
  if (kept.retry_at.empty()) return std::nullopt;
  auto at = base::ParseRFC3339(kept.retry_at);
  if (!at || *at <= base::Time::Now()) return std::nullopt;
  return *at;
}

// The SHA-256 (hex) of a statement without its time: two reports that
// differ only in when they were signed say the same.
std::string ReportIdentity(Statement statement) {
  statement.time.clear();
  auto digest = crypto::DigestOf(base::ToJSON(base::EncodeJson(statement), -1));
  return digest ? std::string(digest->hex()) : std::string();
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
  if (base::Exists(EnrollmentPath(home)) && request.replace == base::Replace::kNo) {
    std::string who;
    if (auto old = LoadEnrollment(home))
      who = fmt::format(" as {} (host {})", old->name, old->host_id);
    return base::Fail(fmt::format("{}{}; give --replace to enroll it again in its place, which "
                                  "drops its releases and state (the old host stays registered "
                                  "until kelto fleet remove)",
                                  kErrEnrolled, who),
                      base::Code::kExists);
  }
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
  // What the enrollment it replaces had: its releases, and the state that
  // would serve them and report on them as this new host.
  if (auto gone = base::RemoveFile(StatePath(home));
      !gone && !gone.error().Is(base::Code::kNotFound))
    return base::Unexpected(gone.error());
  KELTO_TRY(base::RemoveAll(base::JoinPath(Root(home), "releases")));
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
                           const BeforeTest& before_test, const RetryPolicy& retry) {
  // What killed commands left in the temporary folder (an agent's working
  // folder with its engine's logs) goes first.
  platform::SweepOwnedTemp();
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

  std::optional<Kept> kept = ReadKept(home, release);
  std::optional<Outcome> outcome;
  std::optional<Kept> found;  // a new result, kept once state.json holds its report
  if (kept) outcome = StillHolds(ctx, home, release, *kept, hardware, desired.activate);
  if (!outcome && kept && retry.first.count() > 0) {
    if (auto until = HeldUntil(*kept)) {
      // Failed here for a cause no finding came of, and held back: what it
      // gave stands, and nothing is prepared or reported.
      const Outcome& held = kept->outcome;
      return done(Result{.status = held.code == kCodeCancelled ? "cancelled" : "failed",
                         .release_id = release.id,
                         .code = held.code,
                         .detail = held.detail,
                         .retry_in = until->Sub(base::Time::Now()),
                         .held_back = true});
    }
  }
  const bool fresh = !outcome;
  base::Duration held_wait{0};  // how long a failure without a finding holds it back
  // The preparation ran out of time (and was not stopped): no finding, and
  // not reported.
  bool out_of_time = false;
  if (fresh) {
    // The result is signed before it is reported; a key that cannot be read
    // stops the cycle before anything is prepared.
    auto key = LoadHostKey(home);
    if (!key)
      return base::Wrap(key.error(),
                        fmt::format("cannot sign this host's reports with {}", HostKeyPath(home)));
    outcome = prepare(ctx, enrollment, release, before_test);
    const Outcome& o = *outcome;
    if (o.code == kCodeCancelled) {
      auto ended = ctx.Err();
      if (!ended || !ended->Is(base::Code::kDeadline)) {
        // Stopped: nothing was found, so nothing is kept or reported.
        state.last_code = o.code;
        KELTO_TRY(WritePrivate(StatePath(home), state));
        return done(Result{.status = "cancelled", .release_id = release.id, .code = o.code});
      }
      out_of_time = true;
    }
    Statement statement{.type = std::string(kStatementType),
                        .host_id = enrollment.host_id,
                        .repository = enrollment.repository,
                        .channel = release.channel,
                        .release_id = release.id,
                        .digest = release.digest,
                        .runtime_id = release.runtime_id,
                        .status = ReportStatus(o),
                        .passed = o.passed,
                        .total = o.total,
                        .code = o.code,
                        .suite = o.suite,
                        .selection = o.selection,
                        .time = base::FormatRFC3339(base::Time::Now())};
    Kept record{.outcome = o,
                .digest = release.digest,
                .runtime_id = release.runtime_id,
                .ram_mb = hardware.ram_mb,
                .reported = kept ? kept->reported : ""};
    const std::string identity = ReportIdentity(statement);
    if (!IsFinding(o)) {
      // Held back, longer each time it fails for the same cause.
      record.cause = identity;
      record.failures = kept && kept->cause == identity ? kept->failures + 1 : 1;
      if (retry.first.count() > 0) {
        const base::Duration wait = RetryWait(retry.first, record.failures);
        record.retry_at = base::FormatRFC3339Nano(base::Time::Now().Add(wait));
        held_wait = wait;
      }
    }
    // Reported once per release and finding: preparing it again with the
    // same result (a runtime still missing) sends nothing new. A
    // preparation out of time judged nothing and is not reported.
    if (!out_of_time && identity != record.reported) {
      KELTO_TRY_ASSIGN(Attestation proof, Sign(*key, statement));
      state.pending = Evaluation{.release_id = release.id,
                                 .status = statement.status,
                                 .passed = o.passed,
                                 .total = o.total,
                                 .code = o.code};
      state.proof = std::move(proof);
      record.reported = identity;
    }
    state.last_code = o.code;
    found = std::move(record);
  }
  const Outcome& o = *outcome;

  Result r{.release_id = release.id, .code = o.code, .detail = o.detail, .retry_in = held_wait};
  if (out_of_time) {
    r.status = "cancelled";
    r.detail = "the preparation ran out of time";
  } else if (o.code != kCodeOK) {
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
  // Only now: a record saying it was reported, written before state.json
  // held that report, would lose the report for good should the process
  // die or the write fail in between.
  if (found) (void)WritePrivate(OutcomePath(home, release.id), *found);
  if (r.status == "activated") {
    keep.clear();
    keep.insert(state.active->release.id);
    if (state.previous) keep.insert(state.previous->release.id);
  }
  return done(std::move(r));
}

base::Outcome<Result> Sync(const base::Context& ctx, std::string_view home, Control& control,
                           const Hardware& hardware, const PrepareFn& prepare,
                           const HostPlatform& platform, const RetryPolicy& retry) {
  auto lock = Lock(home, platform);
  if (!lock) return {Result{}, lock.error()};
  auto r = Cycle(ctx, home, control, hardware, prepare, {}, retry);
  if (!r) return {Result{}, r.error()};
  return *r;
}

base::Result<std::unique_ptr<Agent>> OpenActive(const base::Context& ctx, std::string_view home,
                                                int slots) {
  KELTO_TRY_ASSIGN(State state, LoadState(home));
  if (!state.active) return base::Fail(std::string(kErrNoActive), base::Code::kNotFound);
  const Activation& a = *state.active;
  return OpenAgent(ctx, home, a.release, a.selection ? a.selection->layer : "", slots);
}

base::Result<agent::Result> Run(const base::Context& ctx, std::string_view home,
                                std::string_view prompt, int64_t max_tokens,
                                const HostPlatform& platform) {
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home, platform));
  KELTO_TRY_ASSIGN(std::unique_ptr<Agent> agent, OpenActive(ctx, home));
  return agent->Answer(ctx, {chat::Message{.role = "user", .content = std::string(prompt)}},
                       {.max_tokens = max_tokens});
}

}  // namespace kelto::fleet
