/*
 * Splits URL text into its parts by peeling pieces off in a fixed order. Control characters are
 * refused first. Then the fragment after the first "#" is split off, then the scheme, then the
 * query after the first "?", then an authority after "//", and the path is what remains. Fragment,
 * host and path are checked for bad percent escapes. The host also passes a port and character
 * check. Every part except the scheme keeps its written form.
 */
#include "hub/url.h"

#include <fmt/format.h>

#include <optional>

#include "base/strings.h"

namespace kelto::hub {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" followed by two hex digits.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two characters after it: in "ab%4" the "%" sits at i=2 with size 4, so 2+2>=4
    // fails, and the error quotes "%4".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return fmt::format("invalid URL escape {}", base::Quote(bad));
    }
    // Skips the two hex digits, so "%25" counts as one escape and its digits are not read again.
    i += 2;
  }
  return std::nullopt;
}

// Characters a host may hold besides letters, digits and escapes.
bool HostChar(char c) {
  // Bytes at or above 0x80 are accepted, so UTF-8 host names pass.
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// "" or ":" followed by digits.
bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

std::optional<std::string> CheckHost(std::string_view host) {
  std::string_view colon_port;
  // For a bracketed host, the port is whatever follows the last "]", so the colons inside the
  // brackets are not read as one: "[::1]:8080" gives ":8080".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!ValidPort(colon_port))
    return fmt::format("invalid port {} after host", base::Quote(colon_port));
  if (auto bad = BadEscape(host)) return bad;
  for (char c : host) {
    if (c != '%' && !HostChar(c))
      return fmt::format("invalid character {} in host name", base::Quote(std::string(1, c)));
  }
  return std::nullopt;
}

}  // namespace

base::Result<URL> SplitURL(std::string_view text) {
  auto fail = [&](std::string_view cause) {
    return base::Errorf(base::Code::kInvalid, "parse {}: {}", base::Quote(text), cause);
  };
  // The whole text is checked before anything is split, so the fragment and query are covered too.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut at the first "#" before the query is looked for, so a "?" after the "#"
  // stays in the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = BadEscape(u.fragment)) return fail(*bad);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign as the first character means no scheme at all. "1a:b" therefore has no
      // scheme, and later fails on the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading "/", the rest is returned whole as opaque: "mailto:a@b?x" has
  // opaque "a@b" and query "x".
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user information. The user text itself is not kept, only the fact that
    // it was there.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    if (auto bad = CheckHost(authority)) return fail(*bad);
    u.host = std::string(authority);
  }
  // The path's escapes are checked last, so an error in the host is reported first.
  if (auto bad = BadEscape(rest)) return fail(*bad);
  u.path = std::string(rest);
  return u;
}

}  // namespace kelto::hub
