#pragma once

// Loading the signed catalog. Every user of the Hub sees the catalog
// through Source::Load: it finds the catalog (an https URL or a local
// file), fetches it with its detached signature, verifies the signature
// against the trusted keys (hub/sign.h), parses and validates it
// (hub/catalog.h), refuses a catalog older than one already verified on
// this computer, and keeps the verified copy in a cache of its own per
// location under <home>/hub/catalogs/<name>/ (catalog.json,
// catalog.json.sig, meta.json). The cache lets the Hub work offline and
// lets a failed download fall back to the last verified copy, marked
// stale. Nothing unverified is ever returned or stored.
//
// Nothing is kept between calls: keys, environment and cache are read
// afresh by every Load. Several processes may load one location at once;
// each cache file is replaced whole, and the check against the stored
// sequence and the write that follows it hold the cache folder's lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "hub/catalog.h"

namespace kelto::http {
class Client;
}

namespace kelto::hub {

// The variable naming the catalog location when a Source names none.
inline constexpr char kCatalogEnv[] = "KELTOVAN_HUB_CATALOG";

// The catalog address used when neither a Source nor KELTOVAN_HUB_CATALOG
// names one (a build setting on the maker's web host, path
// "/hub/catalog.v4.json").
std::string_view DefaultCatalogURL();

// A catalog that Load verified, validated and checked against rollback.
// Catalog's fields and lookups (Find, Search) are used on it directly.
struct Loaded : Catalog {
  std::string location;     // the location it belongs to (a stored copy's: as recorded)
  std::string key_id;       // the key id of the signature entry that verified
  base::Time fetched;       // UTC: fetched, or last confirmed unchanged by the server
  bool from_cache = false;  // the stored copy rather than a fresh fetch
  bool stale = false;       // fetching failed and the stored copy stands in
  std::optional<base::Error> stale_err;  // why fetching failed, when stale
};

// meta.json of a cache folder (read without strictness).
struct CacheMeta {
  std::string location;  // as the caller gave it
  std::string etag;      // the server's entity tag for the catalog; may be empty
  base::Time fetched;    // UTC
  int64_t sequence = 0;
  std::string key_id;

  template <typename V>
  void Fields(V& v) {
    v("location", location);
    v("etag", etag, base::kOmitEmpty);
    v("fetched", fetched, base::kUtc);
    v("sequence", sequence);
    v("keyId", key_id);
  }
};

// What a caller asks for. Passed by value.
struct Source {
  std::string home;      // the store root; the cache lives under it
  std::string location;  // URL or file; empty: KELTOVAN_HUB_CATALOG, else DefaultCatalogURL()
  bool offline = false;  // use only the verified copy stored on this computer
  // The client for both requests; null means the process-wide client with
  // a 30-second limit on each request. Proxies come from the environment.
  http::Client* client = nullptr;

  // A location beginning "https://" or "http://" is a URL; anything else is
  // a file path (its signature is the path with ".sig" appended).
  //
  // Fails, in the order a load can meet them, with: the ErrNoCatalogKey
  // text (no trusted key at all; nothing is read or fetched); the errors of
  // TrustedKeys; offline without a stored copy, "no verified catalog is
  // stored on this computer (<why>); run the command once while online, or
  // pass --catalog with a catalog file and its .sig"; "load catalog
  // <location>: <why>" when reading or fetching fails and no stored copy of
  // a URL can stand in (<why>: "catalog URLs must use https", "server
  // answered 404 Not Found", "catalog signature: server answered ...",
  // "response is larger than N bytes", "catalog signature: <why>" for a
  // local .sig, "server reported no change, but no verified copy is
  // stored", or the transport's own message); "catalog <location>: <why>"
  // when the signature does not verify (hub/sign.h); the Parse errors;
  // "catalog <location> has sequence N, older than the M already verified
  // on this computer; refusing a rollback"; "catalog <location> changed
  // without a new sequence number; refusing it"; and file errors of the
  // cache write. A catalog that fails its signature, validation or the
  // rollback check is an error even when a good copy is stored.
  //
  // The stored sequence that guards against rollback is the higher of the
  // stored copy's and meta.json's, so a copy that no longer verifies (an
  // interrupted write, a key no longer trusted) still refuses older
  // catalogs. `ctx` cancels the requests.
  base::Result<Loaded> Load(const base::Context& ctx) const;

  // The location Load would use.
  std::string ResolvedLocation() const;
  // <home>/hub/catalogs/<16 hex digits>: the first 8 bytes of the SHA-256 of
  // the location key (a URL as it is; a path made absolute, so a relative
  // and an absolute path of one file share a folder).
  std::string CacheDir(std::string_view location) const;
};

// Writes `value` as JSON indented by two blanks with a final line feed,
// through AtomicWrite with mode 0600.
base::Status WriteJSON(const std::string& path, const base::Json& value);

// Writes a whole file through a temporary file beside it (".<name>.tmp-*"),
// flushed to disk, given `mode` and renamed over `path`; on any failure the
// temporary file is removed and the first error returned.
base::Status AtomicWrite(const std::string& path, std::string_view data, unsigned mode);

}  // namespace kelto::hub
