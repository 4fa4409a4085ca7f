/*
 * Checks digest text before a Digest is built: Parse needs the "sha256:" prefix and exactly 64
 * lower-case hex digits, and ParsePin adds a missing prefix first.
 */
#include "base/digest.h"

#include "base/strings.h"

namespace kelto::base {

namespace {

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<Digest> Digest::Parse(std::string_view text) {
  if (!text.starts_with(kPrefix) || !IsLowerHex64(text.substr(kPrefix.size())))
    return Fail("invalid digest " + Quote(text), Code::kInvalid);
  return Digest(std::string(text));
}

Result<Digest> Digest::ParsePin(std::string_view text) {
  if (text.starts_with(kPrefix)) return Parse(text);
  // A bad pin such as "abc" fails inside Parse, so the error quotes "sha256:abc".
  return Parse(std::string(kPrefix) + std::string(text));
}

}  // namespace kelto::base
