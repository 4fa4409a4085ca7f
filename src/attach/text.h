#pragma once

// Text helpers of the attachment package: Unicode white space and the
// comparison form of quotes and lines.

#include <string>
#include <string_view>

namespace kelto::attach {

// Whether a rune is Unicode white space.
bool IsSpace(char32_t r);

// `s` without Unicode white space at either end. Bytes that are not valid
// UTF-8 count as text.
std::string_view TrimSpace(std::string_view s);

// The comparison form of a quote or a line: trimmed; one trailing "…" and
// then one trailing "..." dropped; quote marks and spaces trimmed from both
// ends; each run of white space made one space; lower-cased.
std::string Normalize(std::string_view s);

}  // namespace kelto::attach
