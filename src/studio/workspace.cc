/*
 * Manages a workspace folder whose direct subfolders are projects. Every entry point first checks
 * the name with ValidProjectName, and Lstat keeps symbolic links from counting as projects.
 */
#include "studio/workspace.h"

#include <algorithm>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "workflow/spec.h"

namespace kelto::studio {

namespace {
constexpr size_t kMaxProjects = 500;
}  // namespace

bool ValidProjectName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The name is 1 to 64 characters and starts with a letter or digit. For example, "-x" and ""
  // fail.
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

base::Result<std::vector<ProjectEntry>> ListProjects(const std::string& ws) {
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(ws));
  std::vector<ProjectEntry> out;
  for (const std::string& name : names) {
    // At most 500 valid entries are kept, counted in the order ReadDirNames gives them, before
    // sorting.
    if (out.size() >= kMaxProjects) break;
    if (!ValidProjectName(name)) continue;
    const std::string dir = base::JoinPath(ws, name);
    // Lstat does not follow links, so a link to a folder is skipped.
    auto info = base::Lstat(dir);
    if (!info || !info->IsDir()) continue;
    ProjectEntry e;
    e.name = name;
    e.modified = info->modified.Local();
    auto file = base::Lstat(base::JoinPath(dir, workflow::kFileName));
    if (file && file->IsRegular()) {
      e.has_workflow = true;
      // A regular workflow file's time replaces the folder's time.
      e.modified = file->modified.Local();
    }
    out.push_back(std::move(e));
  }
  // Newest first; the stable sort keeps the read order among equal times.
  std::stable_sort(out.begin(), out.end(), [](const ProjectEntry& a, const ProjectEntry& b) {
    return a.modified > b.modified;
  });
  return out;
}

Answer<void> CreateProject(const std::string& ws, std::string_view name) {
  if (!ValidProjectName(name))
    return Refuse(400,
                  "a name uses letters, digits, dots, dashes and underscores, and starts with a "
                  "letter or digit");
  auto made = base::MakeDir(base::JoinPath(ws, name), 0755);
  if (made) return {};
  // Only an existing entry maps to 409, and any other failure maps to 500.
  if (made.error().code() == base::Code::kExists)
    return Refuse(409, "there is already a project called " + std::string(name));
  return Refuse(500, "could not create it: " + made.error().message());
}

base::Result<std::string> ProjectFolder(const std::string& ws, std::string_view name) {
  // A bad name is reported as not found, the same kind of error as a missing folder.
  if (!ValidProjectName(name)) return base::Fail("choose a project first", base::Code::kNotFound);
  std::string dir = base::JoinPath(ws, name);
  auto info = base::Lstat(dir);
  if (!info || !info->IsDir())
    return base::Fail("there is no project called " + std::string(name), base::Code::kNotFound);
  return dir;
}

}  // namespace kelto::studio
