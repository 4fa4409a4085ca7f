/*
 * Writes and reads tar streams. The writer emits ustar headers and puts a PAX extended header
 * ('x') in front of any entry whose name, link, owner names or numbers do not fit the ustar
 * fields. It pads content to 512-byte blocks and ends the archive with two zero blocks. The reader
 * walks header blocks, checks their checksums, and gathers PAX records and GNU long name and link
 * data ('L', 'K') into the next real entry. It then applies the option limits and tracks the
 * content and padding still unread, so Next skips whatever the caller left. The reader's first
 * error is stored in failed_, and every later call returns it.
 */
#include "archive/tar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::archive {

namespace {

// Headers, content padding and the end marker all come in units of this size.
constexpr size_t kBlock = 512;
// The extended headers in front of one entry are read whole; together they
// hold at most this much, whatever their number.
constexpr int64_t kMaxMetaSize = 1 << 20;

// Field offsets and widths of a ustar header.
struct Field {
  // One ustar header field: its byte offset in the block and its width.
  size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kType{156, 1}, kLink{157, 100}, kMagic{257, 6},
    kVersion{263, 2}, kUname{265, 32}, kGname{297, 32}, kDevMajor{329, 8}, kDevMinor{337, 8},
    kPrefix{345, 155};

// A NUL counts as non-ASCII, so a string holding one is never copied raw into a NUL-terminated
// field.
bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

// The largest value an octal field of `len` bytes holds (len-1 digits).
int64_t OctalMax(size_t len) { return (int64_t{1} << (3 * (len - 1))) - 1; }

// Copies at most the field's width. A value that fills the field gets no terminator, as ustar
// allows, so a 100-byte name fills kName exactly. Callers start from a zeroed block.
void PutString(char* block, Field f, std::string_view s) {
  std::memcpy(block + f.off, s.data(), std::min(s.size(), f.len));
}

// Writes len-1 zero-padded octal digits and a NUL: mode 0644 in the 8-byte field becomes
// "0000644\0". Callers keep `v` between 0 and OctalMax(f.len).
void PutOctal(char* block, Field f, int64_t v) {
  std::string digits = fmt::format("{:0{}o}", v, f.len - 1);
  std::memcpy(block + f.off, digits.data(), f.len - 1);
  block[f.off + f.len - 1] = '\0';
}

// The field up to its first NUL, or the whole field when it has none.
std::string_view GetString(const char* block, Field f) {
  std::string_view s(block + f.off, f.len);
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// Octal (with surrounding spaces and NULs) or GNU base-256 numbers.
std::optional<int64_t> GetNumber(const char* block, Field f) {
  // A set high bit marks a base-256 number. Its first byte keeps only its low 7 bits, a leading
  // 0xff (a negative value) is refused, and the check before each shift stops any overflow past
  // INT64_MAX.
  const auto* p = reinterpret_cast<const unsigned char*>(block + f.off);
  if (p[0] & 0x80) {
    if (p[0] == 0xff) return std::nullopt;  // negative
    uint64_t v = p[0] & 0x7f;
    for (size_t i = 1; i < f.len; ++i) {
      if (v > (static_cast<uint64_t>(INT64_MAX) >> 8)) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return static_cast<int64_t>(v);
  }
  // The octal form allows leading spaces or NULs, then digits, then only spaces or NULs. An
  // all-NUL field reads as 0, and "0000644\0" reads as 420.
  std::string_view s(block + f.off, f.len);
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\0')) ++b;
  size_t e = b;
  while (e < s.size() && s[e] >= '0' && s[e] <= '7') ++e;
  for (size_t i = e; i < s.size(); ++i)
    if (s[i] != ' ' && s[i] != '\0') return std::nullopt;
  int64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (s[i] - '0');
  }
  return v;
}

// The checksum field counts as eight spaces. The largest sum, 512 * 255 = 130560, is 377000 in
// octal, so six digits always suffice before the NUL and the space.
void SetChecksum(char* block) {
  std::memset(block + kChksum.off, ' ', kChksum.len);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  std::string digits = fmt::format("{:06o}", sum);
  std::memcpy(block + kChksum.off, digits.data(), 6);
  block[kChksum.off + 6] = '\0';
  block[kChksum.off + 7] = ' ';
}

// Accepts either the unsigned or the signed byte sum, so headers whose bytes above 0x7f were
// summed as signed chars still pass.
bool ChecksumOK(const char* block) {
  auto want = GetNumber(block, kChksum);
  if (!want) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChksum.off && i < kChksum.off + kChksum.len;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(block[i]);
    unsigned_sum += u;
    signed_sum += static_cast<signed char>(u);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// Splits a name into ustar prefix and name fields, when it fits them.
std::optional<std::pair<std::string, std::string>> SplitUstarName(std::string_view name) {
  // Names up to 100 bytes go whole into kName; anything over 155 + 1 + 100 = 256 bytes cannot fit.
  // For a 120-byte name made of a 30-byte folder, "/" and an 89-byte file, the scan from index 119
  // down finds "/" at 30 and gives a 30-byte prefix and an 89-byte name.
  if (!IsASCII(name)) return std::nullopt;
  if (name.size() <= kName.len) return std::pair{std::string(), std::string(name)};
  if (name.size() > kPrefix.len + 1 + kName.len) return std::nullopt;
  // The rightmost "/" that leaves a prefix of at most 155 bytes.
  size_t limit = std::min(name.size() - 1, kPrefix.len);
  for (size_t i = limit + 1; i-- > 0;) {
    if (name[i] != '/') continue;
    std::string_view rest = name.substr(i + 1);
    // Splitting at index 0 would leave the prefix empty, and the reader joins only a non-empty
    // prefix, which would drop the leading slash. An empty name part would lose the file name. Any
    // "/" further left only lengthens the name part, so the search stops here.
    if (i == 0 || rest.empty() || rest.size() > kName.len) return std::nullopt;
    return std::pair{std::string(name.substr(0, i)), std::string(rest)};
  }
  return std::nullopt;
}

// One PAX record: "<len> <key>=<value>\n", where <len> counts itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits, so it is found by iteration. For key "path" and a 90-byte
  // value, body is 97; the guess 98 gives 2 + 97 = 99, and 99 gives 99, so the record is "99
  // path=...\n".
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " k=v\n"
  size_t n = body + 1;
  while (std::to_string(n).size() + body != n) n = std::to_string(n).size() + body;
  return fmt::format("{} {}={}\n", n, key, value);
}

// A stand-in for a field that holds its real value in a PAX record.
std::string AsciiFallback(std::string_view s, size_t len) {
  // Non-ASCII bytes and NULs become '_' and the result is cut to `len`. Readers that ignore the
  // PAX record see this text.
  std::string out;
  for (char c : s) {
    if (out.size() == len) break;
    out.push_back(static_cast<unsigned char>(c) < 0x80 && c != '\0' ? c : '_');
  }
  return out;
}

// Entries that carry no content whatever their size field says.
bool HeaderOnly(EntryType t) {
  // For these types the writer requires a size of 0 and the reader sets size to 0; the stated
  // value stays in declared_size.
  switch (t) {
    case EntryType::kHardLink:
    case EntryType::kSymlink:
    case EntryType::kCharDevice:
    case EntryType::kBlockDevice:
    case EntryType::kDirectory:
    case EntryType::kFifo:
      return true;
    default:
      return false;
  }
}

base::UnexpectedError InvalidHeader() {
  return base::Fail("tar: invalid header", base::Code::kInvalid);
}

base::UnexpectedError TooManyEntries() { return base::Unexpected(TooManyEntriesError()); }

}  // namespace

// The same error that TooManyEntries wraps, for callers that need it as a value.
base::Error TooManyEntriesError() {
  return base::Error("tar: too many entries", base::Code::kInvalid);
}

// True when the cleaned name starts with "/" or "..", that is, when it is absolute or climbs above
// the archive's root.
bool UnsafeName(std::string_view name) {
  std::string cleaned = base::CleanPath(name);
  return cleaned.starts_with("..") || cleaned.starts_with("/");
}

// ---------------------------------------------------------------- writer

base::Status TarWriter::FinishEntry() {
  // Refuses to move on while declared content is still unwritten, then writes the zero padding up
  // to the block boundary: a 700-byte entry gets 324 bytes.
  if (remaining_ > 0) return base::Errorf("tar: missed writing {} bytes", remaining_);
  if (pad_ > 0) {
    KELTO_TRY(out_.Write(std::string(static_cast<size_t>(pad_), '\0')));
    pad_ = 0;
  }
  return {};
}

// The previous entry is finished first, so any content it still lacks fails here, before anything
// of the new header is written.
base::Status TarWriter::WriteHeader(const TarHeader& h) {
  if (closed_) return base::Fail("tar: write after close");
  KELTO_TRY(FinishEntry());
  if (h.name.empty() || h.name.find('\0') != std::string::npos)
    return base::Errorf("tar: invalid entry name {}", base::Quote(h.name));
  if (h.size < 0 || h.declared_size < 0)
    return base::Errorf("tar: negative size for {}", base::Quote(h.name));
  if (HeaderOnly(h.type) && h.size != 0)
    return base::Errorf("tar: entry {} of this type cannot have content", base::Quote(h.name));
  if (h.devmajor < 0 || h.devmajor > OctalMax(kDevMajor.len) || h.devminor < 0 ||
      h.devminor > OctalMax(kDevMinor.len))
    return base::Errorf("tar: device number of {} out of range", base::Quote(h.name));

  // std::map keeps keys sorted, so the records come out in the same order every time for the same
  // header.
  std::map<std::string, std::string> pax;
  auto split = SplitUstarName(h.name);
  if (!split) pax["path"] = h.name;
  if (!IsASCII(h.linkname) || h.linkname.size() > kLink.len) pax["linkpath"] = h.linkname;
  if (!IsASCII(h.uname) || h.uname.size() > kUname.len) pax["uname"] = h.uname;
  if (!IsASCII(h.gname) || h.gname.size() > kGname.len) pax["gname"] = h.gname;
  // Returns the value to store in the field, or 0 when the value does not fit and goes into a PAX
  // record as decimal instead. OctalMax(12) is 8589934591, so an 8 GiB size, 8589934592, goes to
  // PAX.
  auto number = [&](const char* key, int64_t v, Field f) -> int64_t {
    if (v >= 0 && v <= OctalMax(f.len)) return v;
    pax[key] = std::to_string(v);
    return 0;
  };
  int64_t uid = number("uid", h.uid, kUid);
  int64_t gid = number("gid", h.gid, kGid);
  // Header-only types have size 0, checked above, so their declared size is what gets recorded.
  int64_t size = number("size", HeaderOnly(h.type) ? h.declared_size : h.size, kSize);
  int64_t mtime = number("mtime", h.mtime, kMtime);

  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    char block[kBlock] = {};
    // The 11 bytes of "PaxHeaders/" leave 89 for the base name, so the whole name fits kName.
    std::string base = AsciiFallback(base::BasePath(h.name), kName.len - 11);
    PutString(block, kName, "PaxHeaders/" + base);
    PutOctal(block, kMode, 0644);
    PutOctal(block, kUid, 0);
    PutOctal(block, kGid, 0);
    PutOctal(block, kSize, static_cast<int64_t>(records.size()));
    PutOctal(block, kMtime, mtime);
    block[kType.off] = 'x';
    PutString(block, kMagic, std::string_view("ustar\0", 6));
    PutString(block, kVersion, "00");
    PutOctal(block, kDevMajor, 0);
    PutOctal(block, kDevMinor, 0);
    SetChecksum(block);
    KELTO_TRY(out_.Write(std::string_view(block, kBlock)));
    KELTO_TRY(out_.Write(records));
    // Pads the records to a whole block: 99 bytes of records get 413 zero bytes.
    size_t rpad = (kBlock - records.size() % kBlock) % kBlock;
    KELTO_TRY(out_.Write(std::string(rpad, '\0')));
  }

  // A name that could not be split was put in a PAX record; the block carries its ASCII fallback
  // for readers that skip PAX.
  char block[kBlock] = {};
  if (split) {
    PutString(block, kPrefix, split->first);
    PutString(block, kName, split->second);
  } else {
    PutString(block, kName, AsciiFallback(h.name, kName.len));
  }
  // Only the 12 permission and mode bits fit the field.
  PutOctal(block, kMode, h.mode & 07777);
  PutOctal(block, kUid, uid);
  PutOctal(block, kGid, gid);
  PutOctal(block, kSize, size);
  PutOctal(block, kMtime, mtime);
  block[kType.off] = static_cast<char>(h.type);
  // When the link target lives in PAX, the block gets its ASCII fallback; otherwise it gets the
  // target as is.
  PutString(block, kLink,
            pax.count("linkpath") ? AsciiFallback(h.linkname, kLink.len) : h.linkname);
  PutString(block, kMagic, std::string_view("ustar\0", 6));
  PutString(block, kVersion, "00");
  // Owner names stored in PAX are left empty in the block.
  PutString(block, kUname, pax.count("uname") ? "" : h.uname);
  PutString(block, kGname, pax.count("gname") ? "" : h.gname);
  PutOctal(block, kDevMajor, h.devmajor);
  PutOctal(block, kDevMinor, h.devminor);
  SetChecksum(block);
  KELTO_TRY(out_.Write(std::string_view(block, kBlock)));
  // Header-only types expect no content; otherwise Write may take exactly h.size bytes, and
  // FinishEntry pads what pad_ says.
  remaining_ = HeaderOnly(h.type) ? 0 : h.size;
  pad_ = (kBlock - remaining_ % kBlock) % kBlock;
  return {};
}

// Refuses data past the declared size. Padding is left to the next header or to Close.
base::Status TarWriter::Write(std::string_view data) {
  if (closed_) return base::Fail("tar: write after close");
  if (static_cast<int64_t>(data.size()) > remaining_) return base::Fail("tar: write too long");
  KELTO_TRY(out_.Write(data));
  remaining_ -= static_cast<int64_t>(data.size());
  return {};
}

// Write refuses anything past the declared size, so a source longer than it fails, and one shorter
// than it fails here.
base::Status TarWriter::WriteFrom(const base::Context& ctx, base::Source& in) {
  KELTO_TRY(base::Copy(ctx, in, *this));
  if (remaining_ > 0) return base::Errorf("tar: missed writing {} bytes", remaining_);
  return {};
}

// The type and size are overridden whatever `h` holds, so the content always matches the header.
base::Status TarWriter::WriteFile(TarHeader h, std::string_view content) {
  h.type = EntryType::kRegular;
  h.size = static_cast<int64_t>(content.size());
  KELTO_TRY(WriteHeader(h));
  return Write(content);
}

// Ends the archive with the two zero blocks that mark its end. A second call does nothing.
base::Status TarWriter::Close() {
  if (closed_) return {};
  KELTO_TRY(FinishEntry());
  closed_ = true;
  return out_.Write(std::string(2 * kBlock, '\0'));
}

// ---------------------------------------------------------------- reader

base::Result<bool> TarReader::ReadBlock(char* block) {
  // Gives false at a clean end, when nothing at all was read; a partial block is an unexpected
  // EOF.
  KELTO_TRY_ASSIGN(size_t got, base::ReadFull(in_, block, kBlock));
  if (got == 0) return false;
  if (got < kBlock) return base::Unexpected(base::UnexpectedEOF());
  return true;
}

// Reads and drops `n` bytes through a 16 KiB stack buffer; a stream that ends first is an
// unexpected EOF.
base::Status TarReader::SkipInput(int64_t n) {
  char buf[1 << 14];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    KELTO_TRY_ASSIGN(size_t got, base::ReadFull(in_, buf, want));
    if (got < want) return base::Unexpected(base::UnexpectedEOF());
    n -= static_cast<int64_t>(got);
  }
  return {};
}

namespace {

// The PAX keys an entry's header takes its values from; other records are
// checked for form and dropped, so that the map stays small however many
// records the headers hold.
bool AppliedPaxKey(std::string_view key) {
  // Only these keys reach the map. Any other record's key and value are checked for form and then
  // dropped.
  return key == "path" || key == "linkpath" || key == "uname" || key == "gname" || key == "uid" ||
         key == "gid" || key == "size" || key == "mtime";
}

// Parses PAX records into `out`; false when they are malformed.
bool ParsePax(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return false;
    auto len = base::ParseUint(data.substr(0, sp));
    if (!len || *len <= sp + 1 || *len > data.size()) return false;
    std::string_view rec = data.substr(sp + 1, *len - sp - 1);
    if (rec.empty() || rec.back() != '\n') return false;
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (AppliedPaxKey(rec.substr(0, eq)))
      out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(*len);
  }
  return true;
}

// A PAX number: decimal, optionally signed, with an optional fraction that
// is dropped (times).
std::optional<int64_t> PaxNumber(std::string_view v, bool fraction_ok) {
  // Only mtime may carry a fraction, which is checked to be all digits and then dropped: "12.75"
  // gives 12. Any other value is passed whole to ParseInt.
  if (fraction_ok) {
    size_t dot = v.find('.');
    if (dot != std::string_view::npos) {
      std::string_view frac = v.substr(dot + 1);
      if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      v = v.substr(0, dot);
    }
  }
  return base::ParseInt(v);
}

}  // namespace

base::Result<std::optional<TarHeader>> TarReader::Next() {
  if (failed_) return base::Unexpected(*failed_);
  if (done_) return std::optional<TarHeader>();
  auto run = [&]() -> base::Result<std::optional<TarHeader>> {
    // The previous entry's unread content and padding are skipped, so callers may leave content
    // unread.
    if (current_) {
      KELTO_TRY(SkipInput(remaining_ + pad_));
      current_.reset();
      remaining_ = pad_ = 0;
    }
    // These live for one call only, so extended data applies just to the next real header.
    std::map<std::string, std::string> pax;
    std::optional<std::string> long_name, long_link;
    int64_t meta = 0;  // bytes of extended headers read for this entry
    char block[kBlock];
    for (;;) {
      KELTO_TRY_ASSIGN(bool more, ReadBlock(block));
      if (!more) {
        done_ = true;
        return std::optional<TarHeader>();
      }
      // A zero block begins the end marker. The block after it must be zero too, or missing: a
      // lone zero block at the very end of the stream is accepted.
      if (std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) {
        KELTO_TRY_ASSIGN(bool second, ReadBlock(block));
        if (second && !std::all_of(block, block + kBlock, [](char c) { return c == '\0'; }))
          return InvalidHeader();
        done_ = true;
        return std::optional<TarHeader>();
      }
      if (!ChecksumOK(block)) return InvalidHeader();
      auto size = GetNumber(block, kSize);
      if (!size) return InvalidHeader();
      char flag = block[kType.off];
      if (flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K') {
        // Every header is an entry to the limit, and the extended ones of
        // one entry share one size bound: a chain of them costs neither
        // memory nor time without end.
        if (++entries_ > opts_.max_entries) return TooManyEntries();
        // Written as a subtraction so that a huge declared size cannot overflow `meta`. With two
        // 600 KiB headers the second fails, since 614400 exceeds 1048576 - 614400 = 434176.
        if (*size > kMaxMetaSize - meta)
          return base::Errorf(base::Code::kInvalid, "tar: extended headers exceed {} bytes",
                              kMaxMetaSize);
        meta += *size;
        std::string data(static_cast<size_t>(*size), '\0');
        KELTO_TRY_ASSIGN(size_t got, base::ReadFull(in_, data.data(), data.size()));
        if (got < data.size()) return base::Unexpected(base::UnexpectedEOF());
        // Skips the padding after the extended data.
        KELTO_TRY(SkipInput((kBlock - *size % kBlock) % kBlock));
        // The global header's data has already been read, so it is returned with nothing left to
        // read, and the next call skips nothing.
        if (flag == 'g' && opts_.report_global_headers) {
          TarHeader g;
          g.name = std::string(GetString(block, kName));
          g.type = static_cast<EntryType>(flag);
          g.declared_size = *size;
          remaining_ = pad_ = 0;
          current_ = g;
          return std::optional<TarHeader>(std::move(g));
        }
        // A later 'L' or 'K' header replaces an earlier one, and its data is cut at the first NUL.
        if (flag == 'x') {
          if (!ParsePax(data, pax)) return base::Fail("tar: invalid PAX record");
        } else if (flag == 'L' || flag == 'K') {
          size_t nul = data.find('\0');
          if (nul != std::string::npos) data.resize(nul);
          (flag == 'L' ? long_name : long_link) = data;
        }
        continue;  // global headers are read and passed over
      }
      TarHeader h;
      h.type = static_cast<EntryType>(flag);
      // The types '\0' and '0' to '7' are known. Any other flag passes through as the entry's type
      // unless refuse_unknown_types is set.
      bool known = flag == '\0' || (flag >= '0' && flag <= '7');
      if (!known && opts_.refuse_unknown_types)
        return base::Errorf("tar: unsupported entry type {}",
                            base::Quote(std::string_view(&flag, 1)));
      std::string_view magic = GetString(block, kMagic);
      std::string name(GetString(block, kName));
      std::string prefix(GetString(block, kPrefix));
      // The prefix is joined only under the "ustar" magic with version "00". Any other magic, such
      // as one with a trailing space, leaves the prefix bytes unused.
      if (magic == "ustar" && GetString(block, kVersion) == "00" && !prefix.empty())
        name = prefix + "/" + name;
      // Precedence runs from a PAX path (applied below), to an 'L' long name, to the ustar name.
      h.name = long_name.value_or(name);
      h.linkname = long_link.value_or(std::string(GetString(block, kLink)));
      auto mode = GetNumber(block, kMode);
      auto uid = GetNumber(block, kUid);
      auto gid = GetNumber(block, kGid);
      auto mtime = GetNumber(block, kMtime);
      if (!mode || !uid || !gid || !mtime) return InvalidHeader();
      h.mode = static_cast<uint32_t>(*mode & 07777);
      h.uid = *uid;
      h.gid = *gid;
      h.mtime = *mtime;
      h.size = *size;
      // The prefix test accepts magic with a trailing space, so owner names are read from those
      // headers too.
      if (magic.starts_with("ustar")) {
        h.uname = GetString(block, kUname);
        h.gname = GetString(block, kGname);
        // Device numbers are parsed only for device entries, so other types may hold anything in
        // those fields.
        if (h.type == EntryType::kCharDevice || h.type == EntryType::kBlockDevice) {
          auto maj = GetNumber(block, kDevMajor);
          auto min = GetNumber(block, kDevMinor);
          if (!maj || !min) return InvalidHeader();
          h.devmajor = *maj;
          h.devminor = *min;
        }
      }
      // Applied PAX values override the block's. A negative PAX size is refused; a PAX size on a
      // header-only type is still zeroed below.
      for (const auto& [k, v] : pax) {
        if (k == "path") {
          h.name = v;
        } else if (k == "linkpath") {
          h.linkname = v;
        } else if (k == "uname") {
          h.uname = v;
        } else if (k == "gname") {
          h.gname = v;
        } else if (k == "uid" || k == "gid" || k == "size" || k == "mtime") {
          auto n = PaxNumber(v, k == "mtime");
          if (!n || (k == "size" && *n < 0)) return base::Fail("tar: invalid PAX record");
          (k == "uid" ? h.uid : k == "gid" ? h.gid : k == "size" ? h.size : h.mtime) = *n;
        }
      }
      // A name that is empty or holds a zero byte is unsafe: the caller that
      // judges names itself sees it.
      if (((h.name.empty() || h.name.find('\0') != std::string::npos) &&
           opts_.refuse_unsafe_names) ||
          h.linkname.find('\0') != std::string::npos)
        return InvalidHeader();
      // The stated size is kept before header-only types have it cleared, so callers that count
      // declared sizes still see it.
      h.declared_size = h.size;
      if (HeaderOnly(h.type)) h.size = 0;
      if (opts_.refuse_unsafe_names && UnsafeName(h.name))
        return base::Errorf(base::Code::kInvalid, "tar: unsafe entry name {}", base::Quote(h.name));
      if (opts_.refuse_links && h.IsLink())
        return base::Errorf(base::Code::kInvalid, "tar: link entry {} is not allowed",
                            base::Quote(h.name));
      // The check uses the content size after clearing, so links, folders and devices never fail
      // it.
      if (h.size > opts_.max_entry_size)
        return base::Errorf(base::Code::kInvalid, "tar: entry {} is too large ({} bytes)",
                            base::Quote(h.name), h.size);
      // Real entries count toward the same limit as extended headers, but only after passing every
      // check above.
      if (++entries_ > opts_.max_entries) return TooManyEntries();
      // A 1000-byte entry leaves 1000 bytes to read and 24 of padding, which the next call to Next
      // skips.
      remaining_ = h.size;
      pad_ = (kBlock - h.size % kBlock) % kBlock;
      current_ = h;
      return std::optional<TarHeader>(std::move(h));
    }
  };
  // Storing the error makes every later Next, Read and ReadAll return it.
  auto r = run();
  if (!r) failed_ = r.error();
  return r;
}

// Reads never pass the current entry's content, so padding is left for Next. A source that ends
// early stores an unexpected EOF.
base::Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (failed_) return base::Unexpected(*failed_);
  if (!current_ || remaining_ == 0 || n == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
  auto got = in_.Read(buf, want);
  if (!got) {
    failed_ = got.error();
    return got;
  }
  if (*got == 0) {
    failed_ = base::UnexpectedEOF();
    return base::Unexpected(*failed_);
  }
  remaining_ -= static_cast<int64_t>(*got);
  return *got;
}

base::Result<std::string> TarReader::ReadAll(int64_t limit) {
  if (failed_) return base::Unexpected(*failed_);
  if (!current_) return std::string();
  // The limit is checked against the still-unread content before anything is allocated.
  if (remaining_ > limit)
    return base::Errorf("tar: entry {} is larger than {} bytes", base::Quote(current_->name),
                        limit);
  std::string out(static_cast<size_t>(remaining_), '\0');
  // Reads through this reader's own Read, so a failure is stored as the reader's failure too.
  KELTO_TRY_ASSIGN(size_t got, base::ReadFull(*this, out.data(), out.size()));
  if (got < out.size()) return base::Unexpected(base::UnexpectedEOF());
  return out;
}

}  // namespace kelto::archive
