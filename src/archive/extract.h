#pragma once

// The one extractor: the entries of a tar stream made into a folder opened
// as a confined root (platform::ConfinedDir), so that no name and no link
// of the archive can place anything outside it, under a policy that says
// which entries are made, skipped or refused and how much may be unpacked.
// Each caller keeps its own texts: every refusal goes through the policy's
// `describe`.
//
// Names are cleaned lexically ("a/./b//c" is "a/b/c", "a/../b" is "b")
// before anything else looks at them. Modification times and owners are
// ignored; files are not flushed to disk.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/tar.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/confined.h"

namespace kelto::archive {

// What an extraction refuses, for the caller's own texts.
enum class Refusal {
  kRead,            // the tar stream failed (its error is the cause)
  kTooManyEntries,  // one header more than max_entries (no header given)
  kUnsafeName,      // an empty or absolute name, or one holding a NUL byte
                    // (or a backslash, with refuse_backslash)
  kOutside,         // a name that cleans to ".." or below it
  kRoot,            // a name that cleans to "." (the folder itself)
  kDuplicate,       // a cleaned name seen before (Duplicates::kRefuse)
  kTooLarge,        // the entry would take the unpacked size past max_bytes
  kLinkOutside,     // a symbolic link whose target leaves the folder
  kSpecial,         // an entry the policy does not make (Special::kRefuse)
  kTruncated,       // an entry whose content ends before its declared size
};

// One refusal: its kind, the entry's name as stored and cleaned (empty for
// kRead and, when the name itself is refused, the cleaned one), and the
// cause of a kRead.
struct Problem {
  Refusal kind = Refusal::kRead;
  const TarHeader* header = nullptr;  // null for kRead and kTooManyEntries
  std::string clean;
  std::optional<base::Error> cause;
};

// A regular file made: its cleaned name, size and, with Hash::kYes, the
// digest of the bytes written.
struct MadeFile {
  std::string rel;
  int64_t size = 0;
  std::optional<base::Digest> digest;
};

struct ExtractPolicy {
  // The most entries read, every header counted (extended ones too).
  int64_t max_entries = INT64_MAX;
  // The most bytes unpacked: the sizes of regular files (Count::kFiles), or
  // the sizes every entry declares (Count::kDeclared). An entry that would
  // pass it is refused before anything of it is made.
  int64_t max_bytes = INT64_MAX;
  enum class Count { kFiles, kDeclared } count = Count::kFiles;

  // Which type flags make regular files: '0' only (kStrict), '0' and the
  // older NUL (kUstar; a NUL entry whose name ends in "/" is a folder), or
  // those and '7', a contiguous file (kAny).
  enum class Regular { kStrict, kUstar, kAny } regular = Regular::kAny;
  // Entries made neither as files nor folders (links unless made, devices,
  // pipes, unknown flags): refused (kSpecial) or passed over.
  enum class Special { kRefuse, kSkip } special = Special::kRefuse;
  // Symbolic links: special entries, or made when their target, cleaned on
  // its own, is relative and does not climb with ".." (kLinkOutside
  // otherwise). Lookups below the root then follow links that stay inside.
  enum class Links { kSpecial, kInside } links = Links::kSpecial;

  // A pax global header: passed over, as readers apply it, or handed on as
  // an entry of its own (a special entry, refused under Special::kRefuse).
  enum class Globals { kPassOver, kSpecial } globals = Globals::kPassOver;

  // A name that cleans to ".": refused (kRoot) or passed over.
  enum class Root { kRefuse, kSkip } root = Root::kRefuse;
  // A backslash in a name is refused as kUnsafeName.
  bool refuse_backslash = false;
  // A cleaned name seen before: refused (kDuplicate), or made again,
  // replacing the file or link made before.
  enum class Duplicates { kRefuse, kReplace } duplicates = Duplicates::kRefuse;

  // The mode of a regular file: the archive's nine permission bits
  // (kArchived), those without group and other write bits and 0644 when
  // none is left (kNoWrite), or 0755 when any execute bit is set and 0644
  // otherwise (kExecutable). Folders are made 0755. The umask applies.
  enum class Modes { kArchived, kNoWrite, kExecutable } modes = Modes::kArchived;

  // With kYes each regular file is hashed while it is written (on a thread
  // of its own).
  enum class Hash { kNo, kYes } hash = Hash::kNo;
  // Called after each regular file is made; its error ends the extraction
  // unchanged.
  std::function<base::Status(const MadeFile&)> on_file;

  // The error of a refusal. Unset: the cause of kRead unchanged, else a
  // plain text naming the entry.
  std::function<base::Error(const Problem&)> describe;
};

// The texts a policy without `describe` gives: the cause of kRead, and
// "archive entry %q has an unsafe path", "... leaves the archive", "archive
// lists %s twice", "archive has too many entries", "archive expands past
// its limit", "archive link %q leaves the archive", "archive entry %q is a
// link or special file", "archive entry %q is truncated" (code kInvalid).
base::Error Describe(const Problem& p);

// Cleans a "/"-separated entry name lexically.
std::string CleanName(std::string_view name);

// Reads the tar stream `in` to its end, making its entries below `root` as
// `policy` says. What was made before a failure stays. Errors of the
// folder, of the context and of copying an entry's content (`in`'s own
// included) come back unchanged; errors of reading a header go through
// `describe` as kRead.
base::Status Extract(const base::Context& ctx, base::Source& in, const platform::ConfinedDir& root,
                     const ExtractPolicy& policy);

// Makes the folder `dir` (0755, with its parents), opens it as a confined
// root (following links inside it with Links::kInside), then Extract.
base::Status ExtractTo(const base::Context& ctx, base::Source& in, const std::string& dir,
                       const ExtractPolicy& policy);

}  // namespace kelto::archive
