#pragma once

// The JSON value type, declared only: headers that merely name base::Json
// in declarations include this; code that builds or reads values includes
// base/json.h.

#include <nlohmann/json_fwd.hpp>

namespace kelto::base {

// Records keep keys in the order they are set (declared order); maps built
// from std::map arrive sorted.
using Json = nlohmann::ordered_json;

}  // namespace kelto::base
