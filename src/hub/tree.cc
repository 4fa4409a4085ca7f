/*
 * Deletes installed and staged trees even when their files are read-only, and clears away what
 * interrupted installs left. RemoveTree first walks the tree and resets the modes of its
 * non-folders, then deletes it. ReclaimStaging removes the ".stage-" and ".download-" entries of
 * one app folder. ReclaimEmptyApps takes the install lock and visits every publisher/slug folder
 * that has no installed record. It reclaims that folder's leftovers, then removes the app folder
 * and its publisher folder once they are empty. Errors are ignored throughout, except the one
 * RemoveTree returns from the deletion.
 */
#include "hub/tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/tree.h"
#include "hub/installed.h"
#include "hub/lock.h"
#include "layout/layout.h"

namespace kelto::hub {
namespace {

// Gives every non-folder below `path` mode 0644, ignoring errors.
void MakeWritable(const std::string& path) {
  // Lstat does not follow links, and a link is skipped for chmod, because chmod would change the
  // link's target instead of the link.
  auto info = base::Lstat(path);
  if (!info) return;
  if (!info->IsDir()) {
    if (info->kind != base::FileKind::kSymlink) ::chmod(path.c_str(), 0644);
    return;
  }
  auto names = base::ReadDirNames(path);
  if (!names) return;
  for (const std::string& name : *names) MakeWritable(base::JoinPath(path, name));
}

}  // namespace

base::Result<std::string> TreeDigest(const std::string& dir) { return crypto::TreeDigest(dir); }

base::Status RemoveTree(const std::string& path) {
  MakeWritable(path);
  return base::RemoveAll(path);
}

void ReclaimStaging(std::string_view home, std::string_view app_id) {
  std::string app_dir = AppDir(home, app_id);
  auto names = base::ReadDirNames(app_dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(".stage-") || name.starts_with(".download-")) {
      (void)RemoveTree(base::JoinPath(app_dir, name));
    }
  }
}

void RemoveEmptyAppDir(std::string_view home, std::string_view app_id) {
  const std::string app_dir = AppDir(home, app_id);
  // The publisher folder is only tried once the app folder itself was removed.
  if (base::RemoveEmptyDir(app_dir)) (void)base::RemoveEmptyDir(base::DirPath(app_dir));
}

void ReclaimEmptyApps(std::string_view home) {
  // While an install holds the lock nothing is reclaimed. The lock is held until return, so no
  // install starts during the sweep.
  auto lock = Lock(home);
  if (!lock) return;
  const std::string apps = layout::Home{std::string(home)}.HubAppsDir();
  auto publishers = base::ReadDirNames(apps);
  if (!publishers) return;
  for (const std::string& publisher : *publishers) {
    auto slugs = base::ReadDirNames(base::JoinPath(apps, publisher));
    if (!slugs) continue;
    for (const std::string& slug : *slugs) {
      const std::string id = publisher + "/" + slug;
      // An app with an installed record is left untouched, its staging leftovers included.
      if (base::Lstat(base::JoinPath(AppDir(home, id), kInstalledRecordFile))) continue;
      ReclaimStaging(home, id);
      RemoveEmptyAppDir(home, id);
    }
  }
}

}  // namespace kelto::hub
