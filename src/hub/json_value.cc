/*
 * Finds lexically, without parsing, where the first JSON value of a buffer ends, so a caller can
 * hand just that slice to the real parser.
 */
#include "hub/json_value.h"

namespace kelto::hub::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just past the string that opens at data[i].
size_t StringEnd(std::string_view data, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not close the string; an
  // unterminated string ends at data.size().
  for (++i; i < data.size(); ++i) {
    if (data[i] == '\\') {
      ++i;
    } else if (data[i] == '"') {
      return i + 1;
    }
  }
  return data.size();
}

}  // namespace

size_t FirstValueEnd(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) ++i;
  if (i == data.size()) return i;
  char c = data[i];
  if (c == '"') return StringEnd(data, i);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one depth counter and strings are skipped whole, so in {"a":"}"}
    // the brace inside the string does not count and the end is after the last brace.
    size_t depth = 0;
    while (i < data.size()) {
      char d = data[i];
      if (d == '"') {
        i = StringEnd(data, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return data.size();
  }
  // A number or a literal: up to the next delimiter.
  while (i < data.size() && !IsSpace(data[i]) &&
         std::string_view(",:[]{}\"").find(data[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

bool OnlySpace(std::string_view rest) {
  for (char c : rest)
    if (!IsSpace(c)) return false;
  return true;
}

}  // namespace kelto::hub::internal
