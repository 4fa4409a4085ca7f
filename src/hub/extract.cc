// The unpacking of a release archive into its staging folder.

#include "archive/extract.h"

#include <fmt/format.h>

#include "archive/gzip.h"
#include "base/context.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "hub/human.h"
#include "hub/stage.h"
#include "platform/confined.h"

namespace kelto::hub {

// Returns the cleaned relative form of an entry name. Empty, absolute, backslash or NUL-containing
// names are refused as unsafe before cleaning. A name that still leaves the folder after cleaning
// is refused with its own message: "a/../../b" cleans to "../b" and fails IsLocal.
base::Result<std::string> CleanEntry(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Errorf(base::Code::kInvalid, "archive entry {} has an unsafe path",
                        base::Quote(name));
  }
  std::string clean = base::CleanPath(name);
  if (!base::IsLocal(clean)) {
    return base::Errorf(base::Code::kInvalid, "archive entry {} leaves the archive",
                        base::Quote(name));
  }
  return clean;
}

base::Status Extract(const std::string& archive_path, const std::string& target, int64_t cap) {
  // Any cap outside 1 to kMaxUnpackedBytes falls back to the maximum, so 0 or a negative cap means
  // the largest allowed unpack.
  if (cap < 1 || cap > kMaxUnpackedBytes) cap = kMaxUnpackedBytes;
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(archive_path));
  archive::GzipReader gz(file);
  // The gzip header is checked before the target folder is opened, so a file that is not gzip
  // fails first.
  if (auto st = gz.ReadHeader(); !st) return base::Wrap(st.error(), "archive is not gzip");
  KELTO_TRY_ASSIGN(platform::ConfinedDir root, platform::ConfinedDir::Open(target));

  archive::ExtractPolicy policy;
  policy.max_entries = kMaxArchiveEntries;
  policy.max_bytes = cap;
  policy.count = archive::ExtractPolicy::Count::kFiles;
  policy.regular = archive::ExtractPolicy::Regular::kUstar;
  policy.special = archive::ExtractPolicy::Special::kRefuse;
  policy.links = archive::ExtractPolicy::Links::kSpecial;
  policy.globals = archive::ExtractPolicy::Globals::kSpecial;
  policy.root = archive::ExtractPolicy::Root::kSkip;
  policy.refuse_backslash = true;
  policy.duplicates = archive::ExtractPolicy::Duplicates::kRefuse;
  policy.modes = archive::ExtractPolicy::Modes::kExecutable;
  // Turns each refusal from archive::Extract into the error the user sees; cap is captured only
  // for the size message.
  policy.describe = [cap](const archive::Problem& p) -> base::Error {
    using archive::Refusal;
    auto invalid = [](std::string text) {
      return base::Error(std::move(text), base::Code::kInvalid);
    };
    const std::string name = p.header != nullptr ? p.header->name : "";
    switch (p.kind) {
      case Refusal::kRead:
        return base::Wrapped(*p.cause, "archive is corrupt");
      case Refusal::kTooManyEntries:
        return invalid(fmt::format("archive has more than {} entries", kMaxArchiveEntries));
      case Refusal::kUnsafeName:
      case Refusal::kOutside:
        // CleanEntry's own wording is preferred, since it tells an unsafe name from one that
        // leaves the archive; a name it accepts still gets the generic unsafe-path text.
        if (auto clean = CleanEntry(name); !clean) return clean.error();
        return invalid(fmt::format("archive entry {} has an unsafe path", base::Quote(name)));
      case Refusal::kDuplicate:
        return invalid(fmt::format("archive lists {} twice", p.clean));
      case Refusal::kTooLarge:
        return invalid(fmt::format("archive expands past {}; refusing it", Human(cap)));
      case Refusal::kTruncated:
        return invalid(fmt::format("archive entry {} is truncated", name));
      // These kinds break out of the switch to the link-or-special message below.
      case Refusal::kRoot:
      case Refusal::kLinkOutside:
      case Refusal::kSpecial:
        break;
    }
    return invalid(fmt::format("archive entry {} is a link or special file; refusing it", name));
  };
  // Extraction runs under a context of its own rather than one from a caller.
  base::Context ctx;
  return archive::Extract(ctx, gz, root, policy);
}

}  // namespace kelto::hub
