#pragma once

// The studio's route table, one family at a time. Serve builds it on the
// root project, in this order: the studio's own routes (the page, the code
// exchange, ping and closing), then each family below. A family registers
// its routes with their methods and body limits on `r`; its handlers reach
// the shared state through `root.shared`, and those that work on one
// project wrap themselves with Scoped (shared.h).

#include "httpd/router.h"
#include "studio/shared.h"

namespace kelto::studio {

// The project editor and the workspace: /api/workspace, /api/project,
// /api/workflow, /api/parse, /api/render, /api/layout, /api/unit,
// /api/models, /api/settings (editor_routes.cc).
void AddEditorRoutes(httpd::Router& r, Project& root);

// Workflow runs and model tests: /api/test-model, /api/run (run_routes.cc).
void AddRunRoutes(httpd::Router& r, Project& root);

// The Hub: readiness, catalog, plans, imports, jobs, installed apps and app
// forms under /api/readiness and /api/hub/ (hub_routes.cc). Sets
// root.shared.hub to its background jobs.
void AddHubRoutes(httpd::Router& r, Project& root);

// Document collections: /api/docs/ (docs_routes.cc).
void AddDocsRoutes(httpd::Router& r, Project& root);

// The studio's own routes: GET / (the page), POST /api/exchange, GET
// /api/ping and POST /api/closing; then the families above; then the answer
// to a body over its route's limit.
httpd::Router Routes(Project& root);

}  // namespace kelto::studio
