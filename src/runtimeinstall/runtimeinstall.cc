/*
 * Holds the built-in table of pinned llama.cpp release archives and installs a row from it.
 * PinnedReleases builds the table once from the build-time pins, and Recommended scans it in order
 * for an os/arch match. Install refuses a row without a pin, then downloads into a size-capped
 * temporary blob that hashes as it writes. It checks the HTTP status and the digest, unpacks with
 * ExtractTGZ into runtimes/<name>/<version>, and locates the executables with FindBinary's
 * depth-first walk. current.json is written only at the very end.
 */
#include "runtimeinstall/runtimeinstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "archive/extract.h"
#include "archive/gzip.h"
#include "base/digest.h"
#include "base/fields.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/client.h"
#include "kelto/runtime_pins.h"
#include "platform/host.h"
#include "runtime/current.h"
#include "runtime/runtime.h"
#include "store/blob.h"

namespace kelto::runtimeinstall {

namespace {

// 4 << 30 is 4294967296 bytes; the download sink is capped here, while kMaxUnpackedBytes caps the
// extracted content.
constexpr int64_t kMaxArchiveBytes = int64_t{4} << 30;   // 4 GiB, inclusive
constexpr int64_t kMaxUnpackedBytes = int64_t{8} << 30;  // 8 GiB, inclusive
constexpr int64_t kMaxEntries = 20000;
constexpr mode_t kDirMode = 0755;
constexpr char kEngine[] = "llama.cpp";

// Depth-first search in the order ReadDirNames gives. Lstat means a symbolic link is never
// descended into, and a link named `name` counts as a match. Any read or stat error ends the whole
// walk with that error.
base::Result<std::optional<std::string>> Find(const std::string& dir, std::string_view name) {
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(dir));
  for (const std::string& n : names) {
    std::string path = base::JoinPath(dir, n);
    KELTO_TRY_ASSIGN(base::FileInfo info, base::Lstat(path));
    if (info.IsDir()) {
      // A subfolder with no match falls through so later siblings are still searched.
      KELTO_TRY_ASSIGN(std::optional<std::string> found, Find(path, name));
      if (found) return found;
    } else if (n == name) {
      return std::optional<std::string>(path);
    }
  }
  return std::optional<std::string>();
}

// Fills in the engine name, and size 0 marks the size as not known in advance.
Release Row(const char* version, const char* os, const char* arch, const char* url,
            const char* sha256, std::vector<std::string> devices, const char* description) {
  return Release{.name = kEngine,
                 .version = version,
                 .os = os,
                 .arch = arch,
                 .url = url,
                 .sha256 = sha256,
                 .size = 0,
                 .devices = std::move(devices),
                 .description = description};
}

}  // namespace

const std::vector<Release>& PinnedReleases() {
  // A function-local static, built on first call. Row order matters because Recommended returns
  // the first match.
  static const std::vector<Release> rows = {
      Row("b10695", "linux", "amd64", pins::kLinuxAmd64Url, pins::kLinuxAmd64Sha256, {"cpu"},
          "llama.cpp/CPU with context 4096"),
      Row("b9637", "linux", "arm64", pins::kLinuxArm64Url, pins::kLinuxArm64Sha256, {"cpu"},
          "llama.cpp/CPU with context 4096"),
      Row("b9637", "darwin", "arm64", pins::kDarwinArm64Url, pins::kDarwinArm64Sha256,
          {"gpu", "cpu"}, "llama.cpp/Metal with CPU fallback and context 4096"),
      Row("b9637", "darwin", "amd64", pins::kDarwinAmd64Url, pins::kDarwinAmd64Sha256, {"cpu"},
          "llama.cpp/CPU with context 4096"),
  };
  return rows;
}

std::optional<Release> Recommended(std::string_view os, std::string_view arch) {
  // For example, ("darwin", "arm64") passes the first two rows and returns the third, with devices
  // {"gpu", "cpu"}.
  for (const Release& r : PinnedReleases())
    if (r.os == os && r.arch == arch) return r;
  return std::nullopt;
}

std::optional<Release> HostRecommendation() {
  return Recommended(platform::HostOS(), platform::HostArch());
}

std::string CurrentPath(const std::string& root) { return runtime::CurrentPath(root, kEngine); }

int64_t Release::InspectSize(const base::Context& ctx) const {
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.https_redirects_only = true;
  auto resp = http::Default().Do(ctx, req);
  // A failed request or a status outside 200..399 yields 0. Otherwise content_length is returned
  // unchanged, which is -1 when none was announced.
  if (!resp || resp->status < 200 || resp->status >= 400) return 0;
  return resp->content_length;
}

base::Status ExtractTGZ(const base::Context& ctx, const std::string& archive,
                        const std::string& dest) {
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(archive));
  archive::GzipReader gz(file);
  // kStrict admits only type '0' regular files. kInside admits links that resolve within `dest`.
  archive::ExtractPolicy policy{
      .max_entries = kMaxEntries,
      .max_bytes = kMaxUnpackedBytes,
      .regular = archive::ExtractPolicy::Regular::kStrict,
      .links = archive::ExtractPolicy::Links::kInside,
      // Installing a release again finds its earlier files and links in
      // place.
      .duplicates = archive::ExtractPolicy::Duplicates::kReplace,
  };
  // Turns the extractor's refusals into runtime-specific messages; any other kind keeps
  // archive::Describe's wording.
  policy.describe = [](const archive::Problem& p) -> base::Error {
    switch (p.kind) {
      case archive::Refusal::kTooManyEntries:
        return base::Error("runtime archive has too many entries");
      case archive::Refusal::kUnsafeName:
      case archive::Refusal::kOutside:
      case archive::Refusal::kRoot:
        return base::Error(fmt::format("runtime archive entry {} escapes destination",
                                       base::Quote(p.header->name)));
      case archive::Refusal::kLinkOutside:
        return base::Error(fmt::format("runtime archive link {} escapes destination",
                                       base::Quote(p.header->name)));
      case archive::Refusal::kTooLarge:
        return base::Error(
            fmt::format("runtime archive expands beyond the {} byte limit", kMaxUnpackedBytes));
      case archive::Refusal::kSpecial:
        return base::Error(fmt::format("runtime archive entry {} has unsupported type",
                                       base::Quote(p.header->name)));
      default:
        return archive::Describe(p);
    }
  };
  return archive::ExtractTo(ctx, gz, dest, policy);
}

base::Result<std::string> FindBinary(const std::string& dir, std::string_view name) {
  KELTO_TRY_ASSIGN(std::optional<std::string> found, Find(dir, name));
  if (!found) return base::Errorf("{} was not present in the runtime archive", name);
  return *found;
}

base::Status Install(const base::Context& ctx, const store::Store& home,
                     const store::Progress& progress, Release release) {
  const Release& r = release;
  // Strips an optional "sha256:" so the pin compares directly with the computed hex. An empty
  // result means unpinned and stops before any network request.
  std::string_view pin = base::Digest::WithoutPrefix(r.sha256);
  if (pin.empty())
    return base::Errorf("refusing to install {} {}: the release has no pinned SHA-256", r.name,
                        r.version);

  // The archive goes to a temporary file, hashed on the way, taking at
  // most one byte more than the limit so that a larger answer is known as
  // such without being read to its end.
  store::BlobFile sink({.dir = base::TempRoot(),
                        .prefix = "kelto-runtime-",
                        .suffix = ".tar.gz",
                        .mode = 0600,
                        .max_bytes = kMaxArchiveBytes,
                        .too_large = "archive larger than its limit",
                        .progress = progress});
  KELTO_TRY(sink.Open());
  http::Request req;
  req.url = r.url;
  req.connect_timeout = std::chrono::seconds(15);
  req.head_timeout = std::chrono::seconds(30);
  req.https_redirects_only = true;
  auto resp = store::FetchInto(ctx, http::Default(), req, sink);
  // The temporary file is closed before any check, but its status is consulted only after the
  // size, transport and HTTP status checks, so those failures are reported first.
  base::Status closed = sink.CloseTemporary();
  // Checked ahead of the fetch result because hitting the cap cuts the transfer short. The limit
  // message then wins over whatever error the fetch reports.
  if (sink.over_limit())
    return base::Errorf("download {} {}: larger than the {} byte limit", r.name, r.version,
                        kMaxArchiveBytes);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200)
    return base::Errorf("download {} {}: {}", r.name, r.version, resp->Status());
  KELTO_TRY(closed);
  KELTO_TRY_ASSIGN(base::Digest got, sink.Digest());
  // A plain string comparison, so a pin in upper-case hex never matches.
  if (got.hex() != pin)
    return base::Errorf("runtime integrity check failed: expected {}, got {}", r.sha256, got.hex());

  // Every install of the same version shares this folder; the extract policy's kReplace lets a
  // reinstall overwrite files already there.
  std::string dest = base::JoinPath(runtime::Root(home.root), r.name, r.version);
  KELTO_TRY(base::MakeDirs(dest, kDirMode));
  KELTO_TRY(ExtractTGZ(ctx, sink.temp_path(), dest));
  // llama-cli is required and its absence fails the install. A missing llama-server is tolerated,
  // and server is then left empty in current.json.
  KELTO_TRY_ASSIGN(std::string cli, FindBinary(dest, "llama-cli"));
  auto server = FindBinary(dest, "llama-server");

  runtime::Current current{.name = r.name,
                           .version = r.version,
                           .cli = base::AbsPath(cli),
                           .server = server ? base::AbsPath(*server) : std::string()};
  // Because this is the final step, any earlier failure leaves the previous current.json in force.
  return runtime::WriteCurrent(home.root, kEngine, current, runtime::CurrentWriter::kInstall);
}

}  // namespace kelto::runtimeinstall
