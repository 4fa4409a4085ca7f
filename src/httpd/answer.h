#pragma once

// The JSON answers of every local server: a value, {"ok": true}, and the
// one error form {"error": message}.

#include <string_view>

#include "base/json_fwd.h"
#include "httpd/httpd.h"

namespace kelto::httpd {

// Answers `status` with `value` as JSON and a line feed (Content-Type
// application/json; "<", ">" and "&" inside strings escaped): on one line,
// or indented by `indent` spaces.
void WriteJSON(HttpResponse& res, int status, const base::Json& value, int indent = -1);

// Answers 200 with {"ok": true}.
void WriteOK(HttpResponse& res);

// Answers `status` with {"error": message} on one line.
void Fail(HttpResponse& res, int status, std::string_view message);

}  // namespace kelto::httpd
