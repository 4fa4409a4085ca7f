#pragma once

// A workspace: a folder whose subfolders are the studio's projects. Listing
// them, making a new one, and finding the one a request names.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "studio/editor.h"

namespace kelto::studio {

// One project of a workspace.
struct ProjectEntry {
  std::string name;
  bool has_workflow = false;  // it holds a regular kelto-compose.yaml
  base::Time modified;        // the zero time when unknown

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("has_workflow", has_workflow);
    v("modified", modified);
  }
};

// Whether `name` may name a project: a letter or digit, then up to 63
// letters, digits, ".", "_" or "-".
bool ValidProjectName(std::string_view name);

// The projects of the workspace `ws`: up to 500 of its folders that are not
// symbolic links and have a project's name, newest first (by the workflow
// file's modification time, else the folder's). Fails when `ws` cannot be
// read.
base::Result<std::vector<ProjectEntry>> ListProjects(const std::string& ws);

// Makes the empty project folder `name` in `ws`: 400 for a bad name, 409
// when it exists, 500 when it cannot be made.
Answer<void> CreateProject(const std::string& ws, std::string_view name);

// The folder of the project a request names (the X-Studio-Project header):
// "choose a project first" for a missing or bad name, "there is no project
// called <name>" unless it is a folder (not a symbolic link) in `ws`.
base::Result<std::string> ProjectFolder(const std::string& ws, std::string_view name);

}  // namespace kelto::studio
