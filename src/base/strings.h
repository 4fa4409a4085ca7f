#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::base {

// The %q form: double quotes, backslash escapes for `"`, `\`, control
// characters (\a \b \f \n \r \t \v), \xNN for invalid UTF-8 bytes and
// \uNNNN / \UNNNNNNNN for non-printable runes; printable Unicode stays.
std::string Quote(std::string_view s);
// Whether every character of `s` is one Quote leaves as it is (valid UTF-8,
// no control, format or other non-printable character), so that `s` can
// reach a terminal without changing what it shows.
bool Printable(std::string_view s);
// `s` with every character Printable refuses written the way Quote writes
// it (\x1b, \a, \n, \u202e, \xff for a byte that is not UTF-8); `"` and `\`
// stay as they are, and so does a Printable text.
std::string EscapeUnprintable(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Every character lower-cased by Unicode's simple case mapping, for
// comparing texts while ignoring case ("Guide.PDF" and "guide.pdf" fold
// alike, and so do "Ärger" and "ärger"); invalid bytes stay as they are.
std::string FoldCase(std::string_view s);
// Every character lower-cased (LowerCase) or upper-cased (UpperCase) by
// Unicode's simple case mapping, one character for one ("ß" stays "ß");
// invalid bytes stay as they are. Runs of ASCII take a fast path. The
// result may be up to half as long again as `s`.
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
// Whether `rune` is white space in Unicode's sense (the White_Space
// property): tab, line feed, vertical tab, form feed, carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsSpaceRune(char32_t rune);
// `s` without leading and trailing Unicode white space (IsSpaceRune);
// invalid bytes are not white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// The number of words of `s`: runs of characters that are not Unicode white
// space (an invalid byte counts as a character).
size_t CountWords(std::string_view s);
// Split at every occurrence of sep (an empty s gives one empty element).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Split around runs of white space; never gives empty elements.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view part);

// Lower-case hex of bytes, and back (nullopt on odd length or non-hex).
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);
// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
// Base64Decode appending to `out` (whose capacity is reused); false, with
// `out` holding an unspecified prefix, for text that is not base64.
bool Base64DecodeAppend(std::string_view text, std::string* out);

// How QueryEscape writes a space: "%20", or "+" as HTML forms do.
enum class SpaceAs { kPercent, kPlus };
// `text` percent-encoded for a URL query: letters, digits and "-._~" stay,
// every other byte becomes "%XX" (upper-case hex digits).
std::string QueryEscape(std::string_view text, SpaceAs space = SpaceAs::kPercent);
// `segment` percent-encoded for one segment of a URL path: letters, digits,
// "-._~" and "$&+:=@" stay, every other byte (the slash included) becomes
// "%XX" (upper-case hex digits).
std::string PathEscape(std::string_view segment);

// A byte count for people: "%d B" below 1024, else one decimal and K, M, G,
// T, P or E before "B" ("1.2 KB", "1024.0 KB", "5.0 GB").
std::string HumanSize(int64_t bytes);

// The number of characters (code points) of `s`; each byte that is not part
// of well-formed UTF-8 counts as one.
size_t RuneCount(std::string_view s);
// `s` padded with spaces on the right (PadRight) or the left (PadLeft) to
// `width` characters, as table columns are; a longer text is never cut.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// The text with every run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Decodes the UTF-8 sequence at s[i] (i < s.size()) into *rune; returns its
// length, or 0 when the bytes there are not well-formed UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);
// Appends the UTF-8 form of `rune` (at most U+10FFFF).
void AppendRune(std::string* out, char32_t rune);
// The rune lower-cased by Unicode's simple case mapping (the one FoldCase
// applies); ASCII without the C library.
char32_t LowerRune(char32_t rune);
// The rune upper-cased by Unicode's simple case mapping (the one UpperCase
// applies); ASCII without the C library.
char32_t UpperRune(char32_t rune);

// Decimal integer parsing with the whole text consumed.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);

// "50 MiB" for a positive multiple of 1 MiB, "2 KiB" for one of 1 KiB, else
// "1536 bytes".
std::string HumanBytes(int64_t n);

}  // namespace kelto::base
