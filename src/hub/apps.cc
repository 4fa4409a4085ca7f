// Installed apps, the writing side: activation of a staged release,
// rollback, the local evaluation and removal, each under the install lock;
// and the readers that list and verify records.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/time.h"
#include "hub/fetch.h"
#include "hub/installed.h"
#include "hub/lock.h"
#include "hub/stage.h"
#include "hub/tree.h"
#include "layout/layout.h"

namespace kelto::hub {
namespace {

std::string RecordPath(std::string_view home, std::string_view app_id) {
  return base::JoinPath(AppDir(home, app_id), kInstalledRecordFile);
}

base::Status WriteRecord(std::string_view home, const Installed& rec) {
  return WriteJSON(RecordPath(home, rec.id), base::EncodeJson(rec));
}

// The record of an installed app under the lock, or "<id> is not installed".
base::Result<Installed> Existing(std::string_view home, std::string_view app_id) {
  KELTO_TRY_ASSIGN(std::optional<Installed> rec, Get(home, app_id));
  if (!rec) return base::Errorf(base::Code::kNotFound, "{} is not installed", app_id);
  return std::move(*rec);
}

// Activation moves what sits at a version folder aside under this prefix
// until the new record is written.
constexpr char kAsidePrefix[] = ".old-";
// The temporary file of a record being written (base::AtomicFile's name).
constexpr char kRecordTempPrefix[] = ".installed.json.tmp-";

Installed AsRecord(const InstalledVersion& v) {
  Installed rec;
  static_cast<InstalledVersion&>(rec) = v;
  return rec;
}

}  // namespace

base::Status InstalledVersion::Verify() const {
  if (!Current()) {
    return base::Errorf(base::Code::kNotFound, "{}@{} is missing files; install it again", id,
                        version);
  }
  if (tree.empty()) return base::Ok();
  auto digest = TreeDigest(dir);
  if (!digest) return base::Wrap(digest.error(), fmt::format("{}@{}", id, version));
  if (*digest != tree) {
    return base::Errorf(base::Code::kInvalid,
                        "{}@{} has files that differ from the verified release; install it again "
                        "to repair it",
                        id, version);
  }
  return base::Ok();
}

std::vector<Installed> List(std::string_view home) {
  std::vector<Installed> out;
  std::string apps = layout::Home{std::string(home)}.HubAppsDir();
  auto publishers = base::ReadDirNames(apps);
  if (!publishers) return out;
  for (const std::string& publisher : *publishers) {
    auto slugs = base::ReadDirNames(base::JoinPath(apps, publisher));
    if (!slugs) continue;
    for (const std::string& slug : *slugs) {
      auto rec = Get(home, publisher + "/" + slug);
      if (rec && rec->has_value()) out.push_back(std::move(**rec));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Installed& a, const Installed& b) { return a.id < b.id; });
  return out;
}

base::Result<Installed> Installer::Activate(Staged& staged,
                                            std::optional<LocalEvaluation> evaluation) const {
  if (!staged.held()) {
    return base::Fail("this staged release was already activated or discarded",
                      base::Code::kInvalid);
  }
  // Whatever happens, the staged release ends here: the lock goes, and a
  // staging folder that was not moved into place is removed.
  base::ScopeGuard end([&] { staged.Discard(); });
  auto Step = [&](std::string_view step) -> base::Status {
    return fault ? fault(step) : base::Ok();
  };
  const std::string& id = staged.app.id;
  if (staged.same) {
    if (!evaluation) return *staged.same;
    Installed rec = *staged.same;
    rec.evaluation = std::move(evaluation);
    KELTO_TRY(WriteRecord(home, rec));
    return rec;
  }
  KELTO_TRY_ASSIGN(std::optional<Installed> current, Get(home, id));
  std::string app_dir = AppDir(home, id);
  std::string version_dir = base::JoinPath(app_dir, staged.release.version);

  // The earlier version to keep: the active one when it is complete and
  // another folder; when this very version is repaired, the one its record
  // kept.
  std::optional<InstalledVersion> keep;
  if (current && current->Current()) {
    if (current->dir != version_dir) {
      keep = static_cast<const InstalledVersion&>(*current);
    } else if (current->previous) {
      keep = *current->previous;
    }
  }

  // What sits at the version folder (a damaged copy, or the kept version
  // when that very version comes again) goes aside until the new record is
  // written, and comes back when anything fails, so no kept version is
  // lost on the way. A process killed on the way leaves the folders for
  // RecoverInterrupted, which the next command under the lock runs.
  std::string aside;
  if (base::Lstat(version_dir)) {
    KELTO_TRY_ASSIGN(base::TempDir slot, base::TempDir::Make(kAsidePrefix, app_dir));
    KELTO_TRY(Step("aside"));
    aside = slot.Release();
    if (auto st = base::Rename(version_dir, aside); !st) {
      (void)base::RemoveAll(aside);
      return base::Unexpected(st.error());
    }
  }
  auto restore = [&] {
    if (!aside.empty()) (void)base::Rename(aside, version_dir);
  };
  if (auto st = Step("move"); !st) {
    restore();
    return base::Unexpected(st.error());
  }
  if (auto st = base::Rename(staged.dir, version_dir); !st) {
    restore();
    return base::Unexpected(st.error());
  }
  staged.dir.clear();

  Installed rec;
  rec.id = id;
  rec.version = staged.release.version;
  rec.unit_ref = staged.release.unit_ref;
  rec.source_digest = staged.release.source ? staged.release.source->digest : "";
  if (staged.release.model) {
    rec.model_source = staged.release.model->source;
    rec.model_digest = staged.release.model->digest;
    rec.model_bytes = staged.release.model->bytes;
  }
  rec.dir = version_dir;
  rec.catalog_key = staged.key_id;
  rec.catalog = staged.catalog;
  rec.installed_at = base::Time::Now().UTC();
  rec.tree = staged.tree;
  rec.evaluation = std::move(evaluation);
  if (keep) {
    rec.previous = std::move(*keep);
  }
  base::Status written = Step("record");
  if (written) written = WriteRecord(home, rec);
  if (!written) {
    // The record still names what was active before: put its folders back.
    (void)RemoveTree(version_dir);
    restore();
    return base::Unexpected(written.error());
  }
  // The record is written: what is left is clean-up, whose failure (or a
  // failing step) leaves only what RecoverInterrupted removes.
  if (!Step("clean")) return rec;
  if (!aside.empty()) (void)RemoveTree(aside);

  // Only the new version and the kept one stay; names beginning "." are
  // another install's business.
  if (auto names = base::ReadDirNames(app_dir)) {
    for (const std::string& name : *names) {
      std::string path = base::JoinPath(app_dir, name);
      if (name.starts_with(".") || path == version_dir ||
          (rec.previous && path == rec.previous->dir))
        continue;
      // Only real folders: a link there is left alone, never followed.
      if (auto info = base::Lstat(path); info && info->IsDir()) (void)RemoveTree(path);
    }
  }
  return rec;
}

void RecoverInterrupted(std::string_view home, std::string_view app_id) {
  ReclaimStaging(home, app_id);
  const std::string app_dir = AppDir(home, app_id);
  auto names = base::ReadDirNamesIfAny(app_dir);
  if (!names) return;
  std::vector<std::string> asides;
  for (const std::string& name : *names) {
    std::string path = base::JoinPath(app_dir, name);
    if (name.starts_with(kRecordTempPrefix)) {
      // A record write cut short: installed.json is still the record.
      (void)base::RemoveFile(path);
    } else if (name.starts_with(kAsidePrefix)) {
      asides.push_back(std::move(path));
    }
  }
  auto rec = Get(home, app_id);
  // A record that cannot be read names nothing to keep: leave it all for
  // the command to report.
  if (!rec) return;
  std::vector<const InstalledVersion*> named;
  if (*rec) {
    named.push_back(&**rec);
    if ((*rec)->previous) named.push_back(&*(*rec)->previous);
  }
  // A version the record names that is missing or damaged in its folder
  // comes back from aside, when a folder there verifies as that version.
  for (const InstalledVersion* v : named) {
    if (asides.empty()) break;
    if (v->Verify()) continue;
    for (auto it = asides.begin(); it != asides.end(); ++it) {
      InstalledVersion there = *v;
      there.dir = *it;
      if (!there.Verify()) continue;
      (void)RemoveTree(v->dir);
      if (base::Rename(*it, v->dir)) asides.erase(it);
      break;
    }
  }
  for (const std::string& aside : asides) (void)RemoveTree(aside);
  // Version folders the record does not name: moved in by an activation
  // that never wrote its record, or left by a clean-up cut short.
  for (const std::string& name : *names) {
    std::string path = base::JoinPath(app_dir, name);
    if (name.starts_with(".") || name == kInstalledRecordFile) continue;
    if (std::any_of(named.begin(), named.end(),
                    [&](const InstalledVersion* v) { return v->dir == path; }))
      continue;
    // Only real folders: a link there is left alone, never followed.
    if (auto info = base::Lstat(path); info && info->IsDir()) (void)RemoveTree(path);
  }
}

base::Result<Installed> Rollback(std::string_view home, std::string_view app_id) {
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home));
  RecoverInterrupted(home, app_id);
  KELTO_TRY_ASSIGN(Installed current, Existing(home, app_id));
  if (!current.previous) {
    return base::Errorf(base::Code::kNotFound, "{} has no earlier version to go back to", app_id);
  }
  if (auto st = current.previous->Verify(); !st) {
    return base::Wrap(st.error(), "the earlier version cannot be restored");
  }
  Installed rec = AsRecord(*current.previous);
  InstalledVersion now = current;
  rec.previous = std::move(now);
  KELTO_TRY(WriteRecord(home, rec));
  return rec;
}

base::Result<Installed> SetEvaluation(std::string_view home, std::string_view app_id,
                                      std::string_view version,
                                      std::optional<LocalEvaluation> evaluation) {
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home));
  RecoverInterrupted(home, app_id);
  KELTO_TRY_ASSIGN(std::optional<Installed> rec, Get(home, app_id));
  if (!rec || rec->version != version) {
    return base::Errorf(base::Code::kInvalid, "{}@{} is not the active version", app_id, version);
  }
  rec->evaluation = std::move(evaluation);
  KELTO_TRY(WriteRecord(home, *rec));
  return std::move(*rec);
}

base::Status Remove(std::string_view home, std::string_view app_id) {
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(home));
  KELTO_TRY(Existing(home, app_id));
  std::string app_dir = AppDir(home, app_id);
  KELTO_TRY(base::RemoveFile(base::JoinPath(app_dir, kInstalledRecordFile)));
  KELTO_TRY(RemoveTree(app_dir));
  // The publisher's folder goes with its last app.
  (void)::rmdir(base::DirPath(app_dir).c_str());
  return base::Ok();
}

}  // namespace kelto::hub
