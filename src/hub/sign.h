#pragma once

// Catalog signatures. A catalog travels with a detached signature file (the
// catalog's location with ".sig" appended): a JSON object {"signatures":
// [{"keyId", "algorithm", "signature"}, ...]}, one entry per signing key.
// The signed message is the 24-byte signing context (23 ASCII characters,
// a build setting shared with the publisher, and a zero byte) followed by
// the catalog file's exact bytes; signatures are pure Ed25519 (RFC 8032).
//
// A key text is "ed25519:" and the standard base64 (with padding) of a
// 32-byte public key; its id is the first 8 bytes of the SHA-256 of those
// bytes as 16 lower-case hex digits.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::hub {

// Largest signature file read.
inline constexpr size_t kMaxSignatureBytes = 65536;

// The variable naming the trusted-keys file.
inline constexpr char kTrustedKeysEnv[] = "KELTOVAN_HUB_TRUSTED_KEYS";

// The text of the error every catalog load gives when no key at all is
// trusted. Callers recognise it with IsNoCatalogKey.
inline constexpr char kNoCatalogKeyText[] =
    "this build of KeltoVan has no catalog signing key configured, so it cannot verify a Hub "
    "catalog";
base::Error ErrNoCatalogKey();
bool IsNoCatalogKey(const base::Error& e);

// Key id to the 32 raw key bytes.
using TrustedKeyMap = std::map<std::string, std::string>;

// The 24 bytes every signed message begins with.
std::string_view SigningContext();

// The 32 key bytes of a key text (white space around it ignored). Fails
// with "public key must start with ed25519:" or "malformed ed25519 public
// key".
base::Result<std::string> ParsePublicKey(std::string_view text);

// 16 lower-case hex digits.
std::string KeyID(std::string_view key);

// The keys this program trusts, read afresh on every call: the built-in
// key (a build setting; "built-in catalog key: <why>" when it does not
// parse), then every key of the file KELTOVAN_HUB_TRUSTED_KEYS names when
// that is set and not empty. The file is lines (a CR before the LF is
// ignored; the last needs no LF), each trimmed; empty lines and lines
// beginning "#" are skipped, every other must be a key text. An open error
// or a key that does not parse gives "KELTOVAN_HUB_TRUSTED_KEYS: <why>"
// (no line number); a line of 64 KiB or more fails the whole file.
base::Result<TrustedKeyMap> TrustedKeys();

// The id of the first signature entry that verifies `catalog` under a
// trusted key. Entries with another algorithm than "ed25519" or an
// untrusted key id are not tried. Fails with ErrNoCatalogKey when `keys`
// is empty, "catalog signature is malformed: <why>" when the signature
// file does not decode (strictly; bytes after its JSON value are not read),
// "the catalog is not signed by a key this build trusts" when no entry was
// tried, and "the catalog signature does not match its contents; it may
// have been altered" when every tried entry failed.
base::Result<std::string> Verify(std::string_view catalog, std::string_view signature,
                                 const TrustedKeyMap& keys);

}  // namespace kelto::hub
