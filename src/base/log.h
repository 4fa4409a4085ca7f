// A progress sink: callers hand it whole lines, without the line end.

#pragma once

#include <functional>
#include <string_view>

namespace kelto::base {

using LogFn = std::function<void(std::string_view line)>;

}  // namespace kelto::base
