/*
 * Turns "registry/repository[:tag]" text into a Reference and prints one back. ParseReference
 * splits at the first slash: the part before it must be a host name, a host:port, or a bracketed
 * IPv6 address with an optional port. The rest splits at its last colon into repository and tag,
 * and each is checked against its pattern. Text with an "@" is refused.
 */
#include "registry/reference.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace kelto::registry {
namespace {

// Built once on first use and shared by every later call.
const RE2& RepositoryPattern() {
  static const RE2 re(
      "[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*");
  return re;
}

const RE2& TagPattern() {
  static const RE2 re(R"([\w][\w.-]{0,127})");
  return re;
}

// Only checks for one to five digits; the number's value is not compared against any range.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splitting on dots makes "a..b" or a trailing dot fail, because the empty label is refused.
bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (std::string_view label : base::Split(host, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// Only the characters are checked, plus the need for at least one colon; dots allow an IPv4 tail.
bool ValidIPv6(std::string_view addr) {
  if (addr.empty() || addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "[::1]:5000" takes the bracket branch. Unbracketed, the first colon starts the port, so "h:1:2"
// fails on the port "1:2".
bool ValidRegistry(std::string_view reg) {
  if (reg.starts_with('[')) {
    size_t close = reg.find(']');
    if (close == std::string_view::npos || !ValidIPv6(reg.substr(1, close - 1))) return false;
    std::string_view rest = reg.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && ValidPort(rest.substr(1)));
  }
  size_t colon = reg.find(':');
  if (colon != std::string_view::npos) {
    return ValidHostName(reg.substr(0, colon)) && ValidPort(reg.substr(colon + 1));
  }
  return ValidHostName(reg);
}

base::UnexpectedError Invalid(std::string_view why) {
  return base::Fail("invalid reference: " + std::string(why), base::Code::kInvalid);
}

}  // namespace

std::string Reference::String() const {
  std::string s = registry + "/" + repository;
  if (!tag.empty()) s += ":" + tag;
  return s;
}

bool ValidTag(std::string_view tag) {
  return RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), TagPattern());
}

// "[::1]:5000" gives {"::1","5000"}, but "[::1]" alone keeps its brackets with an empty port;
// "h:80" gives {"h","80"}, and "::1" (two colons) is all host.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':')
      return {std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
    return {std::string(hp), ""};
  }
  size_t colon = hp.find(':');
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos)
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
  return {std::string(hp), ""};
}

base::Result<Reference> ParseReference(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Invalid("missing repository");
  Reference ref;
  ref.registry = std::string(text.substr(0, slash));
  std::string_view rest = text.substr(slash + 1);
  if (!ValidRegistry(ref.registry)) return Invalid("invalid registry " + base::Quote(ref.registry));
  if (rest.find('@') != std::string_view::npos)
    return Invalid("digest references are not supported: " + base::Quote(rest));
  // The registry was cut off already, so a port colon cannot reach here: "a/b:v1" gives repo
  // "a/b", tag "v1", while "a/b:" fails ValidTag.
  size_t colon = rest.rfind(':');
  std::string_view repo = rest;
  if (colon != std::string_view::npos) {
    repo = rest.substr(0, colon);
    ref.tag = std::string(rest.substr(colon + 1));
    if (!ValidTag(ref.tag)) return Invalid("invalid tag " + base::Quote(ref.tag));
  }
  // Reached by text like "host/:v1".
  if (repo.empty()) return Invalid("missing repository");
  if (!RE2::FullMatch(re2::StringPiece(repo.data(), repo.size()), RepositoryPattern()))
    return Invalid("invalid repository " + base::Quote(repo));
  ref.repository = std::string(repo);
  return ref;
}

}  // namespace kelto::registry
