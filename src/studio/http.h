#pragma once

// What every studio handler uses to answer and to read: JSON answers and
// the one error form, request bodies read into records (leniently or
// strictly), and whole-file reads and writes for a project's files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "httpd/answer.h"
#include "httpd/httpd.h"

namespace kelto::studio {

using httpd::HttpRequest;
using httpd::HttpResponse;
// Answers: `WriteJSON(res, status, value)` on one line, `WriteOK`, and
// `Fail(res, status, message)`, the form of every refusal of a studio
// handler ({"error": message}).
using httpd::Fail;
using httpd::WriteJSON;
using httpd::WriteOK;

// The body limit of a route that says none.
inline constexpr uint64_t kMaxBody = 1 << 20;

// The JSON value of the request's body, at most `limit` bytes. On any
// failure (longer body, not JSON) answers 400 "invalid request: <cause>"
// and gives nullopt.
std::optional<base::Json> DecodeValue(const HttpRequest& req, HttpResponse& res,
                                      uint64_t limit = kMaxBody);

// Reads the body into `out`, ignoring keys the record does not declare.
// Gives whether it was accepted; when not, it has answered 400 "invalid
// request: <cause>".
template <base::Record T>
bool Decode(const HttpRequest& req, HttpResponse& res, T* out, uint64_t limit = kMaxBody) {
  std::optional<base::Json> j = DecodeValue(req, res, limit);
  if (!j) return false;
  if (base::Status st = base::DecodeJson(*j, out); !st) {
    Fail(res, 400, "invalid request: " + st.error().message());
    return false;
  }
  return true;
}

// Decode, except that a key the record does not declare (at any depth) is
// refused.
template <base::Record T>
bool DecodeStrict(const HttpRequest& req, HttpResponse& res, T* out, uint64_t limit = kMaxBody) {
  std::optional<base::Json> j = DecodeValue(req, res, limit);
  if (!j) return false;
  if (base::Status st = base::DecodeJsonStrict(std::move(*j), out); !st) {
    Fail(res, 400, "invalid request: " + st.error().message());
    return false;
  }
  return true;
}

// Writes `bytes` to `path` through a temporary ".studio-*" file in the same
// folder (made with its parents, 0755), renamed into place with mode 0644.
// A failed write leaves no temporary behind and the old file as it was.
base::Status WriteAtomic(const std::string& path, std::string_view bytes);

// The bytes of `path`, nullopt when it does not exist. More than `limit`
// bytes fail with "<base name> is larger than <limit> bytes"; other errors
// of opening or reading are given as they are.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path, uint64_t limit);

}  // namespace kelto::studio
