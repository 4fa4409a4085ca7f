/*
 * Tags errors with an outcome code by storing the code, behind a fixed mark, as the error's reason
 * while keeping its message and error code. Code reads the tag back, and Outcome::Of builds an
 * outcome from a code and a text.
 */
#include "fleet/outcome.h"

namespace kelto::fleet {
namespace {

// An outcome code travels as the error's reason, behind this mark.
constexpr std::string_view kMark = "fleet-outcome:";

}  // namespace

base::Error Failure(std::string_view code, const base::Error& err) {
  return base::Error(err.message(), err.code(), std::string(kMark) + std::string(code));
}

base::UnexpectedError Fail(std::string_view code, const base::Error& err) {
  return base::Unexpected(Failure(code, err));
}

base::UnexpectedError Fail(std::string_view code, std::string message) {
  return Fail(code, base::Error(std::move(message)));
}

std::string Code(const base::Error& err) {
  // A reason with the mark gives what follows it, so "fleet-outcome:storage" yields "storage". Any
  // other reason, including an untagged error's, yields the artifact code.
  if (err.reason().starts_with(kMark)) return err.reason().substr(kMark.size());
  return std::string(kCodeArtifact);
}

Outcome Outcome::Of(std::string_view code, std::string detail) {
  return Outcome{.code = std::string(code), .detail = std::move(detail)};
}

}  // namespace kelto::fleet
