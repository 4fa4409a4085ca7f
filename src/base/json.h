#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelto::base {

// The one JSON writer: `indent` spaces per level (-1 for one line), no
// trailing newline, "<" ">" "&" as \u003c \u003e \u0026, invalid UTF-8
// replaced by U+FFFD, integers without ".0".
std::string ToJSON(const Json& value, int indent = 2);

// A copy whose objects have their keys in ascending byte order at every
// level, as maps are written on the wire.
Json SortKeys(const Json& value);

// A JSON number as a 64-bit integer: integers, and floats with no fraction,
// within range; nullopt for anything else (nothing wraps or is cut).
std::optional<int64_t> JsonInt64(const Json& v);

// Field readers for decoding records: a missing or null key leaves *out as
// it is; a value of another kind fails "<key>: expected a string" (or "an
// integer") with code kInvalid.
Status ReadJsonString(const Json& j, const char* key, std::string* out);
Status ReadJsonInt(const Json& j, const char* key, int64_t* out);

// How deep arrays and objects may nest in JSON that ParseJSON reads.
inline constexpr int kMaxJsonDepth = 512;

// The one reader of JSON text: every JSON the program reads goes through
// here. The error names the position ("invalid JSON: ..."); values nested
// deeper than kMaxJsonDepth are refused ("invalid JSON: nested deeper than
// 512 levels") before anything is built.
Result<Json> ParseJSON(std::string_view text);

}  // namespace kelto::base
