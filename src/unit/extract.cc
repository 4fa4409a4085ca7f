#include "unit/extract.h"

#include <fmt/format.h>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace kelto::unit {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr int64_t kBlock = 512;

std::string TooLarge(const ExtractLimits& limits) {
  return fmt::format("{}: archive expands beyond {} bytes", limits.what, limits.max_bytes);
}

}  // namespace

base::Status Untar(const base::Context& ctx, base::Source& in, const std::string& dir,
                   const ExtractLimits& limits) {
  KELTO_TRY(base::MakeDirs(dir, kDirMode));
  const std::string root = base::CleanPath(dir);
  const std::string prefix = root == "/" ? root : root + "/";
  archive::TarReader tar(
      in, {.refuse_unsafe_names = false, .refuse_links = false, .refuse_unknown_types = false});
  int64_t total = 0;
  for (;;) {
    KELTO_TRY(ctx.Check());
    KELTO_TRY_ASSIGN(std::optional<archive::TarHeader> h, tar.Next());
    if (!h) return {};
    // Where it would land decides first, whatever the entry is.
    std::string target = base::JoinPath(root, h->name);
    // An absolute name is refused, not planted inside.
    if (h->name.starts_with("/") || !target.starts_with(prefix) || target.size() == prefix.size())
      return base::Errorf(base::Code::kInvalid, "refusing to extract {} outside destination",
                          base::Quote(h->name));
    int64_t content = h->IsRegular() ? (h->size + kBlock - 1) / kBlock * kBlock : 0;
    if (h->size < 0 || content > limits.max_bytes - total - kBlock)
      return base::Fail(TooLarge(limits), base::Code::kInvalid);
    total += kBlock + content;
    if (h->IsDir()) {
      KELTO_TRY(base::MakeDirs(target, kDirMode));
      continue;
    }
    if (!h->IsRegular()) continue;  // links, devices and pipes are never made
    KELTO_TRY(base::MakeDirs(base::DirPath(target), kDirMode));
    KELTO_TRY_ASSIGN(base::FileSink out, base::FileSink::Open(target, h->mode & 0777));
    if (limits.digests == nullptr) {
      KELTO_TRY(base::Copy(ctx, tar, out));
    } else {
      // Hashed on a thread of its own while the file is written.
      crypto::BackgroundHashingSink hash;
      base::TeeSink both(out, hash);
      KELTO_TRY(base::Copy(ctx, tar, both));
      KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
      (*limits.digests)[target] = digest.str();
    }
    KELTO_TRY(out.Close());
  }
}

base::Status UntarGz(const base::Context& ctx, base::Source& in, const std::string& dir,
                     const ExtractLimits& limits) {
  archive::GzipReader gz(in);
  base::LimitedSource limited(gz, static_cast<uint64_t>(limits.max_bytes), TooLarge(limits));
  return Untar(ctx, limited, dir, limits);
}

}  // namespace kelto::unit
