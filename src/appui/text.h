#pragma once

// The fixed text patterns of app forms, shared by the descriptor's checks
// and the binding of submitted values.

#include <string>
#include <string_view>

namespace kelto::appui {

// An input or output id: a lower-case ASCII letter, then up to 31 lower-case
// letters, digits or "_".
bool IsInputID(std::string_view s);
// An accepted file extension: "." and 1 to 10 lower-case ASCII letters or
// digits.
bool IsAcceptEntry(std::string_view s);
// A collection ID: "col_" and exactly 16 lower-case hex digits.
bool IsCollectionID(std::string_view s);
// A submitted file name made safe to attach: the part after its last "/" or
// "\", each run of characters other than ASCII letters, digits, ".", "_" and
// "-" replaced by one "-", leading and trailing "-" and "." removed. May be
// empty.
std::string CleanFileName(std::string_view name);

}  // namespace kelto::appui
