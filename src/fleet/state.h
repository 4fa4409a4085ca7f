#pragma once

// The host's fleet files under <home>/fleet/ (<home> is the store root):
//   enrollment.json  Enrollment: who this host is to the control service
//   state.json       State: the active and previous release, a pending report
//   host.key         the host's signing key (see attest.h)
//   api.key          {"key": ...}: the key local applications give `fleet serve`
//   releases/<id>/   a release home: a store root of its own
//
// Every file is private: read only when it is a regular file (a symbolic
// link is not followed) with no group or other permission bits and at most
// 1 MiB; written whole through a temporary ".fleet-*" file in the same
// folder (mode 0600), flushed to disk, renamed into place, then the folder
// flushed. A reader sees the old document or the new one, never a mix; a
// failed write leaves the old file as it was and no temporary behind.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/json_fields.h"
#include "fleet/records.h"

namespace kelto::fleet {

// The largest fleet file read.
inline constexpr uint64_t kMaxFleetFile = 1 << 20;

// <home>/fleet
std::string Root(std::string_view home);
// <home>/fleet/releases/<release-id>. Path arithmetic only: callers pass a
// release ID that passed Validate.
std::string ReleaseHome(std::string_view home, std::string_view release_id);
std::string EnrollmentPath(std::string_view home);
std::string StatePath(std::string_view home);
std::string HostKeyPath(std::string_view home);
std::string APIKeyPath(std::string_view home);

// The JSON document of a private file. Failures: what the file system
// reports for a file that cannot be looked at (code kNotFound when missing);
// "fleet state must be a private regular file"; "fleet state is too large";
// "invalid fleet state" (not JSON).
base::Result<base::Json> ReadPrivateJson(const std::string& path);

// ReadPrivateJson decoded into a record (unknown keys ignored); a document
// of another shape is "invalid fleet state".
template <base::Record T>
base::Status ReadPrivate(const std::string& path, T* out);

// Writes `value` as JSON indented by two spaces and a line feed, creating
// the file's folder and its parents with mode 0700. With Replace::kNo an
// existing file is left alone and the write fails with code kExists. Other
// failures are returned as they are.
base::Status WritePrivateJson(const std::string& path, const base::Json& value,
                              base::Replace replace = base::Replace::kYes);
template <base::Record T>
base::Status WritePrivate(const std::string& path, const T& value,
                          base::Replace replace = base::Replace::kYes) {
  return WritePrivateJson(path, base::EncodeJson(value), replace);
}

// Checks an enrollment: the host ID a valid ID, the name ValidName, the
// channel ValidChannel and the token ValidHostToken, else "invalid fleet
// enrollment"; then NewClient of its repository and token, whose error is
// returned as it is.
base::Status Validate(const Enrollment& e);

// enrollment.json, read and checked; the first error.
base::Result<Enrollment> LoadEnrollment(std::string_view home);

// state.json; a missing file is an empty State.
base::Result<State> LoadState(std::string_view home);

// The key local applications present to `fleet serve`: read from api.key,
// or, when that file does not exist, made from 32 random bytes and stored.
// Of several processes making the first key at once, one writes it and
// every one gives that key. A file that reads but holds no key of the right
// form gives "invalid fleet API key file" and is left as it is.
base::Result<std::string> APIKey(std::string_view home);

// ---------------------------------------------------------------- inline

template <base::Record T>
base::Status ReadPrivate(const std::string& path, T* out) {
  KELTO_TRY_ASSIGN(base::Json doc, ReadPrivateJson(path));
  if (!base::DecodeJson(doc, out)) return base::Fail("invalid fleet state", base::Code::kInvalid);
  return base::Ok();
}

}  // namespace kelto::fleet
