#pragma once

// Our own tar reader and writer: POSIX ustar headers, with a PAX extended
// header ("x") in front of an entry whose name, link target, owner names,
// ids, size or time the ustar fields cannot hold. The writer's bytes depend
// only on the headers and contents it is given; the reader streams entry
// contents and refuses unsafe names, links and sizes as its options say.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kelto::archive {

// Entry types, by their type flag. An entry read from an archive keeps the
// flag byte exactly as the archive holds it, so callers can tell the old
// regular-file flag (NUL) from '0' and name an unknown flag by its value
// (static_cast<unsigned char>); the writer writes it unchanged.
enum class EntryType : char {
  kOldRegular = '\0',  // a regular file in archives older than ustar
  kRegular = '0',
  kHardLink = '1',
  kSymlink = '2',
  kCharDevice = '3',
  kBlockDevice = '4',
  kDirectory = '5',
  kFifo = '6',
  kContiguous = '7',  // a regular file that asked to be stored contiguously
};

struct TarHeader {
  std::string name;  // "/"-separated, as stored
  EntryType type = EntryType::kRegular;
  uint32_t mode = 0644;  // permission bits with set-id and sticky bits (07777)
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t size = 0;  // content length; links, folders, devices and fifos have none
  // The size field as the header declares it: `size` for entries with
  // content; for entries without, what the header claims (it carries no
  // content and none is skipped). The writer writes it for those.
  int64_t declared_size = 0;
  int64_t mtime = 0;  // seconds since the Unix epoch
  std::string linkname;
  int64_t devmajor = 0;
  int64_t devminor = 0;

  // Any of the regular-file flags ('0', the old NUL, '7').
  bool IsRegular() const {
    return type == EntryType::kRegular || type == EntryType::kOldRegular ||
           type == EntryType::kContiguous;
  }
  bool IsDir() const { return type == EntryType::kDirectory; }
  bool IsLink() const { return type == EntryType::kSymlink || type == EntryType::kHardLink; }
};

// Writes an archive to `out`, which it does not own. For each entry call
// WriteHeader, then Write exactly `size` bytes of content (regular files
// only); Close pads the last entry and writes the end marker (two zero
// blocks), and nothing else; `out` itself is not closed.
class TarWriter : public base::Sink {
 public:
  explicit TarWriter(base::Sink& out) : out_(out) {}

  // Fails for an empty name or one holding a NUL byte, a negative size,
  // content on a non-regular entry, or when the previous entry is short.
  base::Status WriteHeader(const TarHeader& h);
  // Content of the current entry; fails beyond its declared size.
  base::Status Write(std::string_view data) override;
  // Streams the whole of `in` as the current entry's content, which must
  // come out exactly at the declared size; stops with the context's error
  // once `ctx` is done.
  base::Status WriteFrom(const base::Context& ctx, base::Source& in);
  // A whole regular file: header (with size set from `content`) and content.
  base::Status WriteFile(TarHeader h, std::string_view content);
  base::Status Close() override;

 private:
  base::Status FinishEntry();
  base::Sink& out_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool closed_ = false;
};

// What a reader lets through.
struct TarReadOptions {
  // Refuse names that clean to an absolute path or climb out with "..".
  bool refuse_unsafe_names = true;
  // Refuse hard and symbolic link entries.
  bool refuse_links = true;
  // Largest content size an entry may declare.
  int64_t max_entry_size = INT64_MAX;
  // Largest number of entries. Every header counts: the extended (PAX,
  // GNU long-name) and global headers too.
  int64_t max_entries = INT64_MAX;
  // Refuse entries whose type flag is none of EntryType's. When let
  // through, such an entry carries the content its size declares.
  bool refuse_unknown_types = true;
  // Give a pax global header ('g') as an entry of its own, with that type
  // flag, its name and no content, instead of passing over it.
  bool report_global_headers = false;
};

// The error of a reader past max_entries, for callers that tell it apart.
base::Error TooManyEntriesError();

// Whether a "/"-separated entry name, once cleaned, is absolute or begins
// with "..": such a name can land outside the folder it is extracted into.
bool UnsafeName(std::string_view name);

// Reads an archive from `in`, which it does not own. Errors:
//   "unexpected EOF"                      the input ends inside the archive
//   "tar: invalid header"                 a header block is damaged (or, with
//                                         refuse_unsafe_names, names no entry
//                                         or holds a zero byte in its name)
//   "tar: unsafe entry name %q"           (refuse_unsafe_names)
//   "tar: link entry %q is not allowed"   (refuse_links)
//   "tar: entry %q is too large (%d bytes)" (max_entry_size)
//   "tar: too many entries"               (max_entries)
//   "tar: extended headers exceed %d bytes" the extended headers in front of
//                                         one entry hold more than 1 MiB
//   "tar: unsupported entry type %q"      (refuse_unknown_types)
// Errors of `in` are passed on unchanged. After an error every call fails.
class TarReader : public base::Source {
 public:
  explicit TarReader(base::Source& in, TarReadOptions opts = {}) : in_(in), opts_(opts) {}

  // The next entry's header (skipping what is left of the current one), or
  // nothing at the end of the archive. Extended headers are applied, not
  // returned (global ones are returned with report_global_headers); of
  // their records only those that set a header field are kept.
  base::Result<std::optional<TarHeader>> Next();
  // Content of the current entry; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // The current entry's whole content; fails with "tar: entry %q is larger
  // than %d bytes" when it declares more than `limit`, before reading any.
  base::Result<std::string> ReadAll(int64_t limit);

 private:
  base::Status SkipInput(int64_t n);
  base::Result<bool> ReadBlock(char* block);  // false at a clean end

  base::Source& in_;
  TarReadOptions opts_;
  std::optional<TarHeader> current_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  int64_t entries_ = 0;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace kelto::archive
