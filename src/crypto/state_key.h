#pragma once

// Files sealed under a pass phrase from the environment (encrypted
// checkpoints, sealed workflow state logs) share one rule: the 32-byte
// AES-256 key is PBKDF2-HMAC-SHA256 of the pass phrase exactly as set, over
// a 16-byte random salt stored beside the sealed data, 600,000 rounds.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::crypto {

inline constexpr char kStateKeyEnv[] = "KELTO_STATE_KEY";
inline constexpr size_t kStateSaltSize = 16;
inline constexpr int kStateKeyIterations = 600000;
base::Result<std::string> StateKeyFromPassphrase(std::string_view pass, std::string_view salt);

}  // namespace kelto::crypto
