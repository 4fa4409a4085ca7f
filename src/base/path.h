#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto::base {

// Slash-separated path helpers with these semantics:
// Clean("a/../..") == "..", Clean("") == ".", Clean("/../a") == "/a";
// Base("/a/b/") == "b", Base("") == ".", Base("/") == "/";
// Dir("/a/b") == "/a", Dir("a") == ".";
// Ext("x.tar.gz") == ".gz"; Join skips empty parts and cleans.
std::string CleanPath(std::string_view p);
std::string BasePath(std::string_view p);
std::string DirPath(std::string_view p);
std::string ExtPath(std::string_view p);
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
bool IsAbsPath(std::string_view p);
// Absolute form of p against the current directory, cleaned.
std::string AbsPath(std::string_view p);
// Whether `p` names the folder it is read against or something beneath
// it: not empty, not absolute, and cleaned it neither is ".." nor begins
// "../". ("." is local; "a/../b" is too.)
bool IsLocal(std::string_view p);
// Whether `path` is `dir` or lies beneath it, both cleaned (every path
// lies beneath "/").
bool PathWithin(std::string_view path, std::string_view dir);
// `path` relative to `dir` ("." for `dir` itself) when it is `dir` or lies
// beneath it, both cleaned and both absolute or both relative; nullopt
// otherwise.
std::optional<std::string> RelPathWithin(std::string_view path, std::string_view dir);

// The name a file is shown by: the last element of `path` (backslashes count
// as separators), without control characters, C1 controls or U+FFFD (invalid
// bytes count as U+FFFD), cut to 120 characters and "…"; "document" when
// nothing is left.
std::string DisplayName(std::string_view path);

}  // namespace kelto::base
