/*
 * Builds the local servers' JSON answers: WriteOK and Fail each make a one-key object and hand it
 * to WriteJSON, which sets the status and writes the serialised value plus a line feed.
 */
#include "httpd/answer.h"

#include <string>

#include "base/json.h"

namespace kelto::httpd {

void WriteJSON(HttpResponse& res, int status, const base::Json& value, int indent) {
  res.status = status;
  res.SetContent(base::ToJSON(value, indent) + "\n", "application/json");
}

void WriteOK(HttpResponse& res) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  WriteJSON(res, 200, j);
}

void Fail(HttpResponse& res, int status, std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = std::string(message);
  WriteJSON(res, status, j);
}

}  // namespace kelto::httpd
