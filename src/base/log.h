// A progress sink: callers hand it whole lines, without the line end.

#pragma once

#include <functional>
#include <string_view>

namespace kelto::base {

using LogFn = std::function<void(std::string_view line)>;

// Hands `line` to `logf` when there is one.
inline void Log(const LogFn& logf, std::string_view line) {
  if (logf) logf(line);
}

}  // namespace kelto::base
