#pragma once

// Installing a Hub release, first half: Begin takes one release of a
// verified catalog, takes the home's install lock, obtains the release's
// source archive (downloaded from an official host, or a file the user
// has), proves it byte for byte against the signed catalog, unpacks it
// under strict rules into a private staging folder beside the app's
// versions, checks that the unpacked unit is what the catalog describes,
// makes its files read-only and records the digest of the tree. The Staged
// release still holds the lock; the caller runs what must come before
// activation and then either activates it (Installer::Activate) or lets it
// go (Discard, or its destruction). Nothing of the app's active version
// changes meanwhile.
//
// Files under the home's hub folder:
//   hub/lock                                 the install lock (hub/lock.h)
//   hub/apps/<publisher>/<slug>/.download-<random>.tar.gz
//                                            an archive while it downloads
//   hub/apps/<publisher>/<slug>/.stage-<random>/
//                                            one Begin's staging folder

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "hub/catalog.h"
#include "hub/installed.h"
#include "platform/fs.h"
#include "store/blob.h"

namespace kelto::http {
class Client;
}

namespace kelto::hub {

// The most an archive may unpack to (the sum of its regular files' sizes),
// and the most entries it may hold.
inline constexpr int64_t kMaxUnpackedBytes = 16777216;
inline constexpr int64_t kMaxArchiveEntries = 2000;

class Installer;

// A verified, unpacked release waiting for activation. It owns its staging
// folder and the install lock; both go with Discard or its destruction,
// unless Activate moved the folder into place first.
class Staged {
 public:
  Staged() = default;
  Staged(Staged&&) noexcept;
  Staged& operator=(Staged&&) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  App app;
  Release release;
  std::string key_id;   // the key that verified the catalog
  std::string catalog;  // where the verified catalog came from
  std::string dir;      // the staging folder; empty with `same`, and once ended
  std::string tree;     // TreeDigest of `dir` after sealing
  // Set instead of a staging folder when exactly this version is installed
  // and intact: nothing was downloaded or unpacked.
  std::optional<Installed> same;

  // Removes the staging folder (errors ignored) and releases the lock.
  // Safe to call again, and after Activate.
  void Discard();
  // Whether the lock is still held (neither activated nor discarded).
  bool held() const { return lock_.has_value(); }

 private:
  friend class Installer;
  std::string home_;
  std::optional<platform::FileLock> lock_;
};

// Installs catalog releases into one home.
class Installer {
 public:
  std::string home;  // the store root
  // The client for the download; null: the process-wide one. The download
  // sets its own redirect rule and time limits on the request either way.
  http::Client* client = nullptr;
  // Download progress (bytes so far, bytes expected), at most once per
  // 8 MiB and once at the end; called on the caller's thread.
  std::function<void(int64_t done, int64_t total)> progress;
  // One status line ("downloading notes-1.2.0.tar.gz (2 MiB)").
  std::function<void(std::string_view line)> log;
  // How long a download may bring no byte before it fails (tests shorten
  // it).
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  // Tests only: asked before each step of Activate that changes the app
  // folder ("aside", "move", "record", and "clean" once the record is
  // written); an error fails that step as a failing rename or write would
  // (a failing clean-up leaves its folders and still activates).
  std::function<base::Status(std::string_view step)> fault;

  // Stages `release` of `app`, from the archive at `local_archive` (only
  // read, never moved or deleted) or, when that is empty, downloaded from
  // the release's source address; `ctx` cancels the download. `key_id` and
  // `catalog` say which key verified which catalog. Fails, in this order:
  // "<id>@<version> is <status> and cannot be installed"; "<id>@<version>
  // has no source or model in the catalog"; the lock's busy message; the
  // local archive's size or digest against the catalog; a record of this
  // version with another source digest ("... a published version must
  // never change, so it is not replaced"); the download's and Extract's,
  // CheckSource's and sealing's errors. On failure nothing is left but the
  // app folder of a first install, and the lock is released.
  base::Result<Staged> Begin(const base::Context& ctx, const App& app, const Release& release,
                             std::string_view key_id, std::string_view catalog,
                             const std::string& local_archive) const;

  // Downloads `source` into `app_dir` as ".download-<random>.tar.gz",
  // checked against the catalog in the same pass (the file, its SHA-256 and
  // the progress at once, reading at most one byte more than the catalog
  // says), and gives the file, closed, which goes with the writer. Fails with the
  // address rule's error; "download <url>: <transport error>" (a redirect
  // other than to https on an official download or asset host: "download
  // redirected to <host>, which is not an official download host"; a fifth
  // redirect: "too many redirects"); "download <url>: server answered
  // <status>"; "download interrupted after <size>: <why>" ("no data for
  // 60s" when the body stalls); "download was N bytes, the catalog says M;
  // refusing it"; "downloaded source has digest D, the signed catalog says
  // E; refusing it". No file is left on failure. Begin calls it.
  base::Result<store::BlobFile> Download(const base::Context& ctx, const std::string& app_dir,
                                         const AppSource& source) const;

  // Makes a staged release the active version (Installed.h says how the
  // versions move) and gives the new record; with `evaluation`, it is the
  // version's local acceptance result. Always ends `staged`: the lock is
  // released and a staging folder not moved into place is removed. A
  // staged release already ended fails with "this staged release was
  // already activated or discarded".
  base::Result<Installed> Activate(Staged& staged, std::optional<LocalEvaluation> evaluation) const;
};

// Checks the file at `path` against a catalog source: "<path> is N bytes,
// the catalog says M; it is not this release's source" (nothing is hashed
// then); "<path> has digest D, the signed catalog says E; refusing it".
base::Status VerifyFile(const std::string& path, const AppSource& source);

// Unpacks the gzip tar at `archive` into the folder `target` (which
// exists), creating every file exclusively beneath it and never through a
// link. `cap` bounds the sum of the regular files' sizes (16 MiB when it is
// not between 1 and 16 MiB). Refused: "archive is not gzip: ...", "archive
// is corrupt: ...", "archive has more than 2000 entries", "archive entry %q
// has an unsafe path", "archive entry %q leaves the archive", "archive lists
// <name> twice", "archive expands past 16 MiB; refusing it" (before the
// entry is written), "archive entry <name> is truncated", "archive entry
// <name> is a link or special file; refusing it". Names that clean to "."
// are passed over (they count as entries). Files get mode 0755 when the
// archive gives any execute bit, else 0644; folders 0755.
base::Status Extract(const std::string& archive, const std::string& target, int64_t cap);

// "a/./b//c" as "a/b/c"; "archive entry %q has an unsafe path" for an
// empty name, one beginning "/", or one holding "\" or a zero byte;
// "archive entry %q leaves the archive" for one that cleans to ".." or
// climbs above.
base::Result<std::string> CleanEntry(std::string_view name);

// Whether the unit unpacked in `dir` is the one the catalog's release
// describes: its reference, its one model (source and digest), a chat
// entrypoint, no tools, MCP servers or secrets, the same capabilities, and
// a form (app-ui.yaml) that loads and offers a collection exactly when the
// app has the documents capability. Every mismatch is named in one error,
// "app source does not match the signed catalog: a; b"; a manifest that
// does not load fails at once with "app source: <why>".
base::Status CheckSource(const std::string& dir, const Release& release);

}  // namespace kelto::hub
