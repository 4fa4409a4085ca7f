/*
 * Reads and writes the host's private fleet files and issues the local API key. ReadPrivateJson
 * checks a file's type and mode twice, once by name and once through the open handle, caps its
 * size and parses it; ReadPrivate decodes that into a record, and LoadEnrollment, LoadState and
 * ReadAPIKey build on it. WritePrivateJson commits through an atomic temporary file and then syncs
 * the folder. APIKey makes a key only when api.key is missing, and relies on a no-replace commit
 * so that processes racing to make one agree on a single key.
 */
#include "fleet/state.h"

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "fleet/client.h"
#include "fleet/prefixes.h"
#include "layout/layout.h"

namespace kelto::fleet {
namespace {

constexpr std::string_view kErrNotPrivate = "fleet state must be a private regular file";
constexpr std::string_view kErrTooLarge = "fleet state is too large";
constexpr std::string_view kErrInvalid = "invalid fleet state";
constexpr std::string_view kErrAPIKey = "invalid fleet API key file";

layout::Home HomeOf(std::string_view home) { return layout::Home{std::string(home)}; }

// Mode bits 077 are the group and other permissions. Any of them set, or a file that is not
// regular (such as a link seen by Lstat), makes the file not private.
bool Private(const base::FileInfo& info) { return info.IsRegular() && (info.mode & 077) == 0; }

struct APIKeyFile {
  std::string key;

  template <typename V>
  void Fields(V& v) {
    v("key", key);
  }
};

bool WellFormedKey(std::string_view key) {
  // Both the length and the prefix must match, so a key of the right length with another prefix
  // fails too.
  return key.size() == kAPIKeyLength && key.starts_with(kAPIKeyPrefix);
}

// api.key's key, or the reason there is none.
base::Result<std::string> ReadAPIKey(const std::string& path) {
  APIKeyFile file;
  KELTO_TRY(ReadPrivate(path, &file));
  // A malformed or empty key gives kInvalid, not kNotFound, so APIKey returns this error and never
  // overwrites the file.
  if (!WellFormedKey(file.key)) return base::Fail(std::string(kErrAPIKey), base::Code::kInvalid);
  return file.key;
}

}  // namespace

std::string Root(std::string_view home) { return HomeOf(home).FleetDir(); }
std::string ReleaseHome(std::string_view home, std::string_view release_id) {
  return HomeOf(home).FleetReleaseHome(release_id);
}
std::string EnrollmentPath(std::string_view home) { return HomeOf(home).FleetEnrollmentPath(); }
std::string StatePath(std::string_view home) { return HomeOf(home).FleetStatePath(); }
std::string HostKeyPath(std::string_view home) { return HomeOf(home).FleetHostKeyPath(); }
std::string APIKeyPath(std::string_view home) { return HomeOf(home).FleetAPIKeyPath(); }

base::Result<base::Json> ReadPrivateJson(const std::string& path) {
  KELTO_TRY_ASSIGN(base::FileInfo seen, base::Lstat(path));
  if (!Private(seen)) return base::Fail(std::string(kErrNotPrivate), base::Code::kPermission);
  // Opened without following a link, and looked at again through the open
  // file: what is read is what was checked, even if the name changed since.
  auto file = base::FileSource::OpenNoFollow(path);
  if (!file) {
    // A file removed between Lstat and the open keeps kNotFound, so LoadState still treats it as
    // an empty State. Any other open failure, such as a link swapped in, is reported as not
    // private.
    if (file.error().Is(base::Code::kNotFound)) return base::Unexpected(file.error());
    return base::Fail(std::string(kErrNotPrivate), base::Code::kPermission);
  }
  KELTO_TRY_ASSIGN(base::FileInfo opened, file->Stat());
  if (!Private(opened)) return base::Fail(std::string(kErrNotPrivate), base::Code::kPermission);
  // The size check only rejects early. LimitedSource still caps the bytes actually read in case
  // the file grows after Stat.
  if (opened.size > kMaxFleetFile)
    return base::Fail(std::string(kErrTooLarge), base::Code::kInvalid);
  base::LimitedSource limited(*file, kMaxFleetFile, std::string(kErrTooLarge));
  base::StringSink text;
  KELTO_TRY(base::Copy(limited, text));
  auto doc = base::ParseJSON(text.data());
  if (!doc) return base::Fail(std::string(kErrInvalid), base::Code::kInvalid);
  return std::move(*doc);
}

base::Status WritePrivateJson(const std::string& path, const base::Json& value,
                              base::Replace replace) {
  const std::string dir = base::DirPath(path);
  KELTO_TRY(base::MakeDirs(dir, 0700));
  // The temporary file sits in the target folder so that the commit's rename stays within one file
  // system.
  auto out = base::AtomicFile::InFolder(dir, ".fleet-", 0600);
  KELTO_TRY(out.Write(base::ToJSON(value, 2) + "\n"));
  KELTO_TRY(out.CommitAs(path, replace, base::Sync::kYes));
  // Syncing the folder makes the rename itself survive a crash, not only the file's contents.
  return base::SyncDir(dir);
}

base::Status Validate(const Enrollment& e) {
  if (!ValidID(e.host_id) || !ValidName(e.name) || !ValidChannel(e.channel) ||
      !ValidHostToken(e.token))
    return base::Fail("invalid fleet enrollment", base::Code::kInvalid);
  // NewClient is called only for its error. The client is discarded, so this checks that the
  // repository and token are acceptable to it.
  KELTO_TRY(NewClient(e.repository, e.token));
  return base::Ok();
}

base::Result<Enrollment> LoadEnrollment(std::string_view home) {
  Enrollment e;
  KELTO_TRY(ReadPrivate(EnrollmentPath(home), &e));
  KELTO_TRY(Validate(e));
  return e;
}

base::Result<State> LoadState(std::string_view home) {
  State s;
  if (auto read = ReadPrivate(StatePath(home), &s); !read) {
    // A missing state.json is an empty State. A state.json that is unreadable, not private or
    // malformed is still an error.
    if (read.error().Is(base::Code::kNotFound)) return State{};
    return base::Unexpected(read.error());
  }
  return s;
}

base::Result<std::string> APIKey(std::string_view home) {
  const std::string path = APIKeyPath(home);
  auto key = ReadAPIKey(path);
  // A key that was read, or any failure other than a missing file (a malformed key included), is
  // returned as it is. Only a missing file leads to making a key.
  if (key || !key.error().Is(base::Code::kNotFound)) return key;

  KELTO_TRY_ASSIGN(std::string random, crypto::RandomBytes(32));
  // 32 random bytes are 43 unpadded base64url characters after the prefix.
  std::string fresh = std::string(kAPIKeyPrefix) + RawURLBase64(random);
  // With Replace::kNo the commit fails with kExists rather than overwrite a key another process
  // has just written.
  auto written = WritePrivate(path, APIKeyFile{fresh}, base::Replace::kNo);
  if (written) return fresh;
  // Another process made the first key meanwhile: that one stands.
  if (written.error().Is(base::Code::kExists)) return ReadAPIKey(path);
  return base::Unexpected(written.error());
}

}  // namespace kelto::fleet
