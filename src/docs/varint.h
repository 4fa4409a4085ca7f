#pragma once

// The numbers of the stored collection files: LEB128, seven bits a byte,
// low bits first, the high bit set on every byte but the last.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::docs {

// The most bytes a 64-bit number takes.
inline constexpr size_t kMaxVarintBytes = 10;

// Writes `v` at `p` and gives the end of what it wrote.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline void AppendVarint(std::string* out, uint64_t v) {
  uint8_t bytes[kMaxVarintBytes];
  const uint8_t* end = PutVarint(bytes, v);
  out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

// Reads a number at s[*at] and moves *at past it; false, with *at
// somewhere past the start, when the bytes end first or the number is
// longer than 64 bits.
inline bool ReadVarint(std::string_view s, size_t* at, uint64_t* v) {
  uint64_t out = 0;
  for (int shift = 0; shift < 64 && *at < s.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(s[(*at)++]);
    out |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = out;
      return true;
    }
  }
  return false;
}

}  // namespace kelto::docs
