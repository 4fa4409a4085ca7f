#pragma once

// A small URL splitter for the catalog's address rules. Unlike the HTTP
// client's parser it keeps every part exactly as written (a host is not
// lower-cased, a port stays beside it), so a rule can compare a host
// exactly. Only the scheme is lower-cased.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::hub {

struct URL {
  std::string scheme;      // lower case; empty for a relative reference
  std::string opaque;      // what follows "scheme:" when no "/" does ("mailto:a@b")
  bool has_user = false;   // user information before "@" in the authority (even empty)
  std::string host;        // the authority's host and port as written ("GitHub.com:8443")
  std::string path;        // percent escapes kept
  bool has_query = false;  // a "?" was written, even with nothing after it
  std::string query;
  bool has_fragment = false;  // a "#" was written, even with nothing after it
  std::string fragment;
};

// Splits `text`. Fails with "parse <quoted text>: <cause>" for a control
// character, a scheme that is only ":" ("missing protocol scheme"), a
// relative reference whose first segment holds ":", an unclosed "[" in the
// host, a port that is not digits, a character a host may not hold, or a
// "%" not followed by two hex digits.
base::Result<URL> SplitURL(std::string_view text);

}  // namespace kelto::hub
