/*
 * Loads the trusted catalog keys and checks a catalog's detached signature against them.
 * TrustedKeys collects the built-in key and the lines of the optional keys file into one map keyed
 * by KeyID. Verify decodes the signature JSON strictly and keeps the entries whose key id is in
 * that map and whose algorithm is ed25519. It checks each over the signing context followed by the
 * catalog bytes and returns the first id that verifies. An empty key map gets its own reason tag,
 * so callers can tell a build without keys from a bad signature.
 */
#include "hub/sign.h"

#include <fmt/format.h>

#include <vector>

#include "base/env.h"
#include "base/fields.h"
#include "base/io.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/json_value.h"
#include "kelto/hub_settings.h"

namespace kelto::hub {
namespace {

// Stripped before base64 decoding; sizeof minus one skips its terminating zero.
constexpr char kKeyPrefix[] = "ed25519:";
constexpr char kNoCatalogKeyReason[] = "hub-no-catalog-key";
// A trusted-keys line this long or longer fails the whole file.
constexpr size_t kMaxKeyLine = 64 * 1024;

// The signing context is the 23 characters of the build setting and the
// zero byte that ends them.
static_assert(sizeof(settings::kSigningContext) == 24,
              "the signing context is 23 characters and a zero byte");

// One entry of the signature file; under strict decoding these three keys are the only ones
// accepted.
struct KeySignature {
  std::string key_id;
  std::string algorithm;
  std::string value;

  template <typename V>
  void Fields(V& v) {
    v("keyId", key_id);
    v("algorithm", algorithm);
    v("signature", value);
  }
};

struct Signature {
  std::vector<KeySignature> signatures;

  template <typename V>
  void Fields(V& v) {
    v("signatures", signatures);
  }
};

// Adds the keys of the trusted-keys file to `keys`.
base::Status ReadKeyFile(const std::string& path, TrustedKeyMap* keys) {
  auto file = base::FileSource::Open(path);
  if (!file) return base::Wrap(file.error(), kTrustedKeysEnv);
  std::string line;
  // Handles one complete line: trimming drops a CR before the LF, blank and "#" lines are skipped,
  // and a later key with the same id overwrites the earlier entry. line is cleared so the next
  // line starts empty.
  auto take = [&]() -> base::Status {
    std::string_view text = base::TrimSpace(line);
    if (!text.empty() && !text.starts_with("#")) {
      auto key = ParsePublicKey(text);
      if (!key) return base::Wrap(key.error(), kTrustedKeysEnv);
      (*keys)[KeyID(*key)] = std::move(*key);
    }
    line.clear();
    return {};
  };
  char buf[16384];
  for (;;) {
    KELTO_TRY_ASSIGN(size_t n, file->Read(buf, sizeof buf));
    if (n == 0) break;
    // A line can span reads of the buffer: text without a newline stays in line, and the inner
    // loop ends until the next read adds more.
    for (std::string_view chunk(buf, n); !chunk.empty();) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // The cap is checked as each piece is appended, before a newline is seen, so an endless line
      // fails without the whole of it being held.
      if (line.size() >= kMaxKeyLine)
        return base::Errorf(base::Code::kInvalid, "read {}: a line is 64 KiB or longer", path);
      if (nl == std::string_view::npos) break;
      KELTO_TRY(take());
      chunk = chunk.substr(nl + 1);
    }
  }
  // At end of file the last line, which needs no newline, is handled here; an empty leftover is
  // skipped.
  return take();
}

}  // namespace

base::Error ErrNoCatalogKey() {
  return base::Error(kNoCatalogKeyText, base::Code::kNotFound, kNoCatalogKeyReason);
}

bool IsNoCatalogKey(const base::Error& e) { return e.reason() == kNoCatalogKeyReason; }

std::string_view SigningContext() {
  // Built once, with the zero byte included: the length is sizeof of the setting, 24, not its
  // string length, 23.
  static const std::string context(settings::kSigningContext, sizeof(settings::kSigningContext));
  return context;
}

base::Result<std::string> ParsePublicKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.starts_with(kKeyPrefix))
    return base::Fail("public key must start with ed25519:", base::Code::kInvalid);
  auto raw = base::Base64Decode(text.substr(sizeof(kKeyPrefix) - 1));
  // Ed25519 public keys are exactly 32 bytes; any other decoded length gets the same error as bad
  // base64.
  if (!raw || raw->size() != 32)
    return base::Fail("malformed ed25519 public key", base::Code::kInvalid);
  return *raw;
}

std::string KeyID(std::string_view key) {
  auto digest = crypto::Sha256Raw(key);
  // Hashing fails only when libcrypto cannot be loaded; no key matches then.
  if (!digest) return std::string();
  // 8 raw digest bytes become 16 hex digits.
  return base::HexEncode(digest->substr(0, 8));
}

base::Result<TrustedKeyMap> TrustedKeys() {
  TrustedKeyMap keys;
  // The built-in key goes in first, so a file key with the same id replaces it in the map.
  std::string_view builtin = settings::kCatalogKey;
  if (!builtin.empty()) {
    auto key = ParsePublicKey(builtin);
    if (!key) return base::Wrap(key.error(), "built-in catalog key");
    keys[KeyID(*key)] = std::move(*key);
  }
  std::string path = base::Getenv(kTrustedKeysEnv);
  // Any fault in the file fails the whole call, so no partial key set is returned.
  if (!path.empty()) KELTO_TRY(ReadKeyFile(path, &keys));
  return keys;
}

base::Result<std::string> Verify(std::string_view catalog, std::string_view signature,
                                 const TrustedKeyMap& keys) {
  // Checked before the signature is decoded, so an empty key map always gives ErrNoCatalogKey,
  // even when the signature is malformed.
  if (keys.empty()) return base::Unexpected(ErrNoCatalogKey());
  Signature sig;
  // Only the first JSON value is decoded and its end offset is not used, so trailing bytes are
  // left unread.
  if (auto end = internal::DecodeFirstStrict(signature, &sig); !end)
    return base::Wrap(end.error(), "catalog signature is malformed");
  std::string message;
  bool tried = false;
  for (const KeySignature& entry : sig.signatures) {
    auto key = keys.find(entry.key_id);
    // Skipped entries do not set tried, so a file signed only by unknown keys gets the not-trusted
    // error rather than the mismatch one.
    if (key == keys.end() || entry.algorithm != "ed25519") continue;
    tried = true;
    auto value = base::Base64Decode(entry.value);
    // A signature that does not decode to 64 bytes counts as tried but failed.
    if (!value || value->size() != 64) continue;
    // The message is built once, for the first entry that reaches verification, and reused for the
    // rest.
    if (message.empty()) {
      message.reserve(SigningContext().size() + catalog.size());
      message.append(SigningContext());
      message.append(catalog);
    }
    // An error from the verify call itself ends Verify; a false result moves on to the next entry.
    KELTO_TRY_ASSIGN(bool ok, crypto::Ed25519Verify(key->second, message, *value));
    if (ok) return entry.key_id;
  }
  if (!tried)
    return base::Fail("the catalog is not signed by a key this build trusts", base::Code::kInvalid);
  return base::Fail("the catalog signature does not match its contents; it may have been altered",
                    base::Code::kInvalid);
}

}  // namespace kelto::hub
