/*
 * Cleans, splits, joins and compares slash-separated paths by their text alone, without touching
 * the file system. CleanPath is the core: it collapses repeated slashes, "." and "..", and the
 * joining and comparing helpers run their inputs through it first, so "a//b/" and "a/b" count as
 * equal. AbsPath is the only one that reads process state, the current directory. DisplayName
 * reduces a path to a short printable name.
 */
#include "base/path.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace kelto::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  // The leading slash is lost when the path is split, so it is remembered here; it also decides
  // what a leading ".." does.
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view part = p.substr(start, i - start);
    // Empty parts (from repeated or trailing slashes) and "." parts vanish: "a//./b/" gives "a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the element before it. With nothing to cancel, or only a kept "..", it is
      // kept in a relative path ("a/../.." gives "..") and dropped in a rooted one, because "/.."
      // is "/" ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path whose elements all cancel comes out empty here, as "a/.." does; it is returned
  // as ".".
  if (out.empty()) return ".";
  return out;
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  if (pos != std::string_view::npos) p.remove_prefix(pos + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string DirPath(std::string_view p) {
  size_t pos = p.rfind('/');
  // Keeps the text up to and including the last slash and cleans it: "/a/b" gives "/a/", then
  // "/a"; "/a" gives "/"; with no slash the empty text cleans to ".".
  std::string_view dir = pos == std::string_view::npos ? std::string_view() : p.substr(0, pos + 1);
  return CleanPath(dir);
}

std::string ExtPath(std::string_view p) {
  // Scans backward and stops at a slash, so "a.b/c" has no extension; the result starts at the
  // last dot ("x.tar.gz" gives ".gz", ".bashrc" gives ".bashrc").
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side is skipped rather than joined with a slash, so JoinPath("", "b") is "b" and not
  // "/b"; two empty sides give "" and not ".".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  // The added slash is collapsed by cleaning, so JoinPath("a", "/b") is "a/b".
  return CleanPath(s);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool IsLocal(std::string_view p) {
  if (p.empty() || IsAbsPath(p)) return false;
  const std::string clean = CleanPath(p);
  // Cleaning first lets "a/../b" count as local but catches "a/../.."; the exact "../" prefix test
  // keeps a name such as "..x" local.
  return clean != ".." && !clean.starts_with("../");
}

bool PathWithin(std::string_view path, std::string_view dir) {
  std::string p = CleanPath(path), d = CleanPath(dir);
  if (p == d || d == "/") return true;
  // The slash after the prefix is required, so "/ab" does not lie within "/a".
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

std::optional<std::string> RelPathWithin(std::string_view path, std::string_view dir) {
  // A mix of absolute and relative is refused before cleaning.
  if (IsAbsPath(path) != IsAbsPath(dir)) return std::nullopt;
  std::string p = CleanPath(path), d = CleanPath(dir);
  if (p == d) return ".";
  // The relative directory "." holds every relative path that does not climb out of it.
  if (d == ".") {
    if (p == ".." || p.starts_with("../")) return std::nullopt;
    return p;
  }
  // Under "/" the result is the cleaned path without its leading slash: "/a/b" gives "a/b".
  if (d == "/") return p.substr(1);
  if (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/')
    return p.substr(d.size() + 1);
  return std::nullopt;
}

std::string AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  char buf[4096];
  // When the current directory cannot be read, the cleaned input is returned, which stays
  // relative.
  if (getcwd(buf, sizeof buf) == nullptr) return CleanPath(p);
  return JoinPath(buf, p);
}

std::string DisplayName(std::string_view path) {
  std::string slashed(path);
  // Backslashes become slashes before the last element is taken, so "dir\f.txt" shows as "f.txt".
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string base = base::BasePath(slashed);
  std::string clean;
  clean.reserve(base.size());
  size_t runes = 0;
  bool cut = false;
  for (size_t i = 0; i < base.size();) {
    char32_t r;
    size_t n = base::DecodeRune(base, i, &r);
    if (n == 0) {  // an invalid byte counts as U+FFFD
      ++i;
      continue;
    }
    bool drop = r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xFFFD;
    if (!drop) {
      // The limit is checked only when a 121st kept character is met, so a name of exactly 120
      // characters gets no "…".
      if (runes == 120) {
        cut = true;
        break;
      }
      clean.append(base, i, n);
      ++runes;
    }
    i += n;
  }
  if (cut) clean += "…";
  // A path that is only slashes has "/" as its base, and "." comes from an empty path; both give
  // "document".
  if (clean.empty() || clean == "." || clean == "/") return "document";
  return clean;
}

}  // namespace kelto::base
