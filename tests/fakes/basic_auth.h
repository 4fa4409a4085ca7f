#pragma once

// HTTP basic authentication for the stand-ins that check logins.

#include <string>
#include <utility>

namespace kelto::fakes {

// Standard base64 decoded leniently: stops at the first byte outside the
// alphabet (padding included).
inline std::string Decode64(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    size_t p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The user and password of an "Authorization: Basic ..." value (the text
// after "Basic ").
inline std::pair<std::string, std::string> BasicCredentials(const std::string& encoded) {
  std::string pair = Decode64(encoded);
  size_t colon = pair.find(':');
  if (colon == std::string::npos) return {pair, ""};
  return {pair.substr(0, colon), pair.substr(colon + 1)};
}

}  // namespace kelto::fakes
