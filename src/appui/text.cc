/*
 * Checks the fixed ASCII patterns of input ids, accepted extensions and collection IDs, and turns
 * a submitted file name into a name safe to attach. Every test works byte by byte on ASCII, so any
 * non-ASCII byte fails a pattern or, in a file name, becomes part of a "-" run.
 */
#include "appui/text.h"
namespace kelto::appui {
namespace {

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsSafeFileNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || IsLowerOrDigit(c) || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool IsInputID(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!IsLowerOrDigit(c) && c != '_') return false;
  }
  return true;
}

bool IsAcceptEntry(std::string_view s) {
  if (s.size() < 2 || s.size() > 11 || s[0] != '.') return false;
  for (char c : s.substr(1)) {
    if (!IsLowerOrDigit(c)) return false;
  }
  return true;
}

bool IsCollectionID(std::string_view s) {
  if (s.size() != 20 || !s.starts_with("col_")) return false;
  for (char c : s.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string CleanFileName(std::string_view name) {
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(name.size());
  bool in_run = false;
  for (char c : name) {
    if (IsSafeFileNameChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

}  // namespace kelto::appui
