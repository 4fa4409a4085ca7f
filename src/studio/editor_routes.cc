#include "studio/routes.h"

namespace kelto::studio {

// The editor's routes are still to come; until then a request works on the
// single project, and a workspace has none chosen.
void AddEditorRoutes(server::Router&, Project&) {}

base::Result<Project*> Resolve(Project& root, const server::HttpRequest&) {
  if (root.shared.ws.empty()) return &root;
  return base::Fail("choose a project first");
}

}  // namespace kelto::studio
