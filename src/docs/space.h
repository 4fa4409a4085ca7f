#pragma once

// White space as Unicode defines it (tab, line breaks, space, NEL, no-break
// space and the other space separators, see attach::IsSpace), for trimming
// and splitting the text of documents.

#include <cstddef>
#include <string_view>

namespace kelto::docs {

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// Whether `s` holds nothing but white space.
bool IsBlank(std::string_view s);

// The number of white-space separated words in `s`, counting no further than
// `max` + 1 (enough to tell whether there are more than `max`).
size_t CountWords(std::string_view s, size_t max);

}  // namespace kelto::docs
