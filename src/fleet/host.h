#pragma once

// The host side of the fleet: the lock that keeps its commands apart,
// enrollment, one update cycle (check in, prepare a desired release, keep
// its signed result for the next report, activate it atomically), and
// answering a prompt with the active release.
//
// Everything here runs only on Linux amd64: elsewhere the lock refuses
// with "fleet enrollment and updates require Linux amd64".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "fleet/client.h"
#include "fleet/native.h"
#include "fleet/records.h"
#include "platform/fs.h"

namespace kelto::fleet {

// The start of the refusal of a second enrollment.
inline constexpr std::string_view kErrEnrolled = "this host is already enrolled";

// The refusal of the host side on other platforms.
inline constexpr std::string_view kErrHostPlatform =
    "fleet enrollment and updates require Linux amd64";

// Takes <home>/fleet/lock (the folder made 0700 when missing), held until
// the returned lock goes. A lock another process holds fails at once with
// "another fleet command is using this host's fleet files (<path>); try
// again when it has finished".
base::Result<platform::FileLock> Lock(std::string_view home,
                                      const HostPlatform& platform = HostPlatform::Current());

// What `join` asks of the service.
struct JoinRequest {
  std::string name;     // the host's label (ValidName)
  std::string channel;  // its release channel (ValidChannel)
  Hardware hardware;    // this host
  // kYes: a home enrolled already is enrolled again in place of its
  // enrollment (`join --replace`).
  base::Replace replace = base::Replace::kNo;
};

// Refuses an enrollment of this host before anything else: "a valid --name
// and --channel are required", "fleet enrollment requires Linux amd64" for
// hardware of another operating system or architecture.
base::Status CheckJoin(const JoinRequest& request);

// Enrolls this host: makes a new signing key, asks the service (the
// operator's admin client of the fleet reference `reference`) for a host ID
// and token with the key's public half, and writes host.key and
// enrollment.json. The host token is never shown. Gives the enrollment.
//
// A home that is enrolled already (it has an enrollment.json) is refused
// before the service is asked, with kErrEnrolled and, when it reads, the
// enrollment's name and host ID, unless the request replaces it. Once the
// service has enrolled the host anew, a replaced enrollment's state goes
// with it: state.json (its active and previous release, a pending report)
// and every release home. The old host stays registered with the service
// until it is removed (`fleet remove`).
base::Result<Enrollment> Join(const base::Context& ctx, std::string_view home, const Client& admin,
                              std::string_view reference, const JoinRequest& request,
                              const HostPlatform& platform = HostPlatform::Current());

// The outcome of one update cycle, as sync and watch print it.
struct Result {
  // "current" (nothing new to run), "activated", "waiting" (tested, not yet
  // allowed to activate), "failed" (the release did not pass here), or
  // empty when the cycle failed before an outcome.
  std::string status;
  std::string release_id;
  std::string code;    // the outcome code
  std::string detail;  // why, when it failed
  // Not printed. A release that failed without a finding about it is
  // prepared again only after `retry_in` (RetryPolicy); `held_back` when
  // this cycle did not prepare it, as its wait was not over.
  base::Duration retry_in{0};
  bool held_back = false;

  template <typename V>
  void Fields(V& v) {
    v("status", status);
    v("releaseID", release_id, base::kOmitEmpty);
    v("code", code, base::kOmitEmpty);
    v("detail", detail, base::kOmitEmpty);
  }
  bool operator==(const Result&) const = default;
};

// The longest a release that keeps failing is held back.
inline constexpr base::Duration kMaxRetryWait = std::chrono::hours(1);

// How cycles hold back a release that failed here without a finding about
// it (an engine that did not start, a missing runtime or secret, a failed
// download, a preparation out of time). With `first` above zero it is not
// prepared again until `first` after such a failure, then twice as long
// after each failure for the same cause (the same report), at most
// kMaxRetryWait; a failure for another cause starts over at `first`. Zero:
// it is prepared whenever a cycle finds it desired.
struct RetryPolicy {
  base::Duration first{0};
};

// <release home>/outcome.json: what preparing the release gave on this
// host, kept so that a release that passed is activated later without a
// new fetch or test.
std::string OutcomePath(std::string_view home, std::string_view release_id);

// One update cycle, with the host lock already held:
//  1. check in with `hardware`, the active release and the pending report
//     with its signed statement (delivered once the check-in succeeds);
//  2. nothing desired, or the active release desired: "current";
//  3. a desired release of another channel than the enrolled one is
//     refused ("invalid fleet release or assignment"), nothing prepared;
//  4. what preparing the release here found before (kept in its release
//     home with the artifact, runtime and usable memory it was found on)
//     still holds when it was found on the same artifact and runtime and is
//     a pass (checked again offline only once it may be activated), a
//     judged failure (Outcome::judged; of a release with candidate models
//     only on the same usable memory, `hardware.ram_mb`), or no candidate
//     fitting the same usable memory; anything else (an engine
//     that did not start, a missing runtime, a failed download, a pass
//     whose files no longer check out) is prepared with `prepare` under
//     `ctx`, the host key read first ("cannot sign this host's reports with
//     <host.key path>: <cause>" when it cannot be). A new result becomes
//     the pending report, signed with the host key, unless it says the same
//     as the last report of this release; its code is the last code; it is
//     kept in the release home only once state.json holds its report.
//     A preparation interrupted ("cancelled" while `ctx` was cancelled)
//     finds nothing and is not kept; one out of time ("cancelled" at
//     `ctx`'s deadline) is kept for `retry` only. Neither is reported
//     (status "cancelled"): the release was never judged;
//  4a. a release that failed without a finding is held back as `retry`
//     says: while it is, the cycle gives its kept result with `held_back`
//     and prepares nothing;
//  5. passed and allowed to activate: it becomes the active release in one
//     write of state.json, the active one the previous; passed and not
//     allowed: "waiting"; otherwise "failed";
//  6. release homes other than the active, previous and desired ones go.
// Owned temporary folders of commands that were killed are swept first.
// `before_test` is handed to `prepare`.
base::Result<Result> Cycle(const base::Context& ctx, std::string_view home, Control& control,
                           const Hardware& hardware, const PrepareFn& prepare,
                           const BeforeTest& before_test = {}, const RetryPolicy& retry = {});

// Lock, then Cycle. When the cycle fails, the Result is still there (empty
// status unless an outcome was reached) beside the error.
base::Outcome<Result> Sync(const base::Context& ctx, std::string_view home, Control& control,
                           const Hardware& hardware, const PrepareFn& prepare,
                           const HostPlatform& platform = HostPlatform::Current(),
                           const RetryPolicy& retry = {});

// Opens the active release of `home` (with its kept model) as an agent
// whose engine answers up to `slots` requests at once (OpenAgent); "no
// fleet release is active on this host" when there is none.
base::Result<std::unique_ptr<Agent>> OpenActive(const base::Context& ctx, std::string_view home,
                                                int slots = 1);

// Answers `prompt` with the active release on its pinned runtime, at most
// `max_tokens`, holding the host lock while it runs.
base::Result<agent::Result> Run(const base::Context& ctx, std::string_view home,
                                std::string_view prompt, int64_t max_tokens,
                                const HostPlatform& platform = HostPlatform::Current());

}  // namespace kelto::fleet
