#pragma once

// The trees of installed and staged app versions: their digest, their
// removal (read-only files included) and the clean-up of what an
// interrupted install left behind.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::hub {

// The digest of the files below `dir`: "sha256:" and the hex SHA-256 of one
// line per regular file, in byte order of the paths, each the path relative
// to `dir` ("/"-separated), a zero byte, the file's hex SHA-256 and a line
// feed. Folders add nothing (empty ones neither); anything else, a link
// included, fails with "<path> is not a regular file". Links are never
// followed.
base::Result<std::string> TreeDigest(const std::string& dir);

// Deletes the tree at `path` (which may hold read-only files: every
// non-folder is given mode 0644 first). A missing path is no error.
base::Status RemoveTree(const std::string& path);

// Removes the staging folders (".stage-*") and downloads (".download-*")
// that an interrupted install left in the app folder of `app_id`. Errors
// are ignored. Callers hold the install lock, so no live install's work is
// touched.
void ReclaimStaging(std::string_view home, std::string_view app_id);

// Removes the app folder of `app_id`, and its publisher's folder, when
// nothing is left in it (an install that failed before its first version
// was in place). Callers hold the install lock.
void RemoveEmptyAppDir(std::string_view home, std::string_view app_id);

// Removes what installs that failed or were killed left of apps that were
// never installed: the staging leftovers in each app folder without an
// installed record, then the folder when it is empty. Takes the install
// lock; does nothing while an install holds it.
void ReclaimEmptyApps(std::string_view home);

}  // namespace kelto::hub
