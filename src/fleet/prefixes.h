#pragma once

// The fixed beginnings of the fleet's generated secrets. The control
// service issues host tokens with the first; `fleet serve` keys with the
// second. Shared with the test stand-in of the control service, so it
// depends on nothing.

#include <string_view>

namespace kelto::fleet {

// Every host token begins with these nine characters; 43 characters of the
// URL-safe base64 alphabet follow.
inline constexpr std::string_view kHostTokenPrefix = "kfleet_h_";

// Every serve-mode API key begins with these four characters; 43 characters
// of the URL-safe base64 alphabet (32 random bytes, unpadded) follow.
inline constexpr std::string_view kAPIKeyPrefix = "kfs_";

// The length of an API key: the prefix and 43 characters.
inline constexpr size_t kAPIKeyLength = kAPIKeyPrefix.size() + 43;

}  // namespace kelto::fleet
