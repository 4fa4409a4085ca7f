/*
 * Looks up files embedded in the build, builds the served page from two of them, and derives a
 * content-security policy by hashing a page's inline blocks. ContentSecurityPolicy runs each of
 * its two patterns through BlockHashes, which turns every captured block into a quoted sha256
 * source.
 */
#include "studio/page.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace kelto::studio {
namespace {

// "'sha256-<base64>'" of each block `re` captures, joined by spaces.
std::string BlockHashes(std::string_view page, const RE2& re) {
  std::string out;
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece block;
  // FindAndConsume moves `input` past each match, so blocks come in page order; the non-greedy
  // pattern ends each block at its first closing tag.
  while (RE2::FindAndConsume(&input, re, &block)) {
    auto digest = crypto::Sha256Raw(std::string_view(block.data(), block.size()));
    // Without libcrypto no hash can be given, and a block without its hash
    // simply does not run.
    if (!digest) continue;
    if (!out.empty()) out += ' ';
    out += "'sha256-" + base::Base64Encode(*digest) + "'";
  }
  return out;
}

}  // namespace

std::string_view PageFile(std::string_view name) {
  for (const EmbeddedFile& f : kEmbeddedFiles)
    if (f.name == name) return f.bytes;
  return {};
}

const std::string& ServedPage() {
  static const std::string page = [] {
    std::string text(PageFile("index.html"));
    const std::string_view fragment = PageFile("apps.html");
    // When index.html holds no "</body>", apps.html is left out and index.html is served
    // unchanged.
    if (size_t at = text.find("</body>"); at != std::string::npos) text.insert(at, fragment);
    return text;
  }();
  return page;
}

std::string ContentSecurityPolicy(std::string_view page) {
  static const RE2 kScript("(?s)<script>(.*?)</script>");
  static const RE2 kStyle("(?s)<style>(.*?)</style>");
  return "default-src 'none'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'; script-src " +
         BlockHashes(page, kScript) + "; style-src " + BlockHashes(page, kStyle);
}

}  // namespace kelto::studio
