#pragma once

// The studio's page: the files under src/studio/page/, embedded at build
// time, and the one page the server sends, with its content-security
// policy.

#include <span>
#include <string>
#include <string_view>

namespace kelto::studio {

struct EmbeddedFile {
  std::string_view name;  // path below page/, such as "index.html"
  std::string_view bytes;
};

// Every embedded file, by name in byte order.
extern const std::span<const EmbeddedFile> kEmbeddedFiles;

// The embedded file called `name`, or "" when there is none.
std::string_view PageFile(std::string_view name);

// The page served at "/": index.html with apps.html inserted right before
// the first "</body>" (once). Built on first use and fixed for the life of
// the process.
const std::string& ServedPage();

// The policy for `page`: only its own inline blocks run (the SHA-256 of
// every "<script>" and "<style>" block whose opening tag has no attributes,
// in order), it talks only to its own origin, shows images from its origin
// or data URLs, cannot be framed and submits no forms.
std::string ContentSecurityPolicy(std::string_view page);

}  // namespace kelto::studio
