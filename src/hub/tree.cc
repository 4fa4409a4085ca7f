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
#include "crypto/crypto.h"
#include "hub/installed.h"
#include "platform/dirhandle.h"

namespace kelto::hub {
namespace {

struct Entry {
  std::string rel;  // "/"-separated, relative to the tree's root
  std::string sum;  // hex SHA-256
};

base::Status HashTree(const platform::DirHandle& dir, const std::string& rel,
                      std::vector<Entry>& out) {
  KELTO_TRY_ASSIGN(std::vector<platform::DirItem> items, dir.List());
  for (const platform::DirItem& item : items) {
    std::string item_rel = rel.empty() ? item.name : rel + "/" + item.name;
    if (item.kind == base::FileKind::kDirectory) {
      KELTO_TRY_ASSIGN(platform::DirHandle sub, dir.OpenDir(item.name));
      KELTO_TRY(HashTree(sub, item_rel, out));
      continue;
    }
    if (item.kind != base::FileKind::kRegular) {
      return base::Errorf(base::Code::kInvalid, "{} is not a regular file",
                          base::JoinPath(dir.path(), item.name));
    }
    KELTO_TRY_ASSIGN(base::FileSource file, dir.OpenFile(item.name));
    crypto::HashingSink hash;
    KELTO_TRY(base::Copy(file, hash));
    KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
    out.push_back({std::move(item_rel), std::string(base::Digest::WithoutPrefix(digest.str()))});
  }
  return base::Ok();
}

// Gives every non-folder below `path` mode 0644, ignoring errors.
void MakeWritable(const std::string& path) {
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

base::Result<std::string> TreeDigest(const std::string& dir) {
  KELTO_TRY_ASSIGN(platform::DirHandle root, platform::DirHandle::Open(dir));
  std::vector<Entry> entries;
  KELTO_TRY(HashTree(root, "", entries));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  crypto::HashingSink hash;
  for (const Entry& e : entries) {
    std::string line = e.rel;
    line += '\0';
    line += e.sum;
    line += '\n';
    KELTO_TRY(hash.Write(line));
  }
  KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
  return digest.str();
}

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

}  // namespace kelto::hub
