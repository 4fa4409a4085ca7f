#pragma once

// What preparing a release on a host came to: the outcome codes that a
// host's report, its signed statement and the release record carry, the
// errors that carry one, and the Outcome of one preparation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fleet/records.h"

namespace kelto::fleet {

// Outcome codes.
inline constexpr std::string_view kCodeOK = "ok";  // every case passed
inline constexpr std::string_view kCodeEvaluation =
    "evaluation";                                                // the suite failed or was unusable
inline constexpr std::string_view kCodeArtifact = "artifact";    // the artifact is unusable
inline constexpr std::string_view kCodeRuntime = "runtime";      // the pinned runtime is unusable
inline constexpr std::string_view kCodeStorage = "storage";      // the release home is unusable
inline constexpr std::string_view kCodeHardware = "hardware";    // no candidate fits the memory
inline constexpr std::string_view kCodeCancelled = "cancelled";  // deadline passed or interrupted

// `err` carrying the outcome code `code`. Its text is `err`'s alone (the
// code never shows in messages); wrapping it keeps the code.
base::Error Failure(std::string_view code, const base::Error& err);
base::UnexpectedError Fail(std::string_view code, const base::Error& err);
base::UnexpectedError Fail(std::string_view code, std::string message);

// The outcome code an error carries; "artifact" when it carries none.
std::string Code(const base::Error& err);

// The result of preparing one release.
struct Outcome {
  int64_t passed = 0;  // acceptance cases passed (of the kept model)
  int64_t total = 0;   // acceptance cases run
  std::string code;
  std::optional<SuiteOutcome> suite;
  std::optional<Selection> selection;  // for a release with candidate models
  std::string detail;                  // why, when the code is not "ok" (empty when cancelled)
  // The code is a finding about the release on this host, which preparing
  // it again on the same inputs would only repeat: every acceptance case
  // got its answers and was judged (of every candidate tested), or what
  // failed is the artifact's own (its suite missing, unreadable or without
  // tests, a documents app with nothing to answer from), or no candidate
  // fits. False when an engine did not start or failed during a case, or an
  // evaluation could not run.
  bool judged = false;

  template <typename V>
  void Fields(V& v) {
    v("passed", passed);
    v("total", total);
    v("code", code);
    v("suite", suite, base::kOmitEmpty);
    v("selection", selection, base::kOmitEmpty);
    v("detail", detail, base::kOmitEmpty);
    v("judged", judged, base::kOmitEmpty);
  }

  // An outcome of only a code and the error's text.
  static Outcome Of(std::string_view code, std::string detail = {});
  static Outcome Of(const base::Error& err) { return Of(Code(err), err.message()); }
};

}  // namespace kelto::fleet
