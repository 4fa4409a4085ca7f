#pragma once

// Registry references: "host[:port]/repository[:tag]". The host may be a
// name, an IPv4 address or a bracketed IPv6 address, each with a port; the
// repository is one or more lower-case path components.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::registry {

struct Reference {
  std::string registry;    // "host[:port]" as written
  std::string repository;  // "org/name"
  std::string tag;         // empty when none was given

  // "registry/repository", with ":tag" when there is one.
  std::string String() const;
};

// Parses a reference. Failures read "invalid reference: <why>" (code
// kInvalid); a digest in place of a tag is refused.
base::Result<Reference> ParseReference(std::string_view text);

// Whether `tag` is a valid tag: a word character, then up to 127 word
// characters, "." or "-".
bool ValidTag(std::string_view tag);

// Splits "host:port" (and "[v6]:port") into the host and the port. Without
// a port, the text comes back whole as the host (brackets kept) and the
// port is empty.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);

}  // namespace kelto::registry
