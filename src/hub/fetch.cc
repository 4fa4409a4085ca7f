#include "hub/fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "hub/sign.h"
#include "kelto/hub_settings.h"
#include "layout/layout.h"
#include "platform/fs.h"

namespace kelto::hub {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr char kCatalogFile[] = "catalog.json";
constexpr char kSignatureFile[] = "catalog.json.sig";
constexpr char kMetaFile[] = "meta.json";
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;

bool IsURL(std::string_view location) {
  return location.starts_with("https://") || location.starts_with("http://");
}

// Local files and answers alike: at most `cap` bytes.
base::Error TooLarge(size_t cap) {
  return base::Error(fmt::format("response is larger than {} bytes", cap), base::Code::kInvalid);
}

base::Result<std::string> ReadFileCapped(const std::string& path, size_t cap) {
  return base::ReadFileLimited(path, cap, TooLarge(cap));
}

struct Bytes {
  std::string catalog;
  std::string signature;
};

base::Result<Bytes> ReadLocal(const std::string& path) {
  Bytes out;
  KELTO_TRY_ASSIGN(out.catalog, ReadFileCapped(path, kMaxCatalogBytes));
  auto sig = ReadFileCapped(path + ".sig", kMaxSignatureBytes);
  if (!sig) return base::Wrap(sig.error(), "catalog signature");
  out.signature = std::move(*sig);
  return out;
}

// What the cache folder holds. `copy` is set only when the stored catalog
// verified under the current keys and parsed; `meta` whenever meta.json
// decoded; `catalog_bytes` is catalog.json as read, verified or not.
struct Stored {
  std::optional<Loaded> copy;
  std::optional<CacheMeta> meta;
  std::string catalog_bytes;
  std::string signature_bytes;
  base::Error error;  // why there is no copy

  // The sequence a new catalog may not go below, when anything is stored:
  // the verified copy's, or meta.json's when that is higher (a copy that no
  // longer verifies still leaves the sequence it was stored with).
  std::optional<int64_t> Floor() const {
    std::optional<int64_t> floor;
    if (meta) floor = meta->sequence;
    if (copy) floor = std::max(floor.value_or(copy->sequence), copy->sequence);
    return floor;
  }
};

base::Result<CacheMeta> ReadMeta(const std::string& dir) {
  KELTO_TRY_ASSIGN(std::string text,
                   base::ReadRegularFile(base::JoinPath(dir, kMetaFile), kMaxSignatureBytes));
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(text));
  CacheMeta meta;
  KELTO_TRY(base::DecodeJson(j, &meta));
  return meta;
}

// Reads the cache folder; `earlier`, when given, is a reading of the same
// folder whose verified copy is reused when the files have not changed.
Stored ReadCache(const std::string& dir, const TrustedKeyMap& keys,
                 const Stored* earlier = nullptr) {
  Stored s;
  auto meta = ReadMeta(dir);
  if (!meta) {
    s.error = meta.error();
    return s;
  }
  s.meta = std::move(*meta);
  auto bytes = ReadLocal(base::JoinPath(dir, kCatalogFile));
  if (!bytes) {
    s.error = bytes.error();
    return s;
  }
  s.catalog_bytes = std::move(bytes->catalog);
  s.signature_bytes = std::move(bytes->signature);
  if (earlier != nullptr && earlier->copy && earlier->catalog_bytes == s.catalog_bytes &&
      earlier->signature_bytes == s.signature_bytes) {
    s.copy = earlier->copy;
  } else {
    auto key_id = Verify(s.catalog_bytes, s.signature_bytes, keys);
    if (!key_id) {
      s.error = key_id.error();
      return s;
    }
    auto catalog = Parse(s.catalog_bytes);
    if (!catalog) {
      s.error = catalog.error();
      return s;
    }
    Loaded copy;
    static_cast<Catalog&>(copy) = std::move(*catalog);
    copy.key_id = std::move(*key_id);
    s.copy = std::move(copy);
  }
  s.copy->location = s.meta->location;
  s.copy->fetched = s.meta->fetched;
  s.copy->from_cache = true;
  return s;
}

base::Status WriteCache(const std::string& dir, const Bytes& bytes, const CacheMeta& meta) {
  KELTO_TRY(base::MakeDirs(dir, kDirMode));
  KELTO_TRY(AtomicWrite(base::JoinPath(dir, kSignatureFile), bytes.signature, kFileMode));
  KELTO_TRY(AtomicWrite(base::JoinPath(dir, kCatalogFile), bytes.catalog, kFileMode));
  return WriteJSON(base::JoinPath(dir, kMetaFile), base::EncodeJson(meta));
}

struct Fetched {
  Bytes bytes;
  std::string etag;
  bool not_modified = false;
};

// GET `url`, keeping a 200 answer's body up to `cap` bytes.
base::Result<http::Response> Get(const base::Context& ctx, http::Client& client, http::Request req,
                                 size_t cap, std::string* body) {
  base::StringSink kept;
  base::LimitedSink sink(kept, cap, TooLarge(cap));
  auto head = [](const http::Response& r) -> base::Result<http::BodyMode> {
    return r.status == 200 ? http::BodyMode::kStream : http::BodyMode::kDiscard;
  };
  KELTO_TRY_ASSIGN(http::Response resp, client.Stream(ctx, req, head, sink));
  *body = std::move(kept.data());
  return resp;
}

}  // namespace

std::string_view DefaultCatalogURL() { return settings::kCatalogURL; }

base::Status AtomicWrite(const std::string& path, std::string_view data, unsigned mode) {
  return base::WriteFileAtomic(path, data, static_cast<mode_t>(mode), base::Sync::kYes);
}

base::Status WriteJSON(const std::string& path, const base::Json& value) {
  return AtomicWrite(path, base::ToJSON(value, 2) + "\n", kFileMode);
}

std::string Source::ResolvedLocation() const {
  if (!location.empty()) return location;
  return base::EnvOr(kCatalogEnv, DefaultCatalogURL());
}

std::string Source::CacheDir(std::string_view loc) const {
  std::string key = IsURL(loc) ? std::string(loc) : base::AbsPath(loc);
  auto digest = crypto::Sha256Raw(key);
  std::string name = digest ? base::HexEncode(digest->substr(0, 8)) : std::string("unhashed");
  return layout::Home{home}.HubCatalogDir(name);
}

namespace {

base::Result<Fetched> FetchURL(const base::Context& ctx, http::Client* given, const Stored& stored,
                               const std::string& url) {
  if (url.starts_with("http://")) return base::Fail("catalog URLs must use https");
  http::Client& client = given != nullptr ? *given : http::Default();
  http::Request req;
  req.url = url;
  if (given == nullptr) req.timeout = kRequestLimit;
  // Every hop stays on https.
  req.https_redirects_only = true;
  // Only a copy that still verifies can answer "not modified".
  if (stored.copy && !stored.meta->etag.empty() && stored.meta->location == url)
    req.headers.emplace_back("If-None-Match", stored.meta->etag);
  Fetched out;
  KELTO_TRY_ASSIGN(http::Response resp,
                   Get(ctx, client, req, kMaxCatalogBytes, &out.bytes.catalog));
  if (resp.status == 304) {
    out.not_modified = true;
    return out;
  }
  if (resp.status != 200) return base::Errorf("server answered {}", resp.Status());
  out.etag = resp.Header("ETag");
  http::Request sig_req = req;
  sig_req.url = url + ".sig";
  sig_req.headers.clear();
  KELTO_TRY_ASSIGN(http::Response sig,
                   Get(ctx, client, sig_req, kMaxSignatureBytes, &out.bytes.signature));
  if (sig.status != 200) return base::Errorf("catalog signature: server answered {}", sig.Status());
  return out;
}

base::Error Rollback(const std::string& location, int64_t got, int64_t floor) {
  return base::Error(fmt::format("catalog {} has sequence {}, older than the {} already verified "
                                 "on this computer; refusing a rollback",
                                 location, got, floor),
                     base::Code::kInvalid);
}

base::Error Reused(const std::string& location) {
  return base::Error(
      fmt::format("catalog {} changed without a new sequence number; refusing it", location),
      base::Code::kInvalid);
}

// Whether `catalog` may replace what `stored` holds. Only a stored copy
// that still verifies holds a sequence to its bytes: a damaged one counts
// as none, and the floor it leaves refuses lower sequences only.
base::Status CheckRollback(const std::string& location, const Stored& stored,
                           const Catalog& catalog, std::string_view bytes) {
  std::optional<int64_t> floor = stored.Floor();
  if (!floor) return {};
  if (catalog.sequence < *floor)
    return base::Unexpected(Rollback(location, catalog.sequence, *floor));
  if (stored.copy && catalog.sequence == stored.copy->sequence && bytes != stored.catalog_bytes)
    return base::Unexpected(Reused(location));
  return {};
}

}  // namespace

base::Result<Loaded> Source::Load(const base::Context& ctx) const {
  KELTO_TRY_ASSIGN(TrustedKeyMap keys, TrustedKeys());
  if (keys.empty()) return base::Unexpected(ErrNoCatalogKey());
  const std::string loc = ResolvedLocation();
  const std::string dir = CacheDir(loc);
  Stored stored = ReadCache(dir, keys);

  if (offline) {
    if (stored.copy) return std::move(*stored.copy);
    return base::Errorf(base::Code::kNotFound,
                        "no verified catalog is stored on this computer ({}); run the command "
                        "once while online, or pass --catalog with a catalog file and its .sig",
                        stored.error.message());
  }

  base::Result<Fetched> got = base::Fail("unreachable");
  if (IsURL(loc)) {
    got = FetchURL(ctx, client, stored, loc);
    if (got && got->not_modified) {
      if (stored.copy) {
        CacheMeta meta = *stored.meta;
        meta.fetched = base::Time::Now().UTC();
        // The copy stands either way; a failed refresh of the time is no loss.
        (void)WriteJSON(base::JoinPath(dir, kMetaFile), base::EncodeJson(meta));
        Loaded out = std::move(*stored.copy);
        out.fetched = meta.fetched;
        out.from_cache = false;
        return out;
      }
      got = base::Fail("server reported no change, but no verified copy is stored");
    }
  } else {
    auto bytes = ReadLocal(loc);
    if (bytes) {
      got = Fetched{std::move(*bytes), "", false};
    } else {
      got = base::Unexpected(bytes.error());
    }
  }
  if (!got) {
    if (IsURL(loc) && stored.copy) {
      Loaded out = std::move(*stored.copy);
      out.stale = true;
      out.stale_err = got.error();
      return out;
    }
    return base::Wrap(got.error(), "load catalog " + loc);
  }

  const Bytes& bytes = got->bytes;
  auto key_id = Verify(bytes.catalog, bytes.signature, keys);
  if (!key_id) return base::Wrap(key_id.error(), "catalog " + loc);
  KELTO_TRY_ASSIGN(Catalog catalog, Parse(bytes.catalog));
  KELTO_TRY(CheckRollback(loc, stored, catalog, bytes.catalog));

  // The check and the write hold the cache folder's lock, so of two loads
  // at once the second checks against what the first wrote.
  KELTO_TRY(base::MakeDirs(dir, kDirMode));
  KELTO_TRY_ASSIGN(platform::FileLock lock,
                   platform::FileLock::AcquireFolder(dir, platform::FileLock::Wait::kYes));
  Stored now = ReadCache(dir, keys, &stored);
  KELTO_TRY(CheckRollback(loc, now, catalog, bytes.catalog));
  CacheMeta meta{loc, got->etag, base::Time::Now().UTC(), catalog.sequence, *key_id};
  KELTO_TRY(WriteCache(dir, bytes, meta));

  Loaded out;
  static_cast<Catalog&>(out) = std::move(catalog);
  out.location = loc;
  out.key_id = std::move(*key_id);
  out.fetched = meta.fetched;
  return out;
}

}  // namespace kelto::hub
