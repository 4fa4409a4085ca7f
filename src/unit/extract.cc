/*
 * Unpacks a tar stream into a folder by turning ExtractLimits into an archive::ExtractPolicy and
 * handing it to archive::ExtractTo, which does the reading and writing. Untar builds that policy:
 * regular files of any kind are made, special entries are skipped, a repeated name replaces the
 * earlier file, and hashing runs only when a digest map is given. Its describe callback rewrites
 * the reader's refusals into this module's messages. UntarGz wraps the input in a gzip reader and
 * a LimitedSource before calling Untar, so the decompressed stream is capped at max_bytes with the
 * same message.
 */
#include "unit/extract.h"

#include <fmt/format.h>

#include "archive/extract.h"
#include "archive/gzip.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::unit {
namespace {

// Used both by the policy's kTooLarge case and by UntarGz's LimitedSource, so either limit fails
// with the same text.
std::string TooLarge(const ExtractLimits& limits) {
  return fmt::format("{}: archive expands beyond {} bytes", limits.what, limits.max_bytes);
}

}  // namespace

base::Status Untar(const base::Context& ctx, base::Source& in, const std::string& dir,
                   const ExtractLimits& limits) {
  archive::ExtractPolicy policy{
      .max_bytes = limits.max_bytes,
      .regular = archive::ExtractPolicy::Regular::kAny,
      // Links, devices and pipes are never made.
      .special = archive::ExtractPolicy::Special::kSkip,
      .duplicates = archive::ExtractPolicy::Duplicates::kReplace,
      .hash = limits.digests != nullptr ? archive::ExtractPolicy::Hash::kYes
                                        : archive::ExtractPolicy::Hash::kNo,
  };
  if (limits.digests != nullptr) {
    // The callback captures limits and dir by reference and runs only inside ExtractTo below,
    // while both are alive; keying by dir joined with the entry name means a repeated name
    // overwrites its earlier digest, just as kReplace overwrites the file.
    policy.on_file = [&](const archive::MadeFile& f) -> base::Status {
      (*limits.digests)[base::JoinPath(dir, f.rel)] = f.digest->str();
      return {};
    };
  }
  policy.describe = [&](const archive::Problem& p) {
    switch (p.kind) {
      // A read failure returns the cause the reader saw, unchanged.
      case archive::Refusal::kRead:
        return *p.cause;
      case archive::Refusal::kTooLarge:
        return base::Error(TooLarge(limits), base::Code::kInvalid);
      case archive::Refusal::kUnsafeName:
      case archive::Refusal::kOutside:
      case archive::Refusal::kRoot:
        // An absolute name is refused, not planted inside.
        return base::Error(
            fmt::format("refusing to extract {} outside destination", base::Quote(p.header->name)),
            base::Code::kInvalid);
      // Every other refusal keeps the archive library's own message.
      default:
        return archive::Describe(p);
    }
  };
  return archive::ExtractTo(ctx, in, dir, policy);
}

base::Status UntarGz(const base::Context& ctx, base::Source& in, const std::string& dir,
                     const ExtractLimits& limits) {
  archive::GzipReader gz(in);
  // The cap counts bytes coming out of the gzip reader, so a small compressed file that expands
  // past max_bytes stops in the stream itself.
  base::LimitedSource limited(gz, static_cast<uint64_t>(limits.max_bytes), TooLarge(limits));
  return Untar(ctx, limited, dir, limits);
}

}  // namespace kelto::unit
