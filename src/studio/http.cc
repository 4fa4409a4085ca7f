/*
 * Request-body decoding and whole-file helpers for the studio handlers. DecodeValue checks the
 * byte limit before parsing, so an oversized body is never parsed, and it answers 400 itself, so
 * callers only return when they get nullopt. WriteAtomic stages the bytes in a temporary file
 * beside the target and then commits it under the target's name.
 */
#include "studio/http.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"

namespace kelto::studio {

std::optional<base::Json> DecodeValue(const HttpRequest& req, HttpResponse& res, uint64_t limit) {
  if (req.body.size() > limit) {
    Fail(res, 400, "invalid request: http: request body too large");
    return std::nullopt;
  }
  auto j = base::ParseJSON(req.body);
  if (!j) {
    Fail(res, 400, "invalid request: " + j.error().message());
    return std::nullopt;
  }
  return std::move(*j);
}

base::Status WriteAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = base::DirPath(path);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  base::AtomicFile out = base::AtomicFile::InFolder(dir, ".studio-", 0644);
  KELTO_TRY(out.Write(bytes));
  return out.CommitAs(path);
}

base::Result<std::optional<std::string>> ReadIfExists(const std::string& path, uint64_t limit) {
  auto bytes = base::ReadFileLimited(
      path, limit,
      base::Error(fmt::format("{} is larger than {} bytes", base::BasePath(path), limit)));
  if (!bytes) {
    // A missing file is not an error here: it gives an empty optional, while every other error is
    // passed on unchanged.
    if (bytes.error().code() == base::Code::kNotFound) return std::optional<std::string>();
    return base::Unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace kelto::studio
