#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::base {

// The variable's value, or "" when unset.
std::string Getenv(const char* name);
// The variable's value, or `fallback` when unset or empty.
std::string EnvOr(const char* name, std::string_view fallback);
// The whole environment as "K=V" entries.
std::vector<std::string> Environ();
// The user's home folder ($HOME, else the password database).
std::string HomeDir();

}  // namespace kelto::base
