/*
 * Unpacks a tar stream into a confined folder, judging each entry's name, type, link target and
 * size against an ExtractPolicy before anything is written. Extract pulls headers from TarReader
 * one at a time, records a refusal as a Problem and turns it into an error through the policy's
 * describe hook or Describe. File contents are copied from the reader into files the ConfinedDir
 * creates, optionally through a background hash, and each finished file is reported to on_file.
 * ExtractTo creates the target folder, opens it with the policy's link rule and runs Extract; the
 * first refusal or error stops it, and entries already written stay.
 */
#include "archive/extract.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace kelto::archive {
namespace {

constexpr mode_t kDirMode = 0755;

}  // namespace

base::Error Describe(const Problem& p) {
  // A read failure returns the reader's own error; other kinds quote the header's name, or use an
  // empty name when there is no header.
  if (p.kind == Refusal::kRead) return *p.cause;
  std::string name = p.header != nullptr ? base::Quote(p.header->name) : std::string();
  switch (p.kind) {
    case Refusal::kTooManyEntries:
      return base::Error("archive has too many entries", base::Code::kInvalid);
    case Refusal::kUnsafeName:
      return base::Error("archive entry " + name + " has an unsafe path", base::Code::kInvalid);
    case Refusal::kOutside:
    case Refusal::kRoot:
      return base::Error("archive entry " + name + " leaves the archive", base::Code::kInvalid);
    case Refusal::kDuplicate:
      // A duplicate names the cleaned path, so "a/./b" after "a/b" reports "a/b".
      return base::Error("archive lists " + p.clean + " twice", base::Code::kInvalid);
    case Refusal::kTooLarge:
      return base::Error("archive expands past its limit", base::Code::kInvalid);
    case Refusal::kLinkOutside:
      return base::Error("archive link " + name + " leaves the archive", base::Code::kInvalid);
    case Refusal::kSpecial:
      return base::Error("archive entry " + name + " is a link or special file",
                         base::Code::kInvalid);
    case Refusal::kTruncated:
      return base::Error("archive entry " + name + " is truncated", base::Code::kInvalid);
    case Refusal::kRead:
      break;
  }
  return base::Error("archive entry " + name + " refused", base::Code::kInvalid);
}

namespace {

enum class Kind { kFile, kDir, kSymlink, kSpecial };

// An old-style regular entry is a directory when its name ends in "/", unless the policy is
// strict; a contiguous entry is a file only under kAny.
Kind KindOf(const TarHeader& h, ExtractPolicy::Regular regular) {
  switch (h.type) {
    case EntryType::kRegular:
      return Kind::kFile;
    case EntryType::kOldRegular:
      if (regular == ExtractPolicy::Regular::kStrict) return Kind::kSpecial;
      return h.name.ends_with("/") ? Kind::kDir : Kind::kFile;
    case EntryType::kContiguous:
      return regular == ExtractPolicy::Regular::kAny ? Kind::kFile : Kind::kSpecial;
    case EntryType::kDirectory:
      return Kind::kDir;
    case EntryType::kSymlink:
      return Kind::kSymlink;
    default:
      return Kind::kSpecial;
  }
}

// kNoWrite clears write for group and others: 0666 becomes 0644, and 0 becomes 0644. kExecutable
// maps any execute bit to 0755, so 0700 gives 0755 and 0600 gives 0644.
mode_t FileMode(const TarHeader& h, ExtractPolicy::Modes modes) {
  switch (modes) {
    case ExtractPolicy::Modes::kArchived:
      return h.mode & 0777;
    case ExtractPolicy::Modes::kNoWrite: {
      mode_t m = h.mode & 0755;
      return m == 0 ? 0644 : m;
    }
    case ExtractPolicy::Modes::kExecutable:
      return (h.mode & 0111) != 0 ? 0755 : 0644;
  }
  return 0644;
}

}  // namespace

std::string CleanName(std::string_view name) { return base::CleanPath(name); }

base::Status Extract(const base::Context& ctx, base::Source& in, const platform::ConfinedDir& root,
                     const ExtractPolicy& policy) {
  // Names, links and types are judged here, not by the reader; the reader
  // counts every header, extended ones included, against the entry limit.
  TarReader tar(in, {.refuse_unsafe_names = false,
                     .refuse_links = false,
                     .max_entries = policy.max_entries,
                     .refuse_unknown_types = false,
                     .report_global_headers = policy.globals == ExtractPolicy::Globals::kSpecial});
  // A policy's describe hook, when set, replaces Describe for every refusal.
  auto refuse = [&](Refusal kind, const TarHeader* h, std::string clean = {},
                    std::optional<base::Error> cause = {}) -> base::UnexpectedError {
    Problem p{kind, h, std::move(clean), std::move(cause)};
    return base::Unexpected(policy.describe ? policy.describe(p) : Describe(p));
  };
  // Under kReplace names are not tracked and existing files and links are overwritten.
  const bool replace = policy.duplicates == ExtractPolicy::Duplicates::kReplace;
  std::set<std::string> seen;
  int64_t unpacked = 0;
  // The reader's entry limit is recognised by comparing messages with TooManyEntriesError.
  const std::string too_many = TooManyEntriesError().message();
  for (;;) {
    // The context is checked before each header, so cancelling stops between entries.
    KELTO_TRY(ctx.Check());
    auto next = tar.Next();
    if (!next && next.error().message() == too_many)
      return refuse(Refusal::kTooManyEntries, nullptr);
    if (!next) return refuse(Refusal::kRead, nullptr, {}, next.error());
    // An empty optional is the archive's end, which is success.
    if (!*next) return {};
    const TarHeader& h = **next;

    // Where it would land decides first, whatever the entry is.
    if (h.name.empty() || h.name.starts_with("/") || h.name.find('\0') != std::string::npos ||
        (policy.refuse_backslash && h.name.find('\\') != std::string::npos))
      return refuse(Refusal::kUnsafeName, &h);
    std::string clean = CleanName(h.name);
    // Cleaning resolves "a/../b" to "b"; a name that still climbs, such as "../x", is refused.
    if (!base::IsLocal(clean)) return refuse(Refusal::kOutside, &h, clean);
    // A root entry such as "./" cleans to ".".
    if (clean == ".") {
      if (policy.root == ExtractPolicy::Root::kSkip) continue;
      return refuse(Refusal::kRoot, &h, clean);
    }
    // Duplicates are compared by cleaned name, so "a/./b" followed by "a/b" is refused.
    if (!replace && !seen.insert(clean).second) return refuse(Refusal::kDuplicate, &h, clean);

    Kind kind = KindOf(h, policy.regular);
    if (kind == Kind::kSymlink && policy.links == ExtractPolicy::Links::kSpecial)
      kind = Kind::kSpecial;
    // Under kDeclared every entry counts its declared size; otherwise only files count, by their
    // size.
    int64_t counted = policy.count == ExtractPolicy::Count::kDeclared ? h.declared_size
                      : kind == Kind::kFile                           ? h.size
                                                                      : 0;
    // Comparing against the remaining budget avoids overflowing unpacked + counted: with max 100
    // and 90 unpacked, a 20-byte entry exceeds the 10 left and is refused.
    if (counted < 0 || counted > policy.max_bytes - unpacked)
      return refuse(Refusal::kTooLarge, &h, clean);

    switch (kind) {
      case Kind::kDir:
        KELTO_TRY(root.MakeDirs(clean, kDirMode));
        break;
      case Kind::kSpecial:
        // Skipped entries continue past the running total, so they use no budget.
        if (policy.special == ExtractPolicy::Special::kSkip) continue;
        return refuse(Refusal::kSpecial, &h, clean);
      case Kind::kSymlink: {
        // The target is judged as cleaned on its own, not resolved against the link's folder.
        std::string target = CleanName(h.linkname);
        if (!base::IsLocal(target)) return refuse(Refusal::kLinkOutside, &h, clean);
        KELTO_TRY(root.MakeDirs(base::DirPath(clean), kDirMode));
        KELTO_TRY(root.Symlink(target, clean, replace ? base::Replace::kYes : base::Replace::kNo));
        break;
      }
      case Kind::kFile: {
        KELTO_TRY(root.MakeDirs(base::DirPath(clean), kDirMode));
        KELTO_TRY_ASSIGN(base::FileSink out,
                         root.CreateFile(clean, FileMode(h, policy.modes),
                                         replace ? base::Replace::kYes : base::Replace::kNo));
        MadeFile made{.rel = clean};
        // The archive ending inside the entry's content is the entry's
        // truncation; other errors of the copy come back as they are.
        auto truncated = [&](const base::Error& e) {
          // Only an end of input inside the content is a truncation; other copy errors return
          // unchanged.
          return e.message() == base::UnexpectedEOF().message()
                     ? refuse(Refusal::kTruncated, &h, clean)
                     : base::Unexpected(e);
        };
        uint64_t copied = 0;
        if (policy.hash == ExtractPolicy::Hash::kYes) {
          crypto::BackgroundHashingSink hash;
          base::TeeSink both(out, hash);
          auto n = base::Copy(ctx, tar, both);
          if (!n) return truncated(n.error());
          copied = *n;
          KELTO_TRY_ASSIGN(made.digest, hash.Finish());
        } else {
          auto n = base::Copy(ctx, tar, out);
          if (!n) return truncated(n.error());
          copied = *n;
        }
        // Closing before the size check lets a failed write surface as its own error.
        KELTO_TRY(out.Close());
        made.size = static_cast<int64_t>(copied);
        // A copy shorter than the header's size means the archive ended early.
        if (made.size != h.size) return refuse(Refusal::kTruncated, &h, clean);
        if (policy.on_file) KELTO_TRY(policy.on_file(made));
        break;
      }
    }
    // The budget grows only after an entry is fully written.
    unpacked += counted;
  }
}

base::Status ExtractTo(const base::Context& ctx, base::Source& in, const std::string& dir,
                       const ExtractPolicy& policy) {
  // The target folder itself is created outside the confined handle, which can only open an
  // existing folder.
  KELTO_TRY(base::MakeDirs(dir, kDirMode));
  // kInside lets links that stay inside be followed; every other Links setting refuses them.
  auto links = policy.links == ExtractPolicy::Links::kInside
                   ? platform::ConfinedDir::Links::kFollowInside
                   : platform::ConfinedDir::Links::kRefuse;
  KELTO_TRY_ASSIGN(platform::ConfinedDir root, platform::ConfinedDir::Open(dir, links));
  return Extract(ctx, in, root, policy);
}

}  // namespace kelto::archive
