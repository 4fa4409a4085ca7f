#include "studio/http.h"

#include <algorithm>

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
  auto in = base::FileSource::Open(path);
  if (!in) {
    if (in.error().code() == base::Code::kNotFound) return std::optional<std::string>();
    return base::Unexpected(in.error());
  }
  // Read in pieces up to one byte past the limit: a small file costs no
  // more than its size.
  std::string bytes;
  char buf[64 * 1024];
  while (bytes.size() <= limit) {
    const size_t want = std::min<uint64_t>(sizeof buf, limit + 1 - bytes.size());
    KELTO_TRY_ASSIGN(size_t n, in->Read(buf, want));
    if (n == 0) break;
    bytes.append(buf, n);
  }
  if (bytes.size() > limit)
    return base::Errorf("{} is larger than {} bytes", base::BasePath(path), limit);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kelto::studio
