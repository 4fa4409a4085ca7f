// Release staging: the lock, the download, the checks against the signed
// catalog, the strict unpacking and the sealing of a release's files.

#include "hub/stage.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "appui/appui.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "hub/human.h"
#include "hub/lock.h"
#include "hub/tree.h"
#include "hub/url.h"
#include "layout/layout.h"
#include "manifest/manifest.h"
#include "platform/dirhandle.h"
#include "store/blob.h"

namespace kelto::hub {
namespace {

// A progress report whenever more than this many bytes passed since the
// last one, and one at the end.
constexpr int64_t kProgressStep = 8388607;
// The requests a download may make: the first and four redirects.
constexpr int kMaxRequests = 4;

// Exact string comparison against each listed host, with no case folding and no subdomain
// matching.
bool InHostSet(std::string_view host, std::span<const char* const> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* h) { return host == h; });
}

// The redirect rule of downloads: the first four redirects are followed,
// each only to https on an official download host or an asset host.
base::Status CheckRedirect(std::string_view target, int requests) {
  // requests is compared before the target is looked at; once it passes kMaxRequests the redirect
  // is refused whatever its host.
  if (requests > kMaxRequests) return base::Fail("too many redirects");
  auto url = SplitURL(target);
  // If the target does not split, its full text is kept as the host only for the message; the
  // check below still fails on !url.
  std::string host = url ? url->host : std::string(target);
  std::string bare = host;
  // The port is cut at the last colon unless the host ends in ']': "dl.example:8443" checks
  // "dl.example", "[::1]:443" checks "[::1]", and "[::1]" stays whole.
  if (size_t colon = bare.rfind(':'); colon != std::string::npos && bare.back() != ']') {
    bare.resize(colon);
  }
  // Scheme and host must both pass: an http redirect to an official host fails just as https to an
  // unknown one does.
  if (!url || url->scheme != "https" ||
      (!InHostSet(bare, OfficialDownloadHosts()) && !InHostSet(bare, RedirectOnlyHosts()))) {
    return base::Errorf(base::Code::kPermission,
                        "download redirected to {}, which is not an official download host", host);
  }
  return base::Ok();
}

// The last element of an address's path ("notes-1.2.0.tar.gz").
std::string LastElement(std::string_view url) {
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are trimmed first, so ".../notes/" gives "notes", not an empty name; a lone
  // "/" is kept.
  return base::BasePath(url);
}

// "60s" for whole seconds, else the canonical duration.
std::string StallText(std::chrono::milliseconds d) {
  // 60000 ms gives "60s"; 1500 ms falls through to FormatDuration.
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return base::FormatDuration(d);
}

// Gives every non-folder below `dir` its mode without write bits.
base::Status Seal(const std::string& dir) {
  // Recurses into folders but changes modes only of non-folders, so folders keep their write bits;
  // a 0644 file becomes 0444.
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(dir));
  for (const std::string& name : names) {
    std::string path = base::JoinPath(dir, name);
    KELTO_TRY_ASSIGN(base::FileInfo info, base::Lstat(path));
    if (info.IsDir()) {
      KELTO_TRY(Seal(path));
    } else if (::chmod(path.c_str(), info.mode & ~0222u) != 0) {
      return base::Unexpected(base::SysError("chmod", path, errno));
    }
  }
  return base::Ok();
}

// Takes the vector by value so sorting leaves the caller's copy alone; gives "[a, b]", or "[]"
// when empty.
std::string SortedList(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return "[" + base::Join(items, ", ") + "]";
}

}  // namespace

// ------------------------------------------------------------------ Staged

Staged::Staged(Staged&& o) noexcept
    : app(std::move(o.app)),
      release(std::move(o.release)),
      key_id(std::move(o.key_id)),
      catalog(std::move(o.catalog)),
      dir(std::exchange(o.dir, {})),
      tree(std::move(o.tree)),
      same(std::move(o.same)),
      home_(std::move(o.home_)),
      lock_(std::exchange(o.lock_, std::nullopt)) {}

// Discards whatever this object staged and releases its lock before taking over the other's. The
// source is left with an empty dir and no lock, so its own Discard touches nothing now owned here.
Staged& Staged::operator=(Staged&& o) noexcept {
  if (this != &o) {
    Discard();
    app = std::move(o.app);
    release = std::move(o.release);
    key_id = std::move(o.key_id);
    catalog = std::move(o.catalog);
    // exchange rather than move makes sure the source's dir is empty, which is what Discard tests.
    dir = std::exchange(o.dir, {});
    tree = std::move(o.tree);
    same = std::move(o.same);
    home_ = std::move(o.home_);
    lock_ = std::exchange(o.lock_, std::nullopt);
  }
  return *this;
}

Staged::~Staged() { Discard(); }

// Repeat calls do nothing more, since dir is cleared and the lock reset.
void Staged::Discard() {
  if (!dir.empty()) {
    (void)RemoveTree(dir);
    dir.clear();
  }
  // An app folder that this install made and nothing went into (its
  // download failed) goes with it, while the lock is still held.
  if (lock_ && !app.id.empty()) RemoveEmptyAppDir(home_, app.id);
  lock_.reset();
}

// ------------------------------------------------------------------ checks

base::Status VerifyFile(const std::string& path, const AppSource& source) {
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(path));
  KELTO_TRY_ASSIGN(base::FileInfo info, file.Stat());
  // The size is checked before hashing, so a file of the wrong length is refused without being
  // read.
  if (static_cast<int64_t>(info.size) != source.bytes) {
    return base::Errorf(base::Code::kInvalid,
                        "{} is {} bytes, the catalog says {}; it is not this release's source",
                        path, info.size, source.bytes);
  }
  crypto::HashingSink hash;
  KELTO_TRY(base::Copy(file, hash));
  KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
  // Compared as text with the catalog's digest string.
  if (digest.str() != source.digest) {
    return base::Errorf(base::Code::kInvalid,
                        "{} has digest {}, the signed catalog says {}; refusing it", path,
                        digest.str(), source.digest);
  }
  return base::Ok();
}

// Collects every mismatch instead of stopping at the first, so one error lists them all, joined by
// "; ".
base::Status CheckSource(const std::string& dir, const Release& release) {
  auto m = manifest::Load(dir);
  if (!m) return base::Wrap(m.error(), "app source");
  std::vector<std::string> wrong;
  if (m->Ref() != release.unit_ref) {
    wrong.push_back(
        fmt::format("source is unit {}, the catalog says {}", m->Ref(), release.unit_ref));
  }
  if (m->models.size() != 1) {
    wrong.push_back(
        fmt::format("source declares {} models, the catalog lists one", m->models.size()));
  } else {
    const manifest::Model& model = m->models[0];
    std::string digest = model.sha256;
    // A bare manifest hash gets the prefix so "abc" compares as "sha256:abc"; an empty hash stays
    // empty.
    if (!digest.empty() && !digest.starts_with("sha256:")) digest = "sha256:" + digest;
    // A release without a model compares against an empty Model, so any declared model is listed
    // as wrong.
    const Model want = release.model.value_or(Model{});
    if (model.source != want.source || digest != want.digest) {
      wrong.push_back(fmt::format("source uses {} ({}), the catalog says {} ({})", model.source,
                                  digest, want.source, want.digest));
    }
  }
  if (m->entrypoint.type != "chat") {
    wrong.push_back("Hub apps are chat agents; the source's entrypoint is " + m->entrypoint.type);
  }
  if (!m->tools.empty() || !m->mcp_servers.empty()) {
    wrong.push_back("Hub apps have no tools or MCP servers; the source declares some");
  }
  if (!m->secrets.empty()) wrong.push_back("Hub apps need no secrets; the source declares some");
  // Compared as sorted lists: order does not matter, but a duplicate on one side still makes them
  // differ.
  std::vector<std::string> declared(m->capabilities.begin(), m->capabilities.end());
  std::vector<std::string> listed(release.capabilities.begin(), release.capabilities.end());
  std::sort(declared.begin(), declared.end());
  std::sort(listed.begin(), listed.end());
  if (declared != listed) {
    wrong.push_back(fmt::format("source declares capabilities {}, the catalog lists {}",
                                SortedList(declared), SortedList(listed)));
  }
  // A load error is listed with the other mismatches. An empty result (no form) is not an error,
  // but it counts as offering no collection input.
  auto form = appui::Load(dir);
  if (!form) wrong.push_back(form.error().message());
  bool offers_collection = form && form->has_value() && (*form)->CollectionInput() != nullptr;
  bool documents = m->Declares("documents");
  // The documents capability and a collection input must come together; either one without the
  // other is a mismatch.
  if (documents && !offers_collection) {
    wrong.push_back(
        "an app with the documents capability needs an app-ui.yaml with a collection input");
  }
  if (!documents && offers_collection) {
    wrong.push_back(
        "app-ui.yaml offers a collection, but the app does not declare the documents capability");
  }
  if (!wrong.empty()) {
    return base::Fail("app source does not match the signed catalog: " + base::Join(wrong, "; "),
                      base::Code::kInvalid);
  }
  return base::Ok();
}

// ------------------------------------------------------------------ Begin

base::Result<store::BlobFile> Installer::Download(const base::Context& ctx,
                                                  const std::string& app_dir,
                                                  const AppSource& source) const {
  const Installer& in = *this;
  // The address is checked before any request; later redirects go through CheckRedirect, and the
  // idle limit is the installer's stall limit.
  KELTO_TRY(CheckDownloadURL(source.url));
  http::Request req;
  req.url = source.url;
  req.connect_timeout = std::chrono::seconds(15);
  req.head_timeout = std::chrono::seconds(30);
  req.idle_timeout = in.stall_limit;
  req.check_redirect = CheckRedirect;
  // The file, its hash and the progress in one pass, and no more than one
  // byte past what the catalog says: taking that byte ends the transfer.
  int64_t reported = 0;
  // The blob lives in the app folder under a dot name, which the record header treats as a staging
  // leftover. max_bytes is the catalog size, so a longer body trips over_limit.
  store::BlobFile file({.dir = app_dir,
                        .prefix = ".download-",
                        .suffix = ".tar.gz",
                        .mode = 0600,
                        .max_bytes = source.bytes,
                        .too_large = "download limit reached",
                        .progress = [&](int64_t done, int64_t) {
                          // Reports after more than kProgressStep new bytes and always at exactly
                          // the catalog size, so the last report has done equal to total.
                          if (in.progress &&
                              (done - reported > kProgressStep || done == source.bytes)) {
                            reported = done;
                            in.progress(done, source.bytes);
                          }
                        }});
  bool streaming = false;
  http::Client& client = in.client != nullptr ? *in.client : http::Default();
  // The callback runs once the body starts; streaming then separates a failure before any data
  // from one partway through.
  auto resp = store::FetchInto(ctx, client, req, file, source.bytes, [&] {
    if (in.log) {
      in.log(fmt::format("downloading {} ({})", LastElement(source.url), Human(source.bytes)));
    }
    streaming = true;
  });
  const int64_t copied = static_cast<int64_t>(file.bytes());
  // An over-limit transfer is not treated as a network failure. It falls through to the size
  // comparison below, which reports the byte count against the catalog's.
  if (!resp && !file.over_limit()) {
    if (!streaming) return base::Wrap(resp.error(), "download " + source.url);
    // An idle timeout is recognised by its reason and reworded with the stall limit, e.g.
    // "download interrupted after 12 MiB: no data for 60s".
    std::string cause = resp.error().reason() == http::kIdleReason
                            ? "no data for " + StallText(in.stall_limit)
                            : resp.error().message();
    return base::Errorf(base::Code::kIO, "download interrupted after {}: {}", Human(copied), cause);
  }
  if (resp && resp->status != 200) {
    return base::Errorf(base::Code::kIO, "download {}: server answered {}", source.url,
                        resp->Status());
  }
  // A short body that came with status 200 also ends here.
  if (copied != source.bytes) {
    return base::Errorf(base::Code::kInvalid,
                        "download was {} bytes, the catalog says {}; refusing it", copied,
                        source.bytes);
  }
  KELTO_TRY_ASSIGN(base::Digest digest, file.Digest());
  if (digest.str() != source.digest) {
    return base::Errorf(base::Code::kInvalid,
                        "downloaded source has digest {}, the signed catalog says {}; refusing it",
                        digest.str(), source.digest);
  }
  // The file is returned only after both its size and its digest match; Begin unpacks from its
  // temp_path.
  KELTO_TRY(file.CloseTemporary());
  return file;
}

base::Result<Staged> Installer::Begin(const base::Context& ctx, const App& app,
                                      const Release& release, std::string_view key_id,
                                      std::string_view catalog,
                                      const std::string& local_archive) const {
  // Catalog checks come before the lock, so a release that can never install fails without
  // touching the home.
  if (!release.Installable()) {
    return base::Errorf(base::Code::kInvalid, "{}@{} is {} and cannot be installed", app.id,
                        release.version, release.status);
  }
  if (!release.source || !release.model) {
    return base::Errorf(base::Code::kInvalid, "{}@{} has no source or model in the catalog", app.id,
                        release.version);
  }
  layout::Home layout{home};
  // Taken without waiting: a concurrent install fails at once with the busy message instead of
  // queuing.
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home));
  // From here every way out that is not a success discards what was staged
  // and releases the lock: the Staged's destructor does both.
  Staged staged;
  staged.home_ = home;
  staged.lock_ = std::move(lock);
  staged.app = app;
  staged.release = release;
  staged.key_id = std::string(key_id);
  staged.catalog = std::string(catalog);

  // A local archive is checked against the catalog's size and digest before the app folder
  // changes.
  if (!local_archive.empty()) KELTO_TRY(VerifyFile(local_archive, *release.source));
  // Recovery runs under the lock and before Get, so the record read next reflects any interrupted
  // activation that was completed or undone.
  RecoverInterrupted(home, app.id);
  KELTO_TRY_ASSIGN(std::optional<Installed> current, Get(home, app.id));
  // For the same version already complete, a changed source digest is refused outright. If its
  // files still verify, it is returned with same set, no staging folder and no download; if they
  // fail Verify, it is staged again.
  if (current && current->Current() && current->version == release.version) {
    if (current->source_digest != release.source->digest) {
      return base::Errorf(base::Code::kInvalid,
                          "{}@{} was installed with source {}, but the catalog now names {}; a "
                          "published version must never change, so it is not replaced",
                          app.id, release.version, current->source_digest, release.source->digest);
    }
    if (current->Verify()) {
      staged.same = std::move(current);
      return staged;
    }
  }

  std::string app_dir = AppDir(home, app.id);
  // Made here so the download and the staging folder can sit beside the versions in the app
  // folder.
  KELTO_TRY(base::MakeDirs(app_dir, 0755));
  std::optional<store::BlobFile> download;
  std::string archive = local_archive;
  std::string name = base::BasePath(local_archive);
  // Without a local archive, the source is downloaded into the app folder and unpacked from its
  // temporary path; the displayed name then comes from the URL.
  if (local_archive.empty()) {
    KELTO_TRY_ASSIGN(store::BlobFile file, Download(ctx, app_dir, *release.source));
    download.emplace(std::move(file));
    archive = download->temp_path();
    name = LastElement(release.source->url);
  }
  KELTO_TRY_ASSIGN(base::TempDir stage, base::TempDir::Make(".stage-", app_dir));
  // Release hands the folder to staged.dir, so from here Staged's destructor removes it on any
  // failure.
  staged.dir = stage.Release();
  // Widened to 0755 after creation; the files inside are made read-only by Seal below, but folders
  // keep their modes.
  if (::chmod(staged.dir.c_str(), 0755) != 0) {
    return base::Unexpected(base::SysError("chmod", staged.dir, errno));
  }
  if (log) log("verifying and unpacking " + name);
  // Order matters: the source is checked only after unpacking and sealed only after it passes, and
  // the tree digest comes last so it covers the files as they will be kept.
  KELTO_TRY(Extract(archive, staged.dir, kMaxUnpackedBytes));
  KELTO_TRY(CheckSource(staged.dir, release));
  KELTO_TRY(Seal(staged.dir));
  KELTO_TRY_ASSIGN(staged.tree, TreeDigest(staged.dir));
  // On success the lock and the staging folder travel with the returned Staged.
  return staged;
}

}  // namespace kelto::hub
