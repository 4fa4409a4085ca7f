/*
 * Holds the program's side of the HTTP records and loads the server module at run time. Header and
 * parameter lookups share one linear search that returns the first match, folding letter case for
 * headers only. Set overwrites the value of the first header whose name matches in any case,
 * keeping that header's position and spelling, and appends a new pair otherwise. NewHttpd opens
 * the shared library, resolves its one entry point and wraps the server it creates.
 */
#include "server/httpd.h"

#include "base/path.h"
#include "base/strings.h"
#include "platform/dynlib.h"
#include "platform/process.h"

namespace kelto::server {
namespace {

constexpr char kModule[] = "libkelto-httpd.so";

std::string Find(const HeaderList& list, std::string_view name, bool fold) {
  for (const auto& [k, v] : list)
    if (fold ? base::ToLower(k) == base::ToLower(name) : k == name) return v;
  return "";
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const { return Find(headers, name, true); }
std::string HttpRequest::Param(std::string_view name) const { return Find(params, name, false); }
std::string HttpResponse::Header(std::string_view name) const { return Find(headers, name, true); }

void HttpResponse::Set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (base::ToLower(k) == base::ToLower(name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpResponse::SetContent(std::string body_text, std::string_view content_type) {
  body = std::move(body_text);
  Set("Content-Type", content_type);
}

base::Result<std::unique_ptr<Httpd>> NewHttpd() {
  // Beside the executable first, then wherever the loader looks.
  std::string beside = kModule;
  // Without a known executable path both candidates are the bare module name, so the search is
  // left to the dynamic loader.
  if (auto exe = platform::ExecutablePath()) beside = base::JoinPath(base::DirPath(*exe), kModule);
  KELTO_TRY_ASSIGN(platform::SharedLibrary lib,
                   platform::SharedLibrary::Open({beside.c_str(), kModule}));
  auto make = reinterpret_cast<Httpd* (*)()>(lib.Symbol("KeltoNewHttpd"));
  if (make == nullptr) return base::Errorf("load {}: KeltoNewHttpd is missing", kModule);
  return std::unique_ptr<Httpd>(make());
}

}  // namespace kelto::server
